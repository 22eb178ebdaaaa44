// Disconnecting against the fake service with in-memory stores and a fake runtime: Debian's python3
// behind a recording wrapper as the interpreter and a test script as the sync client.

#include "sync/disconnect_computer.hpp"
#include "sync/sync_now.hpp"
#include "sync/sync_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "legacy/legacy_probe.hpp"
#include "legacy/migration_state.hpp"
#include "notifications/notification_state.hpp"
#include "sync/command_poll.hpp"
#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"
#include "testing/polling.hpp"
#include "testing/recording_programs.hpp"
#include "testing/runtime_failures.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;
using FakeZentrik = testing::FakeZentrik;

constexpr std::string_view kStored =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
// Another client's record, as a second item under the stored client's entry may hold.
constexpr std::string_view kOtherStored =
    R"({"client":{"id":"client-3","clientToken":"token-3","displayName":"Other PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
// The sync client's record of its connection to the stored client.
constexpr std::string_view kNamed = R"({"clientId":"client-1","version":1})";

class FixedRuntime final : public runtime::ClientRuntime {
 public:
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> ensure_client_runtime(
      const support::HttpClient& client, const std::filesystem::path&) override {
    deadline = client.deadline();
    if (while_preparing) while_preparing();
    return result;
  }
  void check_runtime_health(const std::filesystem::path&, bool) override {}
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> result =
      std::unexpected(halvenor::testing::runtime_error_of(runtime::RuntimeFailureCode::runtime_connection_unavailable));
  // Runs while the disconnection prepares the runtime, in the middle of its steps.
  std::function<void()> while_preparing;
  // The deadline of the client the last preparation was given.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class DisconnectTest : public ::testing::Test {
 protected:
  DisconnectTest() {
    fakes_.add("python3");
    fakes_.answer("python3", {.forward_to = std::filesystem::path("/usr/bin/python3")});
    fakes_.put_first_on_path();
    harness_.host->profile = home_.path();
    harness_.clients->set(kStored);
    harness_.runtime->revocations_pending.store(false);
    (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status = connection::ready_status("client-1");
      state.status_loaded = true;
    });
    runtime::RuntimePointer pointer;
    pointer.runtime_id = "rt-1";
    pointer.executable = fakes_.folder() / "python3";
    runtime_->result = pointer;
    supervisor_->client_runtime = runtime_;
    supervisor_->run_client = std::make_shared<const support::HttpClient>(testing::test_http_client(harness_.zentrik));
    supervisor_->spawn = [this](std::move_only_function<void()>) {
      ++syncs_spawned_;
      return true;
    };
    client_script(0);
  }

  // A client whose --disconnect never ends.
  void hanging_client_script() {
    home_.write("client/sync_client.py", "import sys, time\nif '--self-check' in sys.argv:\n"
                                         "    sys.stdout.write('{\"capabilities\":[\"disconnect\"]}')\n"
                                         "    sys.exit(0)\ntime.sleep(1000)\n");
  }
  // The runs of the sync client with --disconnect so far, by the client id each was given.
  std::vector<std::string> disconnect_runs() const {
    std::vector<std::string> ids;
    for (const auto& call : fakes_.calls("python3")) {
      if (call.arguments.back() != "--disconnect") continue;
      const auto id = std::find(call.arguments.begin(), call.arguments.end(), "--client-id");
      ids.push_back(id + 1 < call.arguments.end() ? *(id + 1) : "");
    }
    return ids;
  }
  // A runtime state as the program starts with: nothing has settled the stored client yet.
  void start_unsettled() {
    harness_.runtime = std::make_shared<connection::RuntimeState>(harness_.zentrik.api_origin(),
                                                                  harness_.zentrik.console_origin(), harness_.clients,
                                                                  harness_.revocations,
                                                                  testing::test_http_client(harness_.zentrik));
    harness_.app.runtime = harness_.runtime;
  }

  // A runtime state that reaches the service at `api_origin` through `client` (a service that never
  // answers, one whose answers come too late), the stored client shown as connected.
  void use_runtime(std::string api_origin, std::optional<support::HttpClient> client = std::nullopt) {
    harness_.runtime = std::make_shared<connection::RuntimeState>(
        std::move(api_origin), harness_.zentrik.console_origin(), harness_.clients, harness_.revocations,
        client ? std::move(*client) : testing::test_http_client(harness_.zentrik));
    harness_.app.runtime = harness_.runtime;
    (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status = connection::ready_status("client-1");
      state.status_loaded = true;
    });
  }
  // A takeover cut short kept the copy of client-b, which leaves the computer with the stored client.
  void keep_replaced_client() {
    harness_.legacy->replaced = std::pair<std::string, std::string>{"client-b", "token-b"};
  }
  // The clients the service was asked to disconnect, from its `from`-th such request on, in order.
  std::vector<std::string> sent_from(std::size_t from) const {
    std::vector<std::string> ids;
    const auto requests = harness_.zentrik.requests(Endpoint::disconnect);
    for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(from); request < requests.end(); ++request) {
      const auto body = support::parse_json(request->body);
      ids.push_back(body && body->contains("clientId") ? (*body)["clientId"].get<std::string>() : "");
    }
    return ids;
  }
  // Outboxes that no reader here understands, each put into a store as it would be found.
  struct UnreadableOutbox {
    const char* name;
    std::function<void(testing::MemorySecretStore&)> put;
  };
  static std::vector<UnreadableOutbox> unreadable_outboxes() {
    return {
        {"a damaged text", [](auto& store) { store.set(R"([{"clientId":"client-0","clientTo)"); }},
        {"another version's text", [](auto& store) { store.set(R"({"version":2,"revocations":[]})"); }},
        {"two items that differ",
         [](auto& store) {
           store.set(R"([{"clientId":"client-0","clientToken":"token-0"}])");
           store.add_item("[]");
         }},
    };
  }
  // Ways the outbox takes no entry: a text no reader here understands, or a store that refuses writes
  // (until fail_outbox_writes(false)).
  struct OutboxSpoiler {
    std::string name;
    std::function<void()> spoil;
  };
  std::vector<OutboxSpoiler> outboxes_that_take_nothing() {
    std::vector<OutboxSpoiler> spoilers;
    for (const auto& outbox : unreadable_outboxes()) {
      spoilers.push_back({outbox.name, [this, put = outbox.put] { put(*harness_.revocations); }});
    }
    spoilers.push_back({"a store that refuses writes", [this] { fail_outbox_writes(true); }});
    return spoilers;
  }
  // The outbox refuses every write while `on`.
  void fail_outbox_writes(bool on) {
    harness_.revocations->fail_writes(on ? std::optional(connection::SecretStoreError::StoreFailed) : std::nullopt);
  }

  void client_script(int disconnect_exit, std::string_view capabilities = R"(["disconnect"])") {
    home_.write("client/sync_client.py", "import sys\nif '--self-check' in sys.argv:\n"
                                         "    sys.stdout.write('{\"capabilities\":" +
                                             std::string(capabilities) + "}')\n    sys.exit(0)\nsys.exit(" +
                                             std::to_string(disconnect_exit) + ")\n");
  }
  std::expected<DisconnectResult, app::CommandFailure> disconnect() {
    return disconnect_computer(harness_.app, *supervisor_);
  }
  void expect_disconnected() {
    EXPECT_FALSE(harness_.clients->stored());
    const auto state = harness_.snapshot();
    EXPECT_FALSE(state.status);
    EXPECT_EQ(state.generation, 1U);
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent), std::vector<std::string>{"null"});
    EXPECT_TRUE(harness_.events->statuses().empty());
  }

  testing::TemporaryHome home_;
  testing::RecordingPrograms fakes_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<FixedRuntime> runtime_ = std::make_shared<FixedRuntime>();
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
  std::atomic<int> syncs_spawned_{0};
};

