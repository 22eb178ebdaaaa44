// The schedule and the supervisor loop in simulated time, and the outbox flush against the fake
// service with in-memory stores.

#include "sync/sync_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <stop_token>
#include <vector>

#include "connection/bounded_secret_store.hpp"
#include "connection/stored_records.hpp"
#include "legacy/legacy_probe.hpp"
#include "legacy/migration_state.hpp"
#include "support/gate.hpp"
#include "sync/disconnect_computer.hpp"
#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"
#include "testing/legacy_home.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/polling.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using Clock = std::chrono::system_clock;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

constexpr std::string_view kThree =
    R"([{"clientId":"a","clientToken":"ta"},{"clientId":"b","clientToken":"tb"},{"clientId":"c","clientToken":"tc"}])";

TEST(NextScheduledSync, MovesOnlyASetScheduleByAnHourAndTheOffset) {
  SyncSupervisor supervisor;
  const Clock::time_point now{std::chrono::hours(1000)};
  next_scheduled_sync(supervisor, now, 300);
  EXPECT_FALSE(*supervisor.next_run.with([](auto& next) { return next; }));
  (void)supervisor.next_run.with([](auto& next) { next = Clock::time_point{}; });
  for (const int offset : {-300, 300, 0}) {
    next_scheduled_sync(supervisor, now, offset);
    EXPECT_EQ(*supervisor.next_run.with([](auto& next) { return next; }),
              now + std::chrono::seconds(3600 + offset));
  }
}

