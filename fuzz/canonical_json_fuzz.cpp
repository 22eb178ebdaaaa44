// sources: runtime/canonical_json.cpp runtime/runtime_error.cpp support/json.cpp
// packages: simdjson
// Any JSON text: the canonical writer never crashes; what it writes is printable ASCII without white
// space outside strings, reads back, and is written again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/canonical_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto value = support::parse_json(input, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!value) return 0;
  std::string canonical;
  if (!runtime::write_canonical_json(*value, canonical)) return 0;

  bool in_string = false;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const char c = canonical[i];
    if (c < 0x20 || c > 0x7E) std::abort();
    if (c == '"') in_string = !in_string;
    if (c == '\\') ++i;  // the escaped character
    if (!in_string && c == ' ') std::abort();
  }
  const auto again = support::parse_json(canonical);
  if (!again || *again != *value) std::abort();
  std::string twice;
  if (!runtime::write_canonical_json(*again, twice) || twice != canonical) std::abort();
  return 0;
}
