// sources: runtime/runtime_feed.cpp runtime/canonical_json.cpp runtime/runtime_paths.cpp runtime/runtime_error.cpp support/json.cpp
// packages: libsodium simdjson
// Any index text: verification never crashes and never accepts an envelope that the key did not
// sign (the fuzzer holds no secret key), and the record readers agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/runtime_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto index = support::parse_json(input, {.duplicate_keys = support::DuplicateKeys::keep_last});
  if (!index) return 0;

  // The program's own pin: its secret half is kept nowhere, so nothing here can be signed with it.
  const auto verified = runtime::verify_runtime_index(*index, runtime::pinned_release_keys, "linux-x86_64");
  if (verified) std::abort();

  // The readers on the value itself, at any level the fuzzer reaches.
  if (auto envelope = runtime::read_runtime_envelope(*index)) {
    (void)runtime::signing_payload(*envelope);
    (void)runtime::read_runtime_manifest(envelope->manifest);
  }
  (void)runtime::read_runtime_manifest(*index);
  return 0;
}
