// Every change of screen as a keyboard user meets it in the real window: the program under WebDriver in
// Russian, in the dark and the light theme, at 900 × 640 and 780 × 640, with the fake service over
// loopback HTTPS and the test runtime installed.
// - Enter on «Подключить через браузер», the service's denial, «Начать заново», the approval and a
//   completed disconnection each leave the focus inside the new screen, never on the page itself.
// - From the first frame of the code screen, and of the connected view at a start while connected, no
//   control moves by more than 4 px for 2 s; no frame shows the footer alone, nor the sentence for an
//   account that could not be read while the service returns one.
// - A failed «Открыть» shows its text beside the item, and a disconnection refused during a sync keeps
//   its text and the focused button inside the window once the sync has ended and the panel above grown.
// - Ten starts while connected whose keyring answers late, so that the checking screen comes first (held,
//   on every other start, while the service keeps the account back): the focus never leaves the page by
//   itself, and the held screen lets Tab pass it by.
// - A slow start with launch at login on: the checking screen's «Запускать при входе» switch shows no
//   state and has nothing to press until the snapshot is in, then shows on; never off.
// - Slow first answers after a fast snapshot: the checking screen shows while the connected view waits
//   for them; no frame after the first painted one is blank.
// - In both, a screen reader (AT-SPI) finds the checking screen's heading and text, and a switch named
//   «Запускать при входе» that cannot be pressed and is neither on nor off.
// The page's own frames are sampled in requestAnimationFrame callbacks and read back; nothing waits for
// a fixed time. Screenshots are kept under test-results/screen-changes/ in the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "connection/test_settings.hpp"
#include "host/accessibility_reading.hpp"
#include "host/connected_window.hpp"
#include "host/frame_watching.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr WindowSize kDefault{900, 640};
constexpr WindowSize kNarrow{780, 640};
constexpr auto kLong = std::chrono::seconds(120);

// A keyring held until the checking screen is seen, which a loaded machine can keep past the 15 s a keyring
// call is given: the programs started while this lives wait as long as the test holds it.
class LongKeyringCalls {
 public:
  LongKeyringCalls() { EXPECT_EQ(setenv(std::string(connection::kTestKeyringCallBoundVariable).c_str(), "120", 1), 0); }
  ~LongKeyringCalls() { unsetenv(std::string(connection::kTestKeyringCallBoundVariable).c_str()); }
  LongKeyringCalls(const LongKeyringCalls&) = delete;
  LongKeyringCalls& operator=(const LongKeyringCalls&) = delete;
};

// How long the connected view waits for its first answers before it is shown whatever is still out, as
// the interface's source says it.
int first_answers_limit_ms() {
  const std::string source = read_text(testing::source_dir() / "web" / "src" / "connected" / "firstAnswers.tsx");
  std::smatch found;
  if (!std::regex_search(source, found, std::regex(R"(FIRST_ANSWERS_LIMIT_MS = (\d+);)"))) return 0;
  return std::stoi(found[1]);
}

// A script that holds the connected view's wait for its first answers (the page's own timer of that
// length, the first one the page sets from then on) until window.__letWaitRunOut() is called, so that
// the view is shown once every first answer is in, however long a loaded machine takes, and the checks
// of the held screen never race that wait. Let go, the timer runs as it would have, unless the page has
// cleared it meanwhile. window.__heldWait tells whether the page set it. Once per document.
std::string hold_the_wait() {
  static const int limit = first_answers_limit_ms();
  EXPECT_GT(limit, 0) << "the interface's wait for the first answers was not found";
  return "const limit = " + std::to_string(limit) + ";\n" + R"js(
    if (!window.__letWaitRunOut) {
      const set = window.setTimeout.bind(window);
      const clear = window.clearTimeout.bind(window);
      window.__heldWait = null;
      window.setTimeout = (callback, ms, ...rest) => {
        if (ms !== limit || window.__heldWait !== null) return set(callback, ms, ...rest);
        window.__heldWait = {id: set(() => {}, 2147483647), run: () => callback(...rest), cleared: false};
        return window.__heldWait.id;
      };
      window.clearTimeout = (id) => {
        if (window.__heldWait !== null && window.__heldWait.id === id) window.__heldWait.cleared = true;
        clear(id);
      };
      window.__letWaitRunOut = () => {
        const held = window.__heldWait;
        if (held !== null && !held.cleared) {
          held.cleared = true;
          clear(held.id);
          set(held.run, 0);
        }
      };
    }
  )js";
}

