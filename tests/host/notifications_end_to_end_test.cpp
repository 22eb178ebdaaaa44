// Notifications end to end: the real program under WebDriver, the fake service over loopback HTTPS, a
// mock notification server on the private session bus and the browser stand-in. The window's bridge on
// a fresh profile, the switch, the claim, the desktop's notifications and their reports, a click on
// one, attention links handed over by later starts, a desktop entry the program cannot make, and the
// diagnostics line beside a running instance.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "notifications/attention_links.hpp"
#include "platform/linux/credential_entry.hpp"
#include "support/json.hpp"
#include "testing/notification_server.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using Reply = testing::FakeZentrik::Reply;
namespace notification_server = testing::notification_server;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

// Bound for what the program does in the background: far above its time on a busy machine.
constexpr std::chrono::seconds kLong{60};

const std::string kFirst = "outbound-0123456789abcdef0123456789abcdef";
const std::string kSecond = "outbound-fedcba9876543210FEDCBA9876543210";

// The service's list of two: a task with a title that needs escaping as markup, and an update without one.
std::string two_notifications() {
  return R"({"enabled":true,"ownerKnown":true,"notifications":[)"
         R"({"id":")" + kFirst + R"(","kind":"approval_requested","path":"/work/T-7","workItemTitle":"  Fix <b> & \"it\"  "},)"
         R"({"id":")" + kSecond + R"(","kind":"mentioned","path":"/activity","workItemTitle":null}]})";
}

// The service's list of one: a mention of the user.
std::string one_mention(const std::string& id) {
  return R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":")" + id +
         R"(","kind":"mentioned","path":"/activity"}]})";
}

std::string fresh_settings(bool on) {
  return std::string(R"({"onThisComputer":)") + (on ? "true" : "false") +
         R"(,"enabled":null,"ownerKnown":true,"permitted":false,"permission":"unavailable","recent":[]})";
}

// Every "notification-settings" and "authorization-status" event the page hears, in order, as
// {"event":…, "payload":…}; each settings payload also as the exact text the page got.
constexpr char kWatchEvents[] = R"js(
  const done = arguments[0];
  window.__events = [];
  const heard = (event) => (payload) => window.__events.push({event, payload, text: JSON.stringify(payload)});
  Promise.all([
    window.__HALVENOR__.listen("notification-settings", heard("notification-settings")),
    window.__HALVENOR__.listen("authorization-status", heard("authorization-status")),
  ]).then(() => done(true), (error) => done(String(error)));
)js";

class NotificationsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.usable());
    use_service(fake_);
    fs::remove(Session::opened_pages());
    fs::remove(switch_file());
    (void)platform::linux_impl::managed_client_entry()->remove();
  }

  static fs::path switch_file() { return fs::path(std::getenv("HOME")) / ".zentrik" / "companion" / "notifications.json"; }

  // The client the service gave this computer, kept in the keyring as the program keeps it.
  void store_client() {
    const Json record = {{"client",
                          {{"id", "client-7"},
                           {"clientToken", "token-7"},
                           {"displayName", "Test computer"},
                           {"providers", {"codex"}},
                           {"updatePolicy", "automatic"},
                           {"organizationName", "Test organisation"}}},
                         {"releaseTrust", fake_.release_trust()}};
    ASSERT_TRUE(platform::linux_impl::managed_client_entry()->write(record.dump()));
  }

  static std::vector<Json> events(WebDriver& driver, std::string_view name) {
    std::vector<Json> found;
    for (const auto& event : driver.run("arguments[0](window.__events)")) {
      if (event.value("event", "") == name) found.push_back(event);
    }
    return found;
  }

  // The ids in the last settings event's `recent`.
  static std::vector<std::string> last_recent(WebDriver& driver) {
    const auto heard = events(driver, "notification-settings");
    std::vector<std::string> ids;
    if (heard.empty()) return ids;
    for (const auto& item : heard.back()["payload"]["recent"]) ids.push_back(item.value("id", ""));
    return ids;
  }

  std::vector<Json> reports() {
    std::vector<Json> found;
    for (const auto& request : fake_.action_requests("report")) found.push_back(Json::parse(request.body, nullptr, false));
    return found;
  }

  std::vector<std::string> opened() { return read_lines(Session::opened_pages()); }

  // Closes the window as the user would (it only hides), so that showing it again can be seen.
  Window hide_window() { return hide_program_window(display_, kLong); }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  Display display_;
};

