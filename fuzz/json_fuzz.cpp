// sources: support/json.cpp
// packages: simdjson
// Any bytes: the strict reader never crashes in either duplicate-key mode, what it accepts in the
// rejecting mode it accepts in the lenient one too, what it accepts nlohmann's own parser reads to the
// same types and text (its fast reader must not differ from it), and what it accepts is written
// compactly and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"
#include "../tests/testing/same_json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::support;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto lenient = parse_json(input, {.duplicate_keys = DuplicateKeys::keep_last});
  if (lenient) {
    const Json reference = Json::parse(input, nullptr, false);
    if (reference.is_discarded() || !halvenor::testing::same_json_tree(*lenient, reference)) std::abort();
  }
  const auto strict = parse_json(input);
  if (!strict) return 0;
  if (!lenient || *lenient != *strict) std::abort();

  const auto again = parse_json(write_json(*strict));
  if (!again || *again != *strict) std::abort();
  const auto indented = parse_json(write_json_indented(OrderedJson(*strict)));
  if (!indented || *indented != *strict) std::abort();
  return 0;
}
