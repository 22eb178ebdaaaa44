#include "sync/disconnect_computer.hpp"

#include <optional>
#include <string>
#include <utility>

#include "connection/client_session_api.hpp"
#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "support/task_pool.hpp"
#include "sync/client_launches.hpp"
#include "sync/sync_run.hpp"

namespace halvenor::sync {

namespace {

template <class F>
auto job(F&& work) {
  return support::blocking_pool().run_blocking(std::forward<F>(work)).get();
}

}  // namespace

void to_json(support::OrderedJson& json, const DisconnectResult& result) {
  json = support::OrderedJson::object();
  json["revocationPending"] = result.revocation_pending;
  json["localAccessRemoved"] = result.local_access_removed;
}

std::expected<DisconnectResult, app::CommandFailure> disconnect_computer(const connection::ConnectionApp& app,
                                                                         SyncSupervisor& supervisor) {
  using app::CommandFailure;
  if (supervisor.running.load()) return std::unexpected(CommandFailure::sync_running_disconnect());
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home || app.runtime == nullptr) return std::unexpected(CommandFailure::local_state_unavailable());
  auto& runtime = *app.runtime;

  auto stored = job([store = runtime.client_store] { return connection::read_stored_client(*store); });
  if (!stored) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*stored || !**stored) return std::unexpected(CommandFailure::authorization_unavailable());
  const auto credentials = connection::client_credentials(***stored);

  DisconnectResult result;
  const bool recorded = send_disconnect(runtime.http_client, runtime.api_origin, credentials);
  result.revocation_pending = !recorded;
  if (!recorded) {
    auto permit = runtime.revocation_lock.acquire();
    auto added = job([store = runtime.revocation_store, credentials] {
      return connection::add_pending_revocation(*store, credentials.client_id, credentials.client_token);
    });
    if (!added) return std::unexpected(CommandFailure::local_state_unavailable());
    if (!*added) return std::unexpected(CommandFailure::disconnect_not_recorded());
    runtime.revocations_pending.store(true);
  }

  const auto cleared = job([home = *home] { return write_cleared_connection_file(home).has_value(); });
  const bool connection_cleared = cleared && *cleared;

  // The run client: a runtime download on a slow link outlasts the shared client's 20 s.
  std::optional<runtime::RuntimePointer> pointer;
  if (supervisor.client_runtime != nullptr && supervisor.run_client != nullptr) {
    if (auto ensured = supervisor.client_runtime->ensure_client_runtime(*supervisor.run_client, *home)) {
      pointer = std::move(*ensured);
    }
  }
  const auto client_done = job([home = *home, id = credentials.client_id, origin = runtime.api_origin, pointer] {
    return run_sync_client_disconnect(home, id, origin, pointer);
  });
  result.local_access_removed = client_done && *client_done && connection_cleared;

  auto deleted = job([store = runtime.client_store] { return connection::delete_stored_client(*store); });
  if (!deleted) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*deleted) return std::unexpected(CommandFailure::authorization_unavailable());

  const auto reset = runtime.authorization.with([](connection::AuthorizationState& state) {
    state.pending.reset();
    state.status.reset();
    ++state.generation;
  });
  if (!reset) return std::unexpected(CommandFailure::local_state_unavailable());
  if (app.events) app.events->emit(kComputerDisconnectedEvent, "null");
  return result;
}

}  // namespace halvenor::sync
