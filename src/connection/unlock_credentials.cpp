#include "connection/unlock_credentials.hpp"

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

AuthorizationStatus status_after_unlock(const SecretStoreResult<std::optional<std::string>>& read) {
  if (read && *read) return ready_status(**read);
  if (!read && read.error() == SecretStoreError::AccessDenied) return unlock_status();
  return retry_status(AuthorizationReason::redemption_result_lost);
}

std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(
    std::shared_ptr<const SecretStore> client_store, support::Permit& credential_lock, support::BlockingPool& pool,
    AuthorizationStatusSink& authorization) {
  // The prompt waits for the user, for as long as the user likes: the permit is taken only after it, so
  // that snapshots meanwhile are not held up behind it.
  if (!pool.run_blocking([store = client_store] { store->request_unlock(); }).get()) {
    return std::unexpected(app::CommandFailure::local_state_unavailable());
  }
  const support::Permit::Held permit = credential_lock.acquire();
  auto status = pool.run_blocking([store = std::move(client_store)] {
                      return status_after_unlock(read_stored_client_id(*store));
                    }).get();
  if (!status) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (!authorization.store_loaded_status(*status)) {
    return std::unexpected(app::CommandFailure::local_state_unavailable());
  }
  authorization.emit_authorization_status(*status);
  return std::move(*status);
}

std::expected<AuthorizationStatus, app::CommandFailure> unlock_credentials(const ConnectionApp& app) {
  RuntimeStatusSink sink(app);
  return unlock_credentials(app.runtime->client_store, app.runtime->credential_lock, support::blocking_pool(), sink);
}

}  // namespace halvenor::connection
