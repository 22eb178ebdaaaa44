// The connected view as a keyboard user and a small window meet it: the real program under WebDriver in
// Russian, in the dark and the light theme, at 900 × 640 and 780 × 640, with the fake service over
// loopback HTTPS and the test runtime installed, its sync client writing every time with a space between
// date and time. The panel reads those times, shows them and ends its check; a consent whose detail is a
// 120-character URL keeps the page as wide as the window with every button inside it; and from the first
// Tab the keyboard alone syncs, opens the disconnect confirmation (its buttons in view, the focus on
// «Отмена»), cancels it (the focus back on its link) and grants a consent, the focus never falling back
// to the page. Refused for a locked keyring, at 900 × 640 and 680 × 520, the confirmation stands whole
// above the footer, a screen reader reads its alert, Tab goes from the unlock button to «Отмена» and
// «Отключить», and the unlock, once the keyring is open, leaves the focus on «Отключить». Screenshots of
// each size are kept under test-results/connected-keyboard/ in the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/accessibility_reading.hpp"
#include "host/connected_computer.hpp"
#include "host/frame_watching.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/build_paths.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using testing::TestRuntime;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr WindowSize kDefault{900, 640};
constexpr WindowSize kNarrow{780, 640};
constexpr WindowSize kSmallest{680, 520};

constexpr char kLockedKeyring[] =
    "Связка ключей заблокирована, и Halvenor не может прочитать сохранённую запись. Разблокируйте её и повторите "
    "попытку.";
constexpr char kUnlock[] = "Разблокировать связку ключей";

fs::path shots_folder() { return testing::binary_dir() / "test-results" / "connected-keyboard"; }

// A date-time `offset` from now with a space between date and time, a form the status files may hold.
std::string spaced_utc_after(std::chrono::seconds offset) {
  std::string text = support::format_utc(std::chrono::system_clock::now() + offset);
  text[10] = ' ';
  return text;
}

// A realistic detail of a tool server's consent: its address, 120 characters long.
std::string long_url() {
  std::string url = "https://tools.example.com/mcp/servers/";
  while (url.size() < 120) url += "a1b2c3d4e5";
  url.resize(120);
  return url;
}

Json working(const std::string& provider) {
  return {{"provider", provider}, {"status", "ok"}, {"services", Json::array({{{"service", "collaboration"}, {"status", "ok"}}})}};
}