TEST(NextScheduledSync, TheDrawReachesBothBoundsAndNothingBeyond) {
  bool low = false;
  bool high = false;
  for (int i = 0; i < 200000 && !(low && high); ++i) {
    const int offset = draw_schedule_offset();
    ASSERT_GE(offset, -300);
    ASSERT_LE(offset, 300);
    low = low || offset == -300;
    high = high || offset == 300;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

class SupervisorLoopTest : public ::testing::Test {
 protected:
  SupervisorLoopTest() : sleeper_(std::make_shared<testing::FakeSleeper>(*harness_.clock)) {
    harness_.host->profile = home_.path();
    harness_.app.sleeper = sleeper_;
    harness_.runtime->revocations_pending.store(false);
    supervisor_->spawn = [this](std::move_only_function<void()> task) {
      std::lock_guard held(mutex_);
      tasks_.push_back(std::move(task));
      return true;
    };
    supervisor_->run_override = [this](bool launch_client) -> std::optional<CompanionFailureCode> {
      std::lock_guard held(mutex_);
      launches_.push_back(launch_client);
      return std::nullopt;
    };
  }

  // Runs the loop for `cycles` pauses, running every sync it starts at once.
  void run_cycles(int cycles) {
    std::stop_source stop;
    int pauses = 0;
    sleeper_->on_sleep([&](std::chrono::nanoseconds duration) {
      EXPECT_EQ(duration, std::chrono::seconds(60));
      finish_tasks();
      if (pauses++ == cycles) stop.request_stop();
    });
    supervisor_loop(harness_.app, supervisor_, stop.get_token());
    finish_tasks();
  }
  void finish_tasks() {
    std::vector<std::move_only_function<void()>> tasks;
    {
      std::lock_guard held(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  std::vector<bool> launches() {
    std::lock_guard held(mutex_);
    return launches_;
  }
  std::optional<Clock::time_point> next_run() { return *supervisor_->next_run.with([](auto& next) { return next; }); }

  testing::TemporaryHome home_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<testing::FakeSleeper> sleeper_;
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> tasks_;
  std::vector<bool> launches_;
};

TEST_F(SupervisorLoopTest, AConnectedComputerSyncsOnTheSecondCycle) {
  (void)harness_.runtime->authorization.with(
      [](connection::AuthorizationState& state) { state.status = connection::ready_status("client-1"); });
  const auto start = harness_.clock->now();
  run_cycles(1);
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(next_run(), start + std::chrono::seconds(120));
  run_cycles(2);  // a fresh start: 120 s again, met on the second pause
  EXPECT_EQ(launches(), std::vector<bool>{false});
  // The pause that stops the loop does not move the clock: it stands at the cycle that found it due.
  const auto due_at = harness_.clock->now();
  ASSERT_TRUE(next_run());
  EXPECT_GE(*next_run(), due_at + std::chrono::seconds(3300));
  EXPECT_LE(*next_run(), due_at + std::chrono::seconds(3900));
}

TEST_F(SupervisorLoopTest, NeitherConnectedNorWaitingMovesTheScheduleWithoutASync) {
  run_cycles(2);
  EXPECT_TRUE(launches().empty());
  ASSERT_TRUE(next_run());
  EXPECT_GE(*next_run(), harness_.clock->now() + std::chrono::seconds(3300 - 60));
}

TEST_F(SupervisorLoopTest, AWaitingTakeoverSyncsAtStartWithoutALaunch) {
  harness_.legacy->waits = true;
  run_cycles(0);
  EXPECT_EQ(launches(), std::vector<bool>{false});
}

TEST_F(SupervisorLoopTest, TheWallClockSetForwardMakesTheNextCycleDue) {
  (void)harness_.runtime->authorization.with(
      [](connection::AuthorizationState& state) { state.status = connection::ready_status("client-1"); });
  std::stop_source stop;
  int pauses = 0;
  sleeper_->on_sleep([&](std::chrono::nanoseconds) {
    finish_tasks();
    if (pauses == 0) harness_.clock->set_now(harness_.clock->now() - std::chrono::days(1));
    if (pauses == 3) harness_.clock->set_now(harness_.clock->now() + std::chrono::days(2));
    if (pauses++ == 4) stop.request_stop();
  });
  supervisor_loop(harness_.app, supervisor_, stop.get_token());
  finish_tasks();
  // Set back: not due for three cycles; set forward past it: due at once.
  EXPECT_EQ(launches(), std::vector<bool>{false});
}

// The loop has settled into its pause when a takeover or a start queues a client: the flush sends it
// then, without waiting out the pause.
TEST_F(SupervisorLoopTest, AMarkedOutboxIsSentWithoutWaitingOutThePause) {
  const auto start = harness_.clock->now();
  std::stop_source stop;
  int pauses = 0;
  sleeper_->on_sleep([&](std::chrono::nanoseconds) {
    if (pauses++ == 0) {
      EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
      std::thread([&] {
        EXPECT_TRUE(kept_client_queue(harness_.runtime)("a", support::SecretString::copy_of("ta")));
      }).join();
    } else {
      stop.request_stop();
    }
  });
  supervisor_loop(harness_.app, supervisor_, stop.get_token());
  const auto sent = harness_.zentrik.requests(Endpoint::disconnect);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"clientId":"a","clientToken":"ta"})");
  EXPECT_FALSE(harness_.revocations->stored());
  EXPECT_EQ(harness_.clock->now(), start);
  EXPECT_EQ(pauses, 2);
}

TEST(OutboxFlush, DeliversWhatItCanAndKeepsTheRestInOrder) {
  testing::ConnectionHarness harness;
  auto& runtime = *harness.runtime;
  harness.revocations->set(kThree);
  harness.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200), Reply::exactly(503), Reply::exactly(401)});
  flush_revocation_outbox(runtime);
  EXPECT_EQ(harness.zentrik.hits(Endpoint::disconnect), 3U);
  EXPECT_EQ(harness.revocations->stored(), R"([{"clientId":"b","clientToken":"tb"}])");
  EXPECT_TRUE(runtime.revocations_pending.load());

  harness.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(204)});
  flush_revocation_outbox(runtime);
  EXPECT_FALSE(harness.revocations->stored());
  EXPECT_FALSE(runtime.revocations_pending.load());
}

TEST(OutboxFlush, NothingDeliveredWritesNothing) {
  testing::ConnectionHarness harness;
  auto& runtime = *harness.runtime;
  flush_revocation_outbox(runtime);  // empty: nothing to say, nothing written
  EXPECT_FALSE(runtime.revocations_pending.load());
  EXPECT_EQ(harness.revocations->writes(), 0U);

  harness.revocations->set(kThree);
  harness.zentrik.reply_with(Endpoint::disconnect, 500, "");
  flush_revocation_outbox(runtime);
  EXPECT_EQ(harness.revocations->writes(), 0U);
  EXPECT_TRUE(runtime.revocations_pending.load());
}