std::string attention_link(const std::string& id, std::string_view path) {
  auto link = notifications::build_attention_link(id, path, app::kBuiltInConsoleOrigin);
  if (!link) ADD_FAILURE() << "not an attention link: " << id << " " << path;
  return link.value_or("");
}

TEST_F(NotificationsEndToEnd, AFreshProfileThroughTheBridgeAndNoNotificationServer) {
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchEvents), Json(true));
  const auto settings = driver.run(
      "window.__HALVENOR__.invoke('get_notification_settings').then((v) => arguments[0](JSON.stringify(v)))");
  EXPECT_EQ(settings, Json(fresh_settings(false)));

  // Nothing on this desktop shows notifications: turning on keeps the switch, says so, and fails.
  const Json refused = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_EQ(refused["error"].value("code", ""), "notifications_not_permitted") << refused.dump();
  EXPECT_EQ(read_text(switch_file()), R"({"onThisComputer":true,"version":1})");
  // The loop's own cycles may speak too (before the switch was on): the switch's event is among them.
  EXPECT_TRUE(wait_until([&] {
    const auto heard = events(driver, "notification-settings");
    return std::ranges::any_of(heard, [](const Json& event) { return event.value("text", "") == fresh_settings(true); });
  }, kLong)) << driver.run("arguments[0](window.__events)").dump();

  // Connected with the switch on, a cycle runs once the client is ready and still claims nothing.
  const Json started =
      driver.invoke("start_authorization", {{"input", {{"displayName", "Test computer"}, {"providers", {"codex"}}}}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  fake_.approve(fake_.last_authorization().id, true);
  Json after_ready;
  ASSERT_TRUE(wait_until([&] {
    bool ready = false;
    for (const auto& event : driver.run("arguments[0](window.__events)")) {
      if (event.value("event", "") == "authorization-status" && event["payload"].value("phase", "") == "ready") {
        ready = true;
      } else if (ready && event.value("event", "") == "notification-settings") {
        after_ready = event;
        return true;
      }
    }
    return false;
  }, kLong)) << driver.run("arguments[0](window.__events)").dump();
  EXPECT_EQ(after_ready.value("text", ""), fresh_settings(true));
  EXPECT_EQ(fake_.hits(testing::FakeZentrik::Endpoint::redeem), 1u);
  EXPECT_TRUE(fake_.action_requests("claim").empty());
  EXPECT_TRUE(fake_.action_requests("set").empty());
}

TEST_F(NotificationsEndToEnd, ClaimedNotificationsAreShownReportedAndOpenTheirPages) {
  const notification_server::Server server("body body-markup actions", Session::root() / "notifications.log");
  store_client();
  fake_.reply_to_action_in_turn("claim", {Reply::exactly(200, two_notifications())});
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchEvents), Json(true));
  ASSERT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("phase", ""), "ready");

  const Json on = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
  ASSERT_EQ(on.value("ok", false), true) << on.dump();
  EXPECT_EQ(on["value"].value("permission", ""), "allowed") << on.dump();
  ASSERT_EQ(fake_.action_requests("set").size(), 1u);
  EXPECT_EQ(fake_.action_requests("set")[0].body,
            R"({"action":"set","clientId":"client-7","clientToken":"token-7","enabled":true})");

  // The woken loop claims both, shows them on the desktop and reports each as delivered.
  ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, kLong))
      << fake_.action_requests("claim").size() << " claims";
  EXPECT_EQ(reports()[0], Json::parse(R"({"action":"report","clientId":"client-7","clientToken":"token-7",)"
                                      R"("delivered":true,"deliveryId":")" + kFirst + R"("})"));
  EXPECT_EQ(reports()[1], Json::parse(R"({"action":"report","clientId":"client-7","clientToken":"token-7",)"
                                      R"("delivered":true,"deliveryId":")" + kSecond + R"("})"));
  const auto shown = notification_server::notify_calls();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].application, "Halvenor");
  EXPECT_EQ(shown[0].summary, "Нужно ваше согласование");
  EXPECT_EQ(shown[0].body, "Fix &lt;b&gt; &amp; &quot;it&quot;");  // the server reads markup
  EXPECT_EQ(shown[1].summary, "Вас упомянули");
  EXPECT_EQ(shown[1].body, "Откройте Halvenor, чтобы посмотреть.");
  for (const auto& notify : shown) {
    EXPECT_EQ(notify.desktop_entry, "com.halvenor.zentrik");
    EXPECT_EQ(notify.replaces, 0u);
    EXPECT_EQ(notify.actions, (std::vector<std::string>{"default", "Открыть"}));
  }
  ASSERT_TRUE(wait_until([&] { return last_recent(driver) == std::vector<std::string>{kSecond, kFirst}; }, kLong))
      << driver.run("arguments[0](window.__events)").dump();
  const Json listed = events(driver, "notification-settings").back()["payload"];
  EXPECT_EQ(listed["recent"][0].value("url", ""), fake_.console_origin() + "/activity");
  EXPECT_EQ(listed["recent"][1].value("url", ""), fake_.console_origin() + "/work/T-7");
  EXPECT_EQ(listed.value("permission", ""), "allowed");

  // A click on the second one (the server's id 2: it numbers from 1) opens its page once, takes it off
  // the list and brings the window back.
  Window window = hide_window();
  notification_server::emit_action(2, "default");
  ASSERT_TRUE(wait_until([&] { return last_recent(driver) == std::vector<std::string>{kFirst}; }, kLong))
      << driver.run("arguments[0](window.__events)").dump();
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/activity"});
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }, kLong));

  // A later start with the first one's link as its only argument: the same for that one.
  window = hide_window();
  auto second = run_program({attention_link(kFirst, "/work/T-7")});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  ASSERT_TRUE(wait_until([&] { return last_recent(driver).empty(); }, kLong))
      << driver.run("arguments[0](window.__events)").dump();
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }, kLong));
  EXPECT_EQ(opened(), (std::vector<std::string>{fake_.console_origin() + "/activity",
                                                fake_.console_origin() + "/work/T-7"}));

  // An id that is not listed opens the configured console with the link's own path.
  second = run_program({attention_link("outbound-" + std::string(32, 'e'), "/work/Q-1")});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  ASSERT_TRUE(wait_until([&] { return opened().size() == 3; }, kLong)) << Json(opened()).dump();
  // Each page once.
  EXPECT_EQ(opened(), (std::vector<std::string>{fake_.console_origin() + "/activity",
                                                fake_.console_origin() + "/work/T-7",
                                                fake_.console_origin() + "/work/Q-1"}));
  EXPECT_EQ(notification_server::notify_calls().size(), 2u);
}

