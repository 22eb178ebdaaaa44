// An answer that comes after the connected view is shown, in the real window: the program under WebDriver
// in Russian, in the dark and the light theme, at 900 × 640 and 780 × 640, with the fake service over
// loopback HTTPS holding one answer at a time (the first steps', the account's, the update feed's offer of
// a newer build, the last also at 680 × 520) while a start while connected shows the view, and either the
// view's last control or the footer's version button focused.
// - From the view's first frame until the answer is in, no control and no block of the view that the
//   window shows moves by more than 4 px, the footer's controls included (it stays at the window's foot);
//   the focused control keeps its place in the window and its focus, and stays in the window when it was
//   there.
// - The offer is wholly in sight in the footer's line as it is first laid out.
// - No frame shows the footer alone, the unreadable-account sentence, or the figure's face without its
//   picture.
// The page's own frames are sampled in requestAnimationFrame callbacks; the answer is let go once the view
// has drawn frames of its own (the update feed's some 4 s of them), and the frames are watched until one is
// drawn after the effects of its coming in have run. Screenshots of the held and the arrived view are kept under
// test-results/late-answers/ in the build folder.

#include <gtest/gtest.h>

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
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr auto kLong = std::chrono::seconds(120);

// One answer that comes late: what it brings into the window, and how long the view has been shown (by the
// page's clock, after 60 frames at least) when the answer is let go.
// `smallest`: also in the smallest window, 680 × 520.
struct LateAnswer {
  const char* name;
  const char* arrives;
  int shown_ms;
  bool smallest;
};

const LateAnswer kLateAnswers[] = {
    {"first-steps", ".late-panels > .first-use", 0, false},
    {"account", ".ready-subtitle:not(:empty)", 0, false},
    // The slow network of the update check: the view is shown at once, the offer 4 s after it (well within
    // the check's own time-out). It comes in sight in the footer's line, where it is first drawn.
    {"update-banner", ".update-region.at-foot .update-notice", 4000, true},
};

// Where the update banner is first laid out, written down by the page as it comes in: its top and bottom,
// the top of the footer that holds it and the window's height.
constexpr const char* kOfferWatch = R"js(
  window.__offer = null;
  const look = () => {
    const notice = document.querySelector('.update-notice');
    if (!notice || window.__offer) return;
    const r = notice.getBoundingClientRect();
    window.__offer = {top: r.top, bottom: r.bottom, footer: document.querySelector('.app-footer').getBoundingClientRect().top,
                      window: innerHeight};
  };
  new MutationObserver(look).observe(document, {subtree: true, childList: true});
  arguments[0](true);
)js";

// The control that has the focus while the answer comes, found where it stands.
struct Focused {
  const char* name;
  const char* script;
};

const Focused kFocused[] = {
    {"view", "[...document.querySelectorAll('.connected-account button')].at(-1)"},
    {"footer", "document.querySelector('.app-footer .version-button')"},
};

class LateAnswersEndToEnd : public ConnectedWindow {
 protected:
  LateAnswersEndToEnd() : ConnectedWindow("late-answers") {}

  void SetUp() override {
    ConnectedWindow::SetUp();
    // The update check asks the fake service, which offers nothing until the test serves an offer.
    use_update_feed_of(fake_, key_);
    fake_.serve_download(updater::kUpdateFeedPath, {.status = 404});
  }

  void TearDown() override {
    ConnectedWindow::TearDown();
    forget_update_feed();
  }

  // Holds the answer that `late` brings: the service's, or the feed's offer of "9.9.9".
  void hold(const LateAnswer& late) {
    const std::string name = late.name;
    if (name == "first-steps") fake_.reply_with(Endpoint::first_use, Reply::held(200, kFirstUseReply));
    if (name == "account") fake_.reply_with(Endpoint::identity, Reply::held(200, kIdentityReply));
    if (name == "update-banner") {
      fake_.serve_download(updater::kUpdateFeedPath, {.bytes = offered_update_feed(key_, fake_.download_origin()),
                                                      .content_type = "application/json",
                                                      .held = true});
    }
  }

  // Lets the held answer go; the next start's feed offers nothing again.
  void release() {
    fake_.release_held();
    fake_.reply_with(Endpoint::first_use, 200, kFirstUseReply);
    fake_.reply_with(Endpoint::identity, 200, kIdentityReply);
  }

