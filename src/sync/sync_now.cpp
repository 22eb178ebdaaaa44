#include "sync/sync_now.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "support/task_pool.hpp"
#include "support/time.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_commands.hpp"
#include "sync/sync_run.hpp"
#include "sync/sync_schedule.hpp"

namespace halvenor::sync {

namespace {

std::chrono::system_clock::time_point now_of(const connection::ConnectionApp& app) {
  return app.clock != nullptr ? app.clock->now() : std::chrono::system_clock::now();
}

std::optional<std::string> connected_id(const connection::ConnectionApp& app) {
  return app.runtime != nullptr ? connection::connected_client_id(*app.runtime) : std::nullopt;
}

// The connection a run is for: the connected client and the authorization's generation, which every
// connection made or ended since raises (a takeover within the run keeps it). Nothing when unknown.
struct RunConnection {
  std::optional<std::string> client_id;
  std::uint64_t generation = 0;
};

std::optional<RunConnection> connection_of(const connection::ConnectionApp& app) {
  if (app.runtime == nullptr) return std::nullopt;
  return app.runtime->authorization
      .with([](const connection::AuthorizationState& state) -> std::optional<RunConnection> {
        return RunConnection{state.status ? std::optional(state.status->client_id) : std::nullopt, state.generation};
      })
      .value_or(std::nullopt);
}

}  // namespace

void emit_sync_overview(const connection::ConnectionApp& app, const SyncOverview& overview) {
  if (!app.events) return;
  support::OrderedJson payload = overview;
  app.events->emit(kSyncOverviewEvent, support::write_json(payload));
}

std::expected<SyncOverview, app::CommandFailure> start_sync_now(const connection::ConnectionApp& app,
                                                                const std::shared_ptr<SyncSupervisor>& supervisor,
                                                                bool launch_client) {
  const auto home = app.host != nullptr ? app.host->profile_folder() : std::nullopt;
  if (!home || supervisor == nullptr) return std::unexpected(app::CommandFailure::local_state_unavailable());
  auto overview = sync_overview_from_files(app, *home);
  // The files say "running" only once the client has written its first one: the window is told from the
  // running flag, or it would show the sync as not started and wait for a start it never sees.
  const bool already_running = supervisor->running.exchange(true);
  if (!already_running) {
    (void)supervisor->last_failure.with([](std::optional<CompanionFailureCode>& failure) { failure.reset(); });
  }
  apply_supervisor_state(overview, *supervisor, *home);
  if (already_running) return overview;
  emit_sync_overview(app, overview);

  auto task = [app, supervisor, home = *home, launch_client] { sync_task(app, supervisor, home, launch_client); };
  const bool spawned = supervisor->spawn ? supervisor->spawn(std::move(task))
                                         : support::spawn_task("sync-task", std::move(task)).has_value();
  if (!spawned) {
    // A task that never started would leave every later sync refused, and the window waiting for its end.
    supervisor->running.exchange(false);
    overview = sync_overview_from_files(app, *home);
    apply_supervisor_state(overview, *supervisor, *home);
    emit_sync_overview(app, overview);
  }
  return overview;
}

void sync_task(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
               const std::filesystem::path& home, bool launch_client) {
  auto running = RunningClaim::adopt(*supervisor);
  const auto began = connection_of(app);
  std::optional<CompanionFailureCode> outcome;
  try {
    outcome = supervisor->run_override ? supervisor->run_override(launch_client)
                                       : run_sync(app, *supervisor, home, launch_client);
  } catch (...) {
    // A run that broke off did not sync: it must not read as a success.
    outcome = CompanionFailureCode::sync_start_failed;
  }
  // Read before the lock is taken: it is held for the record alone.
  const auto ended = connection_of(app);
  const bool same_connection = began && ended && began->generation == ended->generation;
  if (outcome && same_connection) {
    (void)supervisor->last_failure.with([&](std::optional<CompanionFailureCode>& failure) {
      failure = *outcome;
      write_companion_failure(home, *outcome, support::format_utc(now_of(app)), ended->client_id);
    });
  } else if (outcome && began && began->client_id) {
    // A connection made or ended meanwhile: the failure names only the client the run began with, and
    // is none of the next connection's.
    write_companion_failure(home, *outcome, support::format_utc(now_of(app)), began->client_id);
  }
  running.release();

  auto overview = sync_overview_from_files(app, home);
  const auto client_id = same_connection ? connected_id(app) : std::nullopt;
  if (overview.state == SyncState::succeeded && overview.completed_at && client_id) {
    write_last_success(home, *client_id, *overview.completed_at);
    next_scheduled_sync(*supervisor, now_of(app));
  }
  apply_supervisor_state(overview, *supervisor, home);
  emit_sync_overview(app, overview);
}

}  // namespace halvenor::sync