TEST_F(DisconnectTest, ARecordedDisconnectQueuesNothingAndRemovesLocalAccess) {
  // A success whose body breaks off was recorded all the same.
  for (const auto& reply : {Reply::exactly(200), Reply::exactly(401), Reply::as(testing::FakeZentrik::Script::reset)}) {
    harness_.clients->set(kStored);
    harness_.zentrik.reply_in_turn(Endpoint::disconnect, {reply});
    const auto result = disconnect();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DisconnectResult{.revocation_pending = false, .local_access_removed = true}));
    EXPECT_FALSE(harness_.revocations->stored());
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
  }
  const auto sent = harness_.zentrik.requests(Endpoint::disconnect);
  EXPECT_EQ(sent.back().body, R"({"clientId":"client-1","clientToken":"token-1"})");
  support::OrderedJson json = DisconnectResult{.revocation_pending = true, .local_access_removed = false};
  EXPECT_EQ(support::write_json(json), R"({"revocationPending":true,"localAccessRemoved":false})");
  for (const auto& call : fakes_.calls("python3")) {
    EXPECT_EQ(std::ranges::count(call.arguments, std::string("token-1")), 0);
    EXPECT_FALSE(call.variable("ZENTRIK_CLIENT_TOKEN"));
  }
}

TEST_F(DisconnectTest, AnUnrecordedDisconnectIsQueuedAndTheRestDone) {
  for (const auto& reply : {Reply::exactly(500), Reply::exactly(404)}) {
    harness_.zentrik.reply_in_turn(Endpoint::disconnect, {reply});
    harness_.runtime->revocations_pending.store(false);
    harness_.clients->set(kStored);
    const auto result = disconnect();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->revocation_pending);
    EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"client-1","clientToken":"token-1"}])");
    EXPECT_TRUE(harness_.runtime->revocations_pending.load());
    EXPECT_FALSE(harness_.clients->stored());
  }
}

TEST_F(DisconnectTest, UnreachableServiceThenDisconnectedAndQueued) {
  harness_.zentrik.reply_with(Endpoint::disconnect, 503, "");
  ASSERT_TRUE(disconnect());
  expect_disconnected();
}

// The client an earlier takeover replaced is forgotten while this one is still stored: it can never
// come back into an emptied store.
TEST_F(DisconnectTest, TheClientATakeoverKeptIsForgottenBeforeTheStoredClientGoes) {
  std::optional<std::string> stored_at_forget;
  harness_.legacy->at_forget = [&] { stored_at_forget = harness_.clients->stored(); };
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(harness_.legacy->forgets, 1);
  EXPECT_EQ(stored_at_forget, std::string(kStored));
  expect_disconnected();
}

// A takeover cut short still kept the client it replaced: that client leaves the computer with the
// disconnected one. It goes into the outbox in one write with the stored client, before the request, and
// is told to the service in the command itself once the service has recorded the stored client, so that a
// quit right after leaves it active nowhere; its entry is then taken back. One that the service did not
// record (nor was asked of, the stored client not recorded) waits in the outbox, marked for the flush.
TEST_F(DisconnectTest, AClientATakeoverKeptIsToldToTheServiceInTheCommand) {
  const std::string queued_before = R"([{"clientId":"client-0","clientToken":"token-0"}])";
  keep_replaced_client();
  harness_.revocations->set(queued_before);
  harness_.zentrik.script(Endpoint::disconnect, testing::FakeZentrik::Script::hold);
  std::expected<DisconnectResult, app::CommandFailure> result;
  std::jthread command([&] { result = disconnect(); });
  harness_.zentrik.wait_for_held(1);
  EXPECT_EQ(harness_.revocations->stored(),
            R"([{"clientId":"client-0","clientToken":"token-0"},{"clientId":"client-1","clientToken":"token-1"},)"
            R"({"clientId":"client-b","clientToken":"token-b"}])");
  harness_.zentrik.release_held();
  command.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->revocation_pending);
  EXPECT_EQ(sent_from(0), (std::vector<std::string>{"client-1", "client-b"}));
  EXPECT_EQ(harness_.legacy->forgets, 1);
  EXPECT_EQ(harness_.revocations->stored(), queued_before);
  EXPECT_FALSE(harness_.runtime->revocations_pending.load());
  expect_disconnected();

  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> sent;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"the stored client not recorded", {Reply::exactly(503)}, {"client-1"},
       R"([{"clientId":"client-1","clientToken":"token-1"},{"clientId":"client-b","clientToken":"token-b"}])"},
      {"the kept client not recorded", {Reply::exactly(200), Reply::exactly(503)}, {"client-1", "client-b"},
       R"([{"clientId":"client-b","clientToken":"token-b"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    harness_.revocations->clear();
    harness_.runtime->revocations_pending.store(false);
    harness_.zentrik.reply_in_turn(Endpoint::disconnect, c.replies);
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(sent_from(asked), c.sent);
    EXPECT_EQ(harness_.revocations->stored(), c.left);
    EXPECT_TRUE(harness_.runtime->revocations_pending.load());
    EXPECT_FALSE(harness_.clients->stored());
  }
}

// The outbox is there for a service that does not answer. One that cannot take the client a takeover
// kept (another version's text, a damaged one, items that differ, a store that refuses writes) has the
// command tell the service of that client itself, once the service has recorded the stored one: the
// disconnection completes, the copy goes once the service has recorded its client, and the outbox is left
// as it was.
TEST_F(DisconnectTest, AKeptClientTheOutboxCannotTakeIsToldToTheServiceInTheCommand) {
  keep_replaced_client();
  for (const OutboxSpoiler& c : outboxes_that_take_nothing()) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    harness_.revocations->clear();
    c.spoil();
    const auto outbox_before = harness_.revocations->items();
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    const int forgets = harness_.legacy->forgets;
    const auto result = disconnect();
    fail_outbox_writes(false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->revocation_pending);
    EXPECT_EQ(sent_from(asked), (std::vector<std::string>{"client-1", "client-b"}));
    EXPECT_EQ(harness_.legacy->forgets, forgets + 1);
    EXPECT_EQ(harness_.revocations->items(), outbox_before);
    EXPECT_FALSE(harness_.clients->stored());
  }
}

