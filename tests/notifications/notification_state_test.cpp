// NotificationState: the attention list, the service's word, the credential cache, the settings record,
// and the loop's wait with its wake-up.

#include "notifications/notification_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testing/fake_clock.hpp"

namespace halvenor::notifications {
namespace {

using namespace std::chrono_literals;

// Checks NotificationState on its own: the recent list's order and limit, the service's enabled
// and ownerKnown values, the settings record's key order, the shared-pointer credential cache and
// forget_connection. It then checks wait_for_next_cycle with wakes, a stop token, a fake sleeper
// and real threads, and ends with the lock-order check.
RecentNotification item(std::string id) {
  return {.id = id, .title = "t", .body = "b", .url = "https://c/activity", .path = "/activity"};
}

// Reads the list back only through settings_snapshot, newest first. The switch and permission
// passed in do not affect the list.
std::vector<std::string> ids(const NotificationState& state) {
  std::vector<std::string> found;
  for (const auto& recent : state.settings_snapshot(false, NotificationPermission::unavailable).recent) {
    found.push_back(recent.id);
  }
  return found;
}

// Pushing A again moves it to the front instead of adding a second A, so A, B, A leaves [A, B].
TEST(RecentList, AnIdClaimedAgainMovesToTheFrontOnce) {
  NotificationState state;
  for (const auto* id : {"A", "B", "A"}) state.push_recent(item(id));
  EXPECT_EQ(ids(state), (std::vector<std::string>{"A", "B"}));
}

// Six pushes leave the newest five, newest first; "1" drops off the end.
TEST(RecentList, KeepsTheNewestFive) {
  NotificationState state;
  for (const auto* id : {"1", "2", "3", "4", "5", "6"}) state.push_recent(item(id));
  EXPECT_EQ(ids(state), (std::vector<std::string>{"6", "5", "4", "3", "2"}));
}

// Lookup matches the id exactly, so "outbound-AB" finds nothing. Removing one id leaves the other
// entry in place.
TEST(RecentList, RemoveTakesEveryItemOfTheIdAndLookupIsExact) {
  NotificationState state;
  state.push_recent(item("outbound-ab"));
  state.push_recent(item("outbound-cd"));
  EXPECT_EQ(state.recent_url("outbound-ab"), "https://c/activity");
  EXPECT_EQ(state.recent_url("outbound-AB"), std::nullopt);
  state.remove_recent("outbound-ab");
  EXPECT_EQ(ids(state), (std::vector<std::string>{"outbound-cd"}));
}

// The first argument is enabled and the second ownerKnown. Only enabled false empties the list.
TEST(ServiceState, DisabledEmptiesTheListAndEnabledKeepsIt) {
  NotificationState state;
  state.push_recent(item("A"));
  state.set_service_state(true, false);
  EXPECT_EQ(ids(state), (std::vector<std::string>{"A"}));
  auto settings = state.settings_snapshot(true, NotificationPermission::allowed);
  EXPECT_EQ(settings.enabled, true);
  EXPECT_FALSE(settings.owner_known);

  state.set_service_state(false, true);
  settings = state.settings_snapshot(true, NotificationPermission::allowed);
  EXPECT_TRUE(settings.recent.empty());
  EXPECT_EQ(settings.enabled, false);
  EXPECT_TRUE(settings.owner_known);
}

// A fresh state reports enabled as null and ownerKnown as true. OrderedJson keeps the record's key
// order, so the written text is compared whole.
TEST(Settings, AFreshStateWritesItsRecordInKeyOrder) {
  NotificationState state;
  EXPECT_EQ(support::write_json(support::OrderedJson(state.settings_snapshot(false, NotificationPermission::unavailable))),
            R"({"onThisComputer":false,"enabled":null,"ownerKnown":true,"permitted":false,"permission":"unavailable","recent":[]})");

  state.set_service_state(true, true);
  state.push_recent({.id = "i", .title = "t", .body = "b", .url = "u", .path = "p"});
  EXPECT_EQ(support::write_json(support::OrderedJson(state.settings_snapshot(true, NotificationPermission::allowed))),
            R"({"onThisComputer":true,"enabled":true,"ownerKnown":true,"permitted":true,"permission":"allowed",)"
            R"("recent":[{"id":"i","title":"t","body":"b","url":"u","path":"p"}]})");
}

// Each permission writes under its own name, and only allowed sets permitted.
TEST(Settings, OnlyAllowedIsPermitted) {
  NotificationState state;
  const struct {
    NotificationPermission permission;
    std::string_view name;
  } cases[] = {{NotificationPermission::allowed, "allowed"},
               {NotificationPermission::denied, "denied"},
               {NotificationPermission::suppressed, "suppressed"},
               {NotificationPermission::undetermined, "undetermined"},
               {NotificationPermission::unavailable, "unavailable"}};
  for (const auto& c : cases) {
    const auto json = support::OrderedJson(state.settings_snapshot(true, c.permission));
    EXPECT_EQ(json["permission"], c.name);
    EXPECT_EQ(json["permitted"], c.permission == NotificationPermission::allowed) << c.name;
  }
}

// The cache hands out shared pointers. Replacing the credentials or clearing them with nullopt
// changes what later callers get, while a pointer already held keeps its old values.
TEST(CredentialCache, ARequestKeepsItsCredentialsWhenTheCacheIsReplacedOrCleared) {
  NotificationState state;
  const auto first = state.set_cached_credentials(connection::ClientCredentials{"id-1", "token-1"});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(state.cached_credentials(), first);
  const auto second = state.set_cached_credentials(connection::ClientCredentials{"id-2", "token-2"});
  EXPECT_EQ(first->client_token, "token-1");
  EXPECT_EQ(state.cached_credentials(), second);
  EXPECT_EQ(state.set_cached_credentials(std::nullopt), nullptr);
  EXPECT_EQ(state.cached_credentials(), nullptr);
  EXPECT_EQ(second->client_id, "id-2");
}

// After forget_connection, the record matches a fresh state's: enabled null, ownerKnown true, list
// empty. Credentials taken earlier still read as before.
TEST(ForgetConnection, LeavesNothingOfTheConnectionBeforeAndARequestKeepsItsCredentials) {
  NotificationState state;
  state.set_service_state(true, false);
  state.push_recent(item("A"));
  const auto held = state.set_cached_credentials(connection::ClientCredentials{"id-1", "token-1"});
  state.forget_connection();
  EXPECT_EQ(state.cached_credentials(), nullptr);
  EXPECT_EQ(support::write_json(support::OrderedJson(state.settings_snapshot(true, NotificationPermission::allowed))),
            R"({"onThisComputer":true,"enabled":null,"ownerKnown":true,"permitted":true,"permission":"allowed","recent":[]})");
  EXPECT_EQ(held->client_token, "token-1");
}

// --- the wait

TEST(Wait, TwoWakesDuringACycleEndOneWaitAtOnceAndTheNextRunsFull) {
  // The ManualClock moves only when the FakeSleeper sleeps, so the clock shows whether a wait
  // actually slept.
  testing::ManualClock clock;
  testing::FakeSleeper sleeper(clock);
  NotificationState state;
  state.wake.notify();
  // Two wakes before a wait collapse into one: the first wait returns true without sleeping, and
  // the second sleeps its full 600 s and returns false.
  state.wake.notify();
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(state.wait_for_next_cycle(sleeper, 600s));
  EXPECT_EQ(clock.monotonic_now(), start) << "ended without sleeping";
  EXPECT_FALSE(state.wait_for_next_cycle(sleeper, 600s));
  EXPECT_EQ(clock.monotonic_now() - start, 600s);
  EXPECT_EQ(sleeper.requested(), (std::vector<std::chrono::nanoseconds>{600s}));
}

TEST(Wait, AWakeDuringTheSleepEndsIt) {
  testing::ManualClock clock;
  testing::FakeSleeper sleeper(clock);
  NotificationState state;
  // The wake is sent from inside the sleep call, so the wait returns true and the fake clock does
  // not advance.
  sleeper.on_sleep([&](std::chrono::nanoseconds) { state.wake.notify(); });
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(state.wait_for_next_cycle(sleeper, 120s));
  EXPECT_EQ(clock.monotonic_now(), start) << "the fake time did not move";
  // The wake was used up: nothing is left for the next wait.
  sleeper.on_sleep(nullptr);
  EXPECT_FALSE(state.wait_for_next_cycle(sleeper, 30s));
}

TEST(Wait, AStopEndsItWithoutAWake) {
  testing::ManualClock clock;
  testing::FakeSleeper sleeper(clock);
  NotificationState state;
  std::stop_source stop;
  // A stop requested during the sleep ends the wait with false and does not use up a wake. The
  // wake sent afterwards is still there for the next wait.
  sleeper.on_sleep([&](std::chrono::nanoseconds) { stop.request_stop(); });
  EXPECT_FALSE(state.wait_for_next_cycle(sleeper, 30s, stop.get_token()));
  state.wake.notify();
  EXPECT_TRUE(state.wait_for_next_cycle(sleeper, 30s)) << "a later wake is kept";
}

// Eight threads wake a waiter that sleeps for an hour, each waiting until the waiter has come round
// after its wake. A lost wake would leave its thread waiting for ever (the test's time-out).
TEST(Wait, EightWakingThreadsLoseNothing) {
  // Uses a real sleeper for an hour-long wait, so only a wake can end each round.
  NotificationState state;
  support::SystemSleeper sleeper;
  std::mutex mutex;
  std::condition_variable turned;
  // Guarded by mutex, as the waiter's increment and the wakers' reads both show.
  std::uint64_t rounds = 0;  // waits the waiter has finished
  std::atomic<bool> done{false};

  std::jthread waiter([&] {
    while (!done.load()) {
      (void)state.wait_for_next_cycle(sleeper, 1h);
      {
        std::lock_guard held(mutex);
        ++rounds;
      }
      // Each finished wait bumps rounds and tells every waker, so a waker whose wake ended this
      // round stops waiting.
      turned.notify_all();
    }
  });
  std::vector<std::jthread> wakers;
  for (int t = 0; t < 8; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A waker reads rounds, lets go of the mutex before waking, and then waits for a round
        // past what it saw, so the waiter can finish the round meanwhile.
        std::unique_lock held(mutex);
        const auto seen = rounds;
        held.unlock();
        state.wake.notify();
        held.lock();
        turned.wait(held, [&] { return rounds > seen; });
      }
    });
  }
  // Clearing the vector joins each waker, because a jthread joins when destroyed.
  wakers.clear();
  done.store(true);
  // A final wake ends the waiter's last hour-long wait so that it sees done and leaves its loop.
  state.wake.notify();
  waiter.join();
  EXPECT_GT(rounds, 0u);
}

