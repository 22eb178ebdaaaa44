#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/permit.hpp"
#include "support/poison_lock.hpp"
#include "support/task_pool.hpp"
#include "support/wake_signal.hpp"
#include "testing/fake_clock.hpp"

namespace halvenor::support {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that another thread makes true; the generous limit only keeps a broken
// build from hanging the suite.
template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// --- PoisonLock ---

TEST(PoisonLock, ThrowInsideTheCriticalSectionPoisonsItForEveryLaterUser) {
  PoisonLock<std::vector<int>> lock(std::vector<int>{1});
  EXPECT_THROW(lock.with([](std::vector<int>& values) {
    values.push_back(2);  // half-done update
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);

  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.lock().has_value());
  bool ran = false;
  EXPECT_FALSE(lock.with([&](std::vector<int>&) { ran = true; }).has_value());
  EXPECT_FALSE(ran) << "a poisoned value must never be handed out again";

  std::vector<std::thread> others;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      if (!lock.lock().has_value()) {
        ++refused;
      }
    });
  }
  for (auto& t : others) {
    t.join();
  }
  EXPECT_EQ(refused, 4);
}

TEST(PoisonLock, AWaiterBlockedWhileTheHolderThrowsSeesThePoison) {
  PoisonLock<int> lock(0);
  std::future<bool> waiter_got_value;
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    // The waiter can only get the mutex after the guard is gone, i.e. after the throw below.
    waiter_got_value = std::async(std::launch::async, [&] { return lock.lock().has_value(); });
    **guard = 1;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(waiter_got_value.get());
}

TEST(PoisonLock, ExceptionsThatDoNotLeaveTheCriticalSectionLeaveItUsable) {
  PoisonLock<int> lock(0);
  ASSERT_TRUE(lock.with([](int& value) {
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
      value = 5;
    }
  }));
  EXPECT_EQ(lock.with([](int& value) { return value; }), 5);

  // A lock taken and released by a destructor that runs while another exception unwinds the stack
  // is not to blame for that exception.
  struct UsesLockWhileUnwinding {
    PoisonLock<int>& lock;
    ~UsesLockWhileUnwinding() { (void)lock.with([](int& value) { ++value; }); }
  };
  try {
    UsesLockWhileUnwinding user{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(lock.with([](int& value) { return value; }), 6);
}

TEST(PoisonLock, TestHookPoisonsForGood) {
  PoisonLock<int> lock(0);
  lock.poison_for_test();
  EXPECT_FALSE(lock.lock().has_value());
  EXPECT_FALSE(lock.lock().has_value());
}

// --- WakeSignal ---

TEST(WakeSignal, ASignalSentWhileNobodyWaitsWakesExactlyOneLaterWait) {
  for (int signals : {1, 3}) {
    SCOPED_TRACE(signals);
    WakeSignal wake;
    for (int i = 0; i < signals; ++i) {
      wake.notify();
    }
    EXPECT_TRUE(wake.wait_for(0ms));
    EXPECT_FALSE(wake.wait_for(0ms)) << "at most one signal is kept";
  }
}

TEST(WakeSignal, OneSignalWakesOneOfTwoWaitersAndAStopEndsTheOther) {
  WakeSignal wake;
  std::stop_source stop;
  std::atomic<int> returned = 0;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (wake.wait(stop.get_token())) {
        ++woken;
      }
      ++returned;
    });
  }
  wake.notify();
  ASSERT_TRUE(eventually([&] { return returned.load() >= 1; }));
  stop.request_stop();
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(wake.wait_for(0ms)) << "the signal was used up by the waiter it woke";
}

