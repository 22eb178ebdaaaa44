/*
 * Puts clients into the disconnect outbox under its permit, or, if that fails, sends each client's
 * disconnect to the service directly.
 */
#include "connection/revocation_outbox.hpp"

#include "connection/client_session_api.hpp"

namespace halvenor::connection {

bool add_to_outbox(RuntimeState& runtime, std::span<const PendingRevocation> clients, bool mark) {
  // Held until return, across the store's whole read-modify-write.
  auto permit = runtime.revocation_lock.acquire();
  if (!add_pending_revocations(*runtime.revocation_store, clients)) return false;
  if (mark) runtime.mark_revocations_pending();
  return true;
}

bool queue_or_disconnect(RuntimeState& runtime, std::span<const PendingRevocation> clients, bool mark) {
  if (clients.empty() || add_to_outbox(runtime, clients, mark)) return true;
  bool recorded = true;
  for (const auto& client : clients) {
    // The send comes first in the `&&`, so one failed client never skips the rest.
    recorded = send_disconnect(runtime.http_client, runtime.api_origin, {client.client_id, client.client_token}) &&
               recorded;
  }
  return recorded;
}

}  // namespace halvenor::connection
