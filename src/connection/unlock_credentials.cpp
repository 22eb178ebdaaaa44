#include "connection/unlock_credentials.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "connection/stored_records.hpp"

namespace halvenor::connection {

namespace {

class RuntimeStatusSink final : public AuthorizationStatusSink {
 public:
  explicit RuntimeStatusSink(const ConnectionApp& app) : app_(app) {}

  bool store_loaded_status(const AuthorizationStatus& status) override {
    return app_.runtime->authorization
        .with([&](AuthorizationState& state) {
          state.status = status;
          state.status_loaded = true;
        })
        .has_value();
  }
  void emit_authorization_status(const AuthorizationStatus& status) override {
    connection::emit_authorization_status(app_, status);
  }

 private:
  const ConnectionApp& app_;
};

}  // namespace

LeavingClient leaving_clients(std::shared_ptr<const RuntimeState> runtime) {
  return [runtime = std::move(runtime)](std::string_view client_id) {
    if (!runtime->disconnection_to_finish.load()) return false;
    const auto queued = read_pending_revocations(*runtime->revocation_store);
    return queued && std::ranges::any_of(*queued, [&](const PendingRevocation& entry) {
             return entry.client_id == client_id;
           });
  };
}

AuthorizationStatus stored_client_status(std::string client_id, const LeavingClient& leaving) {
  if (leaving && leaving(client_id)) return retry_status(AuthorizationReason::disconnect_unfinished);
  return ready_status(std::move(client_id));
}

AuthorizationStatus status_after_unlock(const SecretStoreResult<std::optional<std::string>>& read,
                                        const LeavingClient& leaving) {
  if (read && *read) return stored_client_status(**read, leaving);
  if (!read && may_pass(read.error())) return unlock_status();
  return retry_status(AuthorizationReason::redemption_result_lost);
}

std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(
    std::shared_ptr<const SecretStore> client_store, support::Permit& credential_lock, support::BlockingPool& pool,
    AuthorizationStatusSink& authorization, LeavingClient leaving) {
  // The prompt waits for the user, for as long as the user likes: the permit is taken only after it, so
  // that snapshots meanwhile are not held up behind it.
  if (!pool.run_blocking([store = client_store] { store->request_unlock(); }).get()) {
    return std::unexpected(app::CommandFailure::local_state_unavailable());
  }
  const support::Permit::Held permit = credential_lock.acquire();
  auto status = pool.run_blocking([store = std::move(client_store), leaving = std::move(leaving)] {
                      return status_after_unlock(read_stored_client_id(*store), leaving);
                    }).get();
  if (!status) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (!authorization.store_loaded_status(*status)) {
    return std::unexpected(app::CommandFailure::local_state_unavailable());
  }
  authorization.emit_authorization_status(*status);
  return std::move(*status);
}

// A store that refuses access (a locked keyring, no Secret Service at all) asks the user to unlock it:
// the identity may well be there, and a new connection would only replace a client that nobody revokes.
std::optional<AuthorizationStatus> status_from_stored_id(const SecretStoreResult<std::optional<std::string>>& read,
                                                        const LeavingClient& leaving) {
  if (!read && may_pass(read.error())) return unlock_status();
  if (!read) return retry_status(AuthorizationReason::redemption_result_lost);
  if (!*read) return std::nullopt;
  return stored_client_status(**read, leaving);
}

std::expected<void, app::CommandFailure> load_stored_status(const ConnectionApp& app, support::BlockingPool& pool) {
  RuntimeState& runtime = *app.runtime;
  struct Seen {
    bool loaded;
    std::uint64_t generation;
  };
  const auto seen =
      runtime.authorization.with([](const AuthorizationState& state) { return Seen{state.status_loaded, state.generation}; });
  if (!seen) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (seen->loaded) return {};

  auto loaded = pool.run_blocking([store = runtime.client_store, leaving = leaving_clients(app.runtime)] {
                      return status_from_stored_id(read_stored_client_id(*store), leaving);
                    }).get();
  if (!loaded) return std::unexpected(app::CommandFailure::local_state_unavailable());
  const auto stored = runtime.authorization.with([&](AuthorizationState& state) {
    // A flow that moved the attempt on meanwhile (a redemption, a new start) knows better than the read;
    // so does a request awaiting the browser, which a start admitted before our look stores without a
    // new generation (overwritten, its status would stop the poller watching it).
    if (state.generation == seen->generation && !state.pending) state.status = std::move(*loaded);
    state.status_loaded = true;
  });
  if (!stored) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (app.notification_wake != nullptr) app.notification_wake->notify();
  return {};
}

std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(const ConnectionApp& app) {
  RuntimeStatusSink sink(app);
  auto status = unlock_credentials(app.runtime->client_store, app.runtime->credential_lock, support::blocking_pool(),
                                   sink, leaving_clients(app.runtime));
  // From outside the supervisor's pass, so that it wakes: what the locked keyring held back goes on now.
  app.runtime->revocation_wake.notify();
  return status;
}

}  // namespace halvenor::connection