// What a takeover cut short leaves (the legacy client stored, the record under way, the replaced client-b in
// its copy), met by «Отключить» with an outbox no reader understands, through the real legacy probe and
// scheduler operations (a recording schtasks.exe). A command that fails leaves the takeover exactly as it
// found it: the record, the task, the copy and the stored client, and client-b never reaches the service,
// so the next start's resumption still puts it back. A command whose stored client the service records
// goes on: the takeover has ended (the record rolled back, the task switched on again) and the copy, whose
// client the service refused, stays for the resumption to queue rather than put back.
TEST_F(DisconnectTest, AFailedDisconnectionLeavesATakeoverItFoundAsItWas) {
  constexpr std::string_view kLegacyStored =
      R"({"client":{"id":"legacy-a","clientToken":"token-a","displayName":"Legacy PC","providers":["codex"],)"
      R"("updatePolicy":"manual"},"releaseTrust":null})";
  constexpr std::string_view kCopy = R"({"client":{"id":"client-b","clientToken":"token-b"},"releaseTrust":null})";
  fakes_.add("schtasks.exe");
  struct Case {
    const char* name;
    std::function<void()> service;
    std::optional<app::CommandFailure> failure;  // none: the disconnection completes
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"the service answers with an error", [&] { harness_.zentrik.reply_with(Endpoint::disconnect, 503, ""); },
       app::CommandFailure::disconnect_refused_not_recorded(), {"legacy-a"}},
      {"the service records the stored client only",
       [&] { harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200), Reply::exactly(503)}); },
       std::nullopt, {"legacy-a", "client-b"}},
      {"the service does not answer (last: it replaces the runtime)", [&] { use_runtime("https://127.0.0.1:1"); },
       app::CommandFailure::disconnect_not_recorded(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = std::make_shared<testing::MemorySecretStore>(kCopy);
    const auto probe = std::make_shared<legacy::LegacyInstallationProbe>(nullptr, nullptr, kept,
                                                                         kept_client_queue(harness_.runtime));
    harness_.app.legacy = probe;
    ASSERT_TRUE(legacy::write_migration_state(
        home_.path(), connection::MigrationState{.version = 1,
                                                 .phase = connection::MigrationPhase::adopted,
                                                 .legacy_client_id = "legacy-a",
                                                 .scheduler = connection::ScheduledTask{"Zentrik Sync (tester) x"},
                                                 .replaced_client_id = "client-b",
                                                 .started_at = "2026-12-17T08:00:00Z",
                                                 .error = std::nullopt}));
    const std::string record = home_.read("companion/migration.json");
    harness_.clients->set(kLegacyStored);
    unreadable_outboxes().front().put(*harness_.revocations);
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    const auto tasks_before = fakes_.calls("schtasks.exe").size();
    c.service();

    const auto result = disconnect();
    std::vector<std::vector<std::string>> task_calls;
    for (const auto& call : fakes_.calls("schtasks.exe")) task_calls.push_back(call.arguments);
    task_calls.erase(task_calls.begin(), task_calls.begin() + static_cast<std::ptrdiff_t>(tasks_before));
    EXPECT_EQ(sent_from(asked), c.sent);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
      EXPECT_EQ(home_.read("companion/migration.json"), record);
      EXPECT_TRUE(task_calls.empty());
      EXPECT_EQ(kept->stored(), std::string(kCopy));
      EXPECT_EQ(harness_.clients->stored(), std::string(kLegacyStored));
      // The next start rolls the takeover back as it would have: client-b is put back, the task on again.
      EXPECT_EQ(probe->resume_interrupted_takeover(home_.path(), *harness_.clients), "client-b");
      EXPECT_EQ(harness_.clients->stored(), std::string(kCopy));
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(result->revocation_pending);
      EXPECT_EQ(legacy::read_migration_state(home_.path())->phase, connection::MigrationPhase::rolled_back);
      EXPECT_EQ(task_calls, (std::vector<std::vector<std::string>>{
                                {"/Change", "/TN", "Zentrik Sync (tester) x", "/ENABLE"}}));
      EXPECT_EQ(kept->stored(), std::string(kCopy));
      EXPECT_FALSE(harness_.clients->stored());
      // The next start queues the copy's client; nothing comes back into the emptied store.
      harness_.revocations->clear();
      EXPECT_EQ(probe->resume_interrupted_takeover(home_.path(), *harness_.clients), std::nullopt);
      EXPECT_FALSE(harness_.clients->stored());
      EXPECT_FALSE(kept->stored());
    }
    harness_.revocations->clear();
    harness_.zentrik.script(Endpoint::disconnect, FakeZentrik::Script::normal);
  }
}

// A copy that cannot go (its client neither queued nor recorded by the service, or the copy or its record
// not read) stays, for the takeover's resumption at a next start, and holds the stored client's
// disconnection back no more: that one completes, its result saying that a revocation is still pending.
TEST_F(DisconnectTest, AKeptCopyThatCannotGoStaysAndTheDisconnectionCompletes) {
  keep_replaced_client();
  struct Case {
    const char* name;
    std::function<void(bool)> spoil;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"neither queued nor recorded",
       [&](bool on) {
         if (!on) return;
         unreadable_outboxes().front().put(*harness_.revocations);
         harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200), Reply::exactly(503)});
       },
       {"client-1", "client-b"}},
      {"the copy or its record not read", [&](bool on) { harness_.legacy->copy_unreadable = on; }, {"client-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    harness_.revocations->clear();
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    const auto disconnected = harness_.events->payloads(kComputerDisconnectedEvent).size();
    c.spoil(true);
    const auto result = disconnect();
    c.spoil(false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->revocation_pending);
    EXPECT_EQ(sent_from(asked), c.sent);
    EXPECT_EQ(harness_.legacy->forgets, 0);
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent).size(), disconnected + 1);
  }
}

// With the service refusing and an outbox that takes nothing, the command fails as a disconnection that the
// service answered with an error and nothing could keep, which is what happened. Nothing local changes, and
// the copy stays: its client is never told to the service while the command may still fail (a revoked
// client the takeover's resumption would put back).
TEST_F(DisconnectTest, WithTheServiceDownAndNoOutboxTheCommandFailsOnceTheServiceWasAsked) {
  keep_replaced_client();
  harness_.zentrik.reply_with(Endpoint::disconnect, 503, "");
  for (const OutboxSpoiler& c : outboxes_that_take_nothing()) {
    SCOPED_TRACE(c.name);
    harness_.revocations->clear();
    home_.write("client/connection.json", kNamed);
    c.spoil();
    const auto outbox_before = harness_.revocations->items();
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    EXPECT_EQ(disconnect(), std::unexpected(app::CommandFailure::disconnect_refused_not_recorded()));
    fail_outbox_writes(false);
    EXPECT_EQ(sent_from(asked), (std::vector<std::string>{"client-1"}));
    EXPECT_TRUE(disconnect_runs().empty());
    EXPECT_EQ(home_.read("client/connection.json"), kNamed);
    EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
    EXPECT_EQ(harness_.revocations->items(), outbox_before);
    EXPECT_EQ(harness_.legacy->forgets, 0);
    EXPECT_TRUE(harness_.snapshot().status);
    EXPECT_TRUE(harness_.events->payloads(kComputerDisconnectedEvent).empty());
  }
}

