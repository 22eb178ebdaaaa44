#include "sync/sync_supervisor.hpp"

#include <algorithm>

#include "support/time.hpp"
#include "sync/sync_overview.hpp"

namespace halvenor::sync {

std::optional<CompanionFailureCode> parse_failure_code(std::string_view text) noexcept {
  const auto found = std::ranges::find(kFailureCodeNames, text);
  if (found == kFailureCodeNames.end()) return std::nullopt;
  return static_cast<CompanionFailureCode>(found - kFailureCodeNames.begin());
}

void apply_supervisor_state(SyncOverview& overview, SyncSupervisor& supervisor) {
  if (overview.owner == "companion") {
    // Each lock on its own: never both at once.
    auto next = supervisor.next_run.with([](const auto& value) { return value; });
    overview.next_run_at.reset();
    if (next && *next) overview.next_run_at = support::format_utc(**next);
  }
  if (supervisor.running.load()) {
    overview.state = SyncState::running;
    return;
  }
  auto failure = supervisor.last_failure.with([](const auto& value) { return value; });
  if (failure && *failure) {
    overview.state = SyncState::failed;
    overview.stage = "companion";
    overview.reason = std::string(failure_code_name(**failure));
  }
}

}  // namespace halvenor::sync
