/*
 * Parses semantic versions, orders them, and reads the updater's JSON feed. parse_semver strips
 * build metadata after the first '+', then a pre-release after the first '-', and needs exactly
 * three numeric fields in what remains. Ordering uses only the numbers and the pre-release
 * identifiers. read_update_feed checks the size, shape, version and date, then accepts this
 * platform's package only over https from the allowed origin.
 */
#include "updater/updater_feed.hpp"

#include <algorithm>
#include <charconv>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace halvenor::updater {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The identifier alphabet is ASCII letters, digits and hyphen; an empty identifier, such as the
// one between two dots, is refused.
bool is_identifier_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric field: digits without a leading zero (except "0" itself), fitting 64 bits.
std::optional<std::uint64_t> numeric_field(std::string_view text) {
  // The leading-zero rule comes first: "007" fails and "0" passes. from_chars then refuses values
  // past 64 bits, such as 18446744073709551616, with result_out_of_range.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always gives at least one part and keeps empty ones: "a..b" gives "a", "", "b", and a trailing
// dot gives a trailing empty part, which the identifier checks then refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Numbers are compared by length, then by digits, so "9" < "10". A number sorts below any word,
// and words sort by byte order, so "Beta" < "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, a longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::optional<UpdatePackage> read_package(const support::Json& value) {
  support::RecordReader reader(value);
  UpdatePackage package{.url = reader.field<std::string>("url"),
                        .size = reader.field<std::uint64_t>("size"),
                        .signature = reader.field<std::string>("signature")};
  if (!reader.ok()) return std::nullopt;
  return package;
}

}  // namespace

// Worked order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0-rc.1 < 1.0.0. Build metadata and
// `text` are never compared, so 1.0.0+a equals 1.0.0+b.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

// `text` keeps the whole input. "1.2.3-rc-1.4+build.07" gives build ["build", "07"] (leading zeros
// pass there), pre-release ["rc-1", "4"] and core 1, 2, 3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  version.text = std::string(text);
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = split(rest.substr(plus + 1), '.');
    if (!std::ranges::all_of(build, is_identifier_text)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto identifier : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier_text(identifier)) return std::nullopt;
      // A numeric pre-release identifier follows the core's rule: "01" is refused, and so is one
      // too large for 64 bits.
      if (is_digits(identifier) && !numeric_field(identifier)) return std::nullopt;
      version.pre_release.emplace_back(identifier);
    }
    rest = rest.substr(0, dash);
  }
  const auto fields = split(rest, '.');
  if (fields.size() != 3) return std::nullopt;
  const auto major = numeric_field(fields[0]);
  const auto minor = numeric_field(fields[1]);
  const auto patch = numeric_field(fields[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Returns false on equal precedence, such as versions that differ only in build metadata; the
// offered text is checked first, so it is the one named when both are bad.
std::expected<bool, std::string> is_newer_version(std::string_view offered, std::string_view running) {
  const auto offered_version = parse_semver(offered);
  if (!offered_version) return std::unexpected("the offered version is not a semantic version");
  const auto running_version = parse_semver(running);
  if (!running_version) return std::unexpected("the running version is not a semantic version");
  return *offered_version > *running_version;
}

std::expected<UpdateFeed, std::string> read_update_feed(std::string_view text, std::string_view allowed_origin,
                                                        std::string_view platform) {
  // The cap is checked on the raw bytes, so an oversized feed is never parsed.
  if (text.size() > kMaxFeedBytes) return std::unexpected("the update feed is too large");
  const auto document = support::parse_json(text);
  if (!document) return std::unexpected("the update feed is not JSON: " + document.error());
  support::RecordReader reader(*document);
  UpdateFeed feed;
  feed.version = reader.field<std::string>("version");
  feed.date = reader.optional_field<std::string>("date");
  feed.notes = reader.optional_field<std::string>("notes");
  const auto packages = reader.field<support::Json>("packages");
  // `packages` must be an object. Only the entry for `platform` is read, so an unreadable entry
  // for another platform passes.
  if (!reader.ok() || !packages.is_object()) return std::unexpected("the update feed lacks a field or has a wrong type");
  if (!parse_semver(feed.version)) return std::unexpected("the update feed's version is not a semantic version");
  if (feed.date && !support::parse_rfc3339(*feed.date)) return std::unexpected("the update feed's date is not RFC 3339");

  const auto entry = packages.find(platform);
  if (entry == packages.end()) return feed;
  auto package = read_package(*entry);
  if (!package) return std::unexpected("the update feed's package entry is unreadable");
  // The origin must equal `allowed_origin`, and a URL carrying a user name or password is refused
  // even from that origin.
  const auto url = support::parse_url(package->url);
  if (!url || url->scheme() != "https" || url->origin() != std::optional<std::string>(allowed_origin) ||
      !url->username().empty() || !url->password().empty()) {
    return std::unexpected("the package is not offered over https from the update origin");
  }
  // Refuses 0 and anything above 134,217,728 bytes; the signature text is not checked by this
  // function.
  if (package->size == 0 || package->size > kMaxPackageBytes) {
    return std::unexpected("the package size is outside the accepted range");
  }
  feed.package = std::move(*package);
  return feed;
}

}  // namespace halvenor::updater
