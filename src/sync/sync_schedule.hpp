#pragma once
// When the next scheduled sync is due: hourly with a random offset of up to five minutes either way.

#include <chrono>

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

}  // namespace halvenor::sync
