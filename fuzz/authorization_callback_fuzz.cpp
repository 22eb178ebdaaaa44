// sources: connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson
// Any bytes as a deep link: the callback reader never crashes, and what it accepts carries a state and
// either a code or nothing else, and is read the same once written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "connection/authorization_callback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::connection;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto callback = parse_authorization_callback(input);
  if (!callback) return 0;
  std::string link;
  if (const auto* approved = std::get_if<ApprovedCallback>(&*callback)) {
    if (approved->code.empty() || approved->state.empty()) std::abort();
    link = "zentrik://auth/callback?code=" + approved->code + "&state=" + approved->state;
  } else {
    const auto& denied = std::get<DeniedCallback>(*callback);
    if (denied.state.empty()) std::abort();
    link = "zentrik://auth/callback?state=" + denied.state + "&error=access_denied";
  }
  const auto again = parse_authorization_callback(link);
  if (!again || *again != *callback) std::abort();
  return 0;
}
