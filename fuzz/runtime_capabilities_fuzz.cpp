// sources: runtime/runtime_capabilities.cpp runtime/runtime_pointer.cpp runtime/runtime_paths.cpp runtime/runtime_error.cpp support/*.cpp
// packages: libcurl libsodium openssl simdjson
// Any bytes as the output of the sync client's self-check: the reader never crashes, and the
// capabilities it finds, printed again as the one object of an output, are read back in their order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/runtime_capabilities.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto capabilities = runtime::parse_runtime_capabilities(input);
  if (capabilities.empty()) return 0;
  support::Json printed = support::Json::object();
  printed["capabilities"] = capabilities;
  if (runtime::parse_runtime_capabilities(support::write_json(printed) + "\n") != capabilities) std::abort();
  return 0;
}
