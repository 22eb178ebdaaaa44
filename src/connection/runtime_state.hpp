#pragma once

// The managed state of the connection to the service, created at start-up and kept for the life of the
// process: the two origins, the two credential-store entries and the shared HTTPS client, which never
// change and are read without locking; the authorization state behind its lock; and the two permits and
// the outbox flag that serialise the credential-store work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connection/authorization_status.hpp"
#include "connection/secret_store.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/permit.hpp"
#include "support/poison_lock.hpp"
#include "support/secret.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::connection {

// The browser request in flight, from the service's acceptance of a start until it is redeemed, denied,
// expires, is cancelled or the computer is disconnected.
struct PendingAuthorization {
  std::string request_id;  // 43 characters of the base64url alphabet
  std::string expires_at;  // RFC 3339 text as the service sent it
  std::string confirmation_code;  // six ASCII digits
  std::string state;  // the random `state` of the create request; a callback must carry it
  support::SecretString code_verifier;  // zeroed whenever the request is discarded
};

// The data behind the authorization lock. The generation is the attempt counter: every background step
// of one attempt carries the value of its attempt and changes nothing once it has moved on.
struct AuthorizationState {
  std::optional<PendingAuthorization> pending;
  std::optional<AuthorizationStatus> status;
  std::uint64_t generation = 0;
  // The generation of the start that has been admitted and has not yet stored its request or given up.
  // Keeping the attempt's generation (not just a flag) lets each start clear its own mark on every exit
  // without touching a later start's.
  std::optional<std::uint64_t> starting;
  // The stored credential has been read into `status` at least once in this process.
  bool status_loaded = false;
  // The generation at which a disconnection of the stored client was left unfinished (a start's: the
  // first). The screen that says so replaces only what that generation shows, never a later attempt's
  // own result.
  std::uint64_t leaving_generation = 0;
};

struct RuntimeState {
  RuntimeState(std::string api, std::string console, std::shared_ptr<const SecretStore> clients,
               std::shared_ptr<const SecretStore> revocations, support::HttpClient client)
      : api_origin(std::move(api)),
        console_origin(std::move(console)),
        client_store(std::move(clients)),
        revocation_store(std::move(revocations)),
        http_client(std::move(client)) {}

  const std::string api_origin;
  const std::string console_origin;
  // "managed-client": the connected computer's identity.
  const std::shared_ptr<const SecretStore> client_store;
  // "pending-revocations": the disconnect outbox.
  const std::shared_ptr<const SecretStore> revocation_store;
  const support::HttpClient http_client;
  // Held only for a few field reads and writes, never across a request, a store call or an event.
  support::PoisonLock<AuthorizationState> authorization;
  // Serialises the reads of the stored identity that decide the status with what changes the stored
  // client under them; held across keyring calls, never across a child's run. The authorization lock may
  // be taken while it is held, never the reverse.
  support::Permit credential_lock;
  // Serialises every read-modify-write of the outbox.
  support::Permit revocation_lock;
  // True at start so that the supervisor's first pass always looks at the outbox.
  std::atomic<bool> revocations_pending{true};
  // Wakes the supervisor's pause when the outbox is marked: a client queued is sent at once, not a pause
  // later (a quit meanwhile would leave it active at the service until the next start).
  support::WakeSignal revocation_wake;

  // Marks the outbox for its flush, and has the flush come now.
  void mark_revocations_pending() {
    revocations_pending.store(true);
    revocation_wake.notify();
  }
  // Opened once the start has looked for a disconnection that the last process did not live to finish
  // (and finished it), whatever the look found: until then the stored client may be one that is about
  // to go, and no background loop uses it.
  support::Gate stored_client_settled;
  // A disconnection of the stored client is still to be finished: true at start until the start has
  // looked (and finished what the last process left), and again whenever a disconnection could not remove
  // a client the service may have revoked. The supervisor's passes finish it, once a pause.
  std::atomic<bool> disconnection_to_finish{true};
};

}  // namespace halvenor::connection
