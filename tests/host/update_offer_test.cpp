// The update offer in the real window: the program under WebDriver, in Russian, in the dark and the light
// theme, in the smallest window (680 × 520), with the fake service over loopback HTTPS holding the update
// feed's offer of a newer build until the test lets it go.
// - Found while the setup form or the connected view is shown, with the focus on the lowest control the
//   window shows, the offer comes into the footer's line: the footer keeps its height, nothing scrolls,
//   the focus stays, every control that a press at its middle reached before is reached after and none of
//   the page's moved; the whole offer is in the window, and a press at its button reaches it.
// - The window closed to the tray with the page scrolled to its end and shown again by a later start: the
//   offer has taken its place at the window's top, whole in sight; scrolled to its end again, the footer's
//   check that finds it, which then says to press «Установить» at the window's top, brings it whole into
//   sight.
// - At 900 × 640 and 780 × 640 on the setup form, the footer's own controls (the version button, «Ру»,
//   «En») stay where they stood, to the pixel, and the footer keeps its height, as the offer comes, installs,
//   fails and goes (to the top, as the window is shown again); installing and failed, its words say so
//   where the user reads them.
// - At 900 × 640 on the setup form, a press on «Версия …» with a feed that offers nothing newer: the footer's
//   controls and height stay as its status says that it checks and then that this version is the latest,
//   which stands whole within the footer, clear of the controls.
// Screenshots are kept under test-results/update-offer/ in the build folder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "host/connected_window.hpp"
#include "host/frame_watching.hpp"
#include "host/program_session.hpp"
#include "host/update_feed.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/update_signing.hpp"
#include "updater/updater_service.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr WindowSize kSmallest{680, 520};
constexpr WindowSize kDefault{900, 640};
constexpr WindowSize kNarrow{780, 640};
// Where the offered package is fetched from (the feed's own address for it).
constexpr const char* kPackagePath = "/downloads/desktop/9.9.9/halvenor";
constexpr auto kLong = std::chrono::seconds(120);

constexpr const char* kAtFoot = ".update-region.at-foot .update-notice";
constexpr const char* kAtTop = ".app-shell > .update-region:first-child .update-notice";

// Puts the focus on the lowest control of the page that the window shows whole above the footer, where
// it stands (no scrolling), as a user finishing the screen has it.
constexpr const char* kFocusLowest = R"js(
  const footer = document.querySelector(".app-footer").getBoundingClientRect().top;
  const controls = [...document.querySelectorAll("main button, main input:not(.visually-hidden), main a[href]")].filter((e) => {
    const r = e.getBoundingClientRect();
    return !e.closest("[inert]") && !e.matches(":disabled") && r.height > 0 && r.top >= 0 && r.bottom <= footer;
  });
  const chosen = controls.at(-1);
  if (chosen) chosen.focus({preventScroll: true});
  arguments[0](chosen ? chosen.textContent.trim() || chosen.name : "");
)js";

// The scroll, the footer's height, what holds the focus, and every control of the page but the offer's,
// where it stands and whether a press at its middle reaches it (run once the page's effects have run).
constexpr const char* kSurvey = R"js(
  const done = arguments[0];
  const controls = [...document.querySelectorAll("button, a[href], input:not(.visually-hidden), label, summary")]
    .filter((e) => !e.closest(".carried"));
  const focused = document.activeElement;
  done({
    scroll: scrollY,
    footer: document.querySelector(".app-footer").getBoundingClientRect().height,
    focused: focused === document.body ? "(page)" : focused.textContent.trim() || focused.name,
    controls: controls.map((e, i) => {
      const r = e.getBoundingClientRect();
      const hit = r.height > 0 ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
      return {name: i + " " + (e.getAttribute("aria-label") || e.textContent).trim().slice(0, 40), top: r.top, left: r.left,
              reachable: !!hit && (hit === e || e.contains(hit)), footer: !!e.closest(".app-footer")};
    }),
  });
)js";

