// The window holds its own page: the real program under WebDriver, in Russian, in the dark and the light
// theme. At the default size (900 × 640) the setup form, the code screen with its alert, a failure
// screen and the connected view need no scrolling; in the smallest window (680 × 520) the setup form's
// main button is in view; an update offer that the automatic check finds while the setup form is shown
// leaves it needing no scrolling at the default size, at the footer and at the window's top, and with it
// at the top in the smallest window, Tab brings each control of the form whole into sight above the
// footer (a tile with its focus ring). The screen of a disconnection that the last run left unfinished,
// reached by the real program with a keyring that fails every deletion, stands whole in sight at both
// sizes. Every screen is kept as a screenshot of both sizes under test-results/window/ in the build folder.

#include <gtest/gtest.h>

#include <cstdio>

#include "host/connected_computer.hpp"
#include "host/frame_watching.hpp"
#include "host/program_session.hpp"
#include "host/update_feed.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/bus_policy.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;

auto* const kSession = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

constexpr WindowSize kDefault{900, 640};
constexpr WindowSize kSmallest{680, 520};

const fs::path kShots = testing::binary_dir() / "test-results" / "window";

class WindowFit : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_service(fake_);
    forget_everything();
    // The approval page then has no browser to open in, and the code screen says so in its alert.
    leave_no_browser();
    // WebKitGTK takes the page's colour scheme from the toolkit's theme.
    setenv("GTK_THEME", theme() == std::string("dark") ? "Adwaita:dark" : "Adwaita", 1);
    fs::create_directories(kShots);
  }
  void TearDown() override {
    unsetenv("GTK_THEME");
    forget_update_feed();
  }

  static const char* theme() { return GetParam(); }

  // The page as laid out once its fonts and pictures are in and two frames have been drawn.
  static Json layout(WebDriver& driver) {
    return driver.run(R"js(
      const done = arguments[0];
      const pictures = Promise.all([...document.images].map((image) => image.decode().catch(() => undefined)));
      Promise.all([document.fonts.ready, pictures]).then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const button = document.querySelector(".setup-form .primary-button");
        const footer = document.querySelector(".app-footer");
        // Where the space goes, for the message of a failed check.
        const parts = {};
        for (const name of ["intro", "content-grid", "primary-panel", "side-rail", "inline-alert", "ready-workspace",
                            "app-footer"]) {
          const e = document.querySelector("." + name);
          if (e) parts[name] = [Math.round(e.getBoundingClientRect().top), Math.round(e.getBoundingClientRect().height)];
        }
        // The room left: the window less what the page needs (its main part grows to fill the rest).
        const main = document.querySelector("main");
        const last = main && main.lastElementChild;
        const needed = last && footer ? last.getBoundingClientRect().bottom + parseFloat(getComputedStyle(main).paddingBottom) +
            footer.getBoundingClientRect().height : null;
        done({
          room: needed === null ? null : Math.floor(innerHeight - needed),
          parts,
          scrollHeight: document.documentElement.scrollHeight,
          innerHeight: innerHeight,
          buttonBottom: button ? Math.ceil(button.getBoundingClientRect().bottom) : null,
          footerBottom: footer ? Math.ceil(footer.getBoundingClientRect().bottom) : null,
          scheme: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light",
        });
      })));
    )js");
  }

  // The screen fits the default window; both sizes are kept as screenshots, and the window is left at
  // the default size.
  static void expect_fits(WebDriver& driver, const std::string& screen) {
    SCOPED_TRACE(screen);
    const Json at_default = layout(driver);
    std::printf("%s, %s theme, 900 x 640: %s\n", screen.c_str(), theme(), at_default.dump().c_str());
    EXPECT_EQ(at_default.value("scheme", ""), theme());
    EXPECT_LE(at_default.value("scrollHeight", 0), at_default.value("innerHeight", 0)) << at_default.dump();
    keep_screenshot(driver, kShots, screen, theme(), kDefault);
    resize_window(driver, kSmallest);
    const Json at_smallest = layout(driver);
    if (screen == "setup") {
      EXPECT_LE(at_smallest.value("buttonBottom", 10000), kSmallest.height) << at_smallest.dump();
    }
    keep_screenshot(driver, kShots, screen, theme(), kSmallest);
    resize_window(driver, kDefault);
  }

  static bool alert_says(WebDriver& driver, const std::string& text) {
    return driver.run("const e = document.querySelector('.inline-alert'); arguments[0](e ? e.textContent : '')")
               .get<std::string>()
               .find(text) != std::string::npos;
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
};

TEST_P(WindowFit, EveryScreenFitsTheDefaultWindow) {
  WebDriver driver;
  open_in_russian(driver);
  resize_window(driver, kDefault);
  expect_fits(driver, "setup");

  // No browser to open the approval page in: the code screen carries its alert.
  press(driver, "Подключить через браузер");
  ASSERT_TRUE(wait_until([&] { return alert_says(driver, "Браузер не открылся автоматически."); }))
      << driver.run("arguments[0](document.body.innerText)").get<std::string>();
  ASSERT_EQ(fake_.authorizations().size(), 1u);
  expect_fits(driver, "code");

  press(driver, "Отменить");
  ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Подключение отменено"; })) << screen_title(driver);
  expect_fits(driver, "failure");

  press(driver, "Начать заново");
  ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 2; }));
  fake_.approve(fake_.last_authorization().id, true);
  ASSERT_TRUE(wait_until([&] { return driver.page_says("Test organisation"); }, std::chrono::seconds(60))) << driver.run("arguments[0](document.body.innerText)").get<std::string>();
  // The stale alert of the code screen is gone with it.
  EXPECT_FALSE(driver.run("arguments[0](!!document.querySelector('.inline-alert'))") == Json(true));
  expect_fits(driver, "connected");
}

