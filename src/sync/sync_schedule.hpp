#pragma once
// When the next scheduled sync is due: hourly with a random offset of up to five minutes either way.

#include <chrono>
#include <memory>
#include <stop_token>

#include "connection/authorization_state.hpp"

#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {

inline constexpr std::chrono::seconds kScheduleInterval{3600};
inline constexpr int kScheduleOffsetLimit = 300;

// A whole number of seconds from -300 to +300, uniformly drawn; no security rests on it.
[[nodiscard]] int draw_schedule_offset();

// Moves `next_run` to `now` + 3,600 s + a fresh offset, drawn before the lock is taken; only when
// `next_run` is set and its lock usable.
void next_scheduled_sync(SyncSupervisor& supervisor, std::chrono::system_clock::time_point now);
void next_scheduled_sync(SyncSupervisor& supervisor, std::chrono::system_clock::time_point now, int offset_seconds);

inline constexpr std::chrono::seconds kFirstScheduledSync{120};
inline constexpr std::chrono::seconds kSupervisorPause{60};

// Delivers the queued disconnect requests one by one, holding the outbox permit throughout. Delivered:
// 2xx or 401; the rest stay queued in their order. The entry of a client still stored is not sent: it
// waits for the disconnection or the new connection that takes that client out of the keyring. Of an
// entry whose items differ, every client an item names counts as stored (nothing is sent while the store
// cannot be read).
// Rewrites the outbox only when something was delivered; `revocations_pending` then says whether
// anything is left.
void flush_revocation_outbox(connection::RuntimeState& runtime);

// The supervisor loop: first the local end of a disconnection that the last process left unfinished,
// the first scheduled sync 120 s after start, a sync at once when a terminal installation waits, then
// every 60 s after the work the outbox (once that disconnection is settled) and the due test; a pause
// ends early when the outbox is marked (`revocation_wake`), so that a client queued is sent at once.
// Runs until `stop` is requested (never, in the program); every sync it starts passes launch_client false.
void supervisor_loop(const connection::ConnectionApp& app, const std::shared_ptr<SyncSupervisor>& supervisor,
                     std::stop_token stop = {});

}  // namespace halvenor::sync
