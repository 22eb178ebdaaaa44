// sources: connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson
// Any bytes as the body of a service reply: every reader of a reply never crashes, and what the strict
// JSON reader refuses no record reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connection/authorization_api.hpp"
#include "connection/client_session_api.hpp"
#include "connection/connected_account.hpp"
#include "connection/service_api.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::connection;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const bool any_record = read_create_response(body).has_value() | read_poll_response(body).has_value() |
                          read_redemption_response(body).has_value() |
                          read_command_waiting_answer(body).has_value() | read_set_response(body).has_value() |
                          read_claim_response(body).has_value() | read_first_use_answer(body).has_value();
  const bool account = account_from_identity(body, "Stored name").has_value();
  const bool json = halvenor::support::parse_json(body, {.duplicate_keys = halvenor::support::DuplicateKeys::keep_last})
                        .has_value();
  if ((any_record || account) && !json) std::abort();
  return 0;
}
