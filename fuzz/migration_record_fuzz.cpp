// sources: legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as the takeover's migration record: the reader never crashes, and a record it accepts is
// written as the takeover writes it and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "legacy/migration_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::legacy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto state = parse_migration_state(input);
  if (!state) return 0;
  // Every text of a JSON document is UTF-8, so the plist path of a record that was read can be written.
  const auto text = migration_state_text(*state);
  if (!text) std::abort();
  const auto again = parse_migration_state(*text);
  if (!again || *again != *state) std::abort();
  return 0;
}
