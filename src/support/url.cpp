/*
 * Parses absolute URLs with the WHATWG URL state machine into a Url, with no base URL and refusing
 * "file" URLs, and serialises them back through path, origin and href; it also reads and writes
 * form-urlencoded pairs. UrlParser::parse trims the input, drops tabs and newlines and replaces
 * ill-formed UTF-8. It then feeds one byte at a time to its current state, stepping the pointer
 * back whenever the next state must read a byte again. Hosts pass through parse_host, which picks
 * the IPv6, opaque or domain route; a domain whose last label is a number must parse as IPv4. The
 * percent-encode set chosen for each component decides which bytes become %XX.
 */
#include "support/url.hpp"

#include <array>
#include <cstddef>

namespace halvenor::support {

namespace {

// Lies below every byte value, since bytes are widened from unsigned char, so states can test for
// the end like any other input.
constexpr int end_of_input = -1;

// Bytes at 0x80 and above come back as 128 to 255 rather than negative, which the range tests
// below rely on.
unsigned char byte_at(std::string_view text, std::size_t index) {
    return static_cast<unsigned char>(text[index]);
}

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }
// Expects a hex digit; a letter is lower-cased so 'A' and 'a' both give 10, and a decimal or octal
// digit gives c - '0', which parse_ipv4_number relies on.
int hex_value(int c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return ascii_lower(c) - 'a' + 10;
}

// Replaces every ill-formed UTF-8 sequence (maximal subpart) with U+FFFD, as the WHATWG UTF-8
// decoder does; well-formed text comes back unchanged.
std::string utf8_with_replacement(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char lead = byte_at(in, i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // needed counts continuation bytes; lower and upper bound only the first of them, narrowed
        // after E0 to A0..BF (no overlong forms), after ED to 80..9F (no surrogates), after F0 to
        // 90..BF and after F4 to 80..8F (nothing past U+10FFFF).
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            lower = lead == 0xE0 ? 0xA0 : lower;
            upper = lead == 0xED ? 0x9F : upper;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            lower = lead == 0xF0 ? 0x90 : lower;
            upper = lead == 0xF4 ? 0x8F : upper;
        } else {
            // C0, C1, F5 to FF and a stray continuation byte start no sequence, so each becomes
            // one replacement on its own.
            out += replacement;
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        std::size_t seen = 0;
        while (seen < needed && next < in.size() && byte_at(in, next) >= lower &&
               byte_at(in, next) <= upper) {
            // Continuation bytes after the first take the full 80..BF range.
            lower = 0x80;
            upper = 0xBF;
            ++next;
            ++seen;
        }
        // E2 82 followed by 'A' has seen 1 of the 2 needed, so E2 82 becomes one replacement and i
        // stops at 'A'.
        if (seen == needed) {
            out.append(in.substr(i, needed + 1));
        } else {
            // The byte that broke the sequence is read again on its own.
            out += replacement;
        }
        i = next;
    }
    return out;
}

// The percent-encode sets, each a superset of the one before it.
using EncodeSet = bool (*)(unsigned char);
// Besides the C0 controls this takes in DEL and every non-ASCII byte, and each later set includes
// it, so these bytes are encoded in every component.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}
bool in_component_set(unsigned char c) {
    return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}
bool in_form_set(unsigned char c) {
    return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// Upper-case hex: a space in the path set becomes "%20" and byte 0xE9 becomes "%E9".
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    if (set(c)) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "%41" gives "A", while "%4" and "%zz"
        // pass through unchanged.
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(byte_at(in, i + 1)) &&
            is_ascii_hex_digit(byte_at(in, i + 2))) {
            out += static_cast<char>(hex_value(byte_at(in, i + 1)) * 16 + hex_value(byte_at(in, i + 2)));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// A domain also refuses the remaining C0 controls, '%' and DEL; parse_host checks this after
// percent-decoding, so an encoded slash in a domain is refused too.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Saturates far above any valid IPv4 part, so that huge numbers still count as numbers that are
// too large rather than as failures.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// A "0x" or "0X" prefix selects hex and a leading '0' with more after it selects octal: "0x1f" is
// 31, "010" is 8, "09" fails, and a bare "0x" reads as 0 since nothing is left to parse.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : input) {
        const int c = static_cast<unsigned char>(ch);
        const bool valid = radix == 16 ? is_ascii_hex_digit(c)
                                       : is_ascii_digit(c) && c - '0' < static_cast<int>(radix);
        if (!valid) {
            return std::nullopt;
        }
        value = value * radix + static_cast<unsigned>(hex_value(c));
        // Clamping after each digit keeps the product within 64 bits however many digits follow.
        if (value > ipv4_number_cap) {
            value = ipv4_number_cap;
        }
    }
    return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and "a." gives "a", "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// One trailing empty label is ignored, so "host.1." still ends in a number. A last label of digits
// counts even when it is no valid number, as in "host.09", so parse_host then refuses the host
// instead of treating it as a domain.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char ch : last) {
        all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(ch));
    }
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    // A single trailing dot is dropped; any other empty part fails as an empty number.
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte; the last fills all remaining bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // With n parts the last must be below 2 to the power 8 * (5 - n): below 256 for four parts,
    // below 2^32 for one.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Pieces are written in order; compress records the piece index just after the "::", and the
