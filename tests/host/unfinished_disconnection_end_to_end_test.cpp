// Disconnections whose deletion the keyring refuses: the real program under WebDriver, the real keyring
// behind a bus that refuses Secret.Item.Delete, the fake service.
// - A disconnection cut short, which the next start finishes: the outbox names the stored client X (and,
//   beside X's item, another item may hold a client Y's record). While deletions are refused the start
//   tries again once a supervisor pass, not in a loop, and the window shows that the disconnection is not
//   complete rather than a connected computer; once the keyring deletes again, the next pass finishes: the
//   setup form, nothing left in the keyring, X and Y revoked. Should the entry be removed from outside
//   the program meanwhile, the next pass finds it gone and finishes all the same.
// - A disconnection from the window whose deletion is refused after the service has revoked X: the window
//   leaves the connected view for the screen that says so, and keeps it while deletions stay refused;
//   once they are allowed, a pass finishes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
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
using Endpoint = testing::FakeZentrik::Endpoint;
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

// The fake service, the installed sync client and a monitor of the bus, from before the program starts.
class DeletionsRefused : public ::testing::Test {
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

  // The deletions of `program`, in order; only those the bus refused with `refused`.
  std::vector<testing::BusCall> deletions(const std::string& program, bool refused) const {
    std::vector<testing::BusCall> found;
    for (auto& call : keyring_calls(program, steady_clock::time_point::min(), steady_clock::time_point::max())) {
      if ((call.refused || !refused) && call.interface == "org.freedesktop.Secret.Item" && call.member == "Delete") {
        found.push_back(std::move(call));
      }
    }
    return found;
  }

  std::vector<testing::BusCall> refused_deletions(const std::string& program) const { return deletions(program, true); }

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

  // The program's deletions that the bus let through, of items whose deletion it had refused before (the
  // stored client's; the outbox's own item goes once it is flushed).
  std::size_t refused_items_deleted(const std::string& program) const {
    std::set<std::string> refused;
    for (const auto& call : refused_deletions(program)) refused.insert(call.path);
    return static_cast<std::size_t>(std::ranges::count_if(deletions(program, false), [&](const testing::BusCall& call) {
      return !call.refused && refused.contains(call.path);
    }));
  }

  void refuse_deletions() { refusal_.emplace(*kSession, "org.freedesktop.Secret.Item", "Delete"); }
  void allow_deletions() { refusal_.reset(); }

  // Every screen the window shows (its title, and whether it calls the computer connected) until `until`
  // holds; empty when it never does.
  static std::set<std::string> screens_until(WebDriver& driver, const std::function<bool()>& until) {
    std::set<std::string> seen;
    const bool held = wait_until(
        [&] {
          seen.insert(screen_title(driver) + (driver.page_says("Компьютер подключён") ? " / Компьютер подключён" : ""));
          return until();
        },
        kBound);
    return held ? seen : std::set<std::string>{};
  }

  // The end of every disconnection here: the window on the setup form, nothing left in the keyring,
  // every client the service issued revoked, the outbox flushed and `connection.json` naming no client.
  void expect_finished(WebDriver& driver) {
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

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
  testing::BusCalls calls_;
  std::optional<testing::RefusedMethod> refusal_;
};

// A start that finds a disconnection cut short, with the stored entry of `StoredEntry`.
class RefusedDeletionsEndToEnd : public DeletionsRefused, public ::testing::WithParamInterface<StoredEntry> {
 protected:
  // What a kill during the disconnection leaves (X in the outbox and still stored), with deletions refused
  // from before the program starts.
  void leave_unfinished() {
    ASSERT_TRUE(calls_.monitoring());
    const ConnectedClient x = connect_computer(fake_, "client-x");
    fake_.issue_client(x.id, x.token);
    ASSERT_TRUE(pending_revocations().write(outbox_of(x)).has_value());
    if (GetParam().second_item) {
      const ConnectedClient y = client_named("client-y");
      fake_.issue_client(y.id, y.token);
      testing::plant_keyring_item("managed-client", stored_record(fake_, y), SECRET_COLLECTION_DEFAULT, true);
      ASSERT_EQ(testing::keyring_items("managed-client").size(), 2U);
    }

    refuse_deletions();
  }

  // The program just started: its start's try of the finish is cut short at the deletion, and the window
  // says so. Sets `program_` and `first_`, when the start's first deletion was refused.
  void expect_start_cut_short(WebDriver& driver) {
    ASSERT_NO_FATAL_FAILURE(reload_in_russian(driver));
    program_ = name_owner(std::string(app::kIdentifier));
    ASSERT_FALSE(program_.empty());

    ASSERT_TRUE(wait_until([&] { return !refused_deletions(program_).empty(); }, kBound)) << page_text(driver);
    first_ = refused_deletions(program_).front().seen;

    EXPECT_TRUE(wait_until([&] { return screen_title(driver) == "Отключение не завершено"; }, kBound))
        << page_text(driver);
    EXPECT_FALSE(driver.page_says("Компьютер подключён")) << page_text(driver);
  }