TEST(WakeSignal, TimeoutOrStopReportsNotWoken) {
  WakeSignal wake;
  EXPECT_FALSE(wake.wait_for(1ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(wake.wait_for(1h, stop.get_token()));
  EXPECT_FALSE(wake.wait(stop.get_token()));
}

TEST(WakeSignal, ASleepThroughASleeperEndsAtAWakeAndNotOtherwise) {
  testing::ManualClock clock;
  testing::FakeSleeper sleeper(clock);
  WakeSignal wake;
  // A wake given during the sleep reaches the sleeper as a stop before it returns: no time passes.
  sleeper.on_sleep([&](std::chrono::nanoseconds) { wake.notify(); });
  EXPECT_TRUE(wake.sleep_unless_woken(sleeper, 1h));
  EXPECT_EQ(clock.monotonic_now().time_since_epoch(), 0s);
  EXPECT_FALSE(wake.wait_for(0ms)) << "the wake was used up";
  sleeper.on_sleep(nullptr);
  EXPECT_FALSE(wake.sleep_unless_woken(sleeper, 1h));
  EXPECT_EQ(clock.monotonic_now().time_since_epoch(), 1h);
  // A wake kept from before ends the next sleep without asking the sleeper.
  wake.notify();
  EXPECT_TRUE(wake.sleep_unless_woken(sleeper, 1h));
  EXPECT_EQ(sleeper.requested().size(), 2u);
}

// A loop's own pass never wakes it: neither on the loop's thread nor in a blocking-pool job the pass hands
// out (nor one that job hands out in turn). A notify from another thread still does, during the pass too,
// and so does one from a job that outlives the pass. Other signals are not quieted.
TEST(WakeSignal, APassOfTheLoopNeverWakesItButOthersDo) {
  BlockingPool pool;
  WakeSignal wake;
  WakeSignal other;
  {
    const WakeSignal::OwnPass pass(wake);
    wake.notify();
    ASSERT_TRUE(pool.run_blocking([&] {
                      wake.notify();
                      EXPECT_TRUE(pool.run_blocking([&] { wake.notify(); }).get());
                    }).get());
    EXPECT_FALSE(wake.wait_for(0ms)) << "the pass woke its own loop";
    std::thread([&] { wake.notify(); }).join();
    EXPECT_TRUE(wake.wait_for(0ms)) << "a notify from outside the pass was lost";
    other.notify();
    EXPECT_TRUE(other.wait_for(0ms));
  }
  wake.notify();
  EXPECT_TRUE(wake.wait_for(0ms)) << "the loop's thread wakes it again once the pass is over";

  std::promise<void> pass_over;
  std::future<bool> late;
  {
    const WakeSignal::OwnPass pass(wake);
    late = std::async(std::launch::async, [&, job = pool.run_blocking([&, over = pass_over.get_future()]() mutable {
                                                  over.wait();
                                                  wake.notify();
                                                })]() mutable { return job.get().has_value(); });
  }
  pass_over.set_value();
  EXPECT_TRUE(late.get());
  EXPECT_TRUE(wake.wait_for(0ms)) << "a job that outlives its pass wakes the loop";
}

// --- Permit ---

TEST(Permit, AHolderWaitingWithThePermitExcludesASecondHolder) {
  Permit permit;
  WakeSignal second_tried;
  std::atomic<bool> second_holds = false;
  std::thread second;
  {
    auto held = permit.acquire();
    second = std::thread([&] {
      EXPECT_FALSE(permit.try_acquire().has_value());
      second_tried.notify();
      auto mine = permit.acquire();  // blocks until the first holder is done
      second_holds = true;
    });
    ASSERT_TRUE(second_tried.wait_for(30s));  // a wait while holding the permit
    EXPECT_FALSE(second_holds.load());
  }
  second.join();
  EXPECT_TRUE(second_holds.load());
  EXPECT_TRUE(permit.try_acquire().has_value()) << "released when the second holder's guard ended";
}

TEST(Permit, AdmitsOneHolderAtATimeAndMayBeReleasedOnAnotherThread) {
  Permit permit;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto held = permit.acquire();
        if (inside.fetch_add(1) != 0) {
          ++overlaps;
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  EXPECT_EQ(overlaps, 0);

  auto held = permit.acquire();
  std::thread([moved = std::move(held)] {}).join();
  EXPECT_TRUE(permit.try_acquire().has_value());
}

// --- Tasks and the blocking pool ---

TEST(BlockingPool, AThrowingJobReportsThatItDidNotCompleteAndThePoolCarriesOn) {
  BlockingPool pool;
  auto throwing = pool.run_blocking([]() -> int { throw std::runtime_error("job failed"); });
  auto throwing_void = pool.run_blocking([] { throw 42; });
  EXPECT_EQ(throwing.get(), std::nullopt);
  EXPECT_FALSE(throwing_void.get().has_value());

  auto value = pool.run_blocking([] { return std::string("done"); });
  auto side_effect = pool.run_blocking([] {});
  EXPECT_EQ(value.get(), "done");
  EXPECT_TRUE(side_effect.get().has_value());
}

TEST(BlockingPool, JobsThatWaitForEachOtherEachGetAThread) {
  BlockingPool pool;
  constexpr int jobs = 16;
  std::latch all_running(jobs);
  std::vector<JobHandle<Completed>> handles;
  for (int i = 0; i < jobs; ++i) {
    // Every job blocks until all of them run at once: a pool that queued a job behind a busy worker
    // would never finish.
    handles.push_back(pool.run_blocking([&] { all_running.arrive_and_wait(); }));
  }
  for (auto& handle : handles) {
    EXPECT_TRUE(handle.get().has_value());
  }
}

TEST(BlockingPool, StaysWithinItsCapQueuesTheRestAndRetiresIdleWorkers) {
  BlockingPool pool({.max_threads = 2, .idle_timeout = 20ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0;
  std::vector<JobHandle<int>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(pool.run_blocking([&, i] {
      ++started;
      released.wait();
      return i;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(handles[static_cast<std::size_t>(i)].get(), i);
  }
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  EXPECT_EQ(pool.run_blocking([] { return 7; }).get(), 7) << "a retired pool grows again";
}

TEST(BlockingPool, JobsOutliveThePool) {
  std::promise<void> release;
  std::optional<JobHandle<int>> running;
  std::optional<JobHandle<int>> queued;
  {
    BlockingPool pool({.max_threads = 1, .idle_timeout = 10ms});
    running = pool.run_blocking([released = release.get_future()]() mutable {
      released.wait();
      return 1;
    });
    queued = pool.run_blocking([] { return 2; });
  }
  release.set_value();
  EXPECT_EQ(running->get(), 1);
  EXPECT_EQ(queued->get(), 2);
}

TEST(BlockingPool, TheProgramPoolIsOneInstance) {
  EXPECT_EQ(&blocking_pool(), &blocking_pool());
  EXPECT_EQ(blocking_pool().run_blocking([] { return 3; }).get(), 3);
}

// Fulfils its promise when the task that owns it has been destroyed: by then the task has ended,
// including whatever happened to its exception.
struct SignalWhenDestroyed {
  std::shared_ptr<std::promise<void>> destroyed = std::make_shared<std::promise<void>>();
  SignalWhenDestroyed() = default;
  SignalWhenDestroyed(SignalWhenDestroyed&&) noexcept = default;
  SignalWhenDestroyed& operator=(SignalWhenDestroyed&&) = delete;
  ~SignalWhenDestroyed() {
    if (destroyed) {
      destroyed->set_value();
    }
  }
};

TEST(SpawnTask, RunsDetachedAndAThrowingTaskEndsAlone) {
  SignalWhenDestroyed marker;
  auto failed_task_gone = marker.destroyed->get_future();
  auto failed = spawn_task("failing", [marker = std::move(marker)] { throw std::runtime_error("task failed"); });
  ASSERT_TRUE(failed.has_value());
  failed_task_gone.get();

  auto ran = std::make_shared<std::promise<std::string>>();
  auto result = ran->get_future();
  ASSERT_TRUE(spawn_task("a-rather-long-task-name", [ran] { ran->set_value("ran"); }).has_value());
  EXPECT_EQ(result.get(), "ran");
}

}  // namespace
}  // namespace halvenor::support
