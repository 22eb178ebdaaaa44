#pragma once

// Strict UTF-8 decoding for the few places that count or classify characters of stored texts.

#include <cstddef>
#include <optional>
#include <string_view>

namespace halvenor::connection::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken from the input
};

// Decodes the character at the start of `text`; nullopt for an empty text or an ill-formed sequence
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
[[nodiscard]] constexpr std::optional<Decoded> decode_first(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

// Decodes the character that ends `text`; nullopt as for decode_first.
[[nodiscard]] constexpr std::optional<Decoded> decode_last(std::string_view text) noexcept {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      auto decoded = decode_first(text.substr(start));
      if (decoded && decoded->length == text.size() - start) return decoded;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The number of UTF-16 code units the text takes; nullopt when it is not well-formed UTF-8.
[[nodiscard]] constexpr std::optional<std::size_t> utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  while (!text.empty()) {
    const auto decoded = decode_first(text);
    if (!decoded) return std::nullopt;
    units += decoded->code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(decoded->length);
  }
  return units;
}

// Unicode's White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without white space at either end. Ill-formed bytes count as text, not as white space.
[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view text) noexcept {
  while (const auto first = decode_first(text)) {
    if (!is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (const auto last = decode_last(text)) {
    if (!is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

// The first `count` scalar values of well-formed UTF-8 text: a cut never falls inside a character.
[[nodiscard]] constexpr std::string_view first_scalar_values(std::string_view text, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lead byte starts the next scalar value; continuation bytes belong to the current one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace halvenor::connection::utf8
