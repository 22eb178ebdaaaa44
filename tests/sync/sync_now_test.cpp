// The one entry of every sync and its task, with the run replaced: at most one task, the outcome
// recorded before `running` is cleared, the overview sent at the start and at the end.

#include "sync/sync_now.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "sync/status_files.hpp"
#include "testing/connection_harness.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using Clock = std::chrono::system_clock;

// The supervisor's spawning is replaced with a queue and its run with a fixed outcome. Each test
// therefore decides when the background task runs and how it ends.
class SyncNowTest : public ::testing::Test {
 protected:
  SyncNowTest() {
    // Gives the app a profile folder. AnUnknownProfileFolderStartsNothing clears it to reach the
    // failure path.
    harness_.host->profile = home_.path();
    // The task is queued under mutex_ and reported as started instead of running on a thread.
    // ATaskThatCannotStartLeavesLaterSyncsPossible replaces this with a spawn that returns false.
    supervisor_->spawn = [this](std::move_only_function<void()> task) {
      std::lock_guard held(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    // The run yields whatever outcome_ holds when the task runs: nullopt is a success, a code is a
    // failure. The bool argument is ignored.
    supervisor_->run_override = [this](bool) { return outcome_; };
  }

  // Every start goes through the same supervisor_, so later calls see the running flag, failure
  // and schedule left by earlier ones.
  std::expected<SyncOverview, app::CommandFailure> start() { return start_sync_now(harness_.app, supervisor_, true); }
  // Runs the spawned tasks to their end.
  void finish_tasks() {
    // Tasks are swapped out under the lock and run outside it. A task that spawns again therefore
    // locks mutex_ without deadlocking on a lock its caller already holds.
    std::vector<std::move_only_function<void()>> tasks;
    {
      std::lock_guard held(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  // Counts only tasks still queued; finish_tasks empties the queue.
  std::size_t spawned() {
    std::lock_guard held(mutex_);
    return tasks_.size();
  }
  // Parses each payload published under kSyncOverviewEvent, in the order sent.
  std::vector<support::Json> overviews() const {
    std::vector<support::Json> found;
    for (const auto& payload : harness_.events->payloads(kSyncOverviewEvent)) found.push_back(*support::parse_json(payload));
    return found;
  }
  // Marks the connection as ready for this client id, which the overview then treats as the
  // connected client.
  void connect(std::string id) {
    (void)harness_.runtime->authorization.with(
        [&](connection::AuthorizationState& state) { state.status = connection::ready_status(std::move(id)); });
  }
  // Writes the last-run record a sync client leaves after a successful run.
  void record_success(std::string_view client, std::string_view completed_at) {
    home_.write("client/last-run.json", R"({"version":1,"clientId":")" + std::string(client) +
                                            R"(","status":"succeeded","completedAt":")" + std::string(completed_at) +
                                            R"("})");
  }

  testing::TemporaryHome home_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
  // Unset means the replaced run succeeds.
  std::optional<CompanionFailureCode> outcome_;
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> tasks_;
};

TEST_F(SyncNowTest, TheStartIsSentAndAnsweredAsRunningBeforeTheClientWritesAnything) {
  connect("client-1");
  record_success("client-1", "2030-01-01T00:00:00Z");
  // start answers before any queued task runs, so both its reply and the first overview must
  // already say running.
  const auto started = start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->state, SyncState::running);
  auto shown = overviews();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0]["state"], "running");
  // The last completion stays readable while the new run goes on.
  EXPECT_EQ(shown[0]["completedAt"], "2030-01-01T00:00:00Z");
  // Running the task sends the second overview with the end state. Here that is succeeded, from
  // the last-run record written before the start.
  finish_tasks();
  shown = overviews();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[1]["state"], "succeeded");
}

TEST_F(SyncNowTest, AStartWhileRunningAnswersTheOverviewAndChangesNothing) {
  ASSERT_TRUE(start());
  EXPECT_EQ(overviews().size(), 1U);
  (void)supervisor_->last_failure.with([](auto& failure) { failure = CompanionFailureCode::trust_unknown; });
  const auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, SyncState::running);
  EXPECT_EQ(overviews().size(), 1U);
  EXPECT_EQ(spawned(), 1U);
  EXPECT_EQ(*supervisor_->last_failure.with([](auto& failure) { return failure; }),
            CompanionFailureCode::trust_unknown);
}