TEST(OutboxFlush, AFailedWriteOrReadKeepsTheFlag) {
  testing::ConnectionHarness harness;
  auto& runtime = *harness.runtime;
  harness.revocations->set(kThree);
  harness.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
  harness.revocations->fail_removes(connection::SecretStoreError::StoreFailed);  // all delivered: a removal
  flush_revocation_outbox(runtime);
  EXPECT_TRUE(runtime.revocations_pending.load());
  EXPECT_EQ(harness.revocations->stored(), std::string(kThree));

  harness.revocations->fail_reads(connection::SecretStoreError::StoreFailed);
  flush_revocation_outbox(runtime);
  EXPECT_TRUE(runtime.revocations_pending.load());
  EXPECT_TRUE(runtime.revocation_lock.try_acquire().has_value());
}

// Items of the stored-client entry that differ read as no record, yet each may be a credential still in
// use (a new connection queues them before its write replaces them): the entry of every client an item
// names stays; one that names no client holds nothing.
TEST(OutboxFlush, KeepsTheEntryOfEveryClientAnItemOfTheStoredEntryNames) {
  testing::ConnectionHarness harness;
  auto& runtime = *harness.runtime;
  harness.clients->set(R"({"client":{"id":"a","clientToken":"ta"}})");
  harness.clients->add_item(R"({"client":{"id":"b","clientToken":"tb","displayName":"PC"},"releaseTrust":null})");
  harness.clients->add_item("not a record");
  harness.revocations->set(kThree);
  flush_revocation_outbox(runtime);
  const auto sent = harness.zentrik.requests(Endpoint::disconnect);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"clientId":"c","clientToken":"tc"})");
  EXPECT_EQ(harness.revocations->stored(),
            R"([{"clientId":"a","clientToken":"ta"},{"clientId":"b","clientToken":"tb"}])");
  EXPECT_TRUE(runtime.revocations_pending.load());

  // Once the items are gone, the next flush sends them.
  harness.clients->clear();
  flush_revocation_outbox(runtime);
  EXPECT_EQ(harness.zentrik.hits(Endpoint::disconnect), 3U);
  EXPECT_FALSE(harness.revocations->stored());
}

TEST(OutboxFlush, AnEntryQueuedAtStartIsDeliveredByTheFirstCycle) {
  testing::ConnectionHarness harness;
  testing::TemporaryHome home;
  harness.host->profile = home.path();
  auto sleeper = std::make_shared<testing::FakeSleeper>(*harness.clock);
  harness.app.sleeper = sleeper;
  harness.revocations->set(R"([{"clientId":"a","clientToken":"ta"}])");
  std::stop_source stop;
  sleeper->on_sleep([&](std::chrono::nanoseconds) { stop.request_stop(); });
  supervisor_loop(harness.app, std::make_shared<SyncSupervisor>(), stop.get_token());
  const auto sent = harness.zentrik.requests(Endpoint::disconnect);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"clientId":"a","clientToken":"ta"})");
  EXPECT_FALSE(harness.revocations->stored());
}

// --- A disconnection that the last process did not live to finish ----------------------------------

constexpr std::string_view kStoredClient =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";

class InterruptedDisconnectionTest : public ::testing::Test {
 protected:
  InterruptedDisconnectionTest() : sleeper_(std::make_shared<testing::FakeSleeper>(*harness_.clock)) {
    harness_.host->profile = home_.path();
    harness_.app.sleeper = sleeper_;
    harness_.clients->set(kStoredClient);
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
  }

  // Runs the loop until its `cycles`-th pause, on a thread of its own.
  std::jthread start_loop(int cycles, std::function<void(int)> at_pause = {}) {
    return std::jthread([this, cycles, at_pause = std::move(at_pause)] {
      std::stop_source stop;
      int pauses = 0;
      sleeper_->on_sleep([&](std::chrono::nanoseconds) {
        if (at_pause) at_pause(pauses);
        if (pauses++ == cycles) stop.request_stop();
      });
      supervisor_loop(harness_.app, supervisor_, stop.get_token());
    });
  }

