// A panel whose first answer comes after the connected view is shown, in the real window: the program under
// WebDriver in Russian, in the dark and the light theme, at 900 × 640 and 780 × 640, with the fake service
// over loopback HTTPS holding one answer of the service at a time (the first steps', the account's) while a
// start while connected shows the view.
// - From the view's first frame for 8 s, no control and no block of the view that the window shows moves
//   by more than 4 px when the answer comes in (the footer under the view goes down with the page's end,
//   where a late panel comes in); the focused control keeps its place in the window and its focus.
// - No frame shows the footer alone, the unreadable-account sentence, or the figure's face without its
//   picture.
// The page's own frames are sampled in requestAnimationFrame callbacks; the answer is let go once the view
// has drawn frames of its own. Screenshots of the held and the arrived view are kept under
// test-results/late-answers/ in the build folder.

#include <gtest/gtest.h>

#include <cstdio>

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

constexpr auto kLong = std::chrono::seconds(120);
// How long each view's frames are watched from its first one.
constexpr int kWatchedMs = 8000;

// One answer of the service that comes late: what it is held at, what it answers, and what it brings
// into the view.
struct LateAnswer {
  const char* name;
  Endpoint endpoint;
  const std::string* body;
  const char* arrives;
};

const LateAnswer kLateAnswers[] = {
    {"first-steps", Endpoint::first_use, &kFirstUseReply, ".late-panels > .first-use"},
    {"account", Endpoint::identity, &kIdentityReply, ".ready-subtitle:not(:empty)"},
};

class LateAnswersEndToEnd : public ConnectedWindow {
 protected:
  LateAnswersEndToEnd() : ConnectedWindow("late-answers") {}

  // Where the focused control stands in the window, and its name.
  static Json focus_place(WebDriver& driver) {
    return driver.run(R"js(
      const e = document.activeElement;
      const r = e.getBoundingClientRect();
      arguments[0]({name: (e.getAttribute("aria-label") || e.textContent || e.tagName).trim(), top: r.top, left: r.left});
    )js");
  }
};

TEST_P(LateAnswersEndToEnd, ALateAnswerMovesNothingShown) {
  connect_synced("client-late");
  WebDriver driver;
  for (const LateAnswer& late : kLateAnswers) {
    for (const WindowSize size : {WindowSize{900, 640}, WindowSize{780, 640}}) {
      SCOPED_TRACE(std::string(late.name) + " at " + std::to_string(size.width) + " x " + std::to_string(size.height));
      resize_window(driver, size);
      fake_.reply_with(late.endpoint, Reply::held(200, *late.body));
      driver.run("window.scrollTo(0, 0); arguments[0](true);");
      reopen_watching_frames(driver, kWatchedMs);
      // The view comes without the answer once the wait for the first answers has run out.
      ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace"); }, kLong)) << page_text(driver);
      EXPECT_FALSE(shows(driver, late.arrives)) << page_text(driver);
      // The user has reached the foot of the view: its last control has the focus, where it stands.
      driver.run("[...document.querySelectorAll('.connected-account button')].at(-1).focus({preventScroll: true});"
                 "arguments[0](true);");
      const Json before = focus_place(driver);
      EXPECT_EQ(before.value("name", ""), "Отключить этот компьютер");
      // Let go once the view has drawn frames of its own with the answer still out, or half the watch has
      // passed (a loaded machine draws few frames), so that the answer comes in while the frames are watched.
      ASSERT_TRUE(wait_until([&] {
        return driver.run(R"js(
          const [span, done] = arguments;
          const last = window.__frameLog.windows.at(-1);
          done(!!last && last.screen === "connected" && (last.frames >= 60 || performance.now() - last.t0 >= span / 2));
        )js", Json::array({kWatchedMs})) == Json(true);
      }, kLong)) << frame_log(driver).dump();
      keep(driver, std::string(late.name) + "-held", size);
      fake_.release_held();
      ASSERT_TRUE(wait_until([&] { return shows(driver, late.arrives); }, kLong)) << page_text(driver);

      const Json window = frames_of(driver, "connected", 0, kLong);
      std::printf("%s, %s theme, %d x %d: %s\n", late.name, theme(), size.width, size.height, window.dump().c_str());
      EXPECT_FALSE(window.contains("leftFor")) << window.dump();
      for (const auto& [name, moved] : window["moved"].items()) {
        if (!name.starts_with("footer ")) {
          EXPECT_LE(moved.get<double>(), 4.0) << name << " in " << window.dump();
        }
      }
      expect_whole_frames(driver);
      const Json after = focus_place(driver);
      EXPECT_EQ(after.value("name", ""), before.value("name", ""));
      EXPECT_NEAR(after.value("top", -1.0), before.value("top", 0.0), 1.0) << before.dump() << " " << after.dump();
      EXPECT_EQ(text_of(driver, ".ready-subtitle"), kComputer);
      keep(driver, std::string(late.name) + "-in", size);
      // What came in at the foot, as the user meets it there.
      driver.run("document.querySelector('.app-footer').scrollIntoView({block: 'end'}); arguments[0](true);");
      keep(driver, std::string(late.name) + "-in-foot", size);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, LateAnswersEndToEnd, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