// Where the whole offer stands: in the window or not, and whether a press at the middle of its button
// reaches it (run once the page's effects have run).
constexpr const char* kOfferPlace = R"js(
  const notice = document.querySelector(".update-notice").getBoundingClientRect();
  const button = document.querySelector(".update-button").getBoundingClientRect();
  const hit = document.elementFromPoint(button.left + button.width / 2, button.top + button.height / 2);
  arguments[0]({top: notice.top, bottom: notice.bottom, window: innerHeight,
                whole: notice.top >= 0 && notice.bottom <= innerHeight, reachable: !!hit && !!hit.closest(".update-button")});
)js";

// The footer's height and where each of its own controls stands (run once the page's effects have run).
constexpr const char* kFooterControls = R"js(
  const footer = document.querySelector(".app-footer");
  const controls = [...footer.querySelectorAll(".footer-line button")].map((e) => {
    const r = e.getBoundingClientRect();
    return {name: e.textContent.trim(), left: r.left, top: r.top, width: r.width, height: r.height};
  });
  arguments[0]({height: footer.getBoundingClientRect().height, controls});
)js";

// The words of the offer that the window shows: its text leaves in sight, none cut, none clipped away.
constexpr const char* kOfferWords = R"js(
  const notice = document.querySelector(".update-notice");
  const leaves = notice ? [...notice.querySelectorAll("*")].filter((e) => e.children.length === 0 && e.textContent.trim()) : [];
  const unclipped = (e) => {
    for (let up = e; up !== notice.parentElement; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.clipPath !== "none" || style.display === "none" || style.visibility === "hidden") return false;
    }
    return true;
  };
  const shown = leaves.filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 1 && r.height > 1 && unclipped(e) && e.scrollWidth <= e.clientWidth + 1 &&
           r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
  });
  arguments[0](shown.map((e) => e.textContent.trim()).join(" "));
)js";

// The footer's check status: its text, and whether its lines as drawn stand whole within the footer (nothing
// clips them away) and clear of the footer's controls.
constexpr const char* kCheckStatus = R"js(
  const footer = document.querySelector(".app-footer");
  const bounds = footer.getBoundingClientRect();
  const status = footer.querySelector(".version-status");
  const text = document.createRange();
  text.selectNodeContents(status);
  const lines = [...text.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  const controls = [...footer.querySelectorAll(".footer-line button")].map((e) => e.getBoundingClientRect());
  let unclipped = true;
  for (let up = status; up; up = up.parentElement) unclipped &&= getComputedStyle(up).clipPath === "none";
  arguments[0]({
    text: status.textContent,
    within: unclipped && lines.length > 0 && lines.every((r) => r.top >= bounds.top - 0.5 && r.bottom <= bounds.bottom + 0.5 &&
                                                                  r.left >= bounds.left - 0.5 && r.right <= bounds.right + 0.5),
    clear: lines.every((r) => controls.every((c) => r.right <= c.left || r.left >= c.right || r.bottom <= c.top || r.top >= c.bottom)),
  });
)js";

class UpdateOfferWindow : public ConnectedWindow {
 protected:
  UpdateOfferWindow() : ConnectedWindow("update-offer") {}

  void SetUp() override {
    ConnectedWindow::SetUp();
    // The update check asks the loopback service, whose feed offers "9.9.9" once the test lets it go.
    use_update_feed_of(fake_, key_);
    fake_.serve_download(updater::kUpdateFeedPath, {.bytes = offered_update_feed(key_, fake_.download_origin()),
                                                    .content_type = "application/json",
                                                    .held = true});
  }

  void TearDown() override {
    ConnectedWindow::TearDown();
    forget_update_feed();
  }