  void expect_finished_locally() {
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent), std::vector<std::string>{"null"});
    EXPECT_FALSE(harness_.snapshot().status);
  }

  testing::TemporaryHome home_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<testing::FakeSleeper> sleeper_;
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
};

TEST_F(InterruptedDisconnectionTest, AnEntryForTheStoredClientIsFinishedLocallyThenFlushed) {
  (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
    state.status = connection::ready_status("client-1");
    state.status_loaded = true;
  });
  harness_.revocations->set(
      R"([{"clientId":"client-0","clientToken":"token-0"},{"clientId":"client-1","clientToken":"token-1"}])");
  harness_.zentrik.script(Endpoint::disconnect, testing::FakeZentrik::Script::hold);
  auto loop = start_loop(0);
  // The flush's first request: the local steps are already done.
  harness_.zentrik.wait_for_held(1);
  expect_finished_locally();
  EXPECT_FALSE(supervisor_->running.load());
  harness_.zentrik.release_held();
  loop.join();
  EXPECT_FALSE(harness_.revocations->stored());
  const auto sent = harness_.zentrik.requests(Endpoint::disconnect);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].body, R"({"clientId":"client-1","clientToken":"token-1"})");
}

// Also while a sync runs (one asked for as the program starts): the check leaves it alone and
// does not wait for it.
TEST_F(InterruptedDisconnectionTest, AnEntryForAnotherClientIsOnlyFlushed) {
  for (const bool sync_running : {false, true}) {
    SCOPED_TRACE(sync_running ? "a sync runs" : "no sync");
    harness_.revocations->set(R"([{"clientId":"client-0","clientToken":"token-0"}])");
    harness_.runtime->revocations_pending.store(true);
    const auto sent_before = harness_.zentrik.hits(Endpoint::disconnect);
    supervisor_->running = sync_running;
    start_loop(0).join();
    EXPECT_EQ(supervisor_->running.load(), sync_running);
    EXPECT_EQ(harness_.clients->stored(), std::string(kStoredClient));
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":"client-1","version":1})");
    EXPECT_TRUE(harness_.events->payloads(kComputerDisconnectedEvent).empty());
    EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), sent_before + 1);
    EXPECT_FALSE(harness_.revocations->stored());
    supervisor_->running = false;
  }
}

// A stored text that is no client record does not hold the outbox back: the first cycle finishes the
// local steps of the client that connection.json names (the entry is its), removes the text with it (it
// names no other client to queue first), and flushes.
TEST_F(InterruptedDisconnectionTest, AnUnreadableStoredClientDoesNotHoldTheOutboxBack) {
  for (const std::string& unreadable : {std::string("not json"), std::string(R"({"client":{}})"),
                                        R"({"client":{"id":")" + std::string(65, 'c') + R"("}})"}) {
    SCOPED_TRACE(unreadable);
    harness_.clients->set(unreadable);
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    harness_.runtime->revocations_pending.store(true);
    const auto sent_before = harness_.zentrik.hits(Endpoint::disconnect);
    const auto disconnected = harness_.events->payloads(kComputerDisconnectedEvent).size();
    start_loop(0).join();
    const auto sent = harness_.zentrik.requests(Endpoint::disconnect);
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back().body, R"({"clientId":"client-1","clientToken":"token-1"})");
    EXPECT_FALSE(harness_.revocations->stored());
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent).size(), disconnected + 1);
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
  }
}

// Until it can tell, nothing is flushed: a flush first would leave the service's revocation of a
// client this computer still keeps.
TEST_F(InterruptedDisconnectionTest, WhileItCannotTellTheOutboxWaits) {
  struct Case {
    std::string name;
    std::function<void()> hinder;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"a sync runs", [&] { supervisor_->running = true; }, [&] { supervisor_->running = false; }},
      {"the keyring is locked", [&] { harness_.clients->fail_reads(connection::SecretStoreError::AccessDenied); },
       [&] { harness_.clients->fail_reads(std::nullopt); }},
      {"the outbox cannot be read", [&] { harness_.revocations->fail_reads(connection::SecretStoreError::StoreFailed); },
       [&] { harness_.revocations->fail_reads(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStoredClient);
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    harness_.runtime->revocations_pending.store(true);
    const auto sent_before = harness_.zentrik.hits(Endpoint::disconnect);
    c.hinder();
    start_loop(2, [&](int pause) {
      if (pause == 1) {
        EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), sent_before);
        EXPECT_EQ(harness_.clients->stored(), std::string(kStoredClient));
        c.end();
      }
    }).join();
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), sent_before + 1);
    EXPECT_FALSE(harness_.revocations->stored());
  }
}