// Every element that takes the focus from now on, by its text, in window.__focused.
constexpr char kRecordFocus[] = R"js(
  window.__focused = [];
  document.addEventListener("focusin", (e) => window.__focused.push(e.target.textContent || e.target.tagName));
  arguments[0](true);
)js";

class ScreenChangesEndToEnd : public ConnectedWindow {
 protected:
  ScreenChangesEndToEnd() : ConnectedWindow("screen-changes") {}

  // Whether the focus is inside the first element `selector` finds (the new screen).
  static bool focus_inside(WebDriver& driver, const std::string& selector) {
    return driver.run(R"js(
      const [selector, done] = arguments;
      const screen = document.querySelector(selector);
      const e = document.activeElement;
      done(!!screen && e !== null && e !== document.body && screen.contains(e));
    )js", Json::array({selector})) == Json(true);
  }

  // The focus went into the new screen (`selector`), onto its heading `heading`, which the window shows.
  static void expect_focus_on(WebDriver& driver, const std::string& selector, const std::string& heading) {
    EXPECT_TRUE(wait_until([&] { return focus_inside(driver, selector); })) << focused(driver);
    EXPECT_EQ(focused(driver), heading);
    expect_inside(inside_window(driver, {}));
  }

  // The checking screen is held: its controls are inert, its heading is not.
  static bool held_checking_screen(WebDriver& driver) {
    return page_value(driver, R"js((() => {
      const heading = document.querySelector(".workspace .loading-spinner ~ h2");
      return !!heading && !heading.closest("[inert]") && !!document.querySelector(".workspace .side-rail button[inert]");
    })())js") == Json(true);
  }

  // A screen reader finds the checking screen's heading and text, and the «Запускать при входе» switch,
  // which cannot be pressed and says neither on nor off.
  static void expect_checking_screen_heard(const testing::AccessibilityBus& accessibility) {
    using testing::AccessibleNode;
    const auto says = [](const AccessibleNode& node, const std::string& words) { return node.name == words || node.text == words; };
    std::vector<AccessibleNode> tree;
    const auto login_switch = [&]() -> const AccessibleNode* {
      const auto found = std::ranges::find_if(tree, [](const AccessibleNode& node) {
        return node.name == "Запускать при входе" &&
               (node.checkable || node.role == ATSPI_ROLE_TOGGLE_BUTTON || node.role == ATSPI_ROLE_CHECK_BOX);
      });
      return found == tree.end() ? nullptr : &*found;
    };
    // The page's tree comes some time after its first frame, and grows as it is built.
    const bool found = wait_until([&] {
      tree = accessibility.tree();
      return login_switch() != nullptr && std::ranges::any_of(tree, [&](const AccessibleNode& node) {
               return node.role == ATSPI_ROLE_HEADING && says(node, "Проверяем подключение");
             });
    }, kLong);
    std::ostringstream read;
    for (const auto& node : tree) read << node << "\n";
    ASSERT_TRUE(found) << read.str();
    EXPECT_TRUE(std::ranges::any_of(tree, [&](const AccessibleNode& node) { return says(node, "Это займёт несколько секунд."); }))
        << read.str();
    const AccessibleNode& control = *login_switch();
    EXPECT_TRUE(control.role == ATSPI_ROLE_TOGGLE_BUTTON || control.role == ATSPI_ROLE_CHECK_BOX)
        << control;
    EXPECT_FALSE(control.enabled || control.sensitive) << control;
    EXPECT_TRUE(control.indeterminate && !control.checked) << control;
  }

  static void press_enter(WebDriver& driver) { EXPECT_EQ(driver.press_key(WebDriver::kEnter), Json()); }

  // The overview's sync has ended, so that a disconnection is not refused for it.
  static void wait_for_no_sync(WebDriver& driver) {
    ASSERT_TRUE(wait_until([&] { return driver.invoke("get_sync_overview")["value"].value("state", "") != "running"; }, kLong));
  }
};

