// A stored client's entry with an item in a second keyring that is locked, end to end: the real program
// under WebDriver in Russian, the real gnome-keyring, the fake service. The entry reads as locked whatever
// collection the locked item is in.
// - Connected as X, with a copy of X's record in the second keyring, which locks while the window is
//   open: «Отключить» says that the keyring is locked and offers to unlock it; the service is told
//   nothing and X stays stored and connected. The user unlocks the second keyring and presses the
//   unlock button (in the test session no prompt can appear, so the keyring is unlocked first, as the
//   user would at the desktop's prompt): the refusal goes, the focus is on «Отключить», and the
//   disconnection then completes, X revoked and every item gone. Pressed while the keyring stays
//   locked (a prompt dismissed, or none to show), the unlock leaves the computer connected behind the
//   unlock screen, from which it comes back once unlocked.
// - A browser connection begun while the second keyring was open and approved once it locked is not
//   redeemed: the service issues no client, the window offers the unlock, and once unlocked the entry
//   reads as it did before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/keyring_items.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using Endpoint = testing::FakeZentrik::Endpoint;
using testing::KeyringItem;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

// Bounds on a hang only: each step waits for what it needs.
constexpr auto kBound = std::chrono::seconds(120);

constexpr char kLockedKeyring[] =
    "Связка ключей заблокирована, и Halvenor не может прочитать сохранённую запись. Разблокируйте её и повторите "
    "попытку.";
constexpr char kUnlock[] = "Разблокировать связку ключей";
constexpr char kLocked[] = "<locked>";

class LockedItemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
  }

  static std::string page_text(WebDriver& driver) { return page_value(driver, "document.body.innerText").dump(); }

  // The labels of the disconnect confirmation's buttons, in the page's order.
  static Json dialog_buttons(WebDriver& driver) {
    return page_value(driver,
                      "[...document.querySelectorAll('.connected-account-confirm button')].map((b) => b.textContent.trim())");
  }

  // The client the window's status names, or its phase and action when it names none.
  static std::string window_status(WebDriver& driver) {
    const Json status = driver.invoke("get_companion_snapshot").value("/value/authorization"_json_pointer, Json());
    if (!status.is_object()) return status.dump();
    const auto word = [&](const char* key) {
      const Json value = status.value(key, Json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    if (!word("clientId").empty()) return word("clientId");
    return word("phase") + " " + word("action") + " " + word("reason");
  }

  // The stored client's items: X's record in the login collection, and beside it the second keyring's.
  std::vector<KeyringItem> items_with_second(const std::string& login, const std::string& second) const {
    std::vector<KeyringItem> items = {{.collection = "default", .bytes = login},
                                      {.collection = second_.path(), .bytes = second}};
    std::ranges::sort(items);
    return items;
  }

  bool connected_view_shows(WebDriver& driver) { return shows(driver, ".ready-workspace:not([hidden])"); }

  // The labels of the buttons on the centred screen.
  static Json screen_buttons(WebDriver& driver) {
    return page_value(driver, "[...document.querySelectorAll('.center-state button')].map((b) => b.textContent.trim())");
  }

  // Every client the service issued, revoked or not.
  std::vector<std::string> issued() const {
    std::vector<std::string> ids;
    for (const auto& client : fake_.clients()) ids.push_back(client.id + (client.revoked ? " revoked" : ""));
    return ids;
  }

  // Connected as X, with a copy of X's record in the second keyring (a keyring manager's copy, a restored
  // backup).
  ConnectedClient connect_with_a_copy() {
    const ConnectedClient x = connect_computer(fake_, "client-x");
    fake_.issue_client(x.id, x.token);
    record_ = stored_record(fake_, x);
    second_.plant("managed-client", record_);
    return x;
  }

  // The window open on the connected view; then the second keyring locks, as its own time-out or the
  // user locks it.
  void open_then_lock(WebDriver& driver, const ConnectedClient& x) {
    open_connected_in_russian(driver);
    EXPECT_EQ(window_status(driver), x.id);
    second_.lock();
    EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(record_, kLocked));
  }

  // «Отключить» refused for the locked keyring: the dialog says so and offers the unlock, and nothing
  // else has changed.
  void expect_refused_while_locked(WebDriver& driver, const ConnectedClient& x) {
    press(driver, "Отключить этот компьютер");
    press(driver, "Отключить");
    ASSERT_TRUE(wait_until([&] { return !text_of(driver, ".connected-account-failure").empty(); }, kBound))
        << page_text(driver);
    EXPECT_EQ(text_of(driver, ".connected-account-failure"), kLockedKeyring);
    EXPECT_EQ(dialog_buttons(driver), Json::array({kUnlock, "Отмена", "Отключить"}));
    EXPECT_EQ(fake_.hits(Endpoint::disconnect), 0U);
    EXPECT_EQ(issued(), std::vector<std::string>{x.id});
    EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(record_, kLocked));
    EXPECT_EQ(read_text(client_folder() / "connection.json"), Json({{"clientId", x.id}, {"version", 1}}).dump());
    EXPECT_TRUE(connected_view_shows(driver)) << page_text(driver);
    EXPECT_EQ(window_status(driver), x.id);
  }

  // «Отключить» from the open dialog completes: the service has X's disconnection, and no item is left.
  void expect_disconnection_completes(WebDriver& driver, const ConnectedClient& x) {
    press(driver, "Отключить");
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".setup-form"); }, kBound)) << page_text(driver);
    EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), std::vector<ConnectedClient>{x});
    EXPECT_EQ(issued(), std::vector<std::string>{x.id + " revoked"});
    EXPECT_EQ(testing::keyring_items("managed-client"), std::vector<KeyringItem>{});
    EXPECT_EQ(window_status(driver), "null");
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::SecondKeyring second_;
  std::string record_;
};