// A takeover cut short kept a copy of client-b beside its record, which is there but gives no record; the
// disconnection of the stored client was cut short too. The start's finish does not wait for the record
// to read: b, known from its copy, is queued and its copy removed, the stored client deleted, and the
// outbox flushed within the first cycle, so that neither client stays active at the service. The legacy
// task, which only the record names, is left as it is.
TEST_F(InterruptedDisconnectionTest, ATakeoverRecordThatGivesNoRecordDoesNotHoldTheFinishBack) {
  const auto record = legacy::migration_state_path(home_.path());
  const std::vector<std::pair<std::string, std::function<void()>>> spoils = {
      {"a folder in its place", [&] { std::filesystem::create_directories(record); }},
      {"text that is no record",
       [&] { home_.write("companion/migration.json", R"({"version": 1, "phase": "ado)"); }},
  };
  for (const auto& [name, spoil] : spoils) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(record);
    spoil();
    const auto kept = std::make_shared<testing::MemorySecretStore>();
    kept->set(R"({"client":{"id":"client-b","clientToken":"token-b"},"releaseTrust":null})");
    const auto operations = std::make_shared<testing::ScriptedSchedulerOps>();
    harness_.app.legacy = std::make_shared<legacy::LegacyInstallationProbe>(nullptr, operations, kept,
                                                                            kept_client_queue(harness_.runtime));
    harness_.clients->set(kStoredClient);
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    harness_.runtime->revocations_pending.store(true);
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
    const auto sent_before = harness_.zentrik.hits(Endpoint::disconnect);

    start_loop(1).join();

    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_FALSE(kept->stored());
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    std::vector<std::string> sent;
    for (const auto& request : harness_.zentrik.requests(Endpoint::disconnect)) sent.push_back(request.body);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(sent_before));
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"clientId":"client-1","clientToken":"token-1"})",
                                              R"({"clientId":"client-b","clientToken":"token-b"})"}));
    EXPECT_FALSE(harness_.revocations->stored());
    EXPECT_TRUE(operations->calls.empty());
    EXPECT_TRUE(harness_.runtime->stored_client_settled.is_open());
  }
}


