#pragma once

// The command `unlock_credentials`: on the user's request, look at the credential store again (asking
// it to unlock first, which may show the desktop's prompt) and make the authorization status say what was
// found. It never contacts the service and never changes the stored secret.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "failure/command_failure.hpp"
#include "connection/authorization_state.hpp"
#include "connection/authorization_status.hpp"
#include "connection/secret_store.hpp"
#include "support/permit.hpp"
#include "support/task_pool.hpp"

namespace halvenor::connection {

// What the command needs of the authorization state; the application implements it over its managed
// state.
class AuthorizationStatusSink {
 public:
  virtual ~AuthorizationStatusSink() = default;
  // Under the authorization lock: the status becomes `status` and the stored identity counts as loaded;
  // the pending request, the generation and the starting flag stay. False, with nothing changed, when
  // the lock is poisoned.
  [[nodiscard]] virtual bool store_loaded_status(const AuthorizationStatus& status) = 0;
  // Sends "authorization-status" and wakes the notification loop; never fails.
  virtual void emit_authorization_status(const AuthorizationStatus& status) = 0;

 protected:
  AuthorizationStatusSink() = default;
  AuthorizationStatusSink(const AuthorizationStatusSink&) = default;
  AuthorizationStatusSink& operator=(const AuthorizationStatusSink&) = default;
};

// Whether a stored client is one whose disconnection has not finished (the service may have revoked it
// already). Blocking.
using LeavingClient = std::function<bool(std::string_view client_id)>;

// The runtime's rule: a disconnection is still to be finished (`disconnection_to_finish`) and the outbox
// names the client. An outbox that cannot be read names no one: the finish cannot tell either.
[[nodiscard]] LeavingClient leaving_clients(std::shared_ptr<const RuntimeState> runtime);

// What the stored client `client_id` gives the window: ready, unless its disconnection has not finished,
// which the window is told instead. Every path that reads the stored client into the status goes through
// it, so that none calls a client the service may have revoked connected.
[[nodiscard]] AuthorizationStatus stored_client_status(std::string client_id, const LeavingClient& leaving);

// The status a fresh read of the stored client id gives: stored_client_status of the id; the unlock shape
// when the store refused access; otherwise the retry shape with redemption_result_lost (nothing stored
// included).
[[nodiscard]] AuthorizationStatus status_after_unlock(const SecretStoreResult<std::optional<std::string>>& read,
                                                      const LeavingClient& leaving = {});

// Asks the store to unlock first, without `credential_lock` (the prompt may stay open for long), then
// holds `credential_lock` from before the read until after the event, so that it never reads the store
// at the same time as the first snapshot. Fails with local_state_unavailable, changing and sending
// nothing, when the read job does not complete or the authorization lock is poisoned.
[[nodiscard]] std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(
    std::shared_ptr<const SecretStore> client_store, support::Permit& credential_lock, support::BlockingPool& pool,
    AuthorizationStatusSink& authorization, LeavingClient leaving = {});

// What a read of the stored client id says about the connection: nothing stored: none; an id:
// stored_client_status; a store that refuses access: the unlock shape; any other failure or an invalid
// record: retry with redemption_result_lost.
[[nodiscard]] std::optional<AuthorizationStatus> status_from_stored_id(
    const SecretStoreResult<std::optional<std::string>>& read, const LeavingClient& leaving = {});

// The first read of the stored identity in this process, by a caller that holds `credential_lock`: the
// stored client id is read on `pool` and the status it gives kept (status_from_stored_id), then the
// notification loop is woken once; no event is sent. Does nothing once the status is loaded. When
// another flow moved the attempt on while the store was read, its newer status is kept.
// local_state_unavailable on a poisoned lock or a read job that did not complete.
[[nodiscard]] std::expected<void, app::CommandFailure> load_stored_status(const ConnectionApp& app,
                                                                          support::BlockingPool& pool);

// The command over the application's managed state: the status is stored in `RuntimeState`'s
// authorization state and emitted with the wake-up of the notification loop; the supervisor is woken too,
// so that a disconnection left unfinished behind the locked keyring is finished now, not a pause later.
[[nodiscard]] std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(const ConnectionApp& app);

}  // namespace halvenor::connection
