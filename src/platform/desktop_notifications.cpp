/*
 * Formats a desktop failure as one line of text: the desktop's description, or a fixed one for the
 * four known codes, with trailing white space removed and the code appended in hexadecimal.
 */
#include "platform/desktop_notifications.hpp"

#include <cstdio>

namespace halvenor::platform {

namespace {

std::string_view own_description(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorNoUnicodeMapping: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrorElementNotFound: return "Element not found.";
    case kErrorFailed: return "Unspecified error";
    default: return {};
  }
}

}  // namespace

std::string desktop_error_text(const DesktopError& error) {
  std::string text = error.description.empty() ? std::string(own_description(error.code)) : error.description;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  char code[16];
  // The 16-byte buffer holds the 12 characters of "(0x", eight digits and ")" plus the terminator.
  std::snprintf(code, sizeof code, "(0x%08X)", static_cast<unsigned>(error.code));
  // Example: kErrorFileNotFound without a description gives the fixed sentence, a space and
  // "(0x80070002)"; an unknown code without a description gives only the parenthesised code.
  return text.empty() ? std::string(code) : text + " " + code;
}

}  // namespace halvenor::platform