TEST_F(SyncNowTest, AFailedRunIsShownAndASuccessAfterItIsNotForcedToFailed) {
  connect("client-1");
  outcome_ = CompanionFailureCode::sync_start_failed;
  ASSERT_TRUE(start());
  finish_tasks();
  // running is false once the task has ended.
  EXPECT_FALSE(supervisor_->running.load());
  auto shown = overviews();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[1]["state"], "failed");
  EXPECT_EQ(shown[1]["stage"], "companion");
  EXPECT_EQ(shown[1]["reason"], "sync_start_failed");
  // The record names the client it failed for: no later connection's overview counts it.
  const auto record = support::parse_json(home_.read("client/companion-failure.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["clientId"], "client-1");
  EXPECT_EQ((*record)["code"], "sync_start_failed");

  // The second run succeeds; next_run is set to the clock's epoch before the start.
  outcome_.reset();
  (void)supervisor_->next_run.with([](auto& next) { next = Clock::time_point{}; });
  record_success("client-1", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(start());
  finish_tasks();
  shown = overviews();
  // The second start adds one overview at its start and one at its end, making four.
  ASSERT_EQ(shown.size(), 4U);
  // The stored failure record from the first run does not outweigh the newer success.
  EXPECT_NE(shown[3]["state"], "failed");
  EXPECT_EQ(home_.read("companion/last-success.json"),
            R"({"clientId":"client-1","completedAt":"2030-01-01T00:00:00Z","version":1})");
  const auto next = *supervisor_->next_run.with([](auto& value) { return value; });
  ASSERT_TRUE(next);
  const auto now = harness_.clock->now();
  // After a success for a connected client, next_run is set between 3,300 and 3,900 seconds after
  // the harness clock's now.
  EXPECT_GE(*next, now + std::chrono::seconds(3300));
  EXPECT_LE(*next, now + std::chrono::seconds(3900));
}

// A connection made while a run went on (its authorization raises the generation) is not the one the
// run was for: the run's failure names only the client it began with, and shows nothing under the new one.
TEST_F(SyncNowTest, AFailureNamesOnlyTheClientTheRunBeganWith) {
  // Each case gives the client connected when the run begins, and which client the failure record
  // must name, if any.
  struct Case {
    const char* name;
    std::optional<std::string> began_with;
    std::optional<std::string> record_names;  // none: no record
  };
  for (const Case& c : {Case{"began with no client", std::nullopt, std::nullopt},
                        Case{"began with another client", "client-b", "client-b"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.client() / "companion-failure.json");
    (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) { state.status.reset(); });
    if (c.began_with) connect(*c.began_with);
    // Replaces the constructor's run: it first reconnects as client-new with a raised generation,
    // then fails.
    supervisor_->run_override = [this](bool) -> std::optional<CompanionFailureCode> {
      // The user connects anew meanwhile.
      (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
        ++state.generation;
        state.status = connection::ready_status("client-new");
      });
      return CompanionFailureCode::credential_unavailable;
    };
    ASSERT_TRUE(start());
    finish_tasks();
    if (c.record_names) {
      const auto record = support::parse_json(home_.read("client/companion-failure.json"));
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["clientId"], *c.record_names);
    } else {
      EXPECT_FALSE(home_.exists("client/companion-failure.json"));
    }
    // The failure does not show as the state, because the overview sent at the end is built for
    // client-new.
    EXPECT_NE(overviews().back()["state"], "failed") << overviews().back().dump();
  }
}

TEST_F(SyncNowTest, ASuccessWithoutAConnectedClientWritesNothingAndKeepsTheSchedule) {
  record_success("client-1", "2030-01-01T00:00:00Z");
  // A fixed, arbitrary time point, so any rescheduling by the run shows up as inequality.
  const Clock::time_point planned{std::chrono::seconds(1000)};
  (void)supervisor_->next_run.with([&](auto& next) { next = planned; });
  ASSERT_TRUE(start());
  finish_tasks();
  // Even with a succeeded last-run record, no success is written when no client is connected.
  EXPECT_FALSE(home_.exists("companion/last-success.json"));
  EXPECT_EQ(*supervisor_->next_run.with([](auto& next) { return next; }), planned);
}

TEST_F(SyncNowTest, ConcurrentStartsMakeOneTask) {
  constexpr int kCallers = 64;
  // All 64 threads wait at the barrier and then call start together, racing to claim the run.
  std::barrier ready(kCallers);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      ready.arrive_and_wait();
      EXPECT_TRUE(start());
    });
  }
  // Clearing the vector joins every jthread, so all starts have returned before the counts are
  // read.
  callers.clear();
  // All 64 starts succeed, but only one queues a task and sends an overview.
  EXPECT_EQ(spawned(), 1U);
  EXPECT_EQ(overviews().size(), 1U);
}

TEST_F(SyncNowTest, AThrowingRunClearsRunningAndIsRecordedAsAFailure) {
  // The run throws instead of returning an outcome; the flag must still come back down.
  supervisor_->run_override = [](bool) -> std::optional<CompanionFailureCode> { throw std::runtime_error("boom"); };
  ASSERT_TRUE(start());
  finish_tasks();
  EXPECT_FALSE(supervisor_->running.load());
  // An exception is recorded as sync_start_failed.
  EXPECT_EQ(*supervisor_->last_failure.with([](auto& failure) { return failure; }),
            CompanionFailureCode::sync_start_failed);
  EXPECT_EQ(overviews().back()["state"], "failed");
}

TEST_F(SyncNowTest, AnUnknownProfileFolderStartsNothing) {
  // Without a profile folder, start fails with local_state_unavailable before it sets running or
  // spawns.
  harness_.host->profile.reset();
  const auto answer = start();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), app::CommandFailure::local_state_unavailable());
  EXPECT_FALSE(supervisor_->running.load());
  EXPECT_EQ(spawned(), 0U);
}

TEST_F(SyncNowTest, ATaskThatCannotStartLeavesLaterSyncsPossible) {
  // A spawn that reports it could not start the task.
  supervisor_->spawn = [](std::move_only_function<void()>) { return false; };
  const auto started = start();
  ASSERT_TRUE(started);
  EXPECT_FALSE(supervisor_->running.load());
  // The running it announced is taken back, so the window does not wait for an end that never comes.
  EXPECT_EQ(started->state, SyncState::never);
  const auto shown = overviews();
  // The first overview is the running one sent before the spawn failed; the second, never, takes
  // it back.
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0]["state"], "running");
  EXPECT_EQ(shown[1]["state"], "never");
}

}  // namespace
}  // namespace halvenor::sync