  // Where the focused control stands in the window, its name, and whether the window shows it whole.
  static Json focus_place(WebDriver& driver) {
    return driver.run(R"js(
      const e = document.activeElement;
      const r = e.getBoundingClientRect();
      arguments[0]({name: (e.getAttribute("aria-label") || e.textContent || e.tagName).trim(), top: r.top, left: r.left,
                    inside: r.top >= 0 && r.bottom <= innerHeight});
    )js");
  }

  testing::UpdateSigningKey key_;
};

TEST_P(LateAnswersEndToEnd, ALateAnswerMovesNothingShown) {
  connect_synced("client-late");
  // The frames are watched until the test has seen the answer in, however long its steps take.
  const WatchedPages watched(1'000'000'000);
  WebDriver driver;
  for (const LateAnswer& late : kLateAnswers) {
    for (const Focused& focused : kFocused) {
      for (const WindowSize size : {WindowSize{900, 640}, WindowSize{780, 640}, WindowSize{680, 520}}) {
        if (size.height == 520 && !late.smallest) continue;
        const std::string shot = std::string(late.name) + "-" + focused.name;
        SCOPED_TRACE(shot + " at " + std::to_string(size.width) + " x " + std::to_string(size.height));
        resize_window(driver, size);
        hold(late);
        driver.run("window.scrollTo(0, 0); arguments[0](true);");
        reopen_watching_frames(driver);
        // The view comes without the answer, at once or once the wait for the first answers has run out.
        ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace"); }, kLong)) << page_text(driver);
        EXPECT_FALSE(shows(driver, late.arrives)) << page_text(driver);
        driver.run(std::string(focused.script) + ".focus({preventScroll: true}); arguments[0](true);");
        const Json before = focus_place(driver);
        EXPECT_EQ(before.value("name", ""), std::string(focused.name) == "view" ? "Отключить этот компьютер" : "Версия " + std::string(app::kVersion));
        // Let go once the view has drawn frames of its own with the answer still out.
        ASSERT_TRUE(wait_until([&] {
          const Json shown = page_value(driver,
                                        "(() => { const w = window.__frameLog.windows.at(-1); return w && w.screen === "
                                        "'connected' && w.frames >= 60 ? performance.now() - w.t0 : -1; })()");
          return shown.is_number() && shown.get<double>() >= late.shown_ms;
        }, kLong)) << frame_log(driver).dump();
        EXPECT_FALSE(shows(driver, late.arrives)) << page_text(driver);
        keep(driver, shot + "-held", size);
        const bool offer = std::string(late.name) == "update-banner";
        if (offer) {
          ASSERT_EQ(driver.run(kOfferWatch), Json(true));
        }
        release();
        ASSERT_TRUE(wait_until([&] { return shows(driver, late.arrives); }, kLong)) << page_text(driver);
        // The watch ends once what the answer set in motion has been drawn.
        close_frames(driver);

        const Json window = frames_of(driver, "connected", 0, kLong);
        std::printf("%s, %s theme, %d x %d: %s\n", shot.c_str(), theme(), size.width, size.height, window.dump().c_str());
        EXPECT_FALSE(window.contains("leftFor")) << window.dump();
        for (const auto& [name, moved] : window["moved"].items()) {
          EXPECT_LE(moved.get<double>(), 4.0) << name << " in " << window.dump();
        }
        expect_whole_frames(driver);
        const Json after = focus_place(driver);
        EXPECT_EQ(after.value("name", ""), before.value("name", ""));
        EXPECT_NEAR(after.value("top", -1.0), before.value("top", 0.0), 1.0) << before.dump() << " " << after.dump();
        if (before.value("inside", false)) {
          EXPECT_TRUE(after.value("inside", false)) << after.dump();
        }
        EXPECT_EQ(text_of(driver, ".ready-subtitle"), kComputer);
        if (offer) {
          // Wholly in sight in the footer's line from its first drawing on (it moved no more than the frames
          // allow since).
          const Json at = page_value(driver, "window.__offer");
          EXPECT_GE(at.value("top", -1.0), at.value("footer", 1e9)) << at.dump();
          EXPECT_LE(at.value("bottom", 1e9), at.value("window", 0.0)) << at.dump();
        }
        keep(driver, shot + "-in", size);
        // What came in at the foot, as the user meets it there.
        driver.run("document.querySelector('.app-footer').scrollIntoView({block: 'end'}); arguments[0](true);");
        keep(driver, shot + "-in-foot", size);
        fake_.serve_download(updater::kUpdateFeedPath, {.status = 404});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, LateAnswersEndToEnd, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
