#pragma once
// The real window's frames watched from the page, with the frame log the browser tests use
// (web/tests/browser/frame-log.js): frames that show the footer alone, the unreadable-account sentence or a
// figure's face without its picture, and for a span from the first frame of each code screen and each
// connected view, how far each control and each of the view's blocks that the window shows moved from
// where it was first drawn; and where the controls and the parts of a screen stand in the window.
// Shared by the tests of the real window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "connection/test_settings.hpp"
#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::host::program_session {

// The frame log's source (see frame-log.js).
inline const std::string& frame_log_source() {
  static const std::string log = read_text(testing::source_dir() / "web" / "tests" / "browser" / "frame-log.js");
  return log;
}

// Samples the page's layout from now on, each screen's window lasting the log's own 2 s.
inline void watch_frames(WebDriver& driver) {
  ASSERT_EQ(driver.run(frame_log_source() + "\narguments[0](true);"), Json(true));
}

inline Json frame_log(WebDriver& driver) { return page_value(driver, "window.__frameLog"); }

// The window of frames kept for the `index`-th showing of `screen`, once its span has passed.
inline Json frames_of(WebDriver& driver, const std::string& screen, std::size_t index,
                      std::chrono::seconds deadline = std::chrono::seconds(120)) {
  Json found;
  EXPECT_TRUE(wait_until([&] {
    std::size_t seen = 0;
    const Json log = frame_log(driver);
    for (const Json& window : log["windows"]) {
      if (window.value("screen", "") != screen) continue;
      if (seen++ == index && window.value("done", false)) {
        found = window;
        return true;
      }
    }
    return false;
  }, deadline)) << screen << " " << index << ": " << frame_log(driver).dump();
  return found;
}

// No control moved by more than 4 px in the window's span, which it spent wholly on its screen.
inline void expect_still(const Json& window) {
  EXPECT_FALSE(window.contains("leftFor")) << window.dump();
  EXPECT_GE(window.value("frames", 0), 2) << window.dump();
  for (const auto& [name, moved] : window["moved"].items()) EXPECT_LE(moved.get<double>(), 4.0) << name << " in " << window.dump();
}

// Nothing shown so far drew the footer alone, denied an account that the service returns, or showed a
// figure's face without its picture.
inline void expect_whole_frames(WebDriver& driver) {
  const Json log = frame_log(driver);
  EXPECT_EQ(log.value("footerOnly", -1), 0) << log.dump();
  EXPECT_EQ(log.value("unreadable", -1), 0) << log.dump();
  EXPECT_EQ(log.value("faceAlone", -1), 0) << log.dump();
}

// Runs `script` (an asynchronous script, given `arguments` as usual) once the effects of what the page has
// drawn so far have run, as the browser tests' afterEffects: the page's framework runs them in a task it
// queues at the next frame (or 35 ms on), and a task queued at the same frame after it runs after it.
// Counting frames instead races them on a busy machine, which may draw the next frames before it runs the
// tasks queued.
inline Json run_after_effects(WebDriver& driver, const std::string& script, Json args = Json::array()) {
  return driver.run("const given = arguments; requestAnimationFrame(() => setTimeout(() => (function () {\n" + script +
                        "\n}).apply(null, given), 0));",
                    std::move(args));
}

// Ends the open window of the frame log (a long span set for it) once the effects of the last change have
// run and a frame has been drawn after them, so that whatever that change set in motion is in it.
inline void close_frames(WebDriver& driver) {
  ASSERT_EQ(run_after_effects(driver, "requestAnimationFrame(() => { window.__frameLog.close = true; arguments[0](true); });"),
            Json(true));
}

// The elements `selectors` find, and the focused one, lie wholly inside the window once the effects of
// what the page has drawn have run; each entry says where.
inline Json inside_window(WebDriver& driver, const std::vector<std::string>& selectors) {
  return run_after_effects(driver, R"js(
    const [selectors, done] = arguments;
    const where = (e) => {
      if (!e) return {found: false};
      const r = e.getBoundingClientRect();
      return {text: (e.getAttribute("aria-label") || e.textContent).trim().slice(0, 60), top: r.top, bottom: r.bottom,
              inside: r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5};
    };
    done([...selectors.map((s) => where(document.querySelector(s))), where(document.activeElement)]);
  )js", Json::array({Json(selectors)}));
}

