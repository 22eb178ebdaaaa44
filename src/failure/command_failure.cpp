/*
 * Turns a CommandFailure into the JSON object a rejected call returns, or into a debug text.
 * debug_text quotes both fields through append_quoted.
 */
#include "failure/command_failure.hpp"

#include <cstdio>
#include <exception>

namespace halvenor::app {
namespace {

// A value in double quotes, escaped the way a debug print of a text usually is.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

}  // namespace

void to_json(support::OrderedJson& json, const CommandFailure& failure) {
  json = support::OrderedJson::object();
  // Copies the views into owned strings, since the JSON value must hold its own text.
  json["code"] = std::string(failure.code);
  json["message"] = std::string(failure.message);
}

support::OrderedJson failure_error_value(const CommandFailure& failure) {
  // Building the JSON may throw; the error's text is then returned as a JSON string instead.
  try {
    return support::OrderedJson(failure);
  } catch (const std::exception& error) {
    return support::OrderedJson(error.what());
  }
}

std::string debug_text(const CommandFailure& failure) {
  std::string out = "CommandFailure { code: ";
  append_quoted(out, failure.code);
  out += ", message: ";
  append_quoted(out, failure.message);
  out += " }";
  return out;
}

}  // namespace halvenor::app