class ConnectedViewKeyboard : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_service(fake_);
    TestRuntime::use_feed_of(fake_);
    forget_everything();
    client_ = connect_computer(fake_, "client-keyboard");
    runtime_.serve(fake_);
    runtime_.install_into(home_folder());
    runtime_.edit_state([](Json& state) {
      state["time_separator"] = " ";
      // Later than every sync of the test, so that no check predates its sync.
      state["connection_check"] = {
          {"record",
           {{"checkedAt", spaced_utc_after(std::chrono::minutes(30))},
            {"status", "ok"},
            {"apps", Json::array({working("codex"), working("claude")})}}}};
    });
    runtime_.set_pending_consents(
        home_folder(),
        Json::array({{{"key", "mcp:team-tools:0123456789abcdef"}, {"kind", "mcp"}, {"title", "Инструменты команды"}, {"detail", long_url()}},
                     {{"key", "skill:release-notes:fedcba9876543210"},
                      {"kind", "skill"},
                      {"title", "Заметки к выпуску"},
                      {"detail", ""}}}));
    // The last sync as the sync client left it, its time written with a space.
    std::ofstream(client_folder() / "last-run.json")
        << Json({{"version", 1}, {"status", "succeeded"}, {"clientId", client_.id},
                 {"completedAt", spaced_utc_after(-std::chrono::minutes(5))}})
               .dump();
    // WebKitGTK takes the page's colour scheme from the toolkit's theme.
    setenv("GTK_THEME", theme() == std::string("dark") ? "Adwaita:dark" : "Adwaita", 1);
    fs::create_directories(shots_folder());
  }

  void TearDown() override {
    runtime_.release_syncs();
    unsetenv("GTK_THEME");
  }

  static const char* theme() { return GetParam(); }

  static std::string sync_title(WebDriver& driver) { return text_of(driver, ".status-panel .sync-title"); }

  // The page once its fonts are in and two frames have been drawn: its width against the window's, and
  // the buttons that do not lie inside the window from side to side.
  static Json fit(WebDriver& driver) {
    return driver.run(R"js(
      const done = arguments[0];
      document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const outside = [...document.querySelectorAll("button")]
          .filter((b) => b.getClientRects().length > 0)
          .filter((b) => { const r = b.getBoundingClientRect(); return r.left < -0.5 || r.right > innerWidth + 0.5; })
          .map((b) => b.textContent.trim());
        done({scrollWidth: document.documentElement.scrollWidth, innerWidth, outside,
              scheme: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"});
      })));
    )js");
  }

  // The window in Russian from its start, every control of the view in place, the focus on nothing and
  // watched from here on.
  void open_fresh(WebDriver& driver) {
    open_connected_in_russian(driver);
    ASSERT_TRUE(wait_until([&] { return text_of(driver, ".consent-panel").find("Разрешить") != std::string::npos; },
                           std::chrono::seconds(60)))
        << page_text(driver);
    ASSERT_EQ(watch_focus(driver), Json(true));
  }

  // From the first Tab: sync, open and cancel the disconnect confirmation, then back to the last consent
  // and grant it (its `title`, under `key`); the focus goes on to `focus_after_grant`.
  void keyboard_round(WebDriver& driver, WindowSize size, const std::string& key, const std::string& title,
                      const std::string& focus_after_grant) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    // A sync started by an earlier grant has ended.
    ASSERT_TRUE(wait_until([&] { return driver.invoke("get_sync_overview")["value"].value("state", "") != "running"; },
                           std::chrono::seconds(120)));
    ASSERT_TRUE(wait_until([&] { return sync_title(driver) == "Всё работает · 2 приложения"; }, std::chrono::seconds(120)))
        << sync_title(driver);
    const std::size_t syncs = runtime_.runs("sync").size();
    const std::size_t checks = runtime_.runs("check-connection").size();
    runtime_.hold_syncs();
    tab_to(driver, "Синхронизировать сейчас");
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == syncs + 1; }, std::chrono::seconds(120)));
    EXPECT_TRUE(wait_until([&] { return sync_title(driver) == "Синхронизируем навыки и подключения…"; }))
        << sync_title(driver);
    // Unavailable while it runs, and still holding the focus.
    EXPECT_EQ(page_value(driver, "document.activeElement.getAttribute('aria-disabled')"), Json("true"));
    EXPECT_EQ(focused(driver), "Синхронизировать сейчас");
    runtime_.release_syncs();
    EXPECT_TRUE(wait_until([&] {
      return runtime_.runs("check-connection").size() == checks + 1 && sync_title(driver) == "Всё работает · 2 приложения";
    }, std::chrono::seconds(120))) << sync_title(driver);
    EXPECT_EQ(focused(driver), "Синхронизировать сейчас");

    tab_to(driver, "Отключить этот компьютер");
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отмена"; })) << focused(driver);
    const Json buttons = driver.run(R"js(
      const done = arguments[0];
      requestAnimationFrame(() => requestAnimationFrame(() => done(
        [...document.querySelectorAll(".connected-account-confirm button")].map((b) => {
          const r = b.getBoundingClientRect();
          return {name: b.textContent.trim(), inside: r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 &&
                                                     r.right <= innerWidth + 0.5, bottom: r.bottom};
        }))));
    )js");
    EXPECT_EQ(buttons.size(), 2u) << buttons.dump();
    for (const auto& button : buttons) EXPECT_TRUE(button.value("inside", false)) << buttons.dump();
    keep_screenshot(driver, shots_folder(), "confirmation", theme(), size);
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отключить этот компьютер"; })) << focused(driver);
    EXPECT_EQ(page_value(driver, "!!document.querySelector('.connected-account-confirm')"), Json(false));

    const std::size_t grants = runtime_.runs("grant-consent").size();
    tab_to(driver, "Разрешить", true);
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("grant-consent").size() == grants + 1; }, std::chrono::seconds(120)));
    EXPECT_TRUE(runtime_.runs("grant-consent").back().has(key));
    EXPECT_TRUE(wait_until([&] { return text_of(driver, ".ready-state").find(title) == std::string::npos; },
                           std::chrono::seconds(120)))
        << page_text(driver);
    EXPECT_TRUE(wait_until([&] { return focused(driver) == focus_after_grant; })) << focused(driver);
    EXPECT_EQ(page_value(driver, "window.__bodyFocus"), Json::array());
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  TestRuntime runtime_;
  ConnectedClient client_;
};

