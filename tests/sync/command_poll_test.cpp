// The command-waiting poll: its pauses, the "retry-after" reader, the command memory, and the loop
// against the fake service.

#include "sync/command_poll.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using connection::CommandWaitingAnswer;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;
using std::chrono::seconds;

// The stored client record the fixture loads; its id and token are what each poll sends, and
// "client-1" also matches the ready status set in the fixture.
constexpr std::string_view kStored =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";

// read_retry_after accepts only a whole decimal number of seconds: an optional leading plus and
// surrounding spaces or tabs are allowed, and the value must fit in 64 bits, so the maximum is
// read and one past it is refused. Signs other than plus, fractions, HTTP dates, an empty value, a
// lone plus and trailing non-ASCII bytes all give no value.
TEST(RetryAfter, WholeSecondsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"120", 120},
      {"5", 5},
      {"+60", 60},
      {" 90 ", 90},
      {"\t7\t", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"6\xc3\xa9", std::nullopt},
  };
  // The streamed text names the failing input in the test output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_retry_after(text), expected) << text;
}

TEST(PollPause, ByOutcome) {
  // Builds a non-waiting answer that carries only the poll-after hint, so the pause depends on the
  // hint alone.
  const auto answer = [](std::optional<std::uint64_t> after) {
    return std::optional(CommandWaitingAnswer{.waiting = false, .poll_after_seconds = after, .command_id = {}});
  };
  // A hint from the answer is clamped into 15..300 seconds: 0 and 10 are raised to 15, 45 is kept
  // and 1000 is cut to 300. An answer with no hint waits 30 seconds.
  const std::vector<std::pair<std::optional<std::uint64_t>, seconds>> hints = {
      {0, seconds(15)}, {10, seconds(15)}, {45, seconds(45)}, {1000, seconds(300)}, {std::nullopt, seconds(30)}};
  for (const auto& [after, pause] : hints) EXPECT_EQ(poll_pause(PollOutcome::answer, answer(after), {}, 0), pause);

  // On retry_later the Retry-After value is read the same way and clamped into 15..300: "5"
  // becomes 15 and "3600" becomes 300. An unreadable or absent header gives 300, and so does the
  // 64-bit maximum, which reads but is then clamped.
  const std::vector<std::pair<std::optional<std::string>, seconds>> waits = {
      {"120", seconds(120)}, {"5", seconds(15)},   {"3600", seconds(300)},           {"+60", seconds(60)},
      {" 90 ", seconds(90)}, {"-1", seconds(300)}, {"1.5", seconds(300)},            {std::nullopt, seconds(300)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(300)}, {"18446744073709551615", seconds(300)}};
  for (const auto& [value, pause] : waits) EXPECT_EQ(poll_pause(PollOutcome::retry_later, {}, value, 0), pause);

  // Each consecutive failure doubles a 60-second base: 1 gives 60, 2 gives 120 and 3 gives 240.
  // From 4 on, the doubled value would be 480 or more, so it is capped at 300.
  std::vector<seconds> backoff;
  for (std::uint32_t failures = 1; failures <= 5; ++failures) {
    backoff.push_back(poll_pause(PollOutcome::failed, {}, {}, failures));
  }
  EXPECT_EQ(backoff, (std::vector<seconds>{seconds(60), seconds(120), seconds(240), seconds(300), seconds(300)}));
  // A huge failure count must not overflow the doubling; it still yields the 300-second cap.
  EXPECT_EQ(poll_pause(PollOutcome::failed, {}, {}, UINT32_MAX), seconds(300));
  // Not being connected waits one minute, whatever the failure count.
  EXPECT_EQ(poll_pause(PollOutcome::not_connected, {}, {}, 0), seconds(60));
}

// `last` keeps only the most recent command id and the time its sync started. The same id is
// refused until 300 seconds have passed since then.
TEST(CommandMemory, OneSyncPerCommandWithinFiveMinutes) {
  std::optional<RememberedCommand> last;
  const std::chrono::steady_clock::time_point start{};
  const auto waiting = [](std::optional<std::string> id) {
    return CommandWaitingAnswer{.waiting = true, .poll_after_seconds = {}, .command_id = std::move(id)};
  };
  EXPECT_TRUE(should_start_commanded_sync(last, waiting("A"), start, false));
  EXPECT_FALSE(should_start_commanded_sync(last, waiting("A"), start + seconds(30), false));
  // At exactly 300 seconds the window has closed, so A starts again and its remembered time moves
  // to 300.
  EXPECT_TRUE(should_start_commanded_sync(last, waiting("A"), start + seconds(300), false));
  EXPECT_TRUE(should_start_commanded_sync(last, waiting("B"), start + seconds(301), false));
  // A starts again right after B because only B is remembered, not a history of ids.
  EXPECT_TRUE(should_start_commanded_sync(last, waiting("A"), start + seconds(302), false));  // A-B-A
  // A waiting answer without a command id never starts a sync and leaves the memory unchanged.
  EXPECT_FALSE(should_start_commanded_sync(last, waiting(std::nullopt), start + seconds(303), false));
  EXPECT_FALSE(should_start_commanded_sync(last, waiting("C"), start + seconds(304), true));  // during a sync
  EXPECT_EQ(last->id, "A");
  // Once no sync is running, C is new to the memory and starts.
  EXPECT_TRUE(should_start_commanded_sync(last, waiting("C"), start + seconds(305), false));
}

