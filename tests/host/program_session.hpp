#pragma once
// The real `halvenor` program in a desktop session of its own: each test process gets a private
// session bus, an unlocked keyring on it, temporary home and XDG folders, a browser stand-in that
// records the pages it is asked to open, and the fake service the program talks to. The program and
// every helper it starts inherit this process's environment, so tests running side by side never meet
// on a bus name, a keyring item or a folder.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <signal.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <source_location>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "host/tray.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/time.hpp"
#include "testing/build_paths.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/private_session.hpp"
#include "testing/tray_host.hpp"

// Last: its macros (None, Status, Success…) must not reach other headers.
#include <X11/Xlib.h>

namespace halvenor::host::program_session {

namespace fs = std::filesystem;

inline const fs::path kProgram = testing::binary_dir() / "src" / "host" / "halvenor";

using testing::Child;
using testing::name_has_owner;
using testing::wait_until;

inline std::string read_text(const fs::path& file) {
  return support::read_bounded(file, std::size_t{16} * 1024 * 1024).value_or("");
}

inline std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// The unique name behind a well-known one, or empty.
inline std::string name_owner(const std::string& name) {
  GVariant* reply = testing::bus_call("GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
  std::string owner;
  if (reply != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    owner = text;
    g_variant_unref(reply);
  }
  return owner;
}

// The process that owns a well-known name on the session bus, or 0.
inline pid_t process_owning(const std::string& name) {
  const std::string owner = name_owner(name);
  if (owner.empty()) return 0;
  GVariant* reply = testing::bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()), "(u)");
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The session's keyring stopped for as long as this lives (or until `go_on`), as a keyring busy with
// something else or one that stopped answering: the program's calls to it wait. It goes on whatever
// ends the test, so that no later step or test meets a stopped keyring.
class KeyringStopped {
 public:
  KeyringStopped() : pid_(process_owning("org.freedesktop.secrets")) {
    EXPECT_GT(pid_, 0) << "no keyring on the session bus";
    if (pid_ > 0) {
      EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    }
  }
  ~KeyringStopped() { go_on(); }
  KeyringStopped(const KeyringStopped&) = delete;
  KeyringStopped& operator=(const KeyringStopped&) = delete;

  void go_on() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// Ends the running program at once, as the system does to a process it kills (no clean-up of any
// kind), and waits until its single-instance name is free for the next start. False when no program
// owned the name.
inline bool kill_program() {
  const pid_t pid = process_owning(std::string(app::kIdentifier));
  if (pid == 0 || ::kill(pid, SIGKILL) != 0) return false;
  return wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); });
}

// The tray as a tray host reaches it on the bus. The bound only ends a hang: the program answers on its
// main loop, which a loaded machine may keep busy with the window for many seconds.
inline GVariant* call_item(const std::string& owner, std::string_view path, const char* interface, const char* method,
                    GVariant* parameters) {
  GDBusConnection* bus = session_bus();
  GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), std::string(path).c_str(), interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The menu's top level: item id by label.
inline std::vector<std::pair<std::string, gint32>> read_menu(const std::string& owner) {
  std::vector<std::pair<std::string, gint32>> items;
  GVariant* layout = call_item(owner, kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return items;
  for (const auto& entry : testing::menu_entries(layout)) items.emplace_back(entry.label(), entry.id);
  g_variant_unref(layout);
  return items;
}

inline void click(const std::string& owner, gint32 id) {
  GVariant* reply = call_item(owner, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

// Chooses the tray menu's «Выйти» as a tray host does, and waits until the program has let its
// single-instance name go.
inline void quit_from_tray() {
  const std::string owner = name_owner(std::string(app::kIdentifier));
  ASSERT_FALSE(owner.empty());
  std::vector<std::pair<std::string, gint32>> menu;
  // The menu is there once the setup hook has run.
  ASSERT_TRUE(wait_until([&] {
    menu = read_menu(owner);
    return menu.size() == 3;
  }));
  ASSERT_EQ(menu[2].first, "Выйти (синхронизация остановится)");
  click(owner, menu[2].second);
  ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }));
}

