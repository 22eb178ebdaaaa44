// sources: runtime/runtime_pointer.cpp runtime/runtime_paths.cpp runtime/runtime_error.cpp support/*.cpp
// packages: libcurl libsodium openssl simdjson
// Any bytes as the runtime pointer's document: the reader never crashes, and a pointer it accepts is
// written as the installation writes it and read back to the same pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/runtime_pointer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::runtime;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto pointer = parse_runtime_pointer(input);
  if (!pointer) return 0;
  // Every text of a JSON document is UTF-8, so what was read can be written.
  const auto text = runtime_pointer_text(*pointer);
  if (!text) std::abort();
  const auto again = parse_runtime_pointer(*text);
  if (!again || *again != *pointer) std::abort();
  return 0;
}
