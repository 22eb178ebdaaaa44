#include "sync/sync_supervisor.hpp"

#include <algorithm>
#include <vector>

#include "runtime/sync_lock.hpp"
#include "support/time.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_overview.hpp"

namespace halvenor::sync {

std::optional<CompanionFailureCode> parse_failure_code(std::string_view text) noexcept {
  const auto found = std::ranges::find(kFailureCodeNames, text);
  if (found == kFailureCodeNames.end()) return std::nullopt;
  return static_cast<CompanionFailureCode>(found - kFailureCodeNames.begin());
}

std::optional<RunningClaim> RunningClaim::take(SyncSupervisor& supervisor) noexcept {
  if (supervisor.running.exchange(true)) return std::nullopt;
  return RunningClaim(supervisor);
}

void RunningClaim::release() noexcept {
  if (supervisor_ != nullptr) std::exchange(supervisor_, nullptr)->running.exchange(false);
}

ClientRuns::Run::~Run() {
  if (runs_ == nullptr) return;
  {
    const std::lock_guard held(runs_->mutex_);
    runs_->runs_.erase(id_);
  }
  runs_->over_.notify_all();
}

std::uint64_t ClientRuns::connection() const {
  const std::lock_guard held(mutex_);
  return connection_;
}

std::optional<ClientRuns::Run> ClientRuns::begin(std::uint64_t seen) {
  const std::lock_guard held(mutex_);
  if (seen != connection_ || ending_ > 0) return std::nullopt;
  const std::uint64_t id = next_id_++;
  const auto entry = runs_.emplace(id, std::stop_source()).first;
  return Run(*this, id, entry->second.get_token());
}

void ClientRuns::end_connection(const std::function<void()>& then) {
  std::vector<std::stop_source> under_way;
  {
    const std::lock_guard held(mutex_);
    // Listed before the end is under way: a list that cannot be made (memory short) changes nothing,
    // rather than leave an end under way that refuses every run until the program ends.
    under_way.reserve(runs_.size());
    for (const auto& [id, source] : runs_) under_way.push_back(source);
    ++ending_;
  }
  // Every way out from here, an exception included, ends the end: the next connection's runs may begin.
  struct Opens {
    ClientRuns& runs;
    ~Opens() {
      const std::lock_guard held(runs.mutex_);
      ++runs.connection_;
      --runs.ending_;
    }
  } opens{*this};
  // Outside the lock: what a stop sets off may end its run at once.
  for (auto& source : under_way) source.request_stop();
  {
    // Only the runs it found: none begins while an end is under way.
    std::unique_lock held(mutex_);
    over_.wait(held, [&] { return runs_.empty(); });
  }
  if (then) then();
}

void apply_supervisor_state(SyncOverview& overview, SyncSupervisor& supervisor, const std::filesystem::path& home) {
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
  // A client of a terminal installation runs without our flag but holds the lock; the probe only looks,
  // so a client starting this instant still gets it. A record gone by now belonged to a run that has
  // just ended, whose own overview follows.
  if (overview.state == SyncState::running && is_present_file(current_run_path(home)) &&
      !runtime::sync_lock_held(home)) {
    overview.state = SyncState::interrupted;
  }
  auto failure = supervisor.last_failure.with([](const auto& value) { return value; });
  if (failure && *failure) {
    overview.state = SyncState::failed;
    overview.stage = "companion";
    overview.reason = std::string(failure_code_name(**failure));
  }
}

}  // namespace halvenor::sync