TEST(Wait, ConcurrentUseOfTheListAndTheCacheKeepsItWhole) {
  NotificationState state;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads push ids from a set of nine, remove some, replace and read the cache, change
    // the service state and take snapshots, all at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        state.push_recent(item(std::to_string((t * 7 + i) % 9)));
        if (i % 3 == 0) state.remove_recent(std::to_string(i % 9));
        (void)state.set_cached_credentials(connection::ClientCredentials{std::to_string(t), "token"});
        // Another thread may replace the cache between the set and this read. Every thread stores
        // token "token", so the check holds whichever pointer comes back.
        const auto held = state.cached_credentials();
        if (held) {
          EXPECT_EQ(held->client_token, "token");
        }
        if (i % 50 == 0) state.set_service_state(i % 100 == 0, true);
        (void)state.settings_snapshot(true, NotificationPermission::allowed);
      }
    });
  }
  threads.clear();
  const auto left = ids(state);
  // However the calls interleave, the list stays within kMaxRecent and holds no repeated id.
  EXPECT_LE(left.size(), kMaxRecent);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()).size(), left.size()) << "ids stay unique";
}

TEST(LockOrder, TheNotificationLockIsNeverTakenInsideTheAuthorizationSection) {
  NotificationState state;
  // In a debug build, pushing while an AuthorizationSection is open must abort with a message
  // containing "never nests". Without debug checks, gtest runs the statement without expecting a
  // death.
  EXPECT_DEBUG_DEATH(
      {
        const lock_order::AuthorizationSection section;
        state.push_recent(item("A"));
      },
      "never nests");
}

}  // namespace
}  // namespace halvenor::notifications