TEST_P(ScreenChangesEndToEnd, TheKeyboardThroughConnectingADenialAndADisconnectionKeepsItsPlace) {
  WebDriver driver;
  resize_window(driver, kDefault);
  open_in_russian(driver);
  watch_frames(driver);
  ASSERT_EQ(watch_focus(driver), Json(true));
  std::size_t codes = 0;
  std::size_t views = 0;
  for (const WindowSize size : {kDefault, kNarrow}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    resize_window(driver, size);
    ASSERT_TRUE(wait_until([&] { return driver.page_says("Подключить через браузер"); })) << page_text(driver);
    // The first Tab enters the page from its start; after a disconnection, from the heading it put the
    // focus on.
    if (size.width == kDefault.width) driver.run("document.activeElement && document.activeElement.blur(); arguments[0](true)");

    tab_to(driver, "Подключить через браузер");
    press_enter(driver);
    ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == codes + 1; }, kLong));
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".confirmation-code"); }, kLong)) << page_text(driver);
    expect_focus_on(driver, ".primary-panel .center-state", "Подтвердите компьютер в браузере");
    expect_still(frames_of(driver, "code", codes++));
    keep(driver, "code", size);

    fake_.deny(fake_.last_authorization().id);
    ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Доступ не подтверждён"; }, kLong)) << screen_title(driver);
    expect_focus_on(driver, ".primary-panel .center-state", "Доступ не подтверждён");

    tab_to(driver, "Начать заново");
    press_enter(driver);
    ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == codes + 1; }, kLong));
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".confirmation-code"); }, kLong)) << page_text(driver);
    expect_focus_on(driver, ".primary-panel .center-state", "Подтвердите компьютер в браузере");
    expect_still(frames_of(driver, "code", codes++));

    fake_.approve(fake_.last_authorization().id, true);
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace:not([hidden])"); }, kLong)) << page_text(driver);
    expect_focus_on(driver, ".ready-workspace", "Компьютер подключён");
    frames_of(driver, "connected", views++);
    // The account may come after the view's wait has run out on a loaded machine.
    EXPECT_TRUE(wait_until([&] { return text_of(driver, ".connected-account").find(kOrganization) != std::string::npos; }))
        << page_text(driver);
    keep(driver, "connected", size);

    wait_for_no_sync(driver);
    tab_to(driver, "Отключить этот компьютер");
    press_enter(driver);
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отмена"; })) << focused(driver);
    tab_to(driver, "Отключить");
    press_enter(driver);
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".setup-form"); }, kLong)) << page_text(driver);
    expect_focus_on(driver, ".workspace", "Подключите этот компьютер");
    keep(driver, "disconnected", size);
  }
  EXPECT_EQ(page_value(driver, "window.__bodyFocus"), Json::array());
  expect_whole_frames(driver);
}

TEST_P(ScreenChangesEndToEnd, AStartWhileConnectedPaintsTheViewWholeAndStill) {
  connect_synced("client-start");
  runtime_.set_pending_consents(home_folder(), Json::array({{{"key", "skill:release-notes:fedcba9876543210"},
                                                             {"kind", "skill"},
                                                             {"title", "Заметки к выпуску"},
                                                             {"detail", ""}}}));
  // The view waits for every first answer, however long a loaded machine takes to bring them.
  const WatchedPages watched(0, hold_the_wait());
  WebDriver driver;
  for (const WindowSize size : {kDefault, kNarrow}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    resize_window(driver, size);
    reopen_watching_frames(driver);
    const Json window = frames_of(driver, "connected", 0);
    std::printf("%s theme, %d x %d: %s\n", theme(), size.width, size.height, window.dump().c_str());
    expect_still(window);
    expect_whole_frames(driver);
    // What the first frame already held.
    EXPECT_NE(text_of(driver, ".connected-account").find(kOrganization), std::string::npos) << page_text(driver);
    EXPECT_EQ(text_of(driver, ".ready-subtitle"), kComputer);
    EXPECT_TRUE(shows(driver, ".first-use")) << page_text(driver);
    EXPECT_TRUE(shows(driver, ".consent-panel")) << page_text(driver);
    keep(driver, "start-connected", size);
  }
}