// pieces read after it are moved to the end once the input is consumed.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t index) {
        return index < input.size() ? static_cast<int>(byte_at(input, index)) : end_of_input;
    };
    // A leading colon must be "::"; both are consumed and piece 0 stays zero.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return std::nullopt;
        }
        pointer += 2;
        compress = ++piece_index;
    }
    while (at(pointer) != end_of_input) {
        if (piece_index == 8) {
            return std::nullopt;
        }
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece; a fifth digit is then neither ':' nor '.' and fails
        // below.
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read as hex are read again as decimal; the tail needs two free
            // pieces, hence piece_index at most 6.
            pointer -= length;
            if (piece_index > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(pointer) != end_of_input) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                if (!is_ascii_digit(at(pointer))) {
                    return std::nullopt;
                }
                std::optional<unsigned> ipv4_piece;
                while (is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A colon after a piece must be followed by more, so "1:2:" fails; a second colon is
            // handled as "::" at the top of the loop.
            if (at(pointer) == end_of_input) {
                return std::nullopt;
            }
        } else if (at(pointer) != end_of_input) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // For "1::2", piece 0 is 1, compress is 2 and piece 2 holds 2 with piece_index 3; one swap
    // moves it to piece 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // best_length starts at 1 so a lone zero piece is never compressed, and the strict comparison
    // keeps the first of equal runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < address.size();) {
        std::size_t run = 0;
        while (i + run < address.size() && address[i + run] == 0) {
            ++run;
        }
        if (run > best_length) {
            best_length = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out = "[";
    // Pieces 1, 0, 0, 2, 0, 0, 0, 3 compress at 4 with length 3 and print "[1:0:0:2::3]": the
    // colon after piece 3 plus the one written here make "::", and i jumps past the run.
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        // Lower-case hex without leading zeros; the loop runs at least once, so a zero piece
        // prints "0".
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
            piece.insert(piece.begin(), hex[value & 0x0F]);
        }
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// Only the forbidden host code points refuse the host; everything else goes through the C0 control
// set, so '%' stays as written and non-ASCII bytes become %XX.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (is_forbidden_host_code_point(byte_at(input, i))) {
            return std::nullopt;
        }
        percent_encode(out, byte_at(input, i), in_c0_control_set);
    }
    return out;
}