TEST_P(ConnectedViewKeyboard, SpacedTimesLongDetailsAndTheKeyboardAloneAtBothWidths) {
  WebDriver driver;
  resize_window(driver, kDefault);
  open_fresh(driver);

  // The program passes the client's times on as written; the page reads them, runs its one check and
  // shows the result with the dates.
  const Json overview = driver.invoke("get_sync_overview")["value"];
  EXPECT_NE(overview.value("completedAt", "").find(' '), std::string::npos) << overview.dump();
  EXPECT_TRUE(wait_until([&] { return sync_title(driver) == "Всё работает · 2 приложения"; }, std::chrono::seconds(120)))
      << sync_title(driver) << "\n" << page_text(driver);
  // One check for each load of the page (the switch to Russian reloads it), none left running.
  EXPECT_GE(runtime_.runs("check-connection").size(), 1u);
  EXPECT_EQ(page_value(driver, "!!document.querySelector('.status-panel .spinner')"), Json(false));
  const std::string facts = text_of(driver, ".status-row .sync-facts");
  EXPECT_TRUE(facts.starts_with("Синхронизировано ") && facts.size() > 40 && std::isdigit(facts[std::string("Синхронизировано ").size()]))
      << facts;
  EXPECT_EQ(facts.find("  "), std::string::npos) << facts;

  // A consent's 120-character URL wraps: the page keeps the window's width and every button stays in it.
  for (const WindowSize size : {kDefault, kNarrow}) {
    resize_window(driver, size);
    const Json page = fit(driver);
    std::printf("%s theme, %d x %d: %s\n", theme(), size.width, size.height, page.dump().c_str());
    EXPECT_EQ(page.value("scheme", ""), theme());
    EXPECT_EQ(page.value("scrollWidth", 0), size.width) << page.dump();
    EXPECT_EQ(page.value("outside", Json()), Json::array()) << page.dump();
    driver.run("document.querySelector('.consent-panel').scrollIntoView({block: 'center'}); arguments[0](true)");
    keep_screenshot(driver, shots_folder(), "consents", theme(), size);
  }

  resize_window(driver, kDefault);
  open_fresh(driver);
  // The last consent goes; the focus moves up to the one left.
  keyboard_round(driver, kDefault, "skill:release-notes:fedcba9876543210", "Заметки к выпуску", "Разрешить");

  // The narrow window, from its first Tab again; the only consent left takes its panel away, and the
  // focus goes on past it.
  resize_window(driver, kNarrow);
  open_fresh(driver);
  keyboard_round(driver, kNarrow, "mcp:team-tools:0123456789abcdef", "Инструменты команды", "Подробнее на сайте");
}

