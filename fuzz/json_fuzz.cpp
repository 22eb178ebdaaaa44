// sources: support/json.cpp
// Any bytes: the strict reader never crashes in either duplicate-key mode, what it accepts in the
// rejecting mode it accepts in the lenient one too, and what it accepts is written compactly and read
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::support;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto lenient = parse_json(input, {.duplicate_keys = DuplicateKeys::keep_last});
  const auto strict = parse_json(input);
  if (!strict) return 0;
  if (!lenient || *lenient != *strict) std::abort();

  const auto again = parse_json(write_json(*strict));
  if (!again || *again != *strict) std::abort();
  const auto indented = parse_json(write_json_indented(OrderedJson(*strict)));
  if (!indented || *indented != *strict) std::abort();
  return 0;
}