// A label written "xn--..." must carry valid Punycode (RFC 3492) that adds at least one code
// point beyond ASCII; otherwise IDNA processing refuses it. Whether each decoded code point is allowed
// in a domain would need the IDNA tables and is not checked. Only the decoded length matters here,
// since the basic code points are already known to be lower-case ASCII.
bool is_valid_punycode_label(std::string_view encoded) {
    constexpr std::uint32_t base = 36;
    constexpr std::uint32_t t_min = 1;
    constexpr std::uint32_t t_max = 26;
    constexpr std::uint32_t max_value = 0xFFFFFFFF;
    const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / 700 : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - t_min) * t_max) / 2) {
            delta /= base - t_min;
            k += base;
        }
        return k + (base - t_min + 1) * delta / (delta + 38);
    };
    // The last '-' separates the basic code points from the encoded tail; a '-' at position 0
    // counts as tail, so there is no basic part. decoded_length starts at the number of basic code
    // points.
    const std::size_t delimiter = encoded.rfind('-');
    const bool has_basic = delimiter != std::string_view::npos && delimiter > 0;
    std::uint32_t decoded_length = has_basic ? static_cast<std::uint32_t>(delimiter) : 0;
    std::size_t in = has_basic ? delimiter + 1 : 0;
    if (in >= encoded.size()) {
        return false;  // nothing beyond ASCII
    }
    std::uint32_t n = 128;
    std::uint32_t i = 0;
    std::uint32_t bias = 72;
    // Each pass reads one variable-length delta from base-36 digits ('a' to 'z' are 0 to 25, '0'
    // to '9' are 26 to 35) and inserts one code point, growing decoded_length by one.
    while (in < encoded.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= encoded.size()) {
                return false;
            }
            const int c = byte_at(encoded, in++);
            std::uint32_t digit = 0;
            if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint32_t>(c - 'a');
            } else if (is_ascii_digit(c)) {
                digit = static_cast<std::uint32_t>(c - '0' + 26);
            } else {
                return false;
            }
            // Each overflow check comes before the arithmetic it guards, so a delta too large for
            // 32 bits refuses the label instead of wrapping.
            if (digit > (max_value - i) / w) {
                return false;
            }
            i += digit * w;
            const std::uint32_t t = k <= bias ? t_min : k >= bias + t_max ? t_max : k - bias;
            if (digit < t) {
                break;
            }
            if (w > max_value / (base - t)) {
                return false;
            }
            w *= base - t;
        }
        ++decoded_length;
        bias = adapt(i - old_i, decoded_length, old_i == 0);
        if (i / decoded_length > max_value - n) {
            return false;
        }
        n += i / decoded_length;
        i %= decoded_length;
        // n is the code point being inserted; it may not pass U+10FFFF or fall among the
        // surrogates.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
            return false;
        }
        ++i;
    }
    return true;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    // A bracketed host is IPv6 and comes back in its canonical bracketed form.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    // Non-special schemes keep their host opaque: no decoding, lower-casing or IPv4 reading.
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    // Domain to ASCII: for ASCII input this only lower-cases; anything beyond ASCII (invalid UTF-8
    // included) would need the IDNA mapping tables, which we do not carry, so such hosts are refused.
    std::string domain = percent_decode(input);
    for (char& ch : domain) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || is_forbidden_domain_code_point(c)) {
            return std::nullopt;
        }
        ch = ascii_lower(c);
    }
    // Decoding never turns non-empty text into nothing, so this refuses only an empty host.
    if (domain.empty()) {
        return std::nullopt;
    }
    for (const std::string_view label : split_on_dots(domain)) {
        if (label.starts_with("xn--") && !is_valid_punycode_label(label.substr(4))) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(domain)) {
        const auto address = parse_ipv4(domain);
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv4(*address);
    }
    return domain;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// The second argument must already be lower-case; only the first is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(byte_at(text, i)) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_case(segment, "%2e");
}

// A dot may be written "%2e" in either case, so ".%2E" and "%2E%2e" count as "..".
bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
           equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

}  // namespace

class UrlParser {
public:
    static std::optional<Url> parse(std::string_view raw);
};