  // The offer found while `screen` is shown comes into the footer's line and takes no room.
  void expect_offer_takes_no_room(WebDriver& driver, const std::string& screen) {
    SCOPED_TRACE(screen);
    resize_window(driver, kSmallest);
    driver.run("document.fonts.ready.then(() => arguments[0](true))");
    EXPECT_FALSE(shows(driver, ".update-notice")) << page_text(driver);
    const Json focus = driver.run(kFocusLowest);
    EXPECT_NE(focus, Json("")) << page_text(driver);
    const Json before = run_after_effects(driver, kSurvey);
    // The page's check is held at the service until now.
    ASSERT_TRUE(wait_until([&] {
      fake_.release_held();
      return shows(driver, kAtFoot);
    }, kLong)) << page_text(driver);
    const Json after = run_after_effects(driver, kSurvey);
    const Json offer = run_after_effects(driver, kOfferPlace);
    std::printf("%s, %s theme, focus on %s: offer %s\n", screen.c_str(), theme(), focus.dump().c_str(), offer.dump().c_str());
    keep(driver, screen + "-offer-in-the-footer", kSmallest);
    EXPECT_TRUE(offer.value("whole", false)) << offer.dump();
    EXPECT_TRUE(offer.value("reachable", false)) << offer.dump();
    EXPECT_EQ(after["scroll"], before["scroll"]);
    EXPECT_EQ(after["footer"], before["footer"]);
    EXPECT_EQ(after["focused"], before["focused"]);
    ASSERT_EQ(after["controls"].size(), before["controls"].size());
    int reached = 0;
    for (std::size_t i = 0; i < before["controls"].size(); ++i) {
      const Json& was = before["controls"][i];
      const Json& is = after["controls"][i];
      if (was.value("reachable", false)) {
        ++reached;
        EXPECT_TRUE(is.value("reachable", false)) << was.dump() << " -> " << is.dump();
      }
      if (!was.value("footer", false)) {
        EXPECT_NEAR(is.value("top", 0.0), was.value("top", 0.0), 1.0) << was.dump() << " -> " << is.dump();
        EXPECT_NEAR(is.value("left", 0.0), was.value("left", 0.0), 1.0) << was.dump() << " -> " << is.dump();
      }
    }
    EXPECT_GE(reached, 4) << before.dump();
  }

  // With the page scrolled to its end, the window closed to the tray and shown again by a later start:
  // the offer stands whole at the window's top.
  void expect_whole_at_the_top_when_shown_again(WebDriver& driver, const std::string& screen) {
    SCOPED_TRACE(screen);
    driver.run("window.scrollTo(0, document.documentElement.scrollHeight); arguments[0](true);");
    ASSERT_TRUE(wait_until([&] { return page_value(driver, "scrollY > 0") == Json(true); })) << page_text(driver);
    driver.run(R"js(
      window.__visibility = [];
      document.addEventListener("visibilitychange", () => window.__visibility.push(document.visibilityState));
      arguments[0](true);
    )js");
    const Window window = hide_program_window(display_, kLong);
    const auto later = run_program({});
    EXPECT_EQ(later.exit_code, 0) << later.error_output;
    ASSERT_TRUE(wait_until([&] { return display_.viewable(window); }, kLong));
    ASSERT_TRUE(wait_until([&] { return shows(driver, kAtTop); }, kLong))
        << page_value(driver, "window.__visibility").dump() << " " << page_text(driver);
    const Json offer = run_after_effects(driver, kOfferPlace);
    std::printf("%s shown again, %s theme: offer %s, visibility %s\n", screen.c_str(), theme(), offer.dump().c_str(),
                page_value(driver, "window.__visibility").dump().c_str());
    keep(driver, screen + "-shown-again", kSmallest);
    EXPECT_TRUE(offer.value("whole", false)) << offer.dump();
    EXPECT_TRUE(offer.value("reachable", false)) << offer.dump();
  }

