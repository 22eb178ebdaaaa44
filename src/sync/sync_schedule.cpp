#include "sync/sync_schedule.hpp"

#include <random>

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

}  // namespace halvenor::sync