TEST_P(ScreenChangesEndToEnd, AFailedOpenAndARefusedDisconnectionStayInTheWindow) {
  connect_synced("client-failures");
  // The first claim hands over one notification; later ones find nothing new.
  fake_.reply_to_action_in_turn(
      "claim", {Reply::exactly(200, Json({{"enabled", true},
                                          {"ownerKnown", true},
                                          {"notifications",
                                           Json::array({{{"id", "outbound-0123456789abcdef0123456789abcdef"},
                                                         {"kind", "assigned"},
                                                         {"path", "/work/report-42"},
                                                         {"workItemTitle", "Проверить выгрузку отчётов за ноябрь"}}})}})
                                        .dump())});
  const testing::Child notification_server(
      {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p", R"({"capabilities": "body actions"})"},
      Session::root() / "notification-server.log");
  ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  leave_no_browser();

  WebDriver driver;
  resize_window(driver, kDefault);
  open_connected_in_russian(driver);
  // Notifications turned on: the service's notification is claimed and waits for the user.
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-settings .setting-row:nth-child(2) input"); }, kLong)) << page_text(driver);
  driver.run("arguments[0](true); setTimeout(() => document.querySelector('.ready-settings .setting-row:nth-child(2) input').click(), 0);");
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".attention-item"); }, kLong)) << page_text(driver);
  driver.run("document.activeElement && document.activeElement.blur(); arguments[0](true)");
  ASSERT_EQ(watch_focus(driver), Json(true));

  for (const WindowSize size : {kDefault, kNarrow}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    resize_window(driver, size);
    tab_to(driver, "Открыть");
    press_enter(driver);
    EXPECT_TRUE(wait_until([&] { return text_of(driver, ".attention-item-failure") == "Не удалось открыть системный браузер."; }, kLong))
        << page_text(driver);
    expect_inside(inside_window(driver, {".attention-item-failure"}));
    EXPECT_EQ(focused(driver), "Открыть");
    keep(driver, "open-failed", size);

    // A sync that runs refuses the disconnection; it ends, the status panel above grows with the check
    // that follows, and the refusal and the focused button stay where they were.
    wait_for_no_sync(driver);
    const std::size_t syncs = runtime_.runs("sync").size();
    runtime_.hold_syncs();
    tab_to(driver, "Синхронизировать сейчас");
    press_enter(driver);
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == syncs + 1; }, kLong));
    ASSERT_TRUE(wait_until([&] { return driver.invoke("get_sync_overview")["value"].value("state", "") == "running"; }, kLong));
    tab_to(driver, "Отключить этот компьютер");
    press_enter(driver);
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отмена"; })) << focused(driver);
    tab_to(driver, "Отключить");
    press_enter(driver);
    ASSERT_TRUE(wait_until([&] { return !text_of(driver, ".connected-account-failure").empty(); }, kLong)) << page_text(driver);
    EXPECT_EQ(focused(driver), "Отключить");
    expect_inside(inside_window(driver, {".connected-account-failure"}));
    runtime_.release_syncs();
    ASSERT_TRUE(wait_until([&] {
      return text_of(driver, ".status-panel .sync-title") == "Всё работает · 2 приложения" &&
             shows(driver, ".status-row > button:not([aria-disabled])");
    }, kLong)) << page_text(driver);
    EXPECT_EQ(focused(driver), "Отключить");
    expect_inside(inside_window(driver, {".connected-account-failure"}));
    keep(driver, "refused-disconnection", size);
    // Escape answers «Отмена»: the next round starts from the confirmation's link.
    EXPECT_EQ(driver.press_key(WebDriver::kEscape), Json());
    EXPECT_TRUE(wait_until([&] { return focused(driver) == "Отключить этот компьютер"; })) << focused(driver);
  }
  EXPECT_EQ(page_value(driver, "window.__bodyFocus"), Json::array());
}