// A screen reader finds the refusal's alert with its words.
void expect_alert_heard(const testing::AccessibilityBus& accessibility, const std::string& words) {
  using testing::AccessibleNode;
  std::vector<AccessibleNode> tree;
  const auto alert = [&] {
    return std::ranges::any_of(tree, [&](const AccessibleNode& node) {
      return node.role == ATSPI_ROLE_NOTIFICATION && (node.name == words || node.text == words);
    });
  };
  // The page's tree follows its changes some time after they are drawn.
  const bool found = wait_until([&] {
    tree = accessibility.tree();
    return alert();
  }, std::chrono::seconds(120));
  std::ostringstream read;
  for (const auto& node : tree) read << node << "\n";
  EXPECT_TRUE(found) << read.str();
}

// Refused for a locked keyring, at 900 × 640 and in the smallest window: the confirmation, brought into view
// by itself, shows its question, the refusal and its three buttons whole above the footer; the refusal is an
// alert that a screen reader reads; Tab goes from the unlock button to «Отмена» and «Отключить»; once the
// keyring is unlocked, the unlock takes the refusal away and leaves the focus on «Отключить».
TEST_P(ConnectedViewKeyboard, ARefusalForALockedKeyringStaysInSightIsReadAndTabReachesItsUnlock) {
  const testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.up());
  struct Unlock {
    ~Unlock() { testing::unlock_login_collection(); }
  } unlock_at_end;
  WebDriver driver;
  for (const WindowSize size : {kDefault, kSmallest}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    resize_window(driver, size);
    open_fresh(driver);
    // A sync under way would refuse the disconnection for itself.
    ASSERT_TRUE(wait_until([&] { return driver.invoke("get_sync_overview")["value"].value("state", "") != "running"; },
                           std::chrono::seconds(120)));
    ASSERT_TRUE(wait_until([&] { return sync_title(driver) == "Всё работает · 2 приложения"; }, std::chrono::seconds(120)))
        << sync_title(driver);
    testing::lock_login_collection();

    tab_to(driver, "Отключить этот компьютер");
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отмена"; })) << focused(driver);
    tab_to(driver, "Отключить");
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    ASSERT_TRUE(wait_until([&] { return text_of(driver, ".connected-account-failure") == kLockedKeyring; },
                           std::chrono::seconds(120)))
        << page_text(driver);
    EXPECT_EQ(focused(driver), "Отключить");
    const Json sight = in_sight(driver, {".connected-account-confirm > strong", "#disconnect-text",
                                         ".connected-account-failure", ".connected-account-unlock",
                                         ".connected-account-actions .secondary-button",
                                         ".connected-account-actions .danger-button"});
    std::printf("%s theme, %d x %d, refused for a locked keyring: %s\n", theme(), size.width, size.height,
                sight.dump().c_str());
    expect_in_sight(sight);
    keep_screenshot(driver, shots_folder(), "locked-refusal", theme(), size);
    expect_alert_heard(accessibility, kLockedKeyring);

    std::vector<std::string> stops;
    for (const bool backwards : {true, true, false, false}) {
      EXPECT_EQ(driver.press_key(WebDriver::kTab, backwards), Json());
      stops.push_back(focused(driver));
    }
    EXPECT_EQ(stops, (std::vector<std::string>{"Отмена", kUnlock, "Отмена", "Отключить"}));

    // The user unlocks the keyring at the desktop's prompt; the unlock then finds it open.
    testing::unlock_login_collection();
    tab_to(driver, kUnlock, true);
    EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json());
    EXPECT_TRUE(wait_until([&] {
      return !shows(driver, ".connected-account-failure") && !shows(driver, ".connected-account-unlock");
    })) << page_text(driver);
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отключить"; })) << focused(driver);
    expect_in_sight(
        in_sight(driver, {".connected-account-actions .secondary-button", ".connected-account-actions .danger-button"}));
    EXPECT_EQ(page_value(driver, "window.__bodyFocus"), Json::array());
    EXPECT_EQ(driver.press_key(WebDriver::kEscape), Json());
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отключить этот компьютер"; })) << focused(driver);
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, ConnectedViewKeyboard, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