TEST_F(NotificationsEndToEnd, AClickOnANotificationOfAnEarlierRunOpensItsPage) {
  const notification_server::Server server("body actions", Session::root() / "notifications-earlier.log");
  store_client();
  fake_.reply_to_action_in_turn("claim", {Reply::exactly(200, two_notifications())});
  {
    WebDriver driver;
    ASSERT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("phase", ""), "ready");
    const Json on = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
    ASSERT_EQ(on.value("ok", false), true) << on.dump();
    ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, kLong));
  }
  // The program has ended (a restart, an update); its notifications are still on the screen.
  ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }, kLong));
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  // A click on the first one (the server's id 1) opens its page, once, however often it comes.
  ASSERT_TRUE(wait_until([&] {
    notification_server::emit_action(1, "default");
    return !opened().empty();
  }, kLong)) << primary.log();
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/work/T-7"});
  EXPECT_EQ(notification_server::notify_calls().size(), 2u);
}

// A peer that owns the notification server's name may send its signals in any shape. ActionInvoked
// with another body than (us), and NotificationClosed with another than (uu), are ignored: the program
// runs on, opens nothing and forgets no notification; the next well-formed click opens its page once.
TEST_F(NotificationsEndToEnd, SignalsOfTheWrongShapeFromTheServerOpenNothingAndTheProgramRunsOn) {
  const notification_server::Server server("body actions", Session::root() / "notifications.log");
  store_client();
  fake_.reply_to_action_in_turn("claim", {Reply::exactly(200, two_notifications())});
  WebDriver driver;
  ASSERT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("phase", ""), "ready");
  ASSERT_EQ(driver.invoke("set_notifications_on_this_computer", {{"enabled", true}}).value("ok", false), true);
  ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, kLong));
  const Window window = hide_window();

  notification_server::emit("ActionInvoked", "s", {g_variant_new_string("default")});
  notification_server::emit("ActionInvoked", "u", {g_variant_new_uint32(2)});
  notification_server::emit("ActionInvoked", "", {});
  notification_server::emit("ActionInvoked", "su", {g_variant_new_string("default"), g_variant_new_uint32(2)});
  notification_server::emit("NotificationClosed", "s", {g_variant_new_string("2")});
  notification_server::emit("NotificationClosed", "u", {g_variant_new_uint32(2)});
  // The server's signals reach the program in the order it sent them: when this click has opened its
  // page, every signal above has been handled before it.
  notification_server::emit_action(2, "default");
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, kLong));
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/activity"});
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }, kLong));
  // Still answering.
  EXPECT_EQ(driver.invoke("plugin:app|version")["value"], std::string(app::kVersion));
}

