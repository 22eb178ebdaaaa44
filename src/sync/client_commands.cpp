#include "sync/client_commands.hpp"

#include <algorithm>
#include <utility>

namespace halvenor::sync {

namespace {

using app::CommandFailure;

std::optional<std::filesystem::path> profile_folder(const connection::ConnectionApp& app) {
  return app.host != nullptr ? app.host->profile_folder() : std::nullopt;
}

support::BlockingPool& pool_of(const ClientCommandContext& context) {
  return context.pool != nullptr ? *context.pool : support::blocking_pool();
}

// The runtime pointer fetched through the run client: a grant or check on a new computer may have to
// download the whole runtime, which the shared client's short time-out would cut off.
std::expected<runtime::RuntimePointer, runtime::RuntimeFailureCode> ready_runtime(const ClientCommandContext& context,
                                                                                 const std::filesystem::path& home) {
  const support::HttpClient* client = context.run_client ? context.run_client() : nullptr;
  if (client == nullptr || context.client_runtime == nullptr) {
    return std::unexpected(runtime::RuntimeFailureCode::runtime_installation_failed);
  }
  auto pointer = context.client_runtime->ensure_client_runtime(*client, home);
  if (!pointer) return std::unexpected(runtime::runtime_failure_code(pointer.error()));
  return std::move(*pointer);
}

bool is_connected(connection::RuntimeState& state) {
  // A poisoned lock may hide any status, so it proves no connection.
  const auto ready = state.authorization.with([](const connection::AuthorizationState& authorization) {
    return authorization.status && authorization.status->phase == connection::AuthorizationPhase::ready;
  });
  return ready.value_or(false);
}

}  // namespace

CommandFailure runtime_class_failure(runtime::RuntimeFailureCode failure) noexcept {
  return runtime::runtime_command_failure(failure);
}

std::expected<std::vector<PendingConsent>, CommandFailure> pending_consents(const connection::ConnectionApp& app) {
  const auto home = profile_folder(app);
  if (!home) return std::unexpected(CommandFailure::local_state_unavailable());
  return read_pending_consents(*home);
}

std::expected<std::vector<PendingConsent>, CommandFailure> grant_consent(const ClientCommandContext& context,
                                                                         const std::string& key) {
  const auto home = profile_folder(context.app);
  if (!home) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!is_valid_consent_key(key)) return std::unexpected(CommandFailure::consent_unknown());
  // Taken before the list is read: an item listed under a connection that has ended by the time of the
  // run is granted nothing.
  const auto connection = context.supervisor != nullptr ? context.supervisor->client_runs.connection() : 0;
  const auto listed = read_pending_consents(*home);
  if (std::ranges::find(listed, key, &PendingConsent::key) == listed.end()) {
    return std::unexpected(CommandFailure::consent_unknown());
  }
  const auto pointer = ready_runtime(context, *home);
  if (!pointer) return std::unexpected(CommandFailure::service_unavailable());
  const auto limit =
      context.supervisor != nullptr ? context.supervisor->launch_limits.grant_consent : LaunchLimits{}.grant_consent;
  auto run = context.supervisor != nullptr ? context.supervisor->client_runs.begin(connection)
                                           : std::optional<ClientRuns::Run>();
  if (context.supervisor != nullptr && !run) return std::unexpected(CommandFailure::consent_failed());
  auto job = pool_of(context).run_blocking(
      [home = *home, key, executable = pointer->executable, limit, stop = run ? run->stop() : std::stop_token()] {
        return run_grant_consent(home, key, executable, limit, stop);
      });
  const auto granted = job.get();
  if (!granted || !*granted || (run && run->ended())) return std::unexpected(CommandFailure::consent_failed());
  run.reset();
  if (context.start_sync_now && context.supervisor != nullptr) {
    // The newly allowed item is taken in by the next sync; whether one started does not matter here.
    static_cast<void>(context.start_sync_now(context.app, context.supervisor, true));
  }
  return read_pending_consents(*home);
}

std::expected<ConnectionCheckResult, CommandFailure> check_connection(const ClientCommandContext& context) {
  if (context.supervisor == nullptr) return std::unexpected(CommandFailure::local_state_unavailable());
  if (context.supervisor->running.load()) return std::unexpected(CommandFailure::sync_running_check());
  const auto home = profile_folder(context.app);
  if (!home) return std::unexpected(CommandFailure::local_state_unavailable());
  // A check is the connection's of now: a connection that ends meanwhile ends it, and it shows nothing.
  auto& runs = context.supervisor->client_runs;
  const auto connection = runs.connection();
  const auto pointer = ready_runtime(context, *home);
  if (!pointer) return std::unexpected(runtime_class_failure(pointer.error()));
  auto run = runs.begin(connection);
  // Refused before it starts (its connection ended, or an end is under way): it never ran.
  if (!run) return std::unexpected(CommandFailure::check_not_started());
  auto job = pool_of(context).run_blocking([home = *home, pointer = *pointer, read = context.read_capabilities,
                                            limit = context.supervisor->launch_limits.connection_check,
                                            stop = run->stop()] {
    return run_connection_check(home, pointer, read, limit, stop);
  });
  auto result = job.get();
  if (run->ended()) return std::unexpected(CommandFailure::check_without_result());
  if (!result) return std::unexpected(CommandFailure::local_state_unavailable());
  return std::move(*result);
}

std::expected<std::optional<ConnectionCheck>, CommandFailure> last_connection_check(
    const connection::ConnectionApp& app) {
  const auto home = profile_folder(app);
  if (!home) return std::unexpected(CommandFailure::local_state_unavailable());
  return read_connection_check(*home);
}

std::expected<SyncOverview, CommandFailure> restore_sync(const ClientCommandContext& context) {
  const auto home = profile_folder(context.app);
  if (!home) return std::unexpected(CommandFailure::local_state_unavailable());
  const bool connected = context.app.runtime != nullptr && is_connected(*context.app.runtime);
  const bool takeover = context.app.legacy != nullptr && context.app.legacy->legacy_takeover_needed(*home);
  if (!connected && !takeover) return std::unexpected(CommandFailure::enrollment_required());
  if (context.client_runtime == nullptr || context.supervisor == nullptr || !context.start_sync_now) {
    return std::unexpected(CommandFailure::local_state_unavailable());
  }
  // The repair may remove the runtime or the script that a running client uses: it is skipped while a
  // sync runs, and no sync starts while it repairs.
  if (auto repairing = RunningClaim::take(*context.supervisor)) {
    auto health = pool_of(context).run_blocking([runtime = context.client_runtime, home = *home, takeover] {
      runtime->check_runtime_health(home, takeover);
    });
    if (!health.get()) return std::unexpected(CommandFailure::local_state_unavailable());
  }
  if (context.app.launch_at_login != nullptr) {
    // Restoring goes on without it; the window shows the autostart switch on its own.
    static_cast<void>(context.app.launch_at_login->enable());
  }
  return context.start_sync_now(context.app, context.supervisor, true);
}

}  // namespace halvenor::sync