// Ends the program at the tray's «Выйти» (`quit`) or by a kill, then expects the run it had started,
// as the test sync client recorded it ("pid", "group"), to end with it, with every process of its group.
inline void end_program_and_expect_run_ended(bool quit, const support::Json& run) {
  if (quit) {
    quit_from_tray();
  } else {
    ASSERT_TRUE(kill_program());
  }
  EXPECT_TRUE(testing::process_dies(run.at("pid").get<pid_t>())) << run.dump();
  EXPECT_TRUE(testing::group_ends(run.at("group").get<pid_t>())) << run.dump();
}

// The X server, through libX11 loaded at run time (GTK uses it; the test links only GTK).
class Display {
 public:
  Display() {
    library_ = dlopen("libX11.so.6", RTLD_NOW);
    if (library_ == nullptr) return;
    open_ = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(library_, "XOpenDisplay"));
    close_ = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(library_, "XCloseDisplay"));
    query_tree_ = reinterpret_cast<decltype(&XQueryTree)>(dlsym(library_, "XQueryTree"));
    property_ = reinterpret_cast<decltype(&XGetWindowProperty)>(dlsym(library_, "XGetWindowProperty"));
    atom_ = reinterpret_cast<decltype(&XInternAtom)>(dlsym(library_, "XInternAtom"));
    attributes_ = reinterpret_cast<decltype(&XGetWindowAttributes)>(dlsym(library_, "XGetWindowAttributes"));
    send_ = reinterpret_cast<decltype(&XSendEvent)>(dlsym(library_, "XSendEvent"));
    flush_ = reinterpret_cast<decltype(&XFlush)>(dlsym(library_, "XFlush"));
    free_ = reinterpret_cast<decltype(&XFree)>(dlsym(library_, "XFree"));
    translate_ = reinterpret_cast<decltype(&XTranslateCoordinates)>(dlsym(library_, "XTranslateCoordinates"));
    get_image_ = reinterpret_cast<decltype(&XGetImage)>(dlsym(library_, "XGetImage"));
    // Windows of other programs on the display may go away while they are looked at: such errors
    // only mean "not this one", never the end of the test process.
    const auto set_error_handler =
        reinterpret_cast<decltype(&XSetErrorHandler)>(dlsym(library_, "XSetErrorHandler"));
    set_error_handler([](::Display*, XErrorEvent*) { return 0; });
    display_ = open_(nullptr);
  }
  ~Display() {
    if (display_ != nullptr) close_(display_);
    if (library_ != nullptr) dlclose(library_);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  [[nodiscard]] bool usable() const { return display_ != nullptr; }

  // The program's top-level window with the product's title; 0 when there is none.
  Window main_window_of(pid_t pid) {
    return top_level([&](Window window) {
      const auto owner = cardinal(window, "_NET_WM_PID");
      return owner && static_cast<pid_t>(*owner) == pid && title(window) == app::kProductName;
    });
  }

  // The top-level window with the product's title, whoever owns it; 0 when there is none.
  Window main_window() {
    return top_level([&](Window window) { return title(window) == app::kProductName; });
  }

  // Where a window's top-left corner stands on the screen.
  std::pair<int, int> origin(Window window) {
    int x = 0;
    int y = 0;
    Window child = 0;
    translate_(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // What the screen shows in a rectangle, as 0xRRGGBB, row by row; empty when it cannot be read.
  std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
    std::vector<std::uint32_t> values;
    XImage* image = get_image_(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return values;
    values.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        values.push_back(static_cast<std::uint32_t>(image->f.get_pixel(image, column, row)) & 0xffffffu);
      }
    }
    image->f.destroy_image(image);
    return values;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return window != 0 && attributes_(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom_(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom_(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_(display_, window, False, NoEventMask, &event);
    flush_(display_);
  }

 private:
  // The first top-level window that `wanted` accepts; 0 when there is none.
  Window top_level(const std::function<bool(Window)>& wanted) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (query_tree_(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      if (wanted(children[i])) found = children[i];
    }
    if (children != nullptr) free_(children);
    return found;
  }

  std::optional<unsigned long> cardinal(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (property_(display_, window, atom_(display_, name, False), 0, 1, False, AnyPropertyType, &type, &format, &items,
                  &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) free_(data);
    return value;
  }

  std::string title(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (property_(display_, window, atom_(display_, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                  &format, &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) free_(data);
    return text;
  }

  void* library_ = nullptr;
  ::Display* display_ = nullptr;
  decltype(&XOpenDisplay) open_ = nullptr;
  decltype(&XCloseDisplay) close_ = nullptr;
  decltype(&XQueryTree) query_tree_ = nullptr;
  decltype(&XGetWindowProperty) property_ = nullptr;
  decltype(&XInternAtom) atom_ = nullptr;
  decltype(&XGetWindowAttributes) attributes_ = nullptr;
  decltype(&XSendEvent) send_ = nullptr;
  decltype(&XFlush) flush_ = nullptr;
  decltype(&XFree) free_ = nullptr;
  decltype(&XTranslateCoordinates) translate_ = nullptr;
  decltype(&XGetImage) get_image_ = nullptr;
};

// The running program's main window, found through the process that owns the application's name; 0 when
// there is none.
inline Window program_window(Display& display) {
  const pid_t pid = process_owning(std::string(app::kIdentifier));
  return pid == 0 ? 0 : display.main_window_of(pid);
}

// Closes the program's window as the user would (it only hides), once it is shown, and waits until it is
// hidden; the window, for a test that waits for it to be shown again.
inline Window hide_program_window(Display& display, std::chrono::seconds bound = std::chrono::seconds(120)) {
  Window window = 0;
  EXPECT_TRUE(wait_until([&] { return (window = program_window(display)) != 0 && display.viewable(window); }, bound));
  display.request_close(window);
  EXPECT_TRUE(wait_until([&] { return !display.viewable(window); }, bound));
  return window;
}

// The session of one test process, with an unlocked keyring (a gtest environment: set up once before the
// first test of the file that made it).
class Session : public testing::PrivateSession {
 public:
  explicit Session(std::source_location made_in = std::source_location::current())
      : PrivateSession(Keyring::unlocked, made_in) {}

  static fs::path root() { return root_; }
  // Every page the browser stand-in was asked to open, one per line.
  static fs::path opened_pages() { return root_ / "opened.txt"; }
  static fs::path data_home() { return root_ / "data"; }
  static fs::path config_home() { return root_ / "config"; }

  void started() override {
    root_ = PrivateSession::root();
    // No accessibility bus in a test session; the toolkit would warn about it on every start.
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("ZENTRIK_API_ORIGIN");
    unsetenv("ZENTRIK_CONSOLE_ORIGIN");

    // The browser: a handler of https links that writes down the link it gets.
    const auto recorder = root_ / "record-page";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened_pages().string() << "\n";
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(data_home() / "applications");
    std::ofstream(data_home() / "applications" / "page-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Page recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config_home() / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=page-recorder.desktop\n";
  }

 private:
  static inline fs::path root_;
};

// A display of the test's own whose window manager never maps a window, as a window manager does with a
// window started iconified or on a workspace not shown: an Xvfb, and a client that holds the root
// window's substructure redirection (what makes a client the window manager) and grants no map request.
class DisplayThatNeverMaps {
 public:
  DisplayThatNeverMaps() {
    static int count = 0;
    const fs::path number = Session::root() / ("never-maps-" + std::to_string(++count));
    log_ = number.string() + ".log";
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>" + number.string()},
        log_);
    if (!wait_until([&] { return read_text(number).find('\n') != std::string::npos; })) return;
    name_ = ":" + read_text(number).substr(0, read_text(number).find('\n'));
    library_ = dlopen("libX11.so.6", RTLD_NOW);
    if (library_ == nullptr) return;
    const auto open = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(library_, "XOpenDisplay"));
    const auto select = reinterpret_cast<decltype(&XSelectInput)>(dlsym(library_, "XSelectInput"));
    const auto sync = reinterpret_cast<decltype(&XSync)>(dlsym(library_, "XSync"));
    close_ = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(library_, "XCloseDisplay"));
    display_ = open(name_.c_str());
    if (display_ == nullptr) return;
    select(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
    sync(display_, False);
  }
  ~DisplayThatNeverMaps() {
    if (display_ != nullptr) close_(display_);
    if (library_ != nullptr) dlclose(library_);
  }
  DisplayThatNeverMaps(const DisplayThatNeverMaps&) = delete;
  DisplayThatNeverMaps& operator=(const DisplayThatNeverMaps&) = delete;

  [[nodiscard]] bool usable() const { return display_ != nullptr; }
  // As DISPLAY names it.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string log() const { return read_text(log_); }

 private:
  std::unique_ptr<Child> xvfb_;
  fs::path log_;
  std::string name_;
  void* library_ = nullptr;
  ::Display* display_ = nullptr;
  decltype(&XCloseDisplay) close_ = nullptr;
};

// Takes the browser stand-in and every application away from the programs started from now on: the
// system's data folders without their applications, as on a machine with nothing to open a page in.
inline void leave_no_browser() {
  fs::remove(Session::data_home() / "applications" / "page-recorder.desktop");
  fs::remove(Session::config_home() / "mimeapps.list");
  const fs::path folder = Session::root() / "share-without-applications";
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator("/usr/share")) {
      if (entry.path().filename() != "applications") fs::create_directory_symlink(entry.path(), folder / entry.path().filename());
    }
  }
  setenv("XDG_DATA_DIRS", folder.c_str(), 1);
}

// Points the program at `fake` and trusts its certificate.
inline void use_service(const testing::FakeZentrik& fake) {
  setenv("ZENTRIK_API_ORIGIN", fake.api_origin().c_str(), 1);
  setenv("ZENTRIK_CONSOLE_ORIGIN", fake.console_origin().c_str(), 1);
  setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
}

// Runs secret-tool, as another client of the keyring would; its output.
inline std::string secret_tool(std::vector<std::string> arguments) {
  support::ProcessCommand command;
  command.program = "secret-tool";
  command.arguments = std::move(arguments);
  command.environment = support::Environment::inherited();
  command.output = support::OutputMode::capture;
  const auto result = support::run_process(command);
  return result ? result->output : "";
}

// One start of the program that ends by itself (a second start): its status and output.
inline support::ProcessResult run_program(std::vector<std::string> arguments) {
  support::ProcessCommand command;
  command.program = kProgram;
  command.arguments = std::move(arguments);
  command.environment = support::Environment::inherited();
  command.output = support::OutputMode::capture;
  command.error_output = support::OutputMode::capture;
  auto result = support::run_process(command);
  EXPECT_TRUE(result.has_value());
  return result.value_or(support::ProcessResult{});
}

// The first start, running until the test ends or it quits; waits until it owns the application's
// name, so that later starts hand over to it.
class Primary {
 public:
  explicit Primary(std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    static int count = 0;
    log_ = Session::root() / ("primary-" + std::to_string(++count) + ".log");
    child_ = std::make_unique<Child>(argv, log_);
  }

  bool wait_until_primary() {
    return wait_until([&] { return !child_->running() || name_has_owner(std::string(app::kIdentifier)); }) &&
           child_->running();
  }

  [[nodiscard]] Child& process() { return *child_; }
  [[nodiscard]] std::string log() const { return read_text(log_); }

 private:
  fs::path log_;
  std::unique_ptr<Child> child_;
};

}  // namespace halvenor::host::program_session
