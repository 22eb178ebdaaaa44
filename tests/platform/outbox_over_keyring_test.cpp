// The supervisor loop's start-up look and outbox flush over the program's real keyring entries on a real
// gnome-keyring daemon, against the fake service: an item that can never be read holds neither back for
// good, while a locked keyring holds both until it is unlocked.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "connection/stored_records.hpp"
#include "platform/linux/credential_entry.hpp"
#include "sync/sync_schedule.hpp"
#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"
#include "testing/private_session.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::platform::linux_impl {
namespace {

using Endpoint = halvenor::testing::FakeZentrik::Endpoint;

[[maybe_unused]] ::testing::Environment* const kKeyring = ::testing::AddGlobalTestEnvironment(
    new halvenor::testing::PrivateSession(halvenor::testing::PrivateSession::Keyring::unlocked));

constexpr std::string_view kStoredClient =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
constexpr std::string_view kOtherStoredClient =
    R"({"client":{"id":"client-3","clientToken":"token-3","displayName":"Other PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
constexpr std::string_view kOthers =
    R"([{"clientId":"client-0","clientToken":"token-0"},{"clientId":"client-2","clientToken":"token-2"}])";

bool nothing_stored(const connection::SecretStore& store) {
  const auto read = store.read();
  return read && !*read;
}

class OutboxOverKeyringTest : public ::testing::Test {
 protected:
  OutboxOverKeyringTest() {
    harness_.host->profile = home_.path();
    harness_.app.sleeper = sleeper_;
    harness_.app.runtime = runtime_;
  }
  void SetUp() override {
    ASSERT_TRUE(clients_->remove().has_value());
    ASSERT_TRUE(outbox_->remove().has_value());
  }

  // Runs the loop as a start does, until its `cycles`-th pause; `at_pause` sees each pause first.
  void run_loop(int cycles, const std::function<void(int)>& at_pause) {
    std::stop_source stop;
    int pauses = 0;
    sleeper_->on_sleep([&](std::chrono::nanoseconds) {
      at_pause(pauses);
      if (pauses++ == cycles) stop.request_stop();
    });
    sync::supervisor_loop(harness_.app, supervisor_, stop.get_token());
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> bodies;
    for (const auto& request : harness_.zentrik.requests(Endpoint::disconnect)) bodies.push_back(request.body);
    return bodies;
  }

  halvenor::testing::TemporaryHome home_;
  halvenor::testing::ConnectionHarness harness_;
  std::shared_ptr<halvenor::testing::FakeSleeper> sleeper_ =
      std::make_shared<halvenor::testing::FakeSleeper>(*harness_.clock);
  std::shared_ptr<const connection::SecretStore> clients_ = managed_client_entry();
  std::shared_ptr<const connection::SecretStore> outbox_ = pending_revocations_entry();
  std::shared_ptr<connection::RuntimeState> runtime_ = std::make_shared<connection::RuntimeState>(
      harness_.zentrik.api_origin(), harness_.zentrik.console_origin(), clients_, outbox_,
      halvenor::testing::test_http_client(harness_.zentrik));
  std::shared_ptr<sync::SyncSupervisor> supervisor_ = std::make_shared<sync::SyncSupervisor>();
};

// The entries of clients other than the stored one go out at the first cycle, the start's look made, with
// the stored client's item left as it is.
TEST_F(OutboxOverKeyringTest, AStoredClientThatCanNeverBeReadHoldsNothingBack) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a secret that is not UTF-8",
       [] { halvenor::testing::plant_keyring_item("managed-client", "\xff{", SECRET_COLLECTION_DEFAULT, false); }},
      {"another client's record in another collection",
       [this] {
         ASSERT_TRUE(clients_->write(kStoredClient).has_value());
         halvenor::testing::plant_keyring_item("managed-client", kOtherStoredClient, SECRET_COLLECTION_SESSION, false);
       }},
      {"two items in one collection",
       [this] {
         ASSERT_TRUE(clients_->write(kStoredClient).has_value());
         halvenor::testing::plant_keyring_item("managed-client", kOtherStoredClient, SECRET_COLLECTION_DEFAULT, true);
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const auto before = sent().size();
    ASSERT_TRUE(outbox_->write(kOthers).has_value());
    runtime_->revocations_pending.store(true);
    plant();
    run_loop(0, [](int) {});
    EXPECT_TRUE(runtime_->stored_client_settled.is_open());
    const auto bodies = sent();
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_EQ(bodies[before], R"({"clientId":"client-0","clientToken":"token-0"})");
    EXPECT_EQ(bodies[before + 1], R"({"clientId":"client-2","clientToken":"token-2"})");
    EXPECT_TRUE(nothing_stored(*outbox_));
    EXPECT_EQ(clients_->read(), std::unexpected(connection::SecretStoreError::Invalid));
    ASSERT_TRUE(clients_->remove().has_value());
  }
}

// An outbox that can never be read names no client to finish: the start's look is made, and the loops
// that wait for it go on.
TEST_F(OutboxOverKeyringTest, AnOutboxThatCanNeverBeReadDoesNotHoldTheStart) {
  ASSERT_TRUE(clients_->write(kStoredClient).has_value());
  ASSERT_TRUE(outbox_->write(kOthers).has_value());
  halvenor::testing::plant_keyring_item("pending-revocations", R"([{"clientId":"client-4","clientToken":"token-4"}])",
                                        SECRET_COLLECTION_SESSION, false);
  run_loop(0, [](int) {});
  EXPECT_TRUE(runtime_->stored_client_settled.is_open());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(outbox_->read(), std::unexpected(connection::SecretStoreError::Invalid));
}

// A locked keyring may hold the stored client: nothing goes out, over cycles, until it is unlocked.
TEST_F(OutboxOverKeyringTest, ALockedKeyringHoldsTheOutboxUntilUnlocked) {
  ASSERT_TRUE(clients_->write(kStoredClient).has_value());
  ASSERT_TRUE(outbox_->write(kOthers).has_value());
  halvenor::testing::lock_login_collection();
  run_loop(3, [&](int pause) {
    if (pause < 2) {
      EXPECT_TRUE(sent().empty());
      EXPECT_FALSE(runtime_->stored_client_settled.is_open());
    }
    if (pause == 1) halvenor::testing::unlock_login_collection();
  });
  EXPECT_TRUE(runtime_->stored_client_settled.is_open());
  EXPECT_EQ(sent().size(), 2U);
  EXPECT_TRUE(nothing_stored(*outbox_));
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
