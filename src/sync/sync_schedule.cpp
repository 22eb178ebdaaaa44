#include "sync/sync_schedule.hpp"

#include <algorithm>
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

// Ended early when the outbox is marked: a client queued meanwhile is sent at once. False once `stop` asks.
bool pause(const connection::ConnectionApp& app, std::stop_token stop) {
  support::SystemSleeper system_sleeper;
  support::Sleeper& sleeper = app.sleeper != nullptr ? *app.sleeper : system_sleeper;
  if (app.runtime == nullptr) return sleeper.sleep_for(kSupervisorPause, stop) == support::SleepOutcome::elapsed;
  (void)app.runtime->revocation_wake.sleep_unless_woken(sleeper, kSupervisorPause, stop);
  return !stop.stop_requested();
}

// The clients the stored-client entry still holds, or nullopt while the keyring cannot tell (locked,
// unreachable). Items that differ read as no one record, yet each may be a credential in use: every
// client an item names counts. What names no client (damaged, no text) holds none.
std::optional<std::vector<std::string>> clients_still_stored(const connection::RuntimeState& runtime) {
  const auto stored = support::blocking_pool()
                          .run_blocking([store = runtime.client_store] { return connection::read_stored_client_id(*store); })
                          .get();
  if (!stored) return std::nullopt;
  if (*stored) return **stored ? std::vector{***stored} : std::vector<std::string>{};
  if (stored->error() != connection::SecretStoreError::Invalid) return std::nullopt;
  const auto clients = support::blocking_pool()
                           .run_blocking([store = runtime.client_store] { return connection::stored_entry_clients(*store); })
                           .get();
  if (!clients || !*clients) return std::nullopt;
  std::vector<std::string> named;
  for (const auto& client : **clients) named.push_back(client.client_id);
  return named;
}

}  // namespace

void flush_revocation_outbox(connection::RuntimeState& runtime) {
  auto permit = runtime.revocation_lock.acquire();
  auto read = support::blocking_pool()
                  .run_blocking([store = runtime.revocation_store] { return connection::read_pending_revocations(*store); })
                  .get();
  if (!read || !*read) return;
  const auto& queued = **read;
  // The entry of a client still stored is a disconnection's under way, one a start has yet to finish, or
  // one a new connection's write has yet to replace: it stays until that client is deleted. Sent now, it
  // would revoke a client still stored and take the entry that tells a next start to finish. Read after
  // the permit: a client is queued before it is deleted, so one deleted since is only sent at the next
  // flush. A keyring that cannot tell yet holds every entry until it can.
  const auto still_stored = clients_still_stored(runtime);
  if (!still_stored) return;
  std::vector<connection::PendingRevocation> remaining;
  for (const auto& entry : queued) {
    const connection::ClientCredentials credentials{entry.client_id, entry.client_token};
    if (std::ranges::find(*still_stored, entry.client_id) != still_stored->end() ||
        !send_disconnect(runtime.http_client, runtime.api_origin, credentials)) {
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
  const auto home = [&] { return app.host != nullptr ? app.host->profile_folder() : std::nullopt; };
  look_for_unfinished_disconnection(app);
  for (bool first = true; !stop.stop_requested(); first = false) {
    // Each pass's own work: what it marks for the flush never cuts the pause after it short (a pass that
    // queues and then fails would otherwise go round with no pause at all). A mark from elsewhere does.
    std::optional<support::WakeSignal::OwnPass> own_pass;
    if (app.runtime != nullptr) own_pass.emplace(app.runtime->revocation_wake);
    // Before any sync and before the first flush, which would leave the service's revocation of a client
    // that this computer still keeps; tried again once a pass until it has told, and so is a disconnection
    // of this process that could not remove its client.
    const bool finished = app.runtime == nullptr || !app.runtime->disconnection_to_finish.load() ||
                          finish_interrupted_disconnection(app, *supervisor);
    if (const auto folder = first ? home() : std::nullopt; folder && takeover_waits(app, *folder)) {
      (void)start_sync_now(app, supervisor, false);
    }
    if (finished && app.runtime != nullptr && app.runtime->revocations_pending.load()) {
      flush_revocation_outbox(*app.runtime);
    }
    own_pass.reset();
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