// Sets up a ready connection with the stored client and a fake sleeper on the harness clock. The
// supervisor's spawn only queues tasks, so commanded syncs are counted but never run.
class CommandLoopTest : public ::testing::Test {
 protected:
  // sleeper_ is built from harness_.clock in the initializer list, which relies on harness_ being
  // declared before sleeper_.
  CommandLoopTest() : sleeper_(std::make_shared<testing::FakeSleeper>(*harness_.clock)) {
    harness_.host->profile = home_.path();
    harness_.app.sleeper = sleeper_;
    harness_.clients->set(kStored);
    (void)harness_.runtime->authorization.with(
        [](connection::AuthorizationState& state) { state.status = connection::ready_status("client-1"); });
    // Records the task under mutex_ and reports the spawn as accepted; the queued tasks are never
    // executed.
    supervisor_->spawn = [this](std::move_only_function<void()> task) {
      std::lock_guard held(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    supervisor_->run_override = [](bool) -> std::optional<CompanionFailureCode> { return std::nullopt; };
  }
  // Runs `polls` requests; the pauses asked for between them.
  std::vector<std::chrono::nanoseconds> run_polls(int polls) {
    // The stop is requested from inside the sleep callback once the pause count reaches `polls`,
    // so each recorded pause marks one completed poll.
    std::stop_source stop;
    std::vector<std::chrono::nanoseconds> pauses;
    sleeper_->on_sleep([&](std::chrono::nanoseconds pause) {
      pauses.push_back(pause);
      if (static_cast<int>(pauses.size()) == polls) stop.request_stop();
    });
    command_waiting_loop(harness_.app, supervisor_, notifications_, stop.get_token());
    return pauses;
  }
  // Takes mutex_ to match the locking in spawn.
  std::size_t spawned() {
    std::lock_guard held(mutex_);
    return tasks_.size();
  }

  testing::TemporaryHome home_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<testing::FakeSleeper> sleeper_;
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
  std::shared_ptr<notifications::NotificationState> notifications_ = std::make_shared<notifications::NotificationState>();
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> tasks_;
};

// Both polls see c-1 within five minutes, so only the first starts a sync. The 20-second hint lies
// inside 15..300 and is used unchanged.
TEST_F(CommandLoopTest, AQueuedCommandStartsOneSyncAtTheFirstPoll) {
  harness_.zentrik.reply_with(Endpoint::command_waiting, 200, R"({"waiting":true,"commandId":"c-1","pollAfterSeconds":20})");
  const auto pauses = run_polls(2);
  EXPECT_EQ(spawned(), 1U);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{seconds(20), seconds(20)}));
  const auto sent = harness_.zentrik.requests(Endpoint::command_waiting);
  ASSERT_FALSE(sent.empty());
  // The request body carries the stored client id and token.
  EXPECT_EQ(sent[0].body, R"({"clientId":"client-1","clientToken":"token-1"})");
}

// 500 then 500 give 60 and 120 seconds. The 429 waits its Retry-After of 45 and resets the count,
// so the next 500 is back to 60. The hintless 200 waits 30 and resets the count again, so the
// final 500 also waits 60.
TEST_F(CommandLoopTest, FailuresBackOffAndAnAnswerOr429ResetsTheCount) {
  harness_.zentrik.reply_in_turn(Endpoint::command_waiting,
                                 {Reply::exactly(500), Reply::exactly(500), Reply::exactly(429, "", {{"Retry-After", "45"}}),
                                  Reply::exactly(500), Reply::exactly(200, R"({"waiting":false})"), Reply::exactly(500)});
  EXPECT_EQ(run_polls(6), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(120), seconds(45), seconds(60),
                                                                 seconds(30), seconds(60)}));
}

// A 401 drops the cached credentials in the notification state and waits the not-connected minute.
TEST_F(CommandLoopTest, A401ClearsTheCachedCredentialsAndNotConnectedWaitsAMinute) {
  harness_.zentrik.reply_in_turn(Endpoint::command_waiting, {Reply::exactly(401)});
  EXPECT_EQ(run_polls(1), (std::vector<std::chrono::nanoseconds>{seconds(60)}));
  EXPECT_FALSE(notifications_->cached_credentials());
  (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) { state.status.reset(); });
  // With the status cleared the loop is not connected, so it sends no request (the hit count stays
  // the same) and just waits 60 seconds.
  const auto before = harness_.zentrik.hits(Endpoint::command_waiting);
  EXPECT_EQ(run_polls(1), (std::vector<std::chrono::nanoseconds>{seconds(60)}));
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::command_waiting), before);
}

}  // namespace
}  // namespace halvenor::sync
