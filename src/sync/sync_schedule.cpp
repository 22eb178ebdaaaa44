#include "sync/sync_schedule.hpp"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_session_api.hpp"
#include "connection/service_api.hpp"
#include "connection/stored_records.hpp"
#include "support/task_pool.hpp"
#include "sync/disconnect_computer.hpp"
#include "sync/sync_now.hpp"
#include "sync/sync_run.hpp"

namespace halvenor::sync {

int draw_schedule_offset() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>{-kScheduleOffsetLimit, kScheduleOffsetLimit}(generator);
}

void next_scheduled_sync(SyncSupervisor& supervisor, std::chrono::system_clock::time_point now) {
  next_scheduled_sync(supervisor, now, draw_schedule_offset());
}

void next_scheduled_sync(SyncSupervisor& supervisor, std::chrono::system_clock::time_point now, int offset_seconds) {
  (void)supervisor.next_run.with([&](std::optional<std::chrono::system_clock::time_point>& next) {
    if (next) *next = now + kScheduleInterval + std::chrono::seconds(offset_seconds);
  });
}

namespace {

std::chrono::system_clock::time_point wall_now(const connection::ConnectionApp& app) {
  return app.clock != nullptr ? app.clock->now() : std::chrono::system_clock::now();
}

bool takeover_waits(const connection::ConnectionApp& app, const std::filesystem::path& home) {
  return app.legacy != nullptr && app.legacy->legacy_takeover_needed(home);
}

bool connected(connection::RuntimeState& runtime) {
  const auto ready = runtime.authorization.with([](const connection::AuthorizationState& state) {
    return state.status && state.status->phase == connection::AuthorizationPhase::ready;
  });
  return ready.value_or(false);
}

bool pause(const connection::ConnectionApp& app, std::stop_token stop) {
  if (app.sleeper == nullptr) {
    support::SystemSleeper sleeper;
    return sleeper.sleep_for(kSupervisorPause, stop) == support::SleepOutcome::elapsed;
  }
  return app.sleeper->sleep_for(kSupervisorPause, stop) == support::SleepOutcome::elapsed;
}

}  // namespace

void flush_revocation_outbox(connection::RuntimeState& runtime) {
  auto permit = runtime.revocation_lock.acquire();
  auto read = support::blocking_pool()
                  .run_blocking([store = runtime.revocation_store] { return connection::read_pending_revocations(*store); })
                  .get();
  if (!read || !*read) return;
  const auto& queued = **read;
  // The entry of a client still stored is a disconnection's under way, or one a start has yet to finish:
  // it stays until that client is deleted. Sent now, it would revoke a client still stored and take the
  // entry that tells a next start to finish. Read after the permit: a client is queued before it is
  // deleted, so one deleted since is only sent at the next flush.
  const auto stored = support::blocking_pool()
                          .run_blocking([store = runtime.client_store] { return connection::read_stored_client_id(*store); })
                          .get();
  // A keyring that cannot tell yet (locked, unreachable) holds every entry until it can; what can never be
  // read as a client record (damaged, two items, no text) names no client and holds none.
  if (!stored || (!*stored && stored->error() != connection::SecretStoreError::Invalid)) return;
  const std::optional<std::string> still_stored = *stored ? **stored : std::nullopt;
  std::vector<connection::PendingRevocation> remaining;
  for (const auto& entry : queued) {
    const connection::ClientCredentials credentials{entry.client_id, entry.client_token};
    if (entry.client_id == still_stored || !send_disconnect(runtime.http_client, runtime.api_origin, credentials)) {
      remaining.push_back(entry);
    }
  }
  if (remaining.size() == queued.size()) {
    runtime.revocations_pending.exchange(!remaining.empty());
    return;
  }
  auto written = support::blocking_pool()
                     .run_blocking([store = runtime.revocation_store, remaining] {
                       return connection::write_pending_revocations(*store, remaining);
                     })
                     .get();
  if (written && *written) runtime.revocations_pending.exchange(!remaining.empty());
}

void supervisor_loop(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
                     std::stop_token stop) {
  (void)supervisor->next_run.with([&](auto& next) { next = wall_now(app) + kFirstScheduledSync; });
  // Before any sync and before the first flush, which would leave the service's revocation of a client
  // that this computer still keeps.
  bool interrupted_checked = finish_interrupted_disconnection(app, *supervisor);
  const auto home = [&] { return app.host != nullptr ? app.host->profile_folder() : std::nullopt; };
  if (const auto folder = home(); folder && takeover_waits(app, *folder)) {
    (void)start_sync_now(app, supervisor, false);
  }
  while (!stop.stop_requested()) {
    if (!interrupted_checked) interrupted_checked = finish_interrupted_disconnection(app, *supervisor);
    if (interrupted_checked && app.runtime != nullptr && app.runtime->revocations_pending.load()) {
      flush_revocation_outbox(*app.runtime);
    }
    if (!pause(app, stop)) return;
    const auto now = wall_now(app);
    const auto next = supervisor->next_run.with([](const auto& value) { return value; });
    if (!next || !*next || now < **next) continue;
    next_scheduled_sync(*supervisor, now);
    const auto folder = home();
    if (!folder) continue;
    const bool takeover = takeover_waits(app, *folder);
    if (takeover || (app.runtime != nullptr && connected(*app.runtime))) (void)start_sync_now(app, supervisor, false);
  }
}

}  // namespace halvenor::sync