// Every path that ends a client a takeover kept tells the service of it where the outbox cannot take it,
// as the command does: the takeover's resumption (through the queue the legacy code is given), and the
// start's finish of a disconnection. Where the service does not record it either, it is not taken out.
TEST_F(DisconnectTest, AKeptClientEndedWhereTheOutboxCannotTakeItIsToldToTheService) {
  const auto queue = kept_client_queue(harness_.runtime);
  for (const OutboxSpoiler& c : outboxes_that_take_nothing()) {
    for (const int answer : {200, 503}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", the service answers " << answer);
      harness_.revocations->clear();
      c.spoil();
      harness_.zentrik.reply_with(Endpoint::disconnect, answer, "");
      const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
      EXPECT_EQ(queue("client-b", support::SecretString::copy_of("token-b")), answer == 200);
      fail_outbox_writes(false);
      EXPECT_EQ(sent_from(asked), std::vector<std::string>{"client-b"});
    }
  }

  // The start's finish: the outbox names the stored client, but takes no more.
  keep_replaced_client();
  for (const int answer : {200, 503}) {
    SCOPED_TRACE(::testing::Message() << "a start, the service answers " << answer);
    start_unsettled();
    harness_.clients->set(kStored);
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    home_.write("client/connection.json", kNamed);
    fail_outbox_writes(true);
    harness_.zentrik.reply_with(Endpoint::disconnect, answer, "");
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    EXPECT_EQ(finish_interrupted_disconnection(harness_.app, *supervisor_), answer == 200);
    fail_outbox_writes(false);
    EXPECT_EQ(sent_from(asked), std::vector<std::string>{"client-b"});
    EXPECT_EQ(harness_.clients->stored().has_value(), answer != 200);
  }
}

// A disconnection that cannot read the stored client says why, in words the user can act on: a locked
// keyring (which the window offers to unlock), one that does not answer, one that fails, or nothing stored.
// And where the outbox refuses, it says what the service did: no answer at all, or, of two clients, an
// error for one and no answer for the other. Nothing local changes either way.
TEST_F(DisconnectTest, AFailedDisconnectionSaysWhatHappened) {
  using connection::SecretStoreError;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    app::CommandFailure failure;
  };
  const std::vector<Case> cases = {
      {"a locked keyring", [&] { harness_.clients->fail_reads(SecretStoreError::AccessDenied); },
       app::CommandFailure::keyring_locked()},
      {"a keyring that does not answer", [&] { harness_.clients->fail_reads(SecretStoreError::TimedOut); },
       app::CommandFailure::keyring_not_answering()},
      {"a keyring that fails", [&] { harness_.clients->fail_reads(SecretStoreError::StoreFailed); },
       app::CommandFailure::stored_client_unreadable()},
      {"nothing stored", [&] { harness_.clients->clear(); }, app::CommandFailure::authorization_unavailable()},
      {"no answer from the service and an outbox that refuses",
       [&] {
         use_runtime("https://127.0.0.1:1");
         fail_outbox_writes(true);
       },
       app::CommandFailure::disconnect_not_recorded()},
      {"of two items' clients, one refused and one unanswered, and an outbox that refuses",
       [&] {
         harness_.clients->add_item(kOtherStored);
         // The service holds the second request past the client's bound: no answer. The bound is far beyond
         // the first request's answer on a busy machine.
         support::HttpClientOptions options;
         options.extra_ca_file = harness_.zentrik.ca_file();
         options.total_timeout = std::chrono::seconds(15);
         use_runtime(harness_.zentrik.api_origin(), support::HttpClient::create(options).value());
         harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503), Reply::held(200, "")});
         fail_outbox_writes(true);
       },
       app::CommandFailure::disconnect_partly_not_recorded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    home_.write("client/connection.json", kNamed);
    c.spoil();
    EXPECT_EQ(disconnect(), std::unexpected(c.failure));
    harness_.zentrik.release_held();
    harness_.clients->fail_reads(std::nullopt);
    fail_outbox_writes(false);
    EXPECT_TRUE(disconnect_runs().empty());
    EXPECT_EQ(home_.read("client/connection.json"), kNamed);
    EXPECT_TRUE(harness_.snapshot().status);
    EXPECT_TRUE(harness_.events->payloads(kComputerDisconnectedEvent).empty());
  }
}

// «Отключить» while the stored entry reads as no record, its items holding different clients: the
// computer is left all the same. Every client an item names is ended as the stored client is (told to the
// service, queued first and kept queued where the service does not record it), the sync client lets go of
// the client that `connection.json` names, and every item goes.
TEST_F(DisconnectTest, ADisconnectionEndsEveryClientThatTheItemsOfTheStoredEntryName) {
  struct Case {
    const char* name;
    int answer;
    std::optional<std::string> left;
  };
  const std::vector<Case> cases = {
      {"recorded", 200, std::nullopt},
      {"not recorded", 503,
       R"([{"clientId":"client-1","clientToken":"token-1"},{"clientId":"client-3","clientToken":"token-3"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    harness_.clients->add_item(kOtherStored);
    harness_.clients->add_item(kStored);
    harness_.revocations->clear();
    harness_.runtime->revocations_pending.store(false);
    home_.write("client/connection.json", kNamed);
    harness_.zentrik.reply_with(Endpoint::disconnect, c.answer, "");
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    const auto runs = disconnect_runs().size();
    const auto disconnected = harness_.events->payloads(kComputerDisconnectedEvent).size();
    const auto result = disconnect();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->revocation_pending, c.answer != 200);
    EXPECT_EQ(sent_from(asked), (std::vector<std::string>{"client-1", "client-3"}));
    EXPECT_TRUE(harness_.clients->items().empty());
    EXPECT_EQ(harness_.revocations->stored(), c.left);
    EXPECT_EQ(harness_.runtime->revocations_pending.load(), c.answer != 200);
    EXPECT_EQ(disconnect_runs().size(), runs + 1);
    EXPECT_EQ(disconnect_runs().back(), "client-1");
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_FALSE(harness_.snapshot().status);
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent).size(), disconnected + 1);
  }
}

// The loops flush the outbox whenever it is marked, a disconnection under way or not. While the stored
// client is not deleted yet its entry must not be flushed: the service would revoke it and its entry go,
// and a process ended before the deletion (here: the deletion refused) would leave it stored and revoked,
// with nothing for the next start to finish. The command marks the outbox only once it has deleted that
// client, with the service recording the disconnection and a takeover's kept client queued with it, and
// with the service not recording it. An outbox already marked (an earlier entry the service has yet to
// take, or a start's first flush still to come) is flushed meanwhile all the same: the flush leaves the
// entry of the client still stored.
TEST_F(DisconnectTest, NoFlushRevokesTheClientBeforeTheDisconnectionHasDeletedIt) {
  // As the supervisor's loop does between its pauses, here while the sync client is made to let go.
  runtime_->while_preparing = [&] {
    if (harness_.runtime->revocations_pending.load()) flush_revocation_outbox(*harness_.runtime);
  };
  struct Case {
    const char* name;
    bool kept_copy;
    int answer;  // the service's to the command's own request; every later one is recorded
    bool marked = false;  // the outbox marked for a flush before the command
  };
  for (const Case& c : {Case{"a kept client queued with it", true, 200}, Case{"not recorded", false, 503},
                        Case{"recorded, the outbox already marked", false, 200, true},
                        Case{"not recorded, the outbox already marked", false, 503, true}}) {
    SCOPED_TRACE(c.name);
    harness_.legacy->replaced.reset();
    if (c.kept_copy) keep_replaced_client();
    harness_.clients->set(kStored);
    harness_.revocations->clear();
    harness_.runtime->revocations_pending.store(c.marked);
    harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(c.answer)});
    harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
    EXPECT_FALSE(disconnect());
    harness_.clients->fail_removes(std::nullopt);
    harness_.legacy->replaced.reset();  // the copy was settled
    EXPECT_EQ(harness_.clients->stored(), std::string(kStored));

    // The next start finishes it, then flushes.
    start_unsettled();
    EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    EXPECT_FALSE(harness_.clients->stored());
    flush_revocation_outbox(*harness_.runtime);
    EXPECT_FALSE(harness_.revocations->stored());
  }
}