// A start whose deletion of the stored client the keyring refuses tries again once a pause, never more:
// what a pass queues (the client of a second item beside the stored one, the client a takeover cut short
// kept) is marked without waking the pause after it, and nothing else of the pass cuts that pause short.
// Meanwhile the window hears that leaving has not finished; once the keyring lets the items go, the next
// pass ends them and the flush sends every client.
TEST_F(InterruptedDisconnectionTest, AStartThatCannotRemoveTheStoredClientTriesAgainOncePerPause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a second item beside the stored client, the window told the entry reads as no record",
       [&] {
         harness_.clients->add_item(R"({"client":{"id":"client-3","clientToken":"token-3"}})");
         (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
           state.status = connection::retry_status(connection::AuthorizationReason::redemption_result_lost);
           state.status_loaded = true;
         });
       },
       {"client-1", "client-3"}},
      {"a copy a takeover kept",
       [&] { harness_.legacy->replaced = std::pair<std::string, std::string>{"client-b", "token-b"}; },
       {"client-1", "client-b"}},
  };
  constexpr int kPauses = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStoredClient);
    c.arrange();
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    harness_.runtime->revocations_pending.store(true);
    harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
    const auto removes_before = harness_.clients->removes();
    const auto start = harness_.clock->now();
    const auto asked = harness_.zentrik.requests(Endpoint::disconnect).size();

    std::stop_source stop;
    // A loop that goes round with no pause never sleeps again: it is stopped from outside, and fails below.
    std::jthread watch([&](std::stop_token done) {
      (void)testing::wait_until([&] {
        return done.stop_requested() || harness_.clients->removes() >= removes_before + 10 * kPauses;
      });
      stop.request_stop();
    });
    int pauses = 0;
    sleeper_->on_sleep([&](std::chrono::nanoseconds) {
      if (++pauses == kPauses) stop.request_stop();
    });
    supervisor_loop(harness_.app, supervisor_, stop.get_token());
    watch.request_stop();
    watch.join();

    // One try at the start and one after each full pause.
    EXPECT_EQ(harness_.clients->removes() - removes_before, static_cast<std::size_t>(kPauses));
    EXPECT_EQ(harness_.clock->now() - start, (kPauses - 1) * kSupervisorPause);
    EXPECT_EQ(harness_.zentrik.requests(Endpoint::disconnect).size(), asked);
    EXPECT_EQ(harness_.snapshot().status,
              connection::retry_status(connection::AuthorizationReason::disconnect_unfinished));
    EXPECT_TRUE(std::ranges::none_of(harness_.events->statuses(), [](const support::Json& status) {
      return status.is_object() && status["phase"] == "ready";
    }));

    harness_.clients->fail_removes(std::nullopt);
    start_loop(0).join();
    EXPECT_TRUE(harness_.clients->items().empty());
    std::vector<std::string> sent;
    const auto requests = harness_.zentrik.requests(Endpoint::disconnect);
    for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(asked); request < requests.end(); ++request) {
      sent.push_back(support::parse_json(request->body)->at("clientId").get<std::string>());
    }
    std::ranges::sort(sent);
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(harness_.revocations->stored());
    EXPECT_FALSE(harness_.snapshot().status);
    harness_.legacy->replaced.reset();
  }
}

// A keyring whose removal of the entry goes another way than the finish's own: it lands and yet answers
// failure, or (held) lands only once the test lets it go, long after its caller's bound.
class OtherWayRemoval final : public connection::SecretStore {
 public:
  OtherWayRemoval(std::shared_ptr<testing::MemorySecretStore> memory, bool held) : memory_(std::move(memory)) {
    if (!held) release();
  }
  connection::SecretStoreResult<std::optional<support::SecretString>> read() const override { return memory_->read(); }
  connection::SecretStoreResult<std::vector<support::SecretString>> read_items() const override {
    return memory_->read_items();
  }
  connection::SecretStoreResult<void> write(std::string_view text) const override { return memory_->write(text); }
  connection::SecretStoreResult<void> remove() const override {
    (void)released_.wait();
    (void)memory_->remove();
    return std::unexpected(connection::SecretStoreError::StoreFailed);
  }
  void request_unlock() const override {}
  void release() const { released_.open(); }

 private:
  std::shared_ptr<testing::MemorySecretStore> memory_;
  mutable support::Gate released_;
};

// The screen that says leaving has not finished goes once the finish completes, whichever way the entry
// went: a removal that answered failure but landed, one that landed past its bound (through the bounded
// store the program uses), or the user's own in a keyring manager. The next pass finds nothing stored,
// finishes the sync client's side and the flush, and the window hears that the status is gone.
TEST_F(InterruptedDisconnectionTest, TheUnfinishedScreenGoesHoweverTheEntryWent) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const connection::SecretStore>()> store;
    std::function<void()> goes;  // at the first pause, once the screen is shown
  };
  std::shared_ptr<OtherWayRemoval> other_way;
  const std::vector<Case> cases = {
      {"a removal that answered failure but landed",
       [&] { return other_way = std::make_shared<OtherWayRemoval>(harness_.clients, false); }, [] {}},
      {"a removal that landed past its bound",
       [&] {
         other_way = std::make_shared<OtherWayRemoval>(harness_.clients, true);
         // Far beyond any answer of the memory store on a busy machine: only the held removal runs out.
         return connection::bounded_secret_store(other_way, std::chrono::seconds(10));
       },
       [&] { other_way->release(); }},
      {"a removal from outside",
       [&] {
         harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
         return harness_.clients;
       },
       [&] { harness_.clients->clear(); }},
  };
  const auto unfinished = connection::retry_status(connection::AuthorizationReason::disconnect_unfinished);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStoredClient);
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
    harness_.runtime = std::make_shared<connection::RuntimeState>(
        harness_.zentrik.api_origin(), harness_.zentrik.console_origin(), c.store(), harness_.revocations,
        testing::test_http_client(harness_.zentrik));
    harness_.app.runtime = harness_.runtime;
    const auto sent_before = harness_.zentrik.hits(Endpoint::disconnect);
    const auto heard = harness_.events->statuses().size();

    start_loop(1, [&](int pause) {
      if (pause != 0) return;
      EXPECT_EQ(harness_.snapshot().status, unfinished);
      c.goes();
    }).join();

    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_FALSE(harness_.snapshot().status);
    const auto statuses = harness_.events->statuses();
    ASSERT_GT(statuses.size(), heard);
    EXPECT_TRUE(statuses.back().is_null());
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), sent_before + 1);
    EXPECT_FALSE(harness_.revocations->stored());
    harness_.clients->fail_removes(std::nullopt);
  }
}

