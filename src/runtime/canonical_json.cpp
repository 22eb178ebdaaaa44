/*
 * Serializes a support::Json tree into one fixed byte form, recursing through arrays and objects
 * and failing on any value that has no single rendering.
 */
#include "runtime/canonical_json.hpp"

#include <cstdint>

namespace halvenor::runtime {
namespace {

RuntimeError invalid_manifest(std::string_view text) {
  return RuntimeError{.kind = RuntimeErrorKind::InvalidManifest, .detail = std::string(text)};
}

// Only bytes 0x20 through 0x7E pass. Of those, '"' and '\' get a backslash, so a"b is written as
// "a\"b", and no other escape is ever produced.
std::expected<void, RuntimeError> write_text(const std::string& text, std::string& out) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return std::unexpected(invalid_manifest(kNonPrintableText));
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return {};
}

}  // namespace

std::expected<void, RuntimeError> write_canonical_json(const support::Json& value, std::string& out) {
  using Type = support::Json::value_t;
  // Every case either returns or breaks to the shared error at the end.
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      // std::to_string writes integers with no plus sign, leading zeros or exponent, so -12 stays
      // -12.
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case Type::string:
      return write_text(value.get_ref<const std::string&>(), out);
    case Type::array: {
      out.push_back('[');
      bool first = true;
      // Elements keep their array order; only object members are ordered by name.
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        // The first failure stops the walk, leaving what was appended so far in `out`.
        if (auto written = write_canonical_json(element, out); !written) return written;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      // support::Json keeps members in a std::map ordered by std::string's comparison, which is by
      // unsigned bytes with a prefix first: already the canonical order.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto written = write_text(name, out); !written) return written;
        out.push_back(':');
        if (auto written = write_canonical_json(member, out); !written) return written;
      }
      out.push_back('}');
      return {};
    }
    // Floating-point, binary and discarded values all fall through to the single error below.
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      break;
  }
  return std::unexpected(invalid_manifest(kNonIntegerNumber));
}

}  // namespace halvenor::runtime