// At a start that finds a disconnection left unfinished, the stored client is deleted only once the copy a
// takeover kept is settled and the store is read once more. Where that cannot be done (the copy's client
// not queued, the copy or its record not read, the store failing at its second read or refusing the
// deletion), it does nothing that cannot be undone: the sync client does not let go, `connection.json`
// still names the client, and it cannot tell yet, so that the stored client's entry is not flushed and
// the loops wait. A later try finishes it.
TEST_F(DisconnectTest, AStartThatCannotDeleteTheStoredClientDoesNothingItCannotUndo) {
  const std::string queued_a = R"([{"clientId":"client-1","clientToken":"token-1"}])";
  keep_replaced_client();
  struct Case {
    const char* name;
    std::function<void(bool)> spoil;
  };
  const std::vector<Case> cases = {
      {"the replaced client neither queued nor recorded",
       [&](bool on) {
         fail_outbox_writes(on);
         harness_.zentrik.script(Endpoint::disconnect, on ? testing::FakeZentrik::Script::server_error
                                                          : testing::FakeZentrik::Script::normal);
       }},
      {"the copy or its record not read", [&](bool on) { harness_.legacy->copy_unreadable = on; }},
      {"the store not read again",
       [&](bool on) {
         harness_.legacy->at_forget = [&, on] {
           harness_.clients->fail_reads(on ? std::optional(connection::SecretStoreError::StoreFailed) : std::nullopt);
         };
       }},
      {"the deletion refused",
       [&](bool on) {
         harness_.clients->fail_removes(on ? std::optional(connection::SecretStoreError::StoreFailed) : std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_unsettled();
    const auto runs_before = disconnect_runs().size();
    const auto statuses_before = harness_.events->statuses().size();
    harness_.clients->set(kStored);
    harness_.revocations->set(queued_a);
    home_.write("client/connection.json", kNamed);
    c.spoil(true);
    EXPECT_FALSE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    c.spoil(false);
    harness_.clients->fail_reads(std::nullopt);
    EXPECT_EQ(disconnect_runs().size(), runs_before);
    EXPECT_EQ(home_.read("client/connection.json"), kNamed);
    EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
    EXPECT_FALSE(harness_.runtime->stored_client_settled.is_open());
    EXPECT_FALSE(supervisor_->running.load());
    // The service may have revoked the client already: the window hears that leaving has not finished,
    // never that the computer is connected.
    EXPECT_EQ(harness_.events->statuses().size(), statuses_before + 1);
    EXPECT_EQ(harness_.events->statuses().back()["reason"], "disconnect_unfinished");
    EXPECT_EQ(harness_.snapshot().status, connection::retry_status(connection::AuthorizationReason::disconnect_unfinished));

    // Asked again once it can be done: finished.
    EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(disconnect_runs().size(), runs_before + 1);
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_NE(harness_.revocations->stored().value_or("").find("client-b"), std::string::npos);
    EXPECT_TRUE(harness_.runtime->stored_client_settled.is_open());
    EXPECT_EQ(harness_.events->statuses().size(), statuses_before + 2);
    EXPECT_EQ(harness_.snapshot().status, std::nullopt);
  }
}

// The start's finish holds the stored identity's lock, which the window's first look waits for, only
// while it decides and deletes: the copy a takeover kept is settled (a scheduler tool may run) and the
// connection's check is ended and waited for without it.
TEST_F(DisconnectTest, AStartSettlesAKeptCopyAndEndsTheConnectionsRunsWithoutTheLock) {
  start_unsettled();
  harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
  keep_replaced_client();
  const auto lock_free = [&] { return harness_.runtime->credential_lock.try_acquire().has_value(); };
  std::optional<bool> free_at_copy;
  std::optional<bool> free_at_runs_end;
  harness_.legacy->at_forget = [&] { free_at_copy = lock_free(); };
  auto& runs = supervisor_->client_runs;
  auto check = runs.begin(runs.connection());
  ASSERT_TRUE(check.has_value());
  std::stop_callback stopped(check->stop(), [&] {
    free_at_runs_end = lock_free();
    check.reset();
  });
  EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
  EXPECT_EQ(free_at_copy, true);
  EXPECT_EQ(free_at_runs_end, true);
  EXPECT_FALSE(check.has_value());
  EXPECT_FALSE(harness_.clients->stored());
  EXPECT_FALSE(harness_.snapshot().status);
  EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent), std::vector<std::string>{"null"});
}

// While the start settles the kept copy without the lock, a new connection is stored: the start deletes
// nothing, and leaves the sync client's access and `connection.json`, now the new connection's, alone.
TEST_F(DisconnectTest, AStartLeavesAClientStoredWhileItSettledTheKeptCopy) {
  start_unsettled();
  harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
  home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
  const std::string next = R"({"client":{"id":"client-2","clientToken":"token-2"},"releaseTrust":null})";
  harness_.legacy->at_forget = [&] { harness_.clients->set(next); };
  EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
  EXPECT_EQ(harness_.clients->stored(), next);
  EXPECT_TRUE(disconnect_runs().empty());
  EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":"client-1","version":1})");
  EXPECT_TRUE(harness_.events->payloads(connection::kAuthorizationStatusEvent).empty());
  EXPECT_TRUE(harness_.runtime->stored_client_settled.is_open());
}

TEST_F(DisconnectTest, AnOutboxThatCannotBeWrittenChangesNothingLocal) {
  harness_.zentrik.reply_with(Endpoint::disconnect, 500, "");
  harness_.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
  const auto result = disconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), app::CommandFailure::disconnect_refused_not_recorded());
  EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
  EXPECT_FALSE(home_.exists("client/connection.json"));
  EXPECT_TRUE(harness_.snapshot().status);
  EXPECT_TRUE(harness_.events->payloads(kComputerDisconnectedEvent).empty());
  EXPECT_TRUE(harness_.runtime->revocation_lock.try_acquire().has_value());
  // Before the request and once more after the service did not record it.
  EXPECT_EQ(harness_.revocations->writes(), 2U);
}

