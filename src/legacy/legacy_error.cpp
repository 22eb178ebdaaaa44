/*
 * Turns legacy errors and file-system error codes into short texts, and deletes legacy files
 * without reporting failures. debug_form writes the variant name and, except for NotFound and
 * Credential, adds the error text in quotes. append_escaped builds that quoted text one UTF-8 code
 * point at a time, so multi-byte characters are copied whole and only quotes, backslashes and
 * controls are escaped.
 */
#include "legacy/legacy_error.hpp"

#include <cerrno>
#include <cstdio>

#include "connection/utf8.hpp"

namespace halvenor::legacy {

namespace {

std::string_view variant_name(LegacyErrorKind kind) {
  switch (kind) {
    case LegacyErrorKind::NotFound: return "NotFound";
    case LegacyErrorKind::Invalid: return "Invalid";
    case LegacyErrorKind::Credential: return "Credential";
    case LegacyErrorKind::Host: return "Host";
    case LegacyErrorKind::Io: return "Io";
  }
  // Reached only for a value outside the listed enumerators; such a value is shown as Io.
  return "Io";
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto decoded = connection::utf8::decode_first(text);
    if (!decoded) {  // not UTF-8: shown as the replacement character
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so three invalid bytes in a row yield three replacement characters.
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
}

}  // namespace

std::string debug_form(const LegacyError& error) {
  std::string out(variant_name(error.kind));
  // These two kinds never show a text in the stored form, even if they hold one.
  if (error.kind == LegacyErrorKind::NotFound || error.kind == LegacyErrorKind::Credential) return out;
  out += "(\"";
  append_escaped(out, error.text);
  out += "\")";
  return out;
}

std::string error_kind_text(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "not found";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission denied";
  }
  if (error == std::errc::file_exists) return "already exists";
  if (error == std::errc::is_a_directory) return "is a directory";
  if (error == std::errc::not_a_directory) return "not a directory";
  // Any other code falls back to its category's own message.
  return error.message();
}

void delete_files(const std::filesystem::path& folder, std::span<const std::string_view> names) {
  for (const auto name : names) {
    // Each removal gets its own error code, so a missing file or a failed removal is ignored and
    // the loop goes on.
    std::error_code ignored;
    std::filesystem::remove(folder / name, ignored);
  }
}

}  // namespace halvenor::legacy
