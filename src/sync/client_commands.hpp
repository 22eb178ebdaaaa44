#pragma once
// The window's commands that hand work to the installed sync client: the consents it waits for, its
// connection check, and restoring synchronisation.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/authorization_state.hpp"
#include "failure/command_failure.hpp"
#include "runtime/client_runtime.hpp"
#include "runtime/runtime_failure.hpp"
#include "runtime/runtime_capabilities.hpp"
#include "runtime/runtime_health.hpp"
#include "support/http_client.hpp"
#include "support/task_pool.hpp"
#include "sync/connection_check.hpp"
#include "sync/consents.hpp"
#include "sync/sync_overview.hpp"
#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

// Starts a sync on demand and answers the overview as it stood before the start; no second sync while
// one runs.
using StartSyncNow = std::function<std::expected<SyncOverview, app::CommandFailure>(
    const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor, bool launch_client)>;

// The HTTP client for runtime downloads (long time-outs, built once); null when it could not be built.
using RunClientSource = std::function<const support::HttpClient*()>;

// What the commands below reach; the application fills it once.
struct ClientCommandContext {
  connection::ConnectionApp app;
  std::shared_ptr<SyncSupervisor> supervisor;
  std::shared_ptr<runtime::ClientRuntime> client_runtime;
  StartSyncNow start_sync_now;
  RunClientSource run_client;
  CheckCapabilitiesReader read_capabilities = read_check_capabilities;
  // Where the blocking jobs run; null: the program's pool.
  support::BlockingPool* pool = nullptr;
};

// The failure code of a runtime that could not be made ready, by its class.
[[nodiscard]] app::CommandFailure runtime_class_failure(runtime::RuntimeFailureCode failure) noexcept;

[[nodiscard]] std::expected<std::vector<PendingConsent>, app::CommandFailure> pending_consents(
    const connection::ConnectionApp& app);

// Grants one listed item through the client, starts a sync and answers the list as it then stands. A
// failed step ends the command, so no sync follows a failed grant.
[[nodiscard]] std::expected<std::vector<PendingConsent>, app::CommandFailure> grant_consent(
    const ClientCommandContext& context, const std::string& key);

[[nodiscard]] std::expected<ConnectionCheckResult, app::CommandFailure> check_connection(
    const ClientCommandContext& context);

// The record the client last left on disk; null for every problem with it.
[[nodiscard]] std::expected<std::optional<ConnectionCheck>, app::CommandFailure> last_connection_check(
    const connection::ConnectionApp& app);

// Repairs the runtime installation, turns launch at login on and starts a sync; the overview that the
// start answers.
[[nodiscard]] std::expected<SyncOverview, app::CommandFailure> restore_sync(const ClientCommandContext& context);

}  // namespace halvenor::sync