TEST_F(DisconnectTest, ARunningSyncRefusesWithItsWordingAndSendsNothing) {
  supervisor_->running.store(true);
  const auto result = disconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), app::CommandFailure::sync_running_disconnect());
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
  EXPECT_FALSE(harness_.revocations->stored());
  // The sync's flag stays the sync's.
  EXPECT_TRUE(supervisor_->running.load());
}

TEST_F(DisconnectTest, NothingStoredIsAuthorizationUnavailable) {
  harness_.clients->clear();
  EXPECT_EQ(disconnect().error(), app::CommandFailure::authorization_unavailable());
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
}

TEST_F(DisconnectTest, LocalAccessIsRemovedOnlyWhenTheClientLetGoAndTheFileWasCleared) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no runtime", [&] { runtime_->result = std::unexpected(halvenor::testing::runtime_error_of(runtime::RuntimeFailureCode::runtime_server_error)); }},
      {"no disconnect capability", [&] { client_script(0, "[]"); }},
      {"exit 1", [&] { client_script(1); }},
      {"connection.json unwritable",
       [&] {
         std::filesystem::remove(home_.client() / "connection.json");
         std::filesystem::create_directories(home_.client() / "connection.json" / "blocked");
       }},
  };
  for (const auto& c : cases) {
    harness_.clients->set(kStored);
    c.arrange();
    const auto result = disconnect();
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(result->local_access_removed) << c.name;
    EXPECT_FALSE(harness_.clients->stored()) << c.name;
  }
}

TEST_F(DisconnectTest, TheCredentialsWaitInTheOutboxWhileTheRequestIsUnderWay) {
  // Another client's entry, queued earlier, is not the disconnection's to take back.
  harness_.revocations->set(R"([{"clientId":"client-0","clientToken":"token-0"}])");
  harness_.zentrik.script(Endpoint::disconnect, testing::FakeZentrik::Script::hold);
  std::expected<DisconnectResult, app::CommandFailure> result;
  std::jthread command([&] { result = disconnect(); });
  harness_.zentrik.wait_for_held(1);
  // Killed now, the process would leave this for its next start to finish.
  EXPECT_EQ(harness_.revocations->stored(),
            R"([{"clientId":"client-0","clientToken":"token-0"},{"clientId":"client-1","clientToken":"token-1"}])");
  EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
  harness_.zentrik.release_held();
  command.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->revocation_pending);
  // Recorded: the entry is taken back.
  EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"client-0","clientToken":"token-0"}])");
  expect_disconnected();
}

// Recorded, but the stored client cannot be deleted: the entry stays, so that the next start finishes
// the local steps for a client the service has revoked (as it would after a kill between them), and the
// user is told that the keyring kept the client, not that there was nothing to disconnect.
TEST_F(DisconnectTest, ARecordedDisconnectionKeepsItsEntryUntilTheStoredClientIsGone) {
  harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200)});
  harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
  const auto refused = disconnect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), app::CommandFailure::stored_client_not_deleted());
  EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"client-1","clientToken":"token-1"}])");
  EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
}

// What the connection left for the window goes once its stored client is gone, and not before: a
// disconnection that fails keeps the computer connected with all it showed.
TEST_F(DisconnectTest, TheResultsOfTheConnectionGoWithItsStoredClient) {
  const std::vector<std::string> results = {"client/companion-failure.json", "companion/last-success.json",
                                            "client/connection-check.json", "client/pending-consents.json"};
  for (const auto& file : results) home_.write(file, "{}");
  home_.write("client/last-run.json", "{}");
  (void)supervisor_->last_failure.with([](auto& failure) { failure = CompanionFailureCode::trust_unknown; });
  const auto failure = [&] { return *supervisor_->last_failure.with([](auto& value) { return value; }); };

  harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed);
  ASSERT_FALSE(disconnect());
  for (const auto& file : results) EXPECT_TRUE(home_.exists(file)) << file;
  EXPECT_EQ(failure(), CompanionFailureCode::trust_unknown);

  harness_.clients->fail_removes(std::nullopt);
  ASSERT_TRUE(disconnect());
  for (const auto& file : results) EXPECT_FALSE(home_.exists(file)) << file;
  EXPECT_EQ(failure(), std::nullopt);
  // The sync client's own run records name their client and stay.
  EXPECT_TRUE(home_.exists("client/last-run.json"));
}

TEST_F(DisconnectTest, AnOutboxRefusedBeforeTheRequestLeavesTheServiceToDecide) {
  harness_.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
  harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200)});
  const auto result = disconnect();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->revocation_pending);
  // Only the attempt before the request: a recorded disconnection needs no outbox.
  EXPECT_EQ(harness_.revocations->writes(), 1U);
  expect_disconnected();
}

TEST_F(DisconnectTest, NoSyncStartsWhileADisconnectionRuns) {
  std::optional<SyncOverview> answered;
  runtime_->while_preparing = [&] {
    auto overview = start_sync_now(harness_.app, supervisor_, true);
    ASSERT_TRUE(overview);
    answered = *overview;
  };
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(answered.has_value());
  // Answered as a running sync is: no task, no event.
  EXPECT_EQ(answered->state, SyncState::running);
  EXPECT_EQ(syncs_spawned_, 0);
  EXPECT_TRUE(harness_.events->payloads(kSyncOverviewEvent).empty());
  EXPECT_FALSE(supervisor_->running.load());
  // Once it has ended, a sync starts again.
  ASSERT_TRUE(start_sync_now(harness_.app, supervisor_, true));
  EXPECT_EQ(syncs_spawned_, 1);
}

// The runtime is prepared within the shared client's 20 s in all (not per request, and not with the run
// client's 600 s): a newer runtime on a slow link must not keep the disconnection from its end.
TEST_F(DisconnectTest, TheRuntimeIsPreparedWithinTheSharedBoundInAll) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(disconnect());
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime_->deadline.has_value());
  EXPECT_GE(*runtime_->deadline, before + support::shared_request_timeout);
  EXPECT_LE(*runtime_->deadline, after + support::shared_request_timeout);
}

TEST_F(DisconnectTest, TheRunningFlagIsClearAfterEveryEnding) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<app::CommandFailure> failure;  // none: the command succeeds
    bool throws = false;
  };
  const std::vector<Case> cases = {
      {"success", [] {}, std::nullopt},
      {"unrecorded and queued", [&] { harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503)}); },
       std::nullopt},
      {"profile folder unknown", [&] { harness_.host->profile.reset(); }, app::CommandFailure::local_state_unavailable()},
      {"nothing stored", [&] { harness_.clients->clear(); }, app::CommandFailure::authorization_unavailable()},
      {"stored read broken off", [&] { harness_.clients->throw_on_read(true); },
       app::CommandFailure::local_state_unavailable()},
      {"outbox refused",
       [&] {
         harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503)});
         harness_.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
       },
       app::CommandFailure::disconnect_refused_not_recorded()},
      {"outbox job broken off",
       [&] {
         harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503)});
         harness_.revocations->throw_on_read(true);
       },
       app::CommandFailure::local_state_unavailable()},
      {"delete refused", [&] { harness_.clients->fail_removes(connection::SecretStoreError::StoreFailed); },
       app::CommandFailure::stored_client_not_deleted()},
      {"authorization lock poisoned", [&] { harness_.runtime->authorization.poison_for_test(); },
       app::CommandFailure::local_state_unavailable()},
      {"runtime preparation throws", [&] { runtime_->while_preparing = [] { throw std::runtime_error("boom"); }; },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.clients->set(kStored);
    c.arrange();
    if (c.throws) {
      EXPECT_ANY_THROW((void)disconnect());
    } else {
      const auto result = disconnect();
      EXPECT_EQ(result.has_value(), !c.failure.has_value());
      if (!result && c.failure) {
        EXPECT_EQ(result.error(), *c.failure);
      }
    }
    EXPECT_FALSE(supervisor_->running.load());
    // Undo what the case broke.
    harness_.host->profile = home_.path();
    harness_.clients->throw_on_read(false);
    harness_.clients->fail_removes(std::nullopt);
    harness_.revocations->fail_writes(std::nullopt);
    harness_.revocations->throw_on_read(false);
    // An entry left queued would make a refused write of the same entry read back as done.
    harness_.revocations->clear();
    runtime_->while_preparing = nullptr;
  }
}