// «Отключить» whose deletion the keyring refuses once the service has recorded the request: the window
// says that leaving has not finished, never the connected view of a client the service has revoked, and
// the same process finishes it, at the supervisor's next pass once the keyring lets the item go, or at a
// second press.
TEST_F(InterruptedDisconnectionTest, ADisconnectionThatCannotRemoveItsClientIsFinishedInTheSameProcess) {
  const auto unfinished = connection::retry_status(connection::AuthorizationReason::disconnect_unfinished);
  for (const bool press_again : {false, true}) {
    SCOPED_TRACE(press_again ? "a second press" : "the supervisor's next pass");
    harness_.clients->set(kStoredClient);
    harness_.revocations->clear();
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
    (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status = connection::ready_status("client-1");
      state.status_loaded = true;
    });
    const auto heard = harness_.events->statuses().size();
    const auto removes_before = harness_.clients->removes();
    std::optional<std::expected<DisconnectResult, app::CommandFailure>> second;

    start_loop(3, [&](int pause) {
      if (pause == 0) {
        harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
        EXPECT_EQ(disconnect_computer(harness_.app, *supervisor_),
                  std::unexpected(app::CommandFailure::stored_client_not_deleted()));
        EXPECT_EQ(harness_.snapshot().status, unfinished);
      } else if (pause == 1) {
        // The pass tried once more, and the window still says so.
        EXPECT_EQ(harness_.clients->removes(), removes_before + 2);
        EXPECT_EQ(harness_.snapshot().status, unfinished);
        harness_.clients->fail_removes(std::nullopt);
        if (press_again) second = disconnect_computer(harness_.app, *supervisor_);
      }
    }).join();

    EXPECT_EQ(second.has_value() && second->has_value(), press_again);
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_FALSE(harness_.snapshot().status);
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_FALSE(harness_.revocations->stored());
    const auto statuses = harness_.events->statuses();
    ASSERT_GT(statuses.size(), heard);
    EXPECT_EQ(statuses[heard]["reason"], "disconnect_unfinished");
    EXPECT_TRUE(std::none_of(statuses.begin() + static_cast<std::ptrdiff_t>(heard), statuses.end(),
                             [](const support::Json& status) { return status.is_object() && status["phase"] == "ready"; }));
  }
}

// A new attempt that failed while the start could not remove the stored client keeps its own result: the
// next pass, failing again, does not put the screen of the unfinished disconnection over it.
TEST_F(InterruptedDisconnectionTest, AFailedNewAttemptKeepsItsResultWhileTheFinishRetries) {
  harness_.runtime->disconnection_to_finish.store(true);
  harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
  harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
  const auto denied = connection::retry_status(connection::AuthorizationReason::authorization_denied);
  start_loop(2, [&](int pause) {
    if (pause != 0) return;
    EXPECT_EQ(harness_.snapshot().status,
              connection::retry_status(connection::AuthorizationReason::disconnect_unfinished));
    (void)harness_.runtime->authorization.with([&](connection::AuthorizationState& state) {
      ++state.generation;
      state.status = denied;
    });
  }).join();
  EXPECT_EQ(harness_.clients->removes(), 3U);
  EXPECT_EQ(harness_.snapshot().status, denied);
}

}  // namespace
}  // namespace halvenor::sync