// An environment variable set for the programs this test starts, and put back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(NotificationsEndToEnd, ANewProgramFileRenamedOverTheRunningOneChangesNothing) {
  const notification_server::Server server("body actions", Session::root() / "notifications-renamed.log");
  store_client();
  fake_.reply_to_action_in_turn("claim", {Reply::exactly(200, one_mention(kFirst))});
  // A copy of the program in a folder of its own: the file that a package manager or an update replaces.
  // Its desktop entry, which names the copy, lives apart from the other tests' one.
  const fs::path folder = Session::root() / "renamed";
  const ScopedVariable data_home("XDG_DATA_HOME", (folder / "data").string());
  fs::create_directories(folder);
  const fs::path copy = folder / "halvenor";
  fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
  WebDriver driver(copy);
  ASSERT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("phase", ""), "ready");
  const Json on = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
  ASSERT_EQ(on.value("ok", false), true) << on.dump();
  ASSERT_TRUE(wait_until([&] { return reports().size() == 1; }, kLong));
  const Json before = driver.invoke("get_notification_settings");
  ASSERT_EQ(before["value"].value("permission", ""), "allowed") << before.dump();

  // A new program file is renamed over the running one, as a package manager installs it.
  fs::copy_file(kProgram, copy.string() + ".new", fs::copy_options::overwrite_existing);
  fs::rename(copy.string() + ".new", copy);

  const Json after = driver.invoke("get_notification_settings");
  EXPECT_EQ(after["value"].value("permission", ""), "allowed") << after.dump();
  // Turning notifications on again still succeeds, and the next claimed notification is shown.
  fake_.reply_to_action_in_turn("claim", {Reply::exactly(200, one_mention(kSecond))});
  const Json again = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
  EXPECT_EQ(again.value("ok", false), true) << again.dump();
  ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, kLong));
  EXPECT_EQ(reports()[1].value("deliveryId", ""), kSecond);
  EXPECT_EQ(reports()[1].value("delivered", false), true) << reports()[1].dump();
  EXPECT_EQ(notification_server::notify_calls().size(), 2u);
}

