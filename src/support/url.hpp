#pragma once

// URLs as the WHATWG URL Standard parses and writes them, for the cases the program meets: the
// service origins given through the environment, deep links of our own scheme and the query pairs
// they carry.
//
// Coverage: absolute URLs only (no base URL). Special schemes (http, https, ws, wss, ftp) get host
// parsing with ASCII domains, IPv4 in all its WHATWG number forms and bracketed IPv6; any other
// scheme keeps an opaque host exactly as written (percent-encoded, never lower-cased) or an opaque
// path. Refused although a browser accepts them: "file:" URLs and hosts that need IDNA mapping
// (non-ASCII domains). Labels that start with "xn--" must hold valid Punycode; the code points it
// decodes to are not checked against the IDNA tables.
//
// Input is bytes; invalid UTF-8 is read as U+FFFD, as a browser does when it decodes the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::support {

class Url {
public:
    // Lower-case scheme without the ":".
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    // Percent-encoded user info; empty when absent.
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    // Serialised host: a lower-case domain, a dotted IPv4 address, "[v6]" or an opaque host as
    // written. Absent for URLs without an authority ("mailto:x"); empty for "zentrik:///x".
    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    // Absent when not given or when it equals the scheme's default port (443 for https).
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    // Serialised path: "/a/b" for hierarchical URLs (may be empty for non-special schemes), the
    // text after ":" for opaque paths.
    [[nodiscard]] std::string path() const;
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_.has_value(); }
    // Without the leading "?" / "#"; an empty "?" or "#" gives an empty string, not absence.
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
    [[nodiscard]] bool is_special() const;
    // "scheme://host[:port]" for special schemes; absent (an opaque origin) for the others.
    [[nodiscard]] std::optional<std::string> origin() const;
    // The serialised URL.
    [[nodiscard]] std::string href() const;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_segments_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses an absolute URL; nullopt where the standard reports failure (and for the refusals above).
[[nodiscard]] std::optional<Url> parse_url(std::string_view input);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: pairs in order, duplicates kept, empty pieces between
// "&" skipped, "+" read as a space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// application/x-www-form-urlencoded serialising: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace halvenor::support
