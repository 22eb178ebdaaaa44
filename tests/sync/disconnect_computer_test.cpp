// Disconnecting against the fake service with in-memory stores and a fake runtime: Debian's python3
// behind a recording wrapper as the interpreter and a test script as the sync client.

#include "sync/disconnect_computer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/connection_harness.hpp"
#include "testing/recording_programs.hpp"
#include "testing/runtime_failures.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

constexpr std::string_view kStored =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";

class FixedRuntime final : public runtime::ClientRuntime {
 public:
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> ensure_client_runtime(
      const support::HttpClient&, const std::filesystem::path&) override {
    return result;
  }
  void check_runtime_health(const std::filesystem::path&, bool) override {}
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> result =
      std::unexpected(halvenor::testing::runtime_error_of(runtime::RuntimeFailureCode::runtime_connection_unavailable));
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
    supervisor_.client_runtime = runtime_;
    supervisor_.run_client = std::make_shared<const support::HttpClient>(testing::test_http_client(harness_.zentrik));
    client_script(0);
  }

  void client_script(int disconnect_exit, std::string_view capabilities = R"(["disconnect"])") {
    home_.write("client/sync_client.py", "import sys\nif '--self-check' in sys.argv:\n"
                                         "    sys.stdout.write('{\"capabilities\":" +
                                             std::string(capabilities) + "}')\n    sys.exit(0)\nsys.exit(" +
                                             std::to_string(disconnect_exit) + ")\n");
  }
  std::expected<DisconnectResult, app::CommandFailure> disconnect() {
    return disconnect_computer(harness_.app, supervisor_);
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
  SyncSupervisor supervisor_;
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

TEST_F(DisconnectTest, AnOutboxThatCannotBeWrittenChangesNothingLocal) {
  harness_.zentrik.reply_with(Endpoint::disconnect, 500, "");
  harness_.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
  const auto result = disconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), app::CommandFailure::disconnect_not_recorded());
  EXPECT_EQ(harness_.clients->stored(), std::string(kStored));
  EXPECT_FALSE(home_.exists("client/connection.json"));
  EXPECT_TRUE(harness_.snapshot().status);
  EXPECT_TRUE(harness_.events->payloads(kComputerDisconnectedEvent).empty());
  EXPECT_TRUE(harness_.runtime->revocation_lock.try_acquire().has_value());
}

TEST_F(DisconnectTest, ARunningSyncRefusesWithItsWordingAndSendsNothing) {
  supervisor_.running.store(true);
  const auto result = disconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), app::CommandFailure::sync_running_disconnect());
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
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

}  // namespace
}  // namespace halvenor::sync