std::optional<Url> UrlParser::parse(std::string_view raw) {
    std::size_t begin = 0;
    std::size_t end = raw.size();
    // Leading and trailing bytes up to 0x20, C0 controls and space, are trimmed; tabs and newlines
    // are then removed from everywhere.
    while (begin < end && byte_at(raw, begin) <= 0x20) {
        ++begin;
    }
    while (end > begin && byte_at(raw, end - 1) <= 0x20) {
        --end;
    }
    std::string cleaned;
    for (const char ch : raw.substr(begin, end - begin)) {
        if (ch != '\t' && ch != '\n' && ch != '\r') {
            cleaned += ch;
        }
    }
    // Replacing ill-formed UTF-8 first means every later step sees well-formed bytes, and invalid
    // sequences end up percent-encoded as U+FFFD.
    const std::string input = utf8_with_replacement(cleaned);
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    const auto next_is = [&](std::ptrdiff_t pointer, char expected) {
        return pointer + 1 < size && input[static_cast<std::size_t>(pointer + 1)] == expected;
    };

    enum class State {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool special = false;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // The loop runs once more with c as end_of_input so each state can finish. A state that steps
    // pointer back has the same byte, or the end, read again in its new state, which is why the
    // return sits after the switch and fires only once the end has been handled.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const int c = pointer < size ? byte_at(input, static_cast<std::size_t>(pointer))
                                     : end_of_input;
        const bool ends_authority =
            c == end_of_input || c == '/' || c == '?' || c == '#' || (special && c == '\\');
        switch (state) {
        case State::scheme_start:
            if (!is_ascii_alpha(c)) {
                return std::nullopt;  // a relative reference; there is no base to resolve it on
            }
            buffer += ascii_lower(c);
            state = State::scheme;
            break;
        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += ascii_lower(c);
            } else if (c == ':') {
                url.scheme_ = std::move(buffer);
                buffer.clear();
                if (url.scheme_ == "file") {
                    return std::nullopt;  // the program has no use for local-file URLs
                }
                special = is_special_scheme(url.scheme_);
                if (special) {
                    state = State::special_authority_slashes;
                } else if (next_is(pointer, '/')) {
                    state = State::path_or_authority;
                    ++pointer;
                } else {
                    url.opaque_path_ = "";
                    state = State::opaque_path;
                }
            } else {
                return std::nullopt;
            }
            break;
        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && next_is(pointer, '/')) {
                ++pointer;
            } else {
                --pointer;
            }
            break;
        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --pointer;
            }
            break;
        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer;
            }
            break;
        case State::authority:
            if (c == '@') {
                if (at_sign_seen) {
                    buffer.insert(0, "%40");
                }
                at_sign_seen = true;
                for (const char ch : buffer) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password_ : url.username_,
                                   static_cast<unsigned char>(ch), in_userinfo_set);
                }
                buffer.clear();
            } else if (ends_authority) {
                if (at_sign_seen && buffer.empty()) {
                    return std::nullopt;
                }
                // The host text is read again in the host state: pointer moves back by the
                // buffer's length plus one, and the loop increment lands on the buffer's first
                // byte.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::host:
            // A ':' inside brackets belongs to an IPv6 address. An empty host always fails before
            // a port, but at the end of the authority only for special schemes; a non-special URL
            // may have an empty host.
            if ((c == ':' && !inside_brackets) || ends_authority) {
                if (c == ':' ? buffer.empty() : special && buffer.empty()) {
                    return std::nullopt;
                }
                auto host = parse_host(buffer, !special);
                if (!host) {
                    return std::nullopt;
                }
                url.host_ = std::move(*host);
                buffer.clear();
                if (c == ':') {
                    state = State::port;
                } else {
                    state = State::path_start;
                    --pointer;
                }
            } else {
                inside_brackets = c == '[' ? true : c == ']' ? false : inside_brackets;
                buffer += static_cast<char>(c);
            }
            break;
        case State::port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (ends_authority) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        // Checked after each digit, so port never passes 655359 and cannot
                        // overflow however long the digit run.
                        if (port > 65535) {
                            return std::nullopt;
                        }
                    }
                    // A port equal to the scheme's default is dropped; for a scheme without a
                    // default the empty optional never equals it, so the port is kept.
                    if (default_port(url.scheme_) != port) {
                        url.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --pointer;
            } else {
                return std::nullopt;
            }
            break;
        case State::path_start:
            // Special schemes always get a path and swallow one leading '/' or '\'. A non-special
            // URL reaching the end here keeps an empty path.
            if (special) {
                state = State::path;
                if (c != '/' && c != '\\') {
                    --pointer;
                }
            } else if (c == '?') {
                url.query_ = "";
                state = State::query;
            } else if (c == '#') {
                url.fragment_ = "";
                state = State::fragment;
            } else if (c != end_of_input) {
                state = State::path;
                if (c != '/') {
                    --pointer;
                }
            }
            break;
        case State::path:
            if (c == end_of_input || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                // ".." drops the last segment and "." adds none; when no slash follows, an empty
                // segment keeps the trailing slash, so "/a/b/.." yields segments "a" and "" and
                // reads back as "/a/".
                if (is_double_dot_segment(buffer)) {
                    if (!url.path_segments_.empty()) {
                        url.path_segments_.pop_back();
                    }
                    if (!slash) {
                        url.path_segments_.emplace_back();
                    }
                } else if (is_single_dot_segment(buffer)) {
                    if (!slash) {
                        url.path_segments_.emplace_back();
                    }
                } else {
                    url.path_segments_.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                }
            } else {
                // Bytes are encoded as they are buffered, which is why an escaped dot is compared
                // above in its "%2e" forms.
                percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;
        case State::opaque_path:
            if (c == '?') {
                url.query_ = "";
                state = State::query;
            } else if (c == '#') {
                url.fragment_ = "";
                state = State::fragment;
            } else if (c == ' ') {
                // A space right before "?" or "#" is encoded so that it survives reserialising.
                *url.opaque_path_ += next_is(pointer, '?') || next_is(pointer, '#') ? "%20" : " ";
            } else if (c != end_of_input) {
                percent_encode(*url.opaque_path_, static_cast<unsigned char>(c), in_c0_control_set);
            }
            break;
        case State::query:
            if (c == '#' || c == end_of_input) {
                // The query is buffered until '#' or the end and then encoded at once; special
                // schemes also encode "'".
                for (const char ch : buffer) {
                    percent_encode(*url.query_, static_cast<unsigned char>(ch),
                                   special ? in_special_query_set : in_query_set);
                }
                buffer.clear();
                if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::fragment:
            // A later '#' stays literal here; only bytes in the fragment set are encoded.
            if (c != end_of_input) {
                percent_encode(*url.fragment_, static_cast<unsigned char>(c), in_fragment_set);
            }
            break;
        }
        if (pointer >= size) {
            return url;
        }
    }
}

