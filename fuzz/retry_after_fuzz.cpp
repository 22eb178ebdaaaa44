// sources: sync/*.cpp notifications/*.cpp legacy/*.cpp runtime/*.cpp connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson zlib
// Any bytes as a "Retry-After" value: the reader never crashes; a number it accepts is read the same
// when written in digits with white space around it; the pause it leads to stays within 15 to 300 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sync/command_poll.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::sync;
  const std::string value(reinterpret_cast<const char*>(data), size);

  const auto seconds = read_retry_after(value);
  const auto pause = poll_pause(PollOutcome::retry_later, std::nullopt, value, 0);
  if (pause < std::chrono::seconds(15) || pause > std::chrono::seconds(300)) std::abort();
  if (!seconds) {
    if (pause != std::chrono::seconds(300)) std::abort();  // no usable hint: the longest pause
    return 0;
  }
  if (read_retry_after(" \t" + std::to_string(*seconds) + "\t ") != seconds) std::abort();
  if (*seconds >= 15 && *seconds <= 300 && pause != std::chrono::seconds(*seconds)) std::abort();
  return 0;
}