// A sync client whose --disconnect never ends holds the command only up to the run's bound; the rest
// of the disconnection is done, and the client counts as not having let go.
// Until the sync client's run has ended, `connection.json` names the client it lets go of: a process
// ended in that run leaves its next start something that names the client.
TEST_F(DisconnectTest, TheClientLetsGoWhileConnectionJsonStillNamesIt) {
  home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
  const auto seen = home_.client() / "seen-by-disconnect";
  home_.write("client/sync_client.py", "import sys\nif '--self-check' in sys.argv:\n"
                                       "    sys.stdout.write('{\"capabilities\":[\"disconnect\"]}')\n"
                                       "    sys.exit(0)\n"
                                       "open(" + support::write_json(support::Json(seen.string())) + ", 'w').write(open(" +
                                           support::write_json(support::Json((home_.client() / "connection.json").string())) +
                                           ").read())\n");
  harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200)});
  const auto result = disconnect();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (DisconnectResult{.revocation_pending = false, .local_access_removed = true}));
  EXPECT_EQ(home_.read("client/seen-by-disconnect"), R"({"clientId":"client-1","version":1})");
  EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
}

TEST_F(DisconnectTest, AClientRunThatNeverEndsIsCutAtItsBound) {
  hanging_client_script();
  // Long enough for a loaded machine to start the recording interpreter before the cut.
  supervisor_->launch_limits.disconnect = std::chrono::seconds(10);
  harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200)});
  const auto result = disconnect();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (DisconnectResult{.revocation_pending = false, .local_access_removed = false}));
  EXPECT_EQ(disconnect_runs(), std::vector<std::string>{"client-1"});
  expect_disconnected();
}

// --- A disconnection that the last process did not live to finish ----------------------------------

// The stored client goes, and the window hears of it, before the sync client's run; that run (here one
// that never ends, cut at its bound) holds neither the stored identity's lock nor the loops, which wait
// only for the end of it all.
TEST_F(DisconnectTest, AStartFinishesItWithoutHoldingTheStoredIdentityAcrossTheClientRun) {
  start_unsettled();
  hanging_client_script();
  // Long enough for a loaded machine to start the recording interpreter before the cut.
  supervisor_->launch_limits.disconnect = std::chrono::seconds(10);
  harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
  home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
  std::atomic<bool> finished{false};
  std::jthread start([&] {
    EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    finished = true;
  });
  ASSERT_TRUE(testing::wait_until([&] { return !disconnect_runs().empty() || finished; }, std::chrono::minutes(1)));
  if (!finished) {
    // The client's run is under way: the first status could be read now, and shows no client.
    EXPECT_TRUE(harness_.runtime->credential_lock.try_acquire().has_value());
    EXPECT_FALSE(harness_.snapshot().status);
    EXPECT_FALSE(harness_.clients->stored());
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent), std::vector<std::string>{"null"});
    // Whatever the window was told before (here: ready), it hears that the status is gone.
    EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent), std::vector<std::string>{"null"});
    // Still named: killed now, the next start would run it again.
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":"client-1","version":1})");
    EXPECT_FALSE(harness_.runtime->stored_client_settled.is_open());
    EXPECT_TRUE(supervisor_->running.load());
  }
  start.join();
  EXPECT_EQ(disconnect_runs(), std::vector<std::string>{"client-1"});
  EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent), std::vector<std::string>{"null"});
  EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
  EXPECT_TRUE(harness_.runtime->stored_client_settled.is_open());
  EXPECT_FALSE(supervisor_->running.load());
  // The entry is the flush's to deliver.
  EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"client-1","clientToken":"token-1"}])");
}

// With nothing readable stored, `connection.json` names the client whose local steps were left undone. A
// stored text that is no record goes with that client, as a record of it would (it names no other client
// to queue first); one left with a client not finished stays as it is.
TEST_F(DisconnectTest, AStartFinishesTheClientThatConnectionJsonNamesWhenNothingReadableIsStored) {
  constexpr std::string_view kCleared = R"({"clientId":null,"version":1})";
  std::string other_stored(kStored);
  other_stored.replace(other_stored.find("client-1"), 8, "client-3");
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string connection_file;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"unreadable record", "not json", std::string(kNamed), true},
      {"record without an id", R"({"client":{"clientToken":"token-1"},"releaseTrust":null})", std::string(kNamed), true},
      {"nothing stored", std::nullopt, std::string(kNamed), true},
      {"another client in the file", "not json", R"({"clientId":"client-2","version":1})", false},
      {"an unreadable file", "not json", "{", false},
      {"another client stored", other_stored, std::string(kNamed), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs_before = disconnect_runs().size();
    if (c.stored) {
      harness_.clients->set(*c.stored);
    } else {
      harness_.clients->clear();
    }
    harness_.revocations->set(R"([{"clientId":"client-1","clientToken":"token-1"}])");
    home_.write("client/connection.json", c.connection_file);
    const auto disconnected = harness_.events->payloads(kComputerDisconnectedEvent).size();
    const auto statuses = harness_.events->payloads(connection::kAuthorizationStatusEvent).size();
    EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    const auto runs = disconnect_runs();
    EXPECT_EQ(std::vector<std::string>(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end()),
              c.finished ? std::vector<std::string>{"client-1"} : std::vector<std::string>{});
    EXPECT_EQ(home_.read("client/connection.json"), c.finished ? std::string(kCleared) : c.connection_file);
    const bool removed = c.finished && c.stored;
    EXPECT_EQ(harness_.clients->stored(), removed ? std::nullopt : c.stored);
    // The window hears of an end only where something stored went.
    EXPECT_EQ(harness_.events->payloads(kComputerDisconnectedEvent).size(), disconnected + (removed ? 1 : 0));
    EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent).size(), statuses + (removed ? 1 : 0));
    EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
    EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"client-1","clientToken":"token-1"}])");
  }

  // A locked keyring: it cannot tell yet, runs nothing and settles nothing.
  start_unsettled();
  harness_.clients->set("not json");
  harness_.clients->fail_reads(connection::SecretStoreError::AccessDenied);
  home_.write("client/connection.json", kNamed);
  EXPECT_FALSE(finish_interrupted_disconnection(harness_.app, *supervisor_));
  EXPECT_EQ(home_.read("client/connection.json"), kNamed);
  EXPECT_FALSE(harness_.runtime->stored_client_settled.is_open());
}