TEST_P(ScreenChangesEndToEnd, StartsThatShowTheCheckingScreenFirstLeaveTheFocusOnThePage) {
  connect_synced("client-slow-start");
  // The keyring is held from each start until the checking screen is seen.
  const LongKeyringCalls long_calls;
  // The language is the window's own from here on: every start below is in Russian from its first frame.
  {
    WebDriver driver;
    open_connected_in_russian(driver);
  }
  std::size_t held = 0;
  for (int start = 0; start < 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const bool account_late = start % 2 == 1;
    if (account_late) fake_.reply_in_turn(Endpoint::identity, {Reply::as(testing::FakeZentrik::Script::hold)});
    KeyringStopped keyring;
    WebDriver driver;
    ASSERT_TRUE(wait_until([&] { return driver.page_says("Проверяем подключение"); }, kLong)) << page_text(driver);
    ASSERT_EQ(driver.run(kRecordFocus), Json(true));
    EXPECT_EQ(focused(driver), "(page)");
    // Nothing of the connected view is there yet: the keyring keeps the first status back.
    if (account_late) {
      ASSERT_EQ(driver.run("{" + hold_the_wait() + "}\narguments[0](true);"), Json(true));
    }
    keyring.go_on();
    if (account_late) {
      // The snapshot is in and the view is built out of sight while the service keeps the account back:
      // the checking screen is held in sight, its controls inert, for as long as the test holds the view's
      // wait. Once, the user presses Tab meanwhile: it passes the held screen by to the footer.
      ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::identity) > held; }, kLong));
      fake_.wait_for_held(++held);
      ASSERT_TRUE(wait_until([&] { return page_value(driver, "window.__heldWait !== null") == Json(true); }, kLong))
          << "the connected view never began its wait for the first answers";
      EXPECT_TRUE(held_checking_screen(driver)) << page_text(driver);
      if (start == 1) {
        keep(driver, "slow-start-held", kDefault);
        EXPECT_EQ(driver.press_key(WebDriver::kTab), Json());
        EXPECT_EQ(page_value(driver, "[!!document.activeElement.closest('.app-footer'), !!document.activeElement.closest('.workspace')]"),
                  Json::array({true, false}));
      }
      fake_.release_held();
      // The account's answer, the last one out, ends the wait and shows the view; the held timer then
      // runs out as it would have, and changes nothing.
      ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace:not([hidden])"); }, kLong)) << page_text(driver);
      driver.run("window.__letWaitRunOut(); arguments[0](true)");
    }
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace:not([hidden])"); }, kLong)) << page_text(driver);
    EXPECT_TRUE(wait_until([&] { return !text_of(driver, ".connected-account").empty(); })) << page_text(driver);
    // Whatever the view's first commit set going has run.
    run_after_effects(driver, "arguments[0](true);");
    if (start == 1) {
      // The view took nothing from the control the user had gone to.
      EXPECT_EQ(page_value(driver, "window.__focused.length"), Json(1));
      EXPECT_EQ(page_value(driver, "!!document.activeElement.closest('.app-footer')"), Json(true));
    } else {
      EXPECT_EQ(page_value(driver, "window.__focused"), Json::array());
      EXPECT_EQ(focused(driver), "(page)");
    }
    if (start == 0) keep(driver, "slow-start", kDefault);
  }
}

// Each different state that the shown «Запускать при входе» switch takes from now on, sampled every frame,
// in window.__loginSwitch: "held" (no state, nothing to press), "on" or "off", "none" when no such switch
// is shown.
constexpr char kRecordLoginSwitch[] = R"js(
  window.__loginSwitch = [];
  const state = () => {
    const row = [...document.querySelectorAll(".setting-row")].find(
        (r) => r.getClientRects().length > 0 && r.querySelector(".setting-label")?.textContent === "Запускать при входе");
    if (!row) return "none";
    const input = row.querySelector("input");
    return !input || (input.disabled && input.indeterminate) ? "held" : input.checked ? "on" : "off";
  };
  const sample = () => {
    const now = state();
    if (window.__loginSwitch.at(-1) !== now) window.__loginSwitch.push(now);
    requestAnimationFrame(sample);
  };
  sample();
  arguments[0](true);
)js";

// What each frame from now on shows, sampled every frame, each change once in window.__painted: "blank"
// (no screen), "checking", "onboarding", "connected" or "footer only". A statement for WatchedPages.
constexpr char kRecordScreens[] = R"js(
  window.__painted = [];
  const screen = () =>
    document.querySelector(".ready-workspace:not([hidden])") ? "connected"
      : document.querySelector(".workspace .loading-spinner") ? "checking"
      : document.querySelector(".workspace") ? "onboarding"
      : document.querySelector(".app-shell") ? "footer only" : "blank";
  const sample = () => {
    const now = screen();
    if (window.__painted.at(-1) !== now) window.__painted.push(now);
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
)js";

