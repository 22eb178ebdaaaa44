// The real program's background loops against the fake service: the supervisor's first flush delivers
// the disconnect outbox left in the keyring by an earlier run.

#include <gtest/gtest.h>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

class SyncLoopsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    use_downloads_of(fake_);
    forget_everything();
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
};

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
  const auto requests = fake_.requests(Endpoint::disconnect);
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto sent = credentials_sent(requests[i]);
    ASSERT_TRUE(sent.has_value()) << requests[i].body;
    EXPECT_EQ(sent->id, (i == 0 ? first : second).id);
    EXPECT_EQ(sent->token, (i == 0 ? first : second).token);
  }
}

}  // namespace
}  // namespace halvenor::host