// A start finishes the disconnection of the client that `connection.json` names while the stored entry
// reads as no record, its items holding different texts. Every item goes with it: left, the ended client's
// own item would read as connected, revoked, once the other is gone. The client another item names goes
// to the outbox first, or is recorded by the service where the outbox cannot take it; while it is neither,
// the start cannot tell yet: the items stay and nothing that cannot be undone is done, until a later try.
TEST_F(DisconnectTest, AStartRemovesEveryItemOfAnEntryWhoseItemsDifferOnceTheirClientsAreQueued) {
  const std::string queued_a = R"([{"clientId":"client-1","clientToken":"token-1"}])";
  struct Case {
    const char* name;
    std::string second_item;
    bool outbox_takes;
    int answer;  // the service's, to a client the outbox does not take
    std::vector<std::string> sent;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"another client's, queued", std::string(kOtherStored), true, 200, {},
       R"([{"clientId":"client-1","clientToken":"token-1"},{"clientId":"client-3","clientToken":"token-3"}])"},
      {"another client's, recorded", std::string(kOtherStored), false, 200, {"client-3"}, queued_a},
      {"a damaged text", "not json", true, 200, {}, queued_a},
      {"another client's, neither queued nor recorded", std::string(kOtherStored), false, 503, {"client-3"}, queued_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_unsettled();
    harness_.clients->set(kStored);
    harness_.clients->add_item(c.second_item);
    const auto items = harness_.clients->items();
    harness_.revocations->set(queued_a);
    home_.write("client/connection.json", kNamed);
    fail_outbox_writes(!c.outbox_takes);
    harness_.zentrik.reply_with(Endpoint::disconnect, c.answer, "");
    const auto asked = harness_.zentrik.hits(Endpoint::disconnect);
    const auto runs = disconnect_runs().size();
    const auto statuses = harness_.events->payloads(connection::kAuthorizationStatusEvent).size();
    const bool finished = c.outbox_takes || c.answer == 200;
    EXPECT_EQ(finish_interrupted_disconnection(harness_.app, *supervisor_), finished);
    fail_outbox_writes(false);
    EXPECT_EQ(sent_from(asked), c.sent);
    EXPECT_EQ(harness_.revocations->stored(), c.left);
    EXPECT_EQ(harness_.runtime->stored_client_settled.is_open(), finished);
    if (!finished) {
      EXPECT_EQ(harness_.clients->items(), items);
      EXPECT_EQ(disconnect_runs().size(), runs);
      EXPECT_EQ(home_.read("client/connection.json"), kNamed);
      EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent).size(), statuses + 1);
      EXPECT_EQ(harness_.events->statuses().back()["reason"], "disconnect_unfinished");
      // Asked again once the outbox takes it: finished.
      EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
      EXPECT_EQ(harness_.revocations->stored(),
                R"([{"clientId":"client-1","clientToken":"token-1"},{"clientId":"client-3","clientToken":"token-3"}])");
    }
    EXPECT_TRUE(harness_.clients->items().empty());
    EXPECT_EQ(disconnect_runs().size(), runs + 1);
    EXPECT_EQ(disconnect_runs().back(), "client-1");
    EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
    EXPECT_FALSE(harness_.snapshot().status);
    EXPECT_EQ(harness_.events->payloads(connection::kAuthorizationStatusEvent).size(), statuses + (finished ? 1 : 2));
  }
}

// An outbox whose text is no list of entries names no client to finish: the start's look is made all
// the same, and the loops go on with the stored client while the text waits for the flush as it is.
// A keyring that cannot be read is no look made.
TEST_F(DisconnectTest, AnOutboxNoReaderUnderstandsStillSettlesTheStart) {
  struct Case {
    std::string name;
    std::string outbox;
    std::optional<connection::SecretStoreError> failure;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"not json", "garbage \x01", std::nullopt, true},
      {"an entry with a third key", R"([{"clientId":"client-1","clientToken":"token-1","note":"x"}])", std::nullopt, true},
      {"an empty token", R"([{"clientId":"client-1","clientToken":""}])", std::nullopt, true},
      {"a locked keyring", R"([{"clientId":"client-1","clientToken":"token-1"}])", connection::SecretStoreError::AccessDenied, false},
      {"a store that fails", R"([{"clientId":"client-1","clientToken":"token-1"}])", connection::SecretStoreError::StoreFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_unsettled();
    harness_.clients->set(kStored);
    harness_.revocations->set(c.outbox);
    if (c.failure) harness_.revocations->fail_reads(*c.failure);
    home_.write("client/connection.json", R"({"clientId":"client-1","version":1})");
    EXPECT_EQ(finish_interrupted_disconnection(harness_.app, *supervisor_), c.settled);
    EXPECT_EQ(harness_.runtime->stored_client_settled.is_open(), c.settled);
    EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
    EXPECT_EQ(harness_.revocations->stored(), c.outbox);
    EXPECT_TRUE(disconnect_runs().empty());
    EXPECT_FALSE(supervisor_->running.load());
    harness_.revocations->fail_reads(std::nullopt);
  }
}

// The command-waiting poll never goes out with the stored client before the start has looked for a
// disconnection to finish: with one, never with that client; without one, with the stored client.
TEST_F(DisconnectTest, TheFirstPollWaitsForTheStartsLookAtTheOutbox) {
  for (const bool left_unfinished : {true, false}) {
    SCOPED_TRACE(left_unfinished ? "a disconnection left unfinished" : "nothing to finish");
    start_unsettled();
    harness_.clients->set(kStored);
    harness_.revocations->set(left_unfinished ? R"([{"clientId":"client-1","clientToken":"token-1"}])" : "[]");
    (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status = connection::ready_status("client-1");
      state.status_loaded = true;
    });
    const auto polls_before = harness_.zentrik.hits(Endpoint::command_waiting);
    auto sleeper = std::make_shared<testing::FakeSleeper>(*harness_.clock);
    auto app = harness_.app;
    app.sleeper = sleeper;
    std::stop_source stop;
    std::atomic<bool> paused{false};
    sleeper->on_sleep([&](std::chrono::nanoseconds) {
      paused = true;
      stop.request_stop();
    });
    auto notifications = std::make_shared<notifications::NotificationState>();
    std::jthread poll([&] { command_waiting_loop(app, supervisor_, notifications, stop.get_token()); });
    EXPECT_TRUE(finish_interrupted_disconnection(harness_.app, *supervisor_));
    ASSERT_TRUE(testing::wait_until([&] { return paused.load(); }));
    poll.join();
    const auto polls = harness_.zentrik.requests(Endpoint::command_waiting);
    ASSERT_EQ(polls.size(), polls_before + (left_unfinished ? 0 : 1));
    if (!left_unfinished) {
      EXPECT_EQ(polls.back().body, R"({"clientId":"client-1","clientToken":"token-1"})");
    }
  }
}

}  // namespace
}  // namespace halvenor::sync