TEST_P(ScreenChangesEndToEnd, ASlowStartWithLaunchAtLoginOnNeverShowsItsSwitchOff) {
  connect_synced("client-login-start");
  const fs::path entry = Session::config_home() / "autostart" / (std::string(app::kIdentifier) + ".desktop");
  fs::create_directories(entry.parent_path());
  std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=" << kProgram.string() << "\n";
  struct Remove {
    fs::path entry;
    ~Remove() { fs::remove(entry); }
  } remove{entry};
  // The keyring is held until the checking screen is seen.
  const LongKeyringCalls long_calls;
  {
    WebDriver driver;
    open_connected_in_russian(driver);
  }
  const testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.up());
  KeyringStopped keyring;
  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return driver.page_says("Проверяем подключение"); }, kLong)) << page_text(driver);
  // The keyring keeps the first snapshot back: whatever the switch showed so far it shows now.
  ASSERT_EQ(driver.run(kRecordLoginSwitch), Json(true));
  EXPECT_EQ(page_value(driver, "window.__loginSwitch"), Json::array({"held"}));
  expect_checking_screen_heard(accessibility);
  keep(driver, "login-switch-held", kDefault);
  keyring.go_on();
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace:not([hidden])"); }, kLong)) << page_text(driver);
  EXPECT_TRUE(wait_until([&] { return page_value(driver, "window.__loginSwitch.at(-1)") == Json("on"); }))
      << page_value(driver, "window.__loginSwitch").dump();
  EXPECT_EQ(page_value(driver, "window.__loginSwitch"), Json::array({"held", "on"}));
  EXPECT_TRUE(fs::exists(entry));
}

TEST_P(ScreenChangesEndToEnd, SlowFirstAnswersShowTheCheckingScreenNotABlankPage) {
  connect_synced("client-slow-answers");
  // Each page holds the view's wait for its first answers, so that only the answers end it, and records
  // its screens, from its start: the view sets its wait as it comes into the page.
  const WatchedPages watched(0, "{" + hold_the_wait() + "}\n{" + kRecordScreens + "}");
  const testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.up());
  WebDriver driver;
  resize_window(driver, kDefault);
  open_connected_in_russian(driver);
  // The snapshot comes at once; the account's answer, one of the view's first, is held at the service.
  fake_.reply_with(Endpoint::identity, Reply::held(200, kIdentityReply));
  reopen_watching_frames(driver);
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "window.__heldWait !== null") == Json(true); }, kLong))
      << "the connected view never began its wait for the first answers";
  EXPECT_TRUE(wait_until([&] { return driver.page_says("Проверяем подключение"); }, kLong)) << page_text(driver);
  EXPECT_TRUE(held_checking_screen(driver)) << page_text(driver);
  expect_checking_screen_heard(accessibility);
  keep(driver, "slow-answers-checking", kDefault);
  // The account's answer goes out, for this page's request whenever it reached the service.
  fake_.reply_with(Endpoint::identity, 200, kIdentityReply);
  ASSERT_TRUE(wait_until([&] {
    fake_.release_held();
    return shows(driver, ".ready-workspace:not([hidden])");
  }, kLong)) << page_text(driver);
  driver.run("window.__letWaitRunOut(); arguments[0](true)");
  EXPECT_TRUE(wait_until([&] { return text_of(driver, ".connected-account").find(kOrganization) != std::string::npos; }))
      << page_text(driver);
  // Two frames more: the view's own frames are sampled.
  driver.run("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // The first frames may be blank (the page's first paint); none after the first screen.
  const Json painted = page_value(driver, "window.__painted");
  ASSERT_TRUE(painted.is_array()) << painted.dump();
  Json shown = Json::array();
  for (const Json& screen : painted) {
    if (!shown.empty() || screen != Json("blank")) shown.push_back(screen);
  }
  EXPECT_EQ(shown, Json::array({"checking", "connected"})) << painted.dump();
  expect_whole_frames(driver);
}

INSTANTIATE_TEST_SUITE_P(Themes, ScreenChangesEndToEnd, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
