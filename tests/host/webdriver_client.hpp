#pragma once
// A W3C WebDriver client for tests that drive the real program's window through WebKitWebDriver, and
// the page helpers they share.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/program_session.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::host::program_session {

using support::Json;

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A W3C WebDriver session through WebKitWebDriver, which starts the program with "--automation".
class WebDriver {
 public:
  // `binary`: what the driver starts with "--automation", the program itself unless a test wraps it.
  explicit WebDriver(const fs::path& binary = kProgram) : port_(free_port()), client_("127.0.0.1", port_) {
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)},
        Session::root() / "webdriver.log");
    // Bounds on a hang only: a new session starts the program, and a script waits on the page's frames,
    // either of which a loaded machine stretches far past its usual time.
    client_.set_read_timeout(300, 0);
    EXPECT_TRUE(wait_until([&] { return static_cast<bool>(client_.Get("/status")); }));
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", std::string(app::kProductName)},
            {"timeouts", {{"script", 120000}}},
            {"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", {"--automation"}}}}}}}}};
    const Json session = post("/session", capabilities);
    id_ = session.value("sessionId", "");
    EXPECT_FALSE(id_.empty()) << session.dump();
  }
  ~WebDriver() {
    if (!id_.empty()) client_.Delete("/session/" + id_);
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Runs `script` in the page; it ends by calling `done(value)`, the last of `arguments`.
  Json run(const std::string& script, Json args = Json::array()) {
    return post("/session/" + id_ + "/execute/async", {{"script", script}, {"args", std::move(args)}});
  }

  // Runs `script` in the page and gives what it returns, leaving nothing waiting in the page: the driver
  // keeps an asynchronous script's callback until it is called, which a page that is being replaced never
  // does.
  Json run_now(const std::string& script, Json args = Json::array()) {
    return post("/session/" + id_ + "/execute/sync", {{"script", script}, {"args", std::move(args)}});
  }

  // Calls a command of the program as the interface does: {"ok":…,"value"|"error":…}.
  Json invoke(const std::string& name, Json args = Json::object()) {
    return run(
        "const [name, args, done] = arguments; window.__HALVENOR__.invoke(name, args)"
        ".then((value) => done({ok: true, value}), (error) => done({ok: false, error}));",
        Json::array({name, std::move(args)}));
  }

  bool page_says(const std::string& text) {
    return run("arguments[0](document.body.innerText)").get<std::string>().find(text) != std::string::npos;
  }

  // Presses `key` (a character, or a WebDriver key such as kTab or kEnter) as the keyboard does, with
  // Shift held when `shift`; the page gets it wherever its focus is. Null when the driver took it.
  Json press_key(const std::string& key, bool shift = false) {
    Json steps = Json::array();
    if (shift) steps.push_back({{"type", "keyDown"}, {"value", kShift}});
    steps.push_back({{"type", "keyDown"}, {"value", key}});
    steps.push_back({{"type", "keyUp"}, {"value", key}});
    if (shift) steps.push_back({{"type", "keyUp"}, {"value", kShift}});
    return post("/session/" + id_ + "/actions",
                {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(steps)}}})}});
  }
  static constexpr const char* kTab = "\uE004";
  static constexpr const char* kEnter = "\uE007";
  static constexpr const char* kEscape = "\uE00C";
  static constexpr const char* kShift = "\uE008";

  // Asks for a window of this outer size; the caller waits for the page to see it.
  void set_window_size(int width, int height) {
    post("/session/" + id_ + "/window/rect", {{"width", width}, {"height", height}});
  }

  // What the window shows now, as PNG bytes (empty when the driver gave nothing).
  std::string screenshot() {
    const auto reply = client_.Get("/session/" + id_ + "/screenshot");
    if (!reply) return {};
    const Json parsed = Json::parse(reply->body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("value") || !parsed["value"].is_string()) return {};
    const auto text = parsed["value"].get<std::string>();
    std::string png(text.size() / 4 * 3 + 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return {};
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    png.resize(static_cast<std::size_t>(size) - padding);
    return png;
  }

 private:
  Json post(const std::string& path, const Json& body) {
    const auto reply = client_.Post(path, body.dump(), "application/json");
    if (!reply) return Json();
    auto parsed = Json::parse(reply->body, nullptr, false);
    return parsed.is_object() && parsed.contains("value") ? parsed["value"] : Json();
  }

  int port_;
  httplib::Client client_;
  std::unique_ptr<Child> driver_;
  std::string id_;
};

// Every "authorization-status" phase the page hears, and every policy violation it sees.
constexpr char kWatchPage[] = R"js(
  const done = arguments[0];
  window.__phases = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  window.__HALVENOR__.listen("authorization-status", (status) => window.__phases.push(status.phase))
    .then(() => done(true), (error) => done(String(error)));
)js";

