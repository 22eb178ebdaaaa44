// Long-lived loops kept running: a loop whose body fails is logged once per failure and started again
// after the pause, which the injected sleeper waits out in simulated time.

#include "support/lasting_task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.hpp"

namespace halvenor::support {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard held(mutex);
      lines.emplace_back(line);
    };
  }
};

TEST(LastingTask, ALoopWhoseBodyThrowsIsRestartedAfterThePauseAndLogsOncePerFailure) {
  testing::ManualClock clock;
  auto sleeper = std::make_shared<testing::FakeSleeper>(clock);
  Lines log;
  std::stop_source stop;
  int runs = 0;
  // Three ways of failing, then a run that lasts until the test stops it.
  const auto loop = [&](std::stop_token) {
    switch (++runs) {
      case 1: throw std::runtime_error("the status file vanished");
      case 2: throw 42;
      case 3: return;  // ended although nobody asked it to stop
      default: stop.request_stop();
    }
  };
  keep_loop_running("supervisor", loop, LoopKeeping{.sleeper = sleeper, .pause = 60s, .log = log.sink()},
                    stop.get_token());

  EXPECT_EQ(runs, 4);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Background task supervisor failed: the status file vanished; restarting in 60 s",
                           "Background task supervisor failed: an exception of unknown type; restarting in 60 s",
                           "Background task supervisor ended; restarting in 60 s",
                       }));
  EXPECT_EQ(sleeper->requested(), (std::vector<std::chrono::nanoseconds>{60s, 60s, 60s}));
}

TEST(LastingTask, AStopDuringThePauseEndsItWithoutAnotherRun) {
  testing::ManualClock clock;
  auto sleeper = std::make_shared<testing::FakeSleeper>(clock);
  std::stop_source stop;
  sleeper->on_sleep([&](std::chrono::nanoseconds) { stop.request_stop(); });
  int runs = 0;
  Lines log;
  keep_loop_running(
      "notifications", [&](std::stop_token) { ++runs, throw std::runtime_error("x"); },
      LoopKeeping{.sleeper = sleeper, .log = log.sink()}, stop.get_token());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(sleeper->requested(), (std::vector<std::chrono::nanoseconds>{kLoopRestartPause}));
}

// On a task of its own, as the program starts its loops: the failures do not end the task.
TEST(LastingTask, StartedAsATaskItKeepsRunningThroughFailures) {
  // The task outlives the test: what it reaches must too.
  static testing::ManualClock clock;
  auto sleeper = std::make_shared<testing::FakeSleeper>(clock);
  auto log = std::make_shared<Lines>();
  auto reached = std::make_shared<std::promise<int>>();
  auto runs = std::make_shared<int>(0);
  ASSERT_TRUE(start_lasting_task(
      "command-poll",
      [runs, reached](std::stop_token) {
        if (++*runs < 3) throw std::runtime_error("poll failed");
        reached->set_value(*runs);
        // Parks here for the rest of the process, as a real loop would.
        std::this_thread::sleep_for(24h);
      },
      LoopKeeping{.sleeper = sleeper, .log = log->sink()}));
  ASSERT_EQ(reached->get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard held(log->mutex);
  EXPECT_EQ(log->lines, (std::vector<std::string>(2, "Background task command-poll failed: poll failed; restarting in 60 s")));
}

}  // namespace
}  // namespace halvenor::support