TEST_F(NotificationsEndToEnd, AnEntryTheProgramCannotMakeIsSaidAndStartUpGoesOn) {
  const std::string foreign_entry = "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=/usr/bin/true %u\n";
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "an entry of another program" : "no entry");
    const fs::path data = Session::root() / (foreign ? "data-foreign" : "data-missing");
    const fs::path entry = data / "applications" / "com.halvenor.zentrik.desktop";
    fs::create_directories(entry.parent_path());
    if (foreign) std::ofstream(entry) << foreign_entry;
    // A file where the icons go: the program's desktop files cannot be written, so the entry stays as it is.
    std::ofstream(data / "icons") << "";
    {
      const ScopedVariable data_home("XDG_DATA_HOME", data.string());
      Primary primary;
      ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
      // Said once, between the entry's own failure and the missing tray host.
      EXPECT_TRUE(wait_until([&] {
        return primary.log() ==
               "desktop entry not written: Not a directory\n"
               "Windows notification registration unavailable: The system cannot find the file specified. "
               "(0x80070002)\n"
               "Tray icon unavailable: no StatusNotifierWatcher on the session bus\n";
      }, kLong)) << primary.log();
      // Start-up goes on: the window comes up and the program keeps running.
      EXPECT_TRUE(wait_until([&] { return display_.viewable(display_.main_window_of(primary.process().pid())); }, kLong))
          << primary.log();
      EXPECT_TRUE(primary.process().running());
    }
    ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }, kLong));
    EXPECT_EQ(read_text(entry), foreign ? foreign_entry : "");
    EXPECT_EQ(fs::exists(entry), foreign);
  }
}

std::string diagnostics_line(bool server) {
  return std::string(R"({"appId":"com.halvenor.zentrik","installedShortcut":true,"notificationMode":0,"permission":")") +
         (server ? "allowed" : "unavailable") + R"(","session":5,"setting":)" + (server ? "0" : "null") +
         R"(,"version":")" + HALVENOR_VERSION + "\"}\n";
}

TEST_F(NotificationsEndToEnd, DiagnosticsBesideARunningInstance) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  // The running instance has made and stamped its entry.
  const fs::path entry = Session::data_home() / "applications" / "com.halvenor.zentrik.desktop";
  ASSERT_TRUE(wait_until([&] { return read_text(entry).find("X-Halvenor-ToastActivator=") != std::string::npos; }, kLong))
      << read_text(entry);
  const std::string stamped = read_text(entry);

  auto result = run_program({"--notification-diagnostics"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, diagnostics_line(false));
  EXPECT_EQ(result.error_output, "");
  {
    const notification_server::Server server("body actions", Session::root() / "notifications.log");
    result = run_program({"--notification-diagnostics"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, diagnostics_line(true));
    EXPECT_EQ(result.error_output, "");
    EXPECT_TRUE(notification_server::notify_calls().empty());
  }
  // Neither start touched the entry or reached the running instance, which runs on.
  EXPECT_EQ(read_text(entry), stamped);
  EXPECT_TRUE(primary.process().running());
  EXPECT_EQ(primary.log(), "Tray icon unavailable: no StatusNotifierWatcher on the session bus\n");
}

// An outbox that no reader here understands (another version's, or damaged) holds nothing back: with
// the computer connected and notifications on, the program claims notifications and polls for commands,
// and the text waits in the keyring as it was.
TEST_F(NotificationsEndToEnd, AnOutboxNoReaderUnderstandsHoldsBackNeitherTheClaimsNorTheCommandPoll) {
  const auto outbox = platform::linux_impl::pending_revocations_entry();
  struct Forget {
    std::shared_ptr<const connection::SecretStore> entry;
    ~Forget() { (void)entry->remove(); }
  } forget{outbox};
  for (const std::string& text : {std::string("garbage \x01"),
                                 std::string(R"([{"clientId":"client-7","clientToken":"token-7","note":"x"}])")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(outbox->write(text).has_value());
    const notification_server::Server server("body actions", Session::root() / "notifications-outbox.log");
    store_client();
    const auto claims_before = fake_.action_requests("claim").size();
    const auto polls_before = fake_.hits(testing::FakeZentrik::Endpoint::command_waiting);
    WebDriver driver;
    const Json on = driver.invoke("set_notifications_on_this_computer", {{"enabled", true}});
    ASSERT_EQ(on.value("ok", false), true) << on.dump();
    EXPECT_TRUE(wait_until([&] { return fake_.action_requests("claim").size() > claims_before; }, kLong))
        << fake_.action_requests("claim").size() << " claims";
    EXPECT_TRUE(wait_until([&] { return fake_.hits(testing::FakeZentrik::Endpoint::command_waiting) > polls_before; },
                           kLong))
        << fake_.hits(testing::FakeZentrik::Endpoint::command_waiting) << " polls";
    const auto kept = outbox->read();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((**kept).view(), text);
  }
}

}  // namespace
}  // namespace halvenor::host