// The window in Russian, as the user chose it: the page loaded again, whatever it shows.
inline void reload_in_russian(WebDriver& driver) {
  driver.run(
      "localStorage.setItem('hv-locale', 'ru'); window.__reloading = true; arguments[0](true);"
      "setTimeout(() => location.reload(), 0);");
  ASSERT_TRUE(wait_until([&] { return driver.run("arguments[0](window.__reloading === undefined)") == Json(true); }));
}

// The window in Russian, with its statuses watched and the setup form shown.
inline void open_in_russian(WebDriver& driver) {
  reload_in_russian(driver);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  ASSERT_TRUE(
      wait_until([&] { return driver.run("arguments[0](!!document.querySelector('.setup-form'))") == Json(true); }));
}

// Presses the button that reads `text`, once it is there and enabled.
inline void press(WebDriver& driver, const std::string& text) {
  ASSERT_TRUE(wait_until([&] {
    return driver.run(R"js(
      const [text, done] = arguments;
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
      // A busy control is marked unavailable rather than disabled, so that it keeps its focus.
      const usable = !!button && !button.disabled && button.getAttribute("aria-disabled") !== "true";
      done(usable);
      // Clicked after the answer: a script whose click starts a command got no answer from the driver.
      if (usable) setTimeout(() => button.click(), 0);
    )js", Json::array({text})) == Json(true);
  })) << text << " not among "
       << driver.run("arguments[0]([...document.querySelectorAll('button')].map((b) => b.textContent))").dump();
}

// The size of the page in the window: innerWidth and innerHeight.
struct WindowSize {
  int width;
  int height;
};

// Resizes the window and waits until the page has seen the new size.
inline void resize_window(WebDriver& driver, WindowSize size) {
  driver.set_window_size(size.width, size.height);
  ASSERT_TRUE(wait_until([&] {
    return driver.run("arguments[0]([innerWidth, innerHeight])") == Json::array({size.width, size.height});
  })) << driver.run("arguments[0]([innerWidth, innerHeight])").dump();
}

// The text of the first element that `selector` finds; empty when there is none.
inline std::string text_of(WebDriver& driver, const std::string& selector) {
  const Json text = driver.run("const [s, done] = arguments; const e = document.querySelector(s);"
                               "done(e ? e.textContent : null)",
                               Json::array({selector}));
  return text.is_string() ? text.get<std::string>() : "";
}

// Keeps what the window shows as <folder>/<screen>-<theme>-<width>x<height>.png.
inline void keep_screenshot(WebDriver& driver, const fs::path& folder, const std::string& screen,
                            const std::string& theme, WindowSize size) {
  const std::string png = driver.screenshot();
  EXPECT_TRUE(png.starts_with("\x89PNG")) << screen;
  std::ofstream(folder / (screen + "-" + theme + "-" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                          ".png"),
                std::ios::binary)
      << png;
}

// Whether the first element `selector` finds is shown: in the page and laid out (a view kept out of
// sight while it gathers its first answers is not).
inline bool shows(WebDriver& driver, const std::string& selector) {
  return driver.run("const [s, done] = arguments; const e = document.querySelector(s);"
                    "done(!!e && e.getClientRects().length > 0)",
                    Json::array({selector})) == Json(true);
}

inline std::string screen_title(WebDriver& driver) {
  return driver.run("const e = document.querySelector('.center-state h2'); arguments[0](e ? e.textContent : '')")
      .get<std::string>();
}

// Records in window.__bodyFocus every moment the focus rests on the page itself from the first Tab on,
// with the watch the browser tests use (focus-watch.js). Once per document; answers true.
inline Json watch_focus(WebDriver& driver) {
  static const std::string script =
      read_text(testing::source_dir() / "web" / "tests" / "browser" / "focus-watch.js") + "\narguments[0](true);";
  return driver.run(script);
}

// What holds the focus: the control's name, or "(page)" when it rests on the page itself.
inline std::string focused(WebDriver& driver) {
  return driver
      .run(R"js(
        const e = document.activeElement;
        arguments[0](e === null || e === document.body ? "(page)"
                                                       : (e.getAttribute("aria-label") || e.textContent || e.tagName).trim());
      )js")
      .get<std::string>();
}

// Presses Tab (Shift+Tab with `backwards`) until the control that reads `name` has the focus.
inline void tab_to(WebDriver& driver, const std::string& name, bool backwards = false) {
  std::vector<std::string> stops;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(driver.press_key(WebDriver::kTab, backwards), Json()) << name;
    stops.push_back(focused(driver));
    if (stops.back() == name) return;
  }
  ADD_FAILURE() << name << " never took the focus; it went through " << Json(stops).dump();
}

}  // namespace halvenor::host::program_session
