// sources: connection/*.cpp support/*.cpp failure/*.cpp platform/*.cpp
// packages: libcurl libsodium openssl simdjson
// Any bytes as a text read from the credential store: the record readers never crash, an accepted
// redemption names a client, and an accepted outbox is written and read back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connection/stored_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::connection;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto enrollment = parse_stored_enrollment(text);
  if (const auto redemption = parse_stored_redemption(text)) {
    if (redemption->client.id.empty() || redemption->client.id.size() > kMaxClientIdBytes) std::abort();
    if (!enrollment || enrollment->client.id != redemption->client.id) std::abort();
  }
  if (const auto revocations = parse_pending_revocations(text)) {
    const auto written = pending_revocations_text(*revocations);
    const auto again = parse_pending_revocations(written.view());
    if (!again || *again != *revocations) std::abort();
  }
  return 0;
}
