#pragma once

// The canonical JSON text that runtime signatures cover. Both sides rebuild it from the values, so it
// admits only what has one obvious form: integers, printable ASCII text, members sorted by the bytes
// of their names, and no white space. Anything else fails rather than being guessed at.

#include <expected>
#include <string>

#include "runtime/runtime_error.hpp"
#include "support/json.hpp"

namespace halvenor::runtime {

inline constexpr std::string_view kNonIntegerNumber = "non-integer number";
inline constexpr std::string_view kNonPrintableText = "non-printable or non-ASCII text";

// Appends the canonical text of `value` to `out`. Fails with InvalidManifest and kNonIntegerNumber
// (any floating-point value, which covers 1.0, 1e3 and integers outside the 64-bit ranges) or
// kNonPrintableText (a string or member name with a character outside U+0020..U+007E, judged after
// the reader has decoded escapes). On failure `out` may hold a partial text.
std::expected<void, RuntimeError> write_canonical_json(const support::Json& value, std::string& out);

}  // namespace halvenor::runtime