std::optional<Url> parse_url(std::string_view input) { return UrlParser::parse(input); }

std::string Url::path() const {
    // An opaque path is returned as is; otherwise each segment gets a leading '/', so no segments
    // give "" and one empty segment gives "/".
    if (opaque_path_) {
        return *opaque_path_;
    }
    std::string out;
    for (const auto& segment : path_segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string> Url::origin() const {
    // Only special schemes with a host have an origin here; the port shows only when it differs
    // from the default, since the parser never stores the default.
    if (!is_special() || !host_) {
        return std::nullopt;
    }
    std::string out = scheme_ + "://" + *host_;
    if (port_) {
        out += ':' + std::to_string(*port_);
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        // The '@' is written only when there is a username or password, and ':' only before a
        // non-empty password.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':' + password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':' + std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_.front().empty()) {
        // Without this a path starting with "//" would read back as an authority.
        out += "/.";
    }
    out += path();
    if (query_) {
        out += '?' + *query_;
    }
    if (fragment_) {
        out += '#' + *fragment_;
    }
    return out;
}

FormPairs parse_form_urlencoded(std::string_view input) {
    FormPairs pairs;
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
    const auto decode = [](std::string_view part) {
        std::string text(part);
        for (char& ch : text) {
            ch = ch == '+' ? ' ' : ch;
        }
        return utf8_with_replacement(percent_decode(text));
    };
    std::size_t start = 0;
    // Empty pieces are skipped and only the first '=' splits name from value: "a=1+2&&b" gives
    // ("a", "1 2") and ("b", ""), and an empty input gives no pairs.
    while (start <= input.size()) {
        const std::size_t amp = input.find('&', start);
        const std::string_view piece =
            input.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(decode(piece), std::string{});
            } else {
                pairs.emplace_back(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
    const auto encode = [](std::string& out, std::string_view text) {
        // Names and values are first made well-formed UTF-8; a space becomes '+', while '+' itself
        // is in the form set and becomes "%2B".
        for (const char ch : utf8_with_replacement(text)) {
            if (ch == ' ') {
                out += '+';
            } else {
                percent_encode(out, static_cast<unsigned char>(ch), in_form_set);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        encode(out, name);
        // '=' is written even for an empty value, so ("b", "") serialises as "b=".
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace halvenor::support
