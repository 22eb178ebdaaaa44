// The figure's face never shows without its picture, in the real window: the program under WebDriver in
// Russian, in the dark and the light theme, at the 900 × 640 it starts with, against the fake service. The
// screen's pixels over the figure are grabbed from the X server over and over on a thread of the test's
// own while a start while connected shows the view, and while the code screen first comes in; no grab may
// hold the face's white strokes without the picture's colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr auto kLong = std::chrono::seconds(120);

// Grabs a square of the screen until it goes, and counts what each grab showed of a figure there: its
// face alone (the strokes' pure white with hardly a pixel of the picture's strong colours), or its picture.
class FigureGrabs {
 public:
  FigureGrabs(int x, int y, int side) : thread_([this, x, y, side] { run(x, y, side); }) {}
  ~FigureGrabs() {
    stopping_ = true;
    thread_.join();
  }
  FigureGrabs(const FigureGrabs&) = delete;
  FigureGrabs& operator=(const FigureGrabs&) = delete;

  [[nodiscard]] int grabs() const { return grabs_; }
  [[nodiscard]] int face_alone() const { return face_alone_; }
  [[nodiscard]] int pictured() const { return pictured_; }

 private:
  void run(int x, int y, int side) {
    Display display;  // a connection of this thread's own
    while (!stopping_ && display.usable()) {
      int white = 0;
      int colour = 0;
      for (const std::uint32_t pixel : display.pixels(x, y, side, side)) {
        const int r = static_cast<int>(pixel >> 16U & 0xffU);
        const int g = static_cast<int>(pixel >> 8U & 0xffU);
        const int b = static_cast<int>(pixel & 0xffU);
        if (std::min({r, g, b}) >= 250) ++white;
        if (std::max({r, g, b}) - std::min({r, g, b}) >= 60) ++colour;
      }
      ++grabs_;
      // The picture fills most of the square, the face's strokes a small part of it; a square all white is
      // no face (a window not painted yet, a light panel).
      const int area = side * side;
      if (colour >= area / 8) ++pictured_;
      else if (white >= 12 && white <= area / 5 && colour < area / 40) ++face_alone_;
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> grabs_{0};
  std::atomic<int> face_alone_{0};
  std::atomic<int> pictured_{0};
  std::thread thread_;
};

class FigureFramesEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    use_service(fake_);
    forget_everything();
    // WebKitGTK takes the page's colour scheme from the toolkit's theme.
    setenv("GTK_THEME", GetParam() == std::string("dark") ? "Adwaita:dark" : "Adwaita", 1);
  }
  void TearDown() override { unsetenv("GTK_THEME"); }

  // Where the figure that `selector` finds stands on the screen: its left, top and side, in whole pixels
  // inside its box.
  static std::array<int, 3> figure_on_screen(WebDriver& driver, const std::string& selector) {
    const Json box = driver.run("const [s, done] = arguments; const r = document.querySelector(s).getBoundingClientRect();"
                                "done([Math.ceil(r.left), Math.ceil(r.top), Math.floor(r.width) - 1]);",
                                Json::array({selector}));
    Display display;
    const Window window = display.main_window();
    EXPECT_NE(window, 0u);
    const auto [x, y] = display.origin(window);
    return {x + box[0].get<int>(), y + box[1].get<int>(), box[2].get<int>()};
  }

  // Grabs the figure at `place` from before `show` brings its screen in until the picture has been seen in
  // 20 grabs after `shown` holds.
  static void expect_never_alone(const std::array<int, 3>& place, const std::function<void()>& show,
                                 const std::function<bool()>& shown) {
    const FigureGrabs grabs(place[0], place[1], place[2]);
    show();
    ASSERT_TRUE(wait_until(shown, kLong));
    const int seen = grabs.pictured();
    ASSERT_TRUE(wait_until([&] { return grabs.pictured() >= seen + 20; }, kLong)) << grabs.grabs() << " grabs";
    std::printf("%d grabs: %d with the picture, %d with the face alone\n", grabs.grabs(), grabs.pictured(), grabs.face_alone());
    EXPECT_EQ(grabs.face_alone(), 0);
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
};

// Each screen is watched in a program just started, whose page has drawn no picture yet.
TEST_P(FigureFramesEndToEnd, TheFaceComesWithItsPicture) {
  std::array<int, 3> code_figure{};
  std::array<int, 3> view_figure{};
  {
    // Where the figures stand in the window of the size it starts with.
    WebDriver driver;
    open_in_russian(driver);
    press(driver, "Подключить через браузер");
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".center-state .mascot"); }, kLong));
    code_figure = figure_on_screen(driver, ".center-state .mascot");
    fake_.approve(fake_.last_authorization().id, true);
    ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace .mascot"); }, kLong));
    view_figure = figure_on_screen(driver, ".ready-head .mascot");
  }
  {
    SCOPED_TRACE("a start while connected");
    std::unique_ptr<WebDriver> driver;
    expect_never_alone(view_figure, [&] { driver = std::make_unique<WebDriver>(); },
                       [&] { return shows(*driver, ".ready-workspace .mascot"); });
  }
  forget_everything();
  {
    SCOPED_TRACE("the code screen");
    WebDriver driver;
    open_in_russian(driver);
    expect_never_alone(code_figure, [&] { press(driver, "Подключить через браузер"); },
                       [&] { return shows(driver, ".center-state .mascot"); });
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, FigureFramesEndToEnd, ::testing::Values("dark", "light"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace halvenor::host
