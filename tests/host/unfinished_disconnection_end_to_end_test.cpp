// A disconnection cut short, which the next start finishes while the keyring refuses to delete anything:
// the real program under WebDriver, the real keyring behind a bus that refuses Secret.Item.Delete, the fake
// service. The outbox names the stored client X (and, beside X's item, another item may hold a client Y's
// record). While deletions are refused the start tries again once a supervisor pass, not in a loop, and the
// window shows that the disconnection is not complete rather than a connected computer; once the keyring
// deletes again, the next pass finishes: the setup form, nothing left in the keyring, X and Y revoked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/bus_monitor.hpp"
#include "testing/bus_policy.hpp"
#include "testing/keyring_items.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using std::chrono::steady_clock;

auto* const kSession = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

// Bounds on a hang only: each step waits for what it needs.
constexpr auto kBound = std::chrono::seconds(180);
// Shorter than the supervisor's pause between passes (60 s), by more than a busy machine delays the
// monitor's view of one call against another.
constexpr auto kHeld = std::chrono::seconds(55);
// The keyring calls a pass or two and the window make; a program that retries without a pause makes
// thousands in that time.
constexpr std::size_t kCallsAtRest = 60;
constexpr char kCleared[] = R"({"clientId":null,"version":1})";

struct StoredEntry {
  const char* name;
  // Another client's record Y in a second item beside X's, so that the entry reads as no record.
  bool second_item;
  friend void PrintTo(const StoredEntry& entry, std::ostream* out) { *out << entry.name; }
};

class RefusedDeletionsEndToEnd : public ::testing::TestWithParam<StoredEntry> {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
    runtime_.install_into(home_folder());
    runtime_.serve(fake_);
  }

  void TearDown() override { runtime_.release_syncs(); }

  // The calls `program` sent to the Secret Service seen within [from, to].
  std::vector<testing::BusCall> keyring_calls(const std::string& program, steady_clock::time_point from,
                                              steady_clock::time_point to) const {
    std::vector<testing::BusCall> found;
    for (auto& call : calls_.calls()) {
      if (call.sender == program && call.interface.starts_with("org.freedesktop.Secret.") && call.seen >= from &&
          call.seen <= to) {
        found.push_back(std::move(call));
      }
    }
    return found;
  }

  // The deletions of `program` that the bus refused, in order.
  std::vector<testing::BusCall> refused_deletions(const std::string& program) const {
    std::vector<testing::BusCall> found;
    for (auto& call : keyring_calls(program, steady_clock::time_point::min(), steady_clock::time_point::max())) {
      if (call.refused && call.interface == "org.freedesktop.Secret.Item" && call.member == "Delete") {
        found.push_back(std::move(call));
      }
    }
    return found;
  }

  // How often the most tried item's deletion was refused within [from, to]: the tries of the finish,
  // each of which deletes every item of the entry once.
  std::size_t tries(const std::string& program, steady_clock::time_point from, steady_clock::time_point to) const {
    std::map<std::string, std::size_t> per_item;
    std::size_t most = 0;
    for (const auto& call : refused_deletions(program)) {
      if (call.seen >= from && call.seen <= to) most = std::max(most, ++per_item[call.path]);
    }
    return most;
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
  testing::BusCalls calls_;
};

TEST_P(RefusedDeletionsEndToEnd, TheStartRetriesOncePerPassShowsTheFailureAndFinishesOnceDeletionsAreAllowed) {
  ASSERT_TRUE(calls_.monitoring());
  // What a kill during the disconnection leaves: X in the outbox and still stored.
  const ConnectedClient x = connect_computer(fake_, "client-x");
  fake_.issue_client(x.id, x.token);
  ASSERT_TRUE(pending_revocations().write(outbox_of(x)).has_value());
  if (GetParam().second_item) {
    const ConnectedClient y = client_named("client-y");
    fake_.issue_client(y.id, y.token);
    testing::plant_keyring_item("managed-client", stored_record(fake_, y), SECRET_COLLECTION_DEFAULT, true);
    ASSERT_EQ(testing::keyring_items("managed-client").size(), 2U);
  }

  std::optional<testing::RefusedMethod> refusal(std::in_place, *kSession, "org.freedesktop.Secret.Item", "Delete");
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(reload_in_russian(driver));
  const std::string program = name_owner(std::string(app::kIdentifier));
  ASSERT_FALSE(program.empty());

  // The start's try of the finish, cut short at the deletion.
  ASSERT_TRUE(wait_until([&] { return !refused_deletions(program).empty(); }, kBound)) << page_text(driver);
  const steady_clock::time_point first = refused_deletions(program).front().seen;

  EXPECT_TRUE(wait_until([&] { return screen_title(driver) == "Отключение не завершено"; }, kBound))
      << page_text(driver);
  EXPECT_FALSE(driver.page_says("Компьютер подключён")) << page_text(driver);

  // Until the next pass: the start's try, deleting every item once. One more is let through, as this
  // monitor may see the first try late and the next pass (a full pause later) inside the window.
  const steady_clock::time_point held_until = first + kHeld;
  (void)wait_until([&] { return tries(program, first, held_until) > 2; },
                   std::chrono::ceil<std::chrono::seconds>(held_until - steady_clock::now()));
  EXPECT_LE(tries(program, first, held_until), 2U);
  EXPECT_LE(keyring_calls(program, first, held_until).size(), kCallsAtRest);
  EXPECT_EQ(screen_title(driver), "Отключение не завершено");
  EXPECT_FALSE(driver.page_says("Компьютер подключён")) << page_text(driver);

  // The keyring deletes again: the next pass finishes, and the outbox is flushed.
  refusal.reset();
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         kBound))
      << page_text(driver);
  EXPECT_EQ(testing::keyring_items("managed-client"), std::vector<testing::KeyringItem>{});
  EXPECT_TRUE(wait_until([&] { return active_clients(fake_).empty(); }, kBound))
      << ::testing::PrintToString(active_clients(fake_)) << " outbox " << keyring_text(pending_revocations());
  EXPECT_TRUE(wait_until([] { return testing::keyring_items("pending-revocations").empty(); }, kBound))
      << keyring_text(pending_revocations());
  EXPECT_TRUE(wait_until([] { return read_text(client_folder() / "connection.json") == kCleared; }, kBound))
      << read_text(client_folder() / "connection.json");
}

INSTANTIATE_TEST_SUITE_P(UnfinishedDisconnections, RefusedDeletionsEndToEnd,
                         ::testing::Values(StoredEntry{"StoredClientAlone", false}, StoredEntry{"SecondItemBeside", true}),
                         [](const ::testing::TestParamInfo<StoredEntry>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace halvenor::host