  // Scrolled to the page's end with the offer at the top, the footer's check finds it: its line says to
  // press «Установить» at the window's top, and the offer stands whole there in sight.
  void expect_check_brings_the_offer_into_sight(WebDriver& driver, const std::string& screen) {
    SCOPED_TRACE(screen);
    ASSERT_TRUE(shows(driver, kAtTop)) << page_text(driver);
    driver.run("window.scrollTo(0, document.documentElement.scrollHeight); arguments[0](true);");
    ASSERT_TRUE(wait_until([&] { return page_value(driver, "scrollY > 0") == Json(true); })) << page_text(driver);
    ASSERT_EQ(run_after_effects(driver, kOfferPlace).value("whole", true), false);
    driver.run("setTimeout(() => document.querySelector('.version-button').click(), 0); arguments[0](true);");
    ASSERT_TRUE(wait_until([&] {
      fake_.release_held();
      return text_of(driver, ".version-status") == "Есть обновление — нажмите «Установить» вверху окна";
    }, kLong)) << page_text(driver);
    const Json offer = run_after_effects(driver, kOfferPlace);
    std::printf("%s, footer's check on a page scrolled to its end, %s theme: offer %s\n", screen.c_str(), theme(),
                offer.dump().c_str());
    keep(driver, screen + "-check-answered", kSmallest);
    EXPECT_TRUE(offer.value("whole", false)) << offer.dump();
    EXPECT_TRUE(offer.value("reachable", false)) << offer.dump();
  }

  // The footer's controls and height, and what the offer says, as they stand now.
  static Json footer_and_words(WebDriver& driver) {
    Json now = run_after_effects(driver, kFooterControls);
    now["words"] = run_after_effects(driver, kOfferWords);
    return now;
  }

  testing::UpdateSigningKey key_;
  Display display_;
};

// Whether the footer stands as it stood: its height and each of its controls, to half a pixel.
::testing::AssertionResult stands_as(const Json& now, const Json& was) {
  const auto near = [](const Json& a, const Json& b, const char* key) {
    return std::abs(a.value(key, 0.0) - b.value(key, 0.0)) <= 0.5;
  };
  bool same = near(now, was, "height") && now["controls"].size() == was["controls"].size() && !was["controls"].empty();
  for (std::size_t i = 0; same && i < was["controls"].size(); ++i) {
    for (const char* key : {"left", "top", "width", "height"}) same = same && near(now["controls"][i], was["controls"][i], key);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << was.dump() << " -> " << now.dump();
}

TEST_P(UpdateOfferWindow, TheFooterControlsStayWhileTheOfferComesInstallsFailsAndGoesAndItSaysSoInWords) {
  // The package is held until the test lets it go, and then is not what the feed signed: the installation
  // fails.
  fake_.serve_download(kPackagePath, {.bytes = "not the signed package", .held = true});
  for (const WindowSize size : {kDefault, kNarrow}) {
    const std::string at = std::to_string(size.width) + " x " + std::to_string(size.height);
    SCOPED_TRACE(at);
    // Each size starts the program anew, once the last one has quit.
    ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }, kLong));
    WebDriver driver;
    resize_window(driver, size);
    open_in_russian(driver);
    driver.run("document.fonts.ready.then(() => arguments[0](true))");
    ASSERT_FALSE(shows(driver, ".update-notice")) << page_text(driver);
    const Json before = footer_and_words(driver);
    // The page's check, held at the service until now.
    ASSERT_TRUE(wait_until([&] {
      fake_.release_held();
      return shows(driver, kAtFoot);
    }, kLong)) << page_text(driver);
    const Json offered = footer_and_words(driver);
    keep(driver, "offer-in-the-footer", size);
    EXPECT_TRUE(stands_as(offered, before)) << "as the offer came";

    press(driver, "Установить");
    ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.update-notice .spinner')") == Json(true); },
                           kLong)) << page_text(driver);
    const Json installing = footer_and_words(driver);
    keep(driver, "offer-installing", size);
    EXPECT_TRUE(stands_as(installing, before)) << "as it installed";
    const std::string installing_words = installing["words"].get<std::string>();
    EXPECT_TRUE(installing_words.find("Устанавливаем обновление…") != std::string::npos ||
                installing_words.find("Установка…") != std::string::npos)
        << installing.dump();

    ASSERT_TRUE(wait_until([&] {
      fake_.release_held();
      return shows(driver, ".update-notice.update-failed");
    }, kLong)) << page_text(driver);
    const Json failed = footer_and_words(driver);
    keep(driver, "offer-failed", size);
    std::printf("%s, %s theme: %s / %s / %s / %s\n", at.c_str(), theme(), before.dump().c_str(), offered.dump().c_str(),
                installing.dump().c_str(), failed.dump().c_str());
    EXPECT_TRUE(stands_as(failed, before)) << "as it failed";
    EXPECT_NE(failed["words"].get<std::string>().find("Не удалось установить"), std::string::npos) << failed.dump();

    // Closed to the tray and shown again by a later start: the offer goes to the window's top.
    const Window window = hide_program_window(display_, kLong);
    const auto later = run_program({});
    EXPECT_EQ(later.exit_code, 0) << later.error_output;
    ASSERT_TRUE(wait_until([&] { return display_.viewable(window); }, kLong));
    ASSERT_TRUE(wait_until([&] { return shows(driver, kAtTop); }, kLong)) << page_text(driver);
    EXPECT_TRUE(stands_as(footer_and_words(driver), before)) << "as it went";
  }
}

