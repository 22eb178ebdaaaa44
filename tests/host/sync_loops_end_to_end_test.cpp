// The real program's background loops against the fake service: the supervisor's first flush delivers
// the disconnect outbox left in the keyring by an earlier run, and a command the service queues for the
// client starts one sync of the installed test client at the first poll, however often it is seen again.
// A stored client that reads as invalid does not hold the outbox back.

#include <gtest/gtest.h>

#include <fstream>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;
using Script = testing::FakeZentrik::Script;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

class SyncLoopsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
  }

  // What the client left in its folder and what the service was asked, for a failure message.
  std::string what_happened() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(client_folder())) {
      text += entry.path().filename().string() + ": " + read_text(entry.path()).substr(0, 400) + "\n";
    }
    for (const auto& request : fake_.requests()) text += request.method + " " + request.path + "\n";
    return text;
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
};

TEST_F(SyncLoopsEndToEnd, AQueuedCommandStartsExactlyOneSyncAtTheFirstPoll) {
  const ConnectedClient client = connect_computer(fake_, "client-commanded");
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  const std::string command = R"({"waiting":true,"commandId":"command-1","pollAfterSeconds":15})";
  // The first poll finds the command; the second is held, so any sync before it comes from the first.
  fake_.reply_in_turn(Endpoint::command_waiting, {Reply::exactly(200, command)});
  fake_.script(Endpoint::command_waiting, Script::hold);

  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == 1; }, std::chrono::seconds(120)))
      << runtime_.runs().size() << " runs\n" << program.log() << what_happened();
  const auto polls = fake_.requests(Endpoint::command_waiting);
  ASSERT_FALSE(polls.empty());
  const auto sent = credentials_sent(polls.front());
  ASSERT_TRUE(sent.has_value()) << polls.front().body;
  EXPECT_EQ(sent->id, client.id);
  EXPECT_EQ(sent->token, client.token);
  const auto sync = runtime_.runs("sync").front();
  EXPECT_EQ(sync.option("--client-id"), client.id);
  EXPECT_EQ(sync.tokens, (std::map<std::string, std::string>{{"ZENTRIK_CLIENT_TOKEN", client.token}}));

  // Once that sync is over, the service still reports the same command: it starts nothing more. The held
  // poll gets the service's plain answer; the next one and the one after carry the command.
  ASSERT_TRUE(wait_until([&] { return fs::exists(client_folder() / "last-run.json") &&
                                      !fs::exists(client_folder() / "current-run.json"); },
                         std::chrono::seconds(120)));
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::command_waiting) >= 2; }, std::chrono::seconds(120)))
      << "program running: " << program.process().running() << "\n" << program.log() << what_happened();
  fake_.wait_for_held(1);
  fake_.reply_with(Endpoint::command_waiting, Reply::exactly(200, command));
  fake_.release_held();
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::command_waiting) >= 4; }, std::chrono::seconds(300)))
      << fake_.hits(Endpoint::command_waiting) << " polls, program running: " << program.process().running();
  EXPECT_EQ(runtime_.runs("sync").size(), 1u);
}

TEST_F(SyncLoopsEndToEnd, TheFirstFlushDeliversTheOutboxLeftBeforeStart) {
  const ConnectedClient first{.id = "client-old-1", .token = "token-old-1"};
  const ConnectedClient second{.id = "client-old-2", .token = "token-old-2"};
  const Json outbox = Json::array({Json{{"clientId", first.id}, {"clientToken", first.token}},
                                   Json{{"clientId", second.id}, {"clientToken", second.token}}});
  ASSERT_TRUE(pending_revocations().write(outbox.dump()).has_value());
  // A 401 means the service no longer knows the client: delivered as well.
  fake_.reply_in_turn(Endpoint::disconnect, {Reply::exactly(200), Reply::exactly(401)});

  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, std::chrono::seconds(120)))
      << keyring_text(pending_revocations()) << "\n" << program.log();
  EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), (std::vector{first, second}));
}

// A stored text that is no client record does not hold back the first flush; the outbox entry of the
// client that connection.json names is a disconnection whose local steps were left undone: the
// installed client lets go of it and connection.json is cleared. The text stays as it was.
TEST_F(SyncLoopsEndToEnd, AStoredClientThatReadsAsInvalidDoesNotHoldBackTheFirstFlush) {
  const std::string unreadable = R"({"client":{"clientToken":"token-left"},"releaseTrust":null})";
  ASSERT_TRUE(managed_client().write(unreadable).has_value());
  const ConnectedClient left{.id = "client-left", .token = "token-left"};
  ASSERT_TRUE(pending_revocations().write(outbox_of(left)).has_value());
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  fs::create_directories(client_folder());
  std::ofstream(client_folder() / "connection.json") << R"({"clientId":"client-left","version":1})";

  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, std::chrono::seconds(120)))
      << keyring_text(pending_revocations()) << "\n" << program.log();
  EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), std::vector{left});
  // The finished client's entry goes whole: a text that names no client holds nothing to revoke first.
  EXPECT_EQ(keyring_text(managed_client()), "");
  const auto runs = runtime_.runs("disconnect");
  ASSERT_EQ(runs.size(), 1u) << program.log();
  EXPECT_EQ(runs[0].option("--client-id"), left.id);
  EXPECT_EQ(read_text(client_folder() / "connection.json"), R"({"clientId":null,"version":1})");
}

}  // namespace
}  // namespace halvenor::host