  std::string program_;
  steady_clock::time_point first_;
};

// A computer connected as usual, disconnected from its window.
class RefusedDisconnectionEndToEnd : public DeletionsRefused {};

TEST_P(RefusedDeletionsEndToEnd, TheStartRetriesOncePerPassShowsTheFailureAndFinishesOnceDeletionsAreAllowed) {
  ASSERT_NO_FATAL_FAILURE(leave_unfinished());
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(expect_start_cut_short(driver));

  // Until the next pass: the start's try, deleting every item once. One more is let through, as this
  // monitor may see the first try late and the next pass (a full pause later) inside the window.
  const steady_clock::time_point held_until = first_ + kHeld;
  (void)wait_until([&] { return tries(program_, first_, held_until) > 2; },
                   std::chrono::ceil<std::chrono::seconds>(held_until - steady_clock::now()));
  EXPECT_LE(tries(program_, first_, held_until), 2U);
  EXPECT_LE(keyring_calls(program_, first_, held_until).size(), kCallsAtRest);
  EXPECT_EQ(screen_title(driver), "Отключение не завершено");
  EXPECT_FALSE(driver.page_says("Компьютер подключён")) << page_text(driver);

  // The keyring deletes again: the next pass finishes, and the outbox is flushed.
  allow_deletions();
  expect_finished(driver);
}

// Removed by another client of the keyring (a keyring manager, the user's own tool) before the next pass,
// which then finds nothing stored and finishes the rest.
TEST_P(RefusedDeletionsEndToEnd, AnEntryRemovedFromOutsideIsFinishedByTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(leave_unfinished());
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(expect_start_cut_short(driver));

  allow_deletions();
  secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "managed-client"});
  ASSERT_EQ(testing::keyring_items("managed-client"), std::vector<testing::KeyringItem>{});
  expect_finished(driver);
  // Gone from outside: the program deleted none of the entry's items itself.
  EXPECT_EQ(refused_items_deleted(program_), 0U);
}

TEST_F(RefusedDisconnectionEndToEnd, AfterTheServiceRevokedTheClientTheWindowSaysLeavingIsUnfinishedUntilAPassEndsIt) {
  ASSERT_TRUE(calls_.monitoring());
  const ConnectedClient x = connect_computer(fake_, "client-x");
  fake_.issue_client(x.id, x.token);
  WebDriver driver;
  open_connected_in_russian(driver);
  ASSERT_TRUE(driver.page_says("Компьютер подключён")) << page_text(driver);
  const std::string program = name_owner(std::string(app::kIdentifier));
  ASSERT_FALSE(program.empty());

  refuse_deletions();
  ASSERT_EQ(listen_in_page(driver, "computer-disconnected", "__disconnected"), Json(true));
  press(driver, "Отключить этот компьютер");
  press(driver, "Отключить");
  // The service has recorded X's disconnection by the time the command deletes X, which the keyring refuses.
  ASSERT_TRUE(wait_until([&] { return !refused_deletions(program).empty(); }, kBound)) << page_text(driver);
  const steady_clock::time_point refused = refused_deletions(program).front().seen;
  EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), std::vector<ConnectedClient>{x});
  EXPECT_EQ(active_clients(fake_), std::vector<std::string>{});
  ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Отключение не завершено"; }, kBound))
      << page_text(driver);

  // While deletions stay refused, up to the next pass's try: that screen, never the revoked client connected.
  EXPECT_EQ(screens_until(driver, [&] { return tries(program, refused, steady_clock::time_point::max()) >= 2; }),
            std::set<std::string>{"Отключение не завершено"});
  EXPECT_EQ(page_value(driver, "window.__disconnected"), Json::array());
  const std::vector<testing::KeyringItem> kept = {{.collection = "default", .bytes = stored_record(fake_, x)}};
  EXPECT_EQ(testing::keyring_items("managed-client"), kept);

  allow_deletions();
  expect_finished(driver);
}

INSTANTIATE_TEST_SUITE_P(UnfinishedDisconnections, RefusedDeletionsEndToEnd,
                         ::testing::Values(StoredEntry{"StoredClientAlone", false}, StoredEntry{"SecondItemBeside", true}),
                         [](const ::testing::TestParamInfo<StoredEntry>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace halvenor::host