TEST_F(LockedItemEndToEnd, ADisconnectionRefusedForALockedItemCompletesOnceTheKeyringIsUnlocked) {
  const ConnectedClient x = connect_with_a_copy();
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(open_then_lock(driver, x));
  ASSERT_NO_FATAL_FAILURE(expect_refused_while_locked(driver, x));

  // The user types the second keyring's password at the desktop's prompt.
  second_.unlock();
  press(driver, kUnlock);
  ASSERT_TRUE(wait_until([&] { return dialog_buttons(driver) == Json::array({"Отмена", "Отключить"}); }, kBound))
      << page_text(driver);
  EXPECT_EQ(text_of(driver, ".connected-account-failure"), "");
  EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отключить"; })) << focused(driver);
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 0U);
  expect_disconnection_completes(driver, x);
}

TEST_F(LockedItemEndToEnd, AnUnlockLeftLockedShowsTheUnlockScreenAndTheComputerComesBackConnected) {
  const ConnectedClient x = connect_with_a_copy();
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(open_then_lock(driver, x));
  ASSERT_NO_FATAL_FAILURE(expect_refused_while_locked(driver, x));

  // The test session has no prompt to show: the keyring dismisses the unlock at once, as when the user
  // dismisses the prompt.
  press(driver, kUnlock);
  ASSERT_TRUE(wait_until([&] { return screen_buttons(driver) == Json::array({kUnlock}); }, kBound))
      << page_text(driver);
  EXPECT_FALSE(connected_view_shows(driver)) << page_text(driver);
  EXPECT_EQ(window_status(driver), "action_required unlock_credentials credential_access_denied");
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 0U);
  EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(record_, kLocked));

  second_.unlock();
  press(driver, kUnlock);
  ASSERT_TRUE(wait_until([&] { return connected_view_shows(driver); }, kBound)) << page_text(driver);
  EXPECT_EQ(window_status(driver), x.id);
  EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(record_, record_));
  press(driver, "Отключить этот компьютер");
  expect_disconnection_completes(driver, x);
}

TEST_F(LockedItemEndToEnd, ABrowserConnectionApprovedWhileAnItemIsLockedIsNotRedeemed) {
  // X's record in the login collection, another client's Y in the second keyring: the entry reads as
  // no record, and the window offers to start again.
  const ConnectedClient x = connect_computer(fake_, "client-x");
  fake_.issue_client(x.id, x.token);
  const ConnectedClient y = client_named("client-y");
  fake_.issue_client(y.id, y.token);
  const std::string x_record = stored_record(fake_, x);
  const std::string y_record = stored_record(fake_, y);
  second_.plant("managed-client", y_record);
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(reload_in_russian(driver));
  ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Результат подключения не сохранён"; }, kBound))
      << page_text(driver);
  press(driver, "Начать заново");
  ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 1; }, kBound)) << page_text(driver);
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".confirmation-code"); }, kBound)) << page_text(driver);

  // The second keyring locks while the user approves in the browser.
  second_.lock();
  fake_.approve(fake_.last_authorization().id, true);
  // The attempt has ended once the window shows a screen to act on instead of the code.
  ASSERT_TRUE(wait_until([&] { return !shows(driver, ".confirmation-code") && !screen_buttons(driver).empty(); }, kBound))
      << page_text(driver);
  EXPECT_EQ(fake_.hits(Endpoint::redeem), 0U);
  EXPECT_EQ(issued(), (std::vector<std::string>{x.id, y.id}));
  EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(x_record, kLocked));
  ASSERT_EQ(screen_buttons(driver), Json::array({kUnlock})) << page_text(driver);
  EXPECT_EQ(window_status(driver), "action_required unlock_credentials credential_access_denied");

  // Unlocked, the entry reads as it did: two clients' records, and the window offers to start again.
  second_.unlock();
  press(driver, kUnlock);
  ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Результат подключения не сохранён"; }, kBound))
      << page_text(driver);
  EXPECT_EQ(testing::keyring_items("managed-client"), items_with_second(x_record, y_record));
  EXPECT_EQ(fake_.hits(Endpoint::redeem), 0U);
  EXPECT_EQ(issued(), (std::vector<std::string>{x.id, y.id}));
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 0U);
}

}  // namespace
}  // namespace halvenor::host