inline void expect_inside(const Json& places) {
  ASSERT_TRUE(places.is_array()) << places.dump();
  for (const Json& place : places) EXPECT_TRUE(place.value("inside", false)) << places.dump();
}

// What the user must see of a screen, each part the first element its selector finds, once the effects of
// what the page has drawn have run: each part is whole in the window above the footer (which stays at the
// window's foot over a long page), nothing covers it where it is drawn, its content fits its box, and no
// two parts overlap. The page is not scrolled for it.
inline Json in_sight(WebDriver& driver, const std::vector<std::string>& selectors) {
  return run_after_effects(driver, R"js(
    const [selectors, done] = arguments;
    const footer = document.querySelector(".app-footer");
    const floor = Math.min(innerHeight, footer ? footer.getBoundingClientRect().top : innerHeight);
    const parts = selectors.map((selector) => {
      const e = document.querySelector(selector);
      if (!e || e.getClientRects().length === 0) return {selector, found: false};
      const r = e.getBoundingClientRect();
      // Points well inside the box (clear of rounded corners): what the page draws there is the part itself.
      const points = [[0.5, 0.5], [0.2, 0.3], [0.8, 0.3], [0.2, 0.7], [0.8, 0.7]]
        .map(([x, y]) => [r.left + r.width * x, r.top + r.height * y]);
      const covered = points.filter(([x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return !hit || !(hit === e || e.contains(hit));
      });
      return {selector, found: true, text: (e.getAttribute("aria-label") || e.textContent).trim().slice(0, 40),
              top: r.top, bottom: r.bottom, left: r.left, right: r.right,
              inSight: r.top >= -0.5 && r.left >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= floor + 0.5,
              uncovered: covered.length === 0,
              fits: e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1};
    });
    const overlaps = [];
    const shown = parts.filter((part) => part.found);
    for (let i = 0; i < shown.length; ++i) {
      for (let j = i + 1; j < shown.length; ++j) {
        const a = shown[i], b = shown[j];
        const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (across > 0.5 && down > 0.5) overlaps.push([a.selector, b.selector]);
      }
    }
    done({parts, overlaps, scrollY, innerWidth, innerHeight, floor});
  )js", Json::array({Json(selectors)}));
}

inline void expect_in_sight(const Json& sight) {
  ASSERT_TRUE(sight.is_object()) << sight.dump();
  for (const Json& part : sight["parts"]) {
    EXPECT_TRUE(part.value("found", false) && part.value("inSight", false) && part.value("uncovered", false) &&
                part.value("fits", false))
        << part.dump() << " in " << sight.dump();
  }
  EXPECT_EQ(sight["overlaps"], Json::array()) << sight.dump();
}

// For the programs started while it lives (a test build's page script): each of their pages runs the
// script `first` (a statement) and puts in the frame log, each screen's window lasting `span_ms` (the
// log's own 2 s when 0), before any script of its own, so that neither races the page's first steps.
class WatchedPages {
 public:
  explicit WatchedPages(int span_ms = 0, const std::string& first = {})
      : file_(Session::root() / ("page-script-" + std::to_string(++count_) + ".js")) {
    std::ofstream(file_, std::ios::trunc) << "{\n" << first << "\n}\n"
                                          << (span_ms > 0 ? "window.__frameLogSpan = " + std::to_string(span_ms) + ";\n" : "")
                                          << frame_log_source();
    EXPECT_EQ(setenv(std::string(connection::kTestPageScriptVariable).c_str(), file_.c_str(), 1), 0);
  }
  ~WatchedPages() {
    unsetenv(std::string(connection::kTestPageScriptVariable).c_str());
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  WatchedPages(const WatchedPages&) = delete;
  WatchedPages& operator=(const WatchedPages&) = delete;

 private:
  static inline int count_ = 0;
  fs::path file_;
};

// The window, started under WatchedPages, reloaded in Russian: the new page watches its frames from its
// first one. Back once the new page's log is in.
inline void reopen_watching_frames(WebDriver& driver) {
  // The document to leave is marked, so that only the next one is waited for.
  driver.run("localStorage.setItem('hv-locale', 'ru'); window.__left = true; arguments[0](true);"
             " setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!window.__left && !!window.__frameLog") == Json(true); }))
      << "the reloaded page never put in its frame log: was the program started under WatchedPages?";
}

}  // namespace halvenor::host::program_session