TEST_P(UpdateOfferWindow, TheFooterControlsStayWhileTheCheckSaysThisVersionIsTheLatest) {
  // A feed with no package for this computer: nothing newer to install. Each check is held until the test
  // lets it go.
  fake_.serve_download(updater::kUpdateFeedPath, {.bytes = R"({"version": "9.9.9", "packages": {}})",
                                                  .content_type = "application/json",
                                                  .held = true});
  WebDriver driver;
  resize_window(driver, kDefault);
  open_in_russian(driver);
  driver.run("document.fonts.ready.then(() => arguments[0](true))");
  // The page's own check, let go: it says nothing.
  fake_.wait_for_held(1);
  fake_.release_held();
  const Json before = run_after_effects(driver, kFooterControls);
  driver.run("setTimeout(() => document.querySelector('.version-button').click(), 0); arguments[0](true);");
  ASSERT_TRUE(wait_until([&] { return text_of(driver, ".version-status") == "Проверяем обновления…"; }, kLong))
      << page_text(driver);
  const Json checking = run_after_effects(driver, kFooterControls);
  const Json checking_status = run_after_effects(driver, kCheckStatus);
  ASSERT_TRUE(wait_until([&] {
    fake_.release_held();
    return text_of(driver, ".version-status") == "Установлена последняя версия";
  }, kLong)) << page_text(driver);
  const Json current = run_after_effects(driver, kFooterControls);
  const Json current_status = run_after_effects(driver, kCheckStatus);
  keep(driver, "check-current", kDefault);
  std::printf("%s theme: %s / %s %s / %s %s\n", theme(), before.dump().c_str(), checking.dump().c_str(),
              checking_status.dump().c_str(), current.dump().c_str(), current_status.dump().c_str());
  EXPECT_TRUE(stands_as(checking, before)) << "as it checked";
  EXPECT_TRUE(stands_as(current, before)) << "as it answered";
  for (const Json& status : {checking_status, current_status}) {
    EXPECT_TRUE(status.value("within", false)) << status.dump();
    EXPECT_TRUE(status.value("clear", false)) << status.dump();
  }
}

TEST_P(UpdateOfferWindow, ALateOfferTakesNoRoomAndStandsWholeAtTheTopWhenTheWindowIsShownAgain) {
  {
    WebDriver driver;
    open_in_russian(driver);
    expect_offer_takes_no_room(driver, "setup");
    expect_whole_at_the_top_when_shown_again(driver, "setup");
    expect_check_brings_the_offer_into_sight(driver, "setup");
  }
  // The next session starts the program anew, connected.
  ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }, kLong));
  connect_synced("client-offer");
  WebDriver driver;
  open_connected_in_russian(driver);
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace:not([hidden])"); }, kLong)) << page_text(driver);
  expect_offer_takes_no_room(driver, "connected");
  expect_whole_at_the_top_when_shown_again(driver, "connected");
  expect_check_brings_the_offer_into_sight(driver, "connected");
}

INSTANTIATE_TEST_SUITE_P(Themes, UpdateOfferWindow, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
