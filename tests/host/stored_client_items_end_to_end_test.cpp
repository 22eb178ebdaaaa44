// A stored client with a second keyring item under its exact attributes, end to end: the real program
// under WebDriver, the real keyring, the fake service. The computer was connected as X; beside X's item,
// in the same collection or in the session collection, an item holds another client's record Y. The
// entry reads as no record: the window offers only to start again. A new connection W then leaves the
// entry reading exactly W, so the next start is connected with W; X and Y, whose items it replaced, are
// revoked rather than left active at the service with nothing holding them; and a disconnection ends W.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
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
using testing::KeyringItem;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

// Bounds on a hang only: each step waits for what it needs.
constexpr auto kBound = std::chrono::seconds(120);

struct SecondItem {
  const char* name;
  const char* collection;
  friend void PrintTo(const SecondItem& item, std::ostream* out) { *out << item.name; }
};

class StoredClientItemsEndToEnd : public ::testing::TestWithParam<SecondItem> {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    fs::remove(Session::opened_pages());
    forget_everything();
  }

  // The client ids that the keyring holds: every item of the stored client's entry, and every entry of
  // the outbox, whichever of their items it is in.
  static std::set<std::string> held_clients() {
    std::set<std::string> held;
    for (const auto& item : testing::keyring_items("managed-client")) {
      const Json record = Json::parse(item.bytes, nullptr, false);
      if (record.is_object()) held.insert(record.value("/client/id"_json_pointer, std::string()));
    }
    for (const auto& item : testing::keyring_items("pending-revocations")) {
      const Json entries = Json::parse(item.bytes, nullptr, false);
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        if (entry.is_object()) held.insert(entry.value("clientId", std::string()));
      }
    }
    return held;
  }

  // The clients still active at the service that nothing in the keyring holds: each such one stays a
  // live credential for good.
  std::vector<std::string> clients_left_active() const {
    const auto held = held_clients();
    std::vector<std::string> left;
    for (const auto& client : fake_.clients()) {
      if (!client.revoked && !held.contains(client.id)) left.push_back(client.id);
    }
    return left;
  }

  // The labels of the buttons on the centred screen.
  static Json screen_buttons(WebDriver& driver) {
    return page_value(driver, "[...document.querySelectorAll('.center-state button')].map((b) => b.textContent.trim())");
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
};

TEST_P(StoredClientItemsEndToEnd, ANewConnectionIsStoredAloneAndNoReplacedClientStaysActive) {
  const ConnectedClient x = connect_computer(fake_, "client-x");
  fake_.issue_client(x.id, x.token);
  const ConnectedClient y = client_named("client-y");
  fake_.issue_client(y.id, y.token);
  testing::plant_keyring_item("managed-client", stored_record(fake_, y), GetParam().collection, true);
  ASSERT_EQ(testing::keyring_items("managed-client").size(), 2U);

  std::string w_record;
  {
    WebDriver driver;
    ASSERT_NO_FATAL_FAILURE(reload_in_russian(driver));
    ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Результат подключения не сохранён"; }, kBound))
        << page_text(driver);
    EXPECT_EQ(screen_buttons(driver), Json::array({"Начать заново"}));

    press(driver, "Начать заново");
    ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 1; }, kBound)) << page_text(driver);
    fake_.approve(fake_.last_authorization().id, true);
    ASSERT_TRUE(wait_until([&] { return driver.page_says("Компьютер подключён"); }, kBound)) << page_text(driver);
    w_record = fake_.last_redemption_reply();
    // The write is done: each client whose item it replaced was queued before it.
    EXPECT_EQ(clients_left_active(), std::vector<std::string>{}) << ::testing::PrintToString(testing::keyring_items("managed-client"));
  }
  const Json w_stored = Json::parse(w_record, nullptr, false);
  ASSERT_TRUE(w_stored.is_object()) << w_record;
  const std::string w = w_stored.value("/client/id"_json_pointer, std::string());
  ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }, kBound));

  // The next start: connected with W alone.
  WebDriver driver;
  ASSERT_NO_FATAL_FAILURE(open_connected_in_russian(driver));
  const Json snapshot = driver.invoke("get_companion_snapshot");
  EXPECT_EQ(snapshot.value("/value/authorization/clientId"_json_pointer, Json()), Json(w)) << snapshot.dump();
  EXPECT_EQ(keyring_text(managed_client()), w_record);
  EXPECT_EQ(testing::keyring_items("managed-client"),
            (std::vector<KeyringItem>{{.collection = "default", .bytes = w_record}}));
  EXPECT_EQ(clients_left_active(), std::vector<std::string>{});
  EXPECT_TRUE(wait_until([&] { return active_clients(fake_) == std::vector<std::string>{w}; }, kBound))
      << ::testing::PrintToString(active_clients(fake_)) << " outbox " << keyring_text(pending_revocations());

  press(driver, "Отключить этот компьютер");
  press(driver, "Отключить");
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         kBound))
      << page_text(driver);
  EXPECT_TRUE(wait_until([&] { return active_clients(fake_).empty(); }, kBound))
      << ::testing::PrintToString(active_clients(fake_)) << " outbox " << keyring_text(pending_revocations());
  EXPECT_EQ(testing::keyring_items("managed-client"), std::vector<KeyringItem>{});
}

INSTANTIATE_TEST_SUITE_P(SecondItems, StoredClientItemsEndToEnd,
                         ::testing::Values(SecondItem{"SameCollection", SECRET_COLLECTION_DEFAULT},
                                           SecondItem{"SessionCollection", SECRET_COLLECTION_SESSION}),
                         [](const ::testing::TestParamInfo<SecondItem>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace halvenor::host