TEST_P(WindowFit, AnUpdateFoundOnTheSetupFormLeavesItWhole) {
  // The feed of the loopback service offers a newer build once the test lets its answer go.
  const testing::UpdateSigningKey key;
  use_update_feed_of(fake_, key);
  fake_.serve_download(updater::kUpdateFeedPath, {.bytes = offered_update_feed(key, fake_.download_origin()),
                                                  .content_type = "application/json",
                                                  .held = true});
  WebDriver driver;
  open_in_russian(driver);
  resize_window(driver, kDefault);
  // Each check is held until a release: the page's, sent after the form was drawn, is let go here.
  ASSERT_TRUE(wait_until([&] {
    fake_.release_held();
    return driver.run("arguments[0](!!document.querySelector('.app-footer .update-notice'))") == Json(true);
  })) << driver.run("arguments[0](document.body.innerText)").get<std::string>();
  const Json at_default = layout(driver);
  std::printf("setup with a late update offer, %s theme, 900 x 640: %s\n", theme(), at_default.dump().c_str());
  EXPECT_LE(at_default.value("scrollHeight", 0), at_default.value("innerHeight", 0)) << at_default.dump();
  keep_screenshot(driver, kShots, "setup-late-offer", theme(), kDefault);

  // The footer's check, which the user asks for, puts the banner at the window's top.
  driver.run("setTimeout(() => document.querySelector('.version-button').click(), 0); arguments[0](true)");
  ASSERT_TRUE(wait_until([&] {
    fake_.release_held();
    return driver.run("arguments[0](!!document.querySelector('.app-shell > .update-region:first-child .update-notice'))") ==
           Json(true);
  })) << driver.run("arguments[0](document.body.innerText)").get<std::string>();
  const Json at_top = layout(driver);
  std::printf("setup with the update offer at the top, %s theme, 900 x 640: %s\n", theme(), at_top.dump().c_str());
  EXPECT_LE(at_top.value("scrollHeight", 0), at_top.value("innerHeight", 0)) << at_top.dump();
  keep_screenshot(driver, kShots, "setup-offer-at-top", theme(), kDefault);

  // In the smallest window the form, under the banner, reaches below the footer: each control of it that
  // Tab reaches from the page's top comes whole into sight above the footer, a tile with its focus ring.
  resize_window(driver, kSmallest);
  driver.run("window.scrollTo(0, 0); document.activeElement.blur(); arguments[0](true);");
  Json stops = Json::array();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(driver.press_key(WebDriver::kTab), Json());
    const Json stop = run_after_effects(driver, R"js(
      const e = document.activeElement;
      if (!e.closest(".setup-form")) return arguments[0](e.closest(".side-rail, .app-footer") ? null : {});
      // A tile's focus ring: 2 px, 2 px off.
      const tile = e.closest(".provider-option");
      const ring = tile ? 4 : 0;
      const r = (tile || e).getBoundingClientRect();
      arguments[0]({name: (tile || e).textContent.trim() || e.name, top: r.top - ring, bottom: r.bottom + ring,
                    footer: document.querySelector(".app-footer").getBoundingClientRect().top});
    )js");
    if (stop.is_null()) break;
    if (stop.contains("name")) stops.push_back(stop);
  }
  std::printf("setup's Tab stops under the banner, %s theme, 680 x 520: %s\n", theme(), stops.dump().c_str());
  // The name, the four applications, the scopes' group, the main button.
  EXPECT_GE(stops.size(), 7u) << stops.dump();
  for (const Json& stop : stops) {
    EXPECT_GE(stop.value("top", -1.0), 0.0) << stop.dump();
    EXPECT_LE(stop.value("bottom", 10000.0), stop.value("footer", 0.0)) << stop.dump();
  }
}

// A disconnection that the last run left unfinished, which the start cannot finish while the keyring fails
// every deletion: its screen says so, whole and in sight at both sizes, with its one button.
TEST_P(WindowFit, AnUnfinishedDisconnectionsScreenIsWholeAtBothSizes) {
  // What a kill during «Отключить» leaves: the client in the outbox, still stored, and named by the sync
  // client's record.
  const ConnectedClient client = connect_computer(fake_, "client-leaving");
  ASSERT_TRUE(pending_revocations().write(outbox_of(client)).has_value());
  const testing::RefusedMethod refused(*kSession, "org.freedesktop.Secret.Item", "Delete");
  WebDriver driver;
  reload_in_russian(driver);
  ASSERT_TRUE(wait_until([&] { return screen_title(driver) == "Отключение не завершено"; }, std::chrono::seconds(120)))
      << driver.run("arguments[0](document.body.innerText)").get<std::string>();
  EXPECT_EQ(text_of(driver, ".center-state p"),
            "Сохранённую запись этого компьютера не удалось удалить из системного хранилища. Halvenor повторяет "
            "попытку сам; компьютер можно и подключить заново.");
  EXPECT_EQ(text_of(driver, ".center-state button"), "Начать заново");
  EXPECT_NE(keyring_text(managed_client()), "") << "the stored client went";
  for (const WindowSize size : {kDefault, kSmallest}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    resize_window(driver, size);
    const Json sight = in_sight(driver, {".center-state h2", ".center-state p", ".center-state button"});
    std::printf("unfinished, %s theme, %d x %d: %s\n", theme(), size.width, size.height, sight.dump().c_str());
    expect_in_sight(sight);
    EXPECT_EQ(sight.value("scrollY", -1.0), 0.0) << sight.dump();
  }
  resize_window(driver, kDefault);
  expect_fits(driver, "unfinished");
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowFit, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
