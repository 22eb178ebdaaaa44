/*
 * Checks the canonical JSON writer by parsing each text with a reader that keeps the last of
 * repeated names and writing the value back. The expected output has names sorted by bytes, no
 * white space, and only quote and backslash escaped. Integers are kept only within the 64-bit
 * unsigned and signed ranges, and strings only when they are printable ASCII. Writer failures are
 * InvalidManifest errors, which the helper turns into a "!"-prefixed detail so that each table row
 * compares a single string.
 */
#include "runtime/canonical_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvenor::runtime {
namespace {

// The canonical text of a JSON text, or the failure's detail prefixed with "!".
std::string canonical(std::string_view text) {
  // keep_last is what makes the last table row hold: {"a":1,"a":2} reaches the writer already
  // reduced to {"a":2}.
  const auto value = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::keep_last});
  // A parse failure returns text without the "!" prefix, so it can never equal any expected row,
  // not even a failure row.
  if (!value) return "unparsable: " + value.error();
  std::string out;
  const auto written = write_canonical_json(*value, out);
  if (!written) {
    // Every writer failure in these cases must be InvalidManifest, so the kind is checked once
    // here and the rows compare only the detail.
    EXPECT_EQ(written.error().kind, RuntimeErrorKind::InvalidManifest);
    return "!" + written.error().detail;
  }
  return out;
}

// "Beta" comes before "alpha" because 'B' (0x42) is below 'a' (0x61), so the order is by raw bytes
// and ignores case. The forward slash in the string is written as it is.
TEST(CanonicalJson, SortsByBytesEscapesOnlyQuoteAndBackslashAndWritesNoWhiteSpace) {
  EXPECT_EQ(canonical(R"({ "zeta": [3, -2, true], "Beta": null, "alpha": {"b": false, "a": "say \"hi\" C:\\tmp/x"}, "mid": {} })"),
            R"({"Beta":null,"alpha":{"a":"say \"hi\" C:\\tmp/x","b":false},"mid":{},"zeta":[3,-2,true]})");
}

TEST(CanonicalJson, Table) {
  const struct {
    std::string_view input;
    std::string_view output;
  } cases[] = {
      {R"({"b":1,"aa":2,"a":3})", R"({"a":3,"aa":2,"b":1})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[0,-1,1]", "[0,-1,1]"},
      {R"("\u0041\/")", R"("A/")"},  // judged after decoding
      {R"("~ !")", R"("~ !")"},
      {"2.5", "!non-integer number"},
      {"1.0", "!non-integer number"},
      {"1e3", "!non-integer number"},
      {"18446744073709551616", "!non-integer number"},
      {"-9223372036854775809", "!non-integer number"},
      {R"({"a":[{"b":0.5}]})", "!non-integer number"},
      {R"("a\tb")", "!non-printable or non-ASCII text"},
      {R"("a\nb")", "!non-printable or non-ASCII text"},
      {"\"\xc3\xa9\"", "!non-printable or non-ASCII text"},
      {R"("\u00e9")", "!non-printable or non-ASCII text"},
      {R"("\u007f")", "!non-printable or non-ASCII text"},
      {R"({"k\u0009":1})", "!non-printable or non-ASCII text"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the reader keeps the last of repeated names
  };
  // The input is streamed on failure so that the failing row can be identified.
  for (const auto& [input, output] : cases) EXPECT_EQ(canonical(input), output) << input;
}

}  // namespace
}  // namespace halvenor::runtime
