// The real program on a desktop session: one running instance that later starts hand over to, links
// from the command line and from the desktop's link handling, the tray with a tray host's watcher,
// "quit", and the launch-at-login refresh at start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "notifications/attention_links.hpp"
#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "testing/tray_host.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

// `digit` is a hexadecimal digit: the id of a notification is 32 of them.
std::string attention_link(char digit, std::string_view path = "/activity") {
  auto link = notifications::build_attention_link("outbound-" + std::string(32, digit), path, app::kBuiltInConsoleOrigin);
  if (!link) ADD_FAILURE() << "not an attention link: " << digit << " " << path;
  return link.value_or("");
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    ASSERT_TRUE(display_.usable());
    fs::remove(Session::opened_pages());
  }

  // The primary's main window once it is shown.
  Window shown_window(Primary& primary) {
    Window window = 0;
    EXPECT_TRUE(wait_until([&] {
      window = display_.main_window_of(primary.process().pid());
      return display_.viewable(window);
    })) << primary.log();
    return window;
  }

  void close_window(Window window) {
    display_.request_close(window);
    ASSERT_TRUE(wait_until([&] { return !display_.viewable(window); }));
  }

  std::vector<std::string> opened() { return read_lines(Session::opened_pages()); }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  Display display_;
};

TEST_F(SingleInstance, LaterStartsHandOverTheirLinksShowTheWindowAndEnd) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  Window window = shown_window(primary);
  const std::string page = fake_.console_origin() + "/activity";

  // Closing only hides; a start without arguments brings the window back and does nothing else.
  close_window(window);
  auto second = run_program({});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));

  // A link as the only argument: routed by both steps of the hand-over, opened once.
  close_window(window);
  second = run_program({attention_link('a')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened(), std::vector<std::string>{page});

  // A link among other arguments is still found; a repeat of a handled link opens nothing.
  second = run_program({"extra", attention_link('b'), "more"});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  second = run_program({attention_link('a')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  second = run_program({attention_link('c')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  ASSERT_TRUE(wait_until([&] { return opened().size() >= 3; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{page, page, page}));

  // Every hand-over ended; the first start still runs, alone, and has said nothing but that no tray
  // host is there.
  EXPECT_TRUE(primary.process().running());
  EXPECT_EQ(primary.log(), "Tray icon unavailable: no StatusNotifierWatcher on the session bus\n");
}

TEST_F(SingleInstance, AFirstStartWithALinkRoutesItOnceAndKeepsRunning) {
  Primary primary({attention_link('f')});
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  shown_window(primary);
  ASSERT_TRUE(wait_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/activity"});
  // Not a start link: among other arguments the link is left alone at start.
  primary.process().stop();
  fs::remove(Session::opened_pages());
  Primary with_others({"extra", attention_link('1')});
  ASSERT_TRUE(with_others.wait_until_primary()) << with_others.log();
  shown_window(with_others);
  // A later link, opened after anything the start would have opened.
  EXPECT_EQ(run_program({attention_link('2', "/work/marker")}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/work/marker"});
}

TEST_F(SingleInstance, OptionsTheProgramDoesNotKnowStillHandTheLinkOver) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  Window window = shown_window(primary);
  const std::string page = fake_.console_origin() + "/activity";

  close_window(window);
  auto second = run_program({"--no-such-option", attention_link('d')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 1; }));
  // Not quite the diagnostics switch: an ordinary start, handed over like any other.
  close_window(window);
  second = run_program({"--Notification-Diagnostics", attention_link('7')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  EXPECT_EQ(second.output, "");
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 2; }));
  // The program's own switches are handed over too.
  second = run_program({"--automation", "-x", "--", attention_link('8')});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  ASSERT_TRUE(wait_until([&] { return opened().size() == 3; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{page, page, page}));
  EXPECT_TRUE(primary.process().running());
}

// Any client of the session bus can call the running instance's activation methods directly. Calls in
// another shape than the methods take are refused before anything reads them: the instance runs on,
// opens nothing, and the next real start still hands its link over.
TEST_F(SingleInstance, ActivationCallsOfTheWrongShapeAreRefusedAndTheInstanceRunsOn) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  const std::string owner = name_owner(std::string(app::kIdentifier));
  std::string path = "/" + std::string(app::kIdentifier);
  std::ranges::replace(path, '.', '/');
  const struct {
    const char* interface;
    const char* method;
    GVariant* arguments;
  } calls[] = {
      {"org.gtk.Application", "CommandLine", g_variant_new("(s)", attention_link('3').c_str())},
      {"org.gtk.Application", "CommandLine", g_variant_new("(oas)", "/x", nullptr)},
      {"org.gtk.Application", "Open", g_variant_new("(s)", attention_link('4').c_str())},
      {"org.gtk.Application", "Activate", g_variant_new("(s)", "x")},
      {"org.freedesktop.Application", "Open", g_variant_new("(ss)", attention_link('5').c_str(), "")},
      {"org.freedesktop.Application", "Activate", g_variant_new("(u)", 1u)},
      {"org.freedesktop.Application", "ActivateAction", g_variant_new("(s)", "quit")},
  };
  for (const auto& call : calls) {
    GVariant* reply = call_item(owner, path, call.interface, call.method, call.arguments);
    EXPECT_EQ(reply, nullptr) << call.interface << "." << call.method;
    if (reply != nullptr) g_variant_unref(reply);
  }
  // A real later start, handed over after the calls above: its page is the only one opened.
  EXPECT_EQ(run_program({attention_link('6', "/work/marker")}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/work/marker"});
  EXPECT_TRUE(primary.process().running());
}

TEST_F(SingleInstance, TheDesktopsLinkHandlingReachesTheRunningInstance) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  // The entry the program writes at its first start is what the desktop launches links with.
  const auto entry = Session::data_home() / "applications" / (std::string(app::kIdentifier) + ".desktop");
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }));
  const std::string entry_name = std::string(app::kIdentifier) + ".desktop";
  Child mime({"gio", "mime", "x-scheme-handler/zentrik", entry_name}, Session::root() / "gio-mime.log");
  ASSERT_TRUE(wait_until([&] { return mime.poll().has_value(); }));
  ASSERT_EQ(mime.poll(), 0) << read_text(Session::root() / "gio-mime.log");

  Child open({"gio", "open", attention_link('e')}, Session::root() / "gio-open.log");
  ASSERT_TRUE(wait_until([&] { return opened().size() == 1; })) << read_text(Session::root() / "gio-open.log");
  EXPECT_EQ(opened(), std::vector<std::string>{fake_.console_origin() + "/activity"});
  EXPECT_TRUE(primary.process().running());
}

std::size_t resident_kib(pid_t pid) {
  for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(SingleInstance, AFloodOfSecondStartsKeepsTheFirstOnesMemoryFlat) {
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  shown_window(primary);
  // Callbacks that belong to no request: each starts a redemption that ends without effect. A few
  // starts at a time, as a desktop would: each one is a whole process start, and one after the other
  // they take minutes on a loaded machine.
  const auto flood = [&](int starts) {
    constexpr int kAtOnce = 4;
    std::vector<std::thread> starters;
    for (int lane = 0; lane < kAtOnce; ++lane) {
      starters.emplace_back([&, lane] {
        for (int i = lane; i < starts; i += kAtOnce) {
          const auto second = run_program({"zentrik://auth/callback?state=s" + std::to_string(i) + "&code=c"});
          EXPECT_EQ(second.exit_code, 0) << second.error_output;
        }
      });
    }
    for (auto& starter : starters) starter.join();
  };
  flood(20);  // warm-up: caches and the first allocations settle
  const std::size_t before = resident_kib(primary.process().pid());
  flood(200);
  const std::size_t after = resident_kib(primary.process().pid());
  ASSERT_GT(before, 0u);
  // A leak of even a few kilobytes per start would show as megabytes here.
  EXPECT_LT(after, before + 8 * 1024) << "VmRSS " << before << " kB -> " << after << " kB";
  EXPECT_TRUE(primary.process().running());
  EXPECT_EQ(fake_.hits(testing::FakeZentrik::Endpoint::redeem), 0u);
}

TEST_F(SingleInstance, LaunchAtLoginIsRefreshedWithTheCurrentPathOnlyWhenEnabled) {
  const auto entry = Session::config_home() / "autostart" / (std::string(app::kIdentifier) + ".desktop");
  fs::create_directories(entry.parent_path());
  // Off, either way a desktop writes it: the refresh keeps the user's choice.
  for (const std::string off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    const std::string entry_text = "[Desktop Entry]\nType=Application\nExec=/old/place/halvenor\n" + off;
    std::ofstream(entry, std::ios::trunc) << entry_text;
    {
      Primary primary;
      ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
      shown_window(primary);  // setup has run by the time the window is shown and mapped
    }
    EXPECT_EQ(read_text(entry), entry_text);
  }

  std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nType=Application\nExec=/old/place/halvenor\n";
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  ASSERT_TRUE(wait_until([&] { return read_text(entry).find(kProgram.string()) != std::string::npos; }))
      << read_text(entry);
  EXPECT_EQ(read_text(entry).find("/old/place"), std::string::npos);
}

TEST_F(SingleInstance, WithoutASessionBusItRunsAloneAndSaysSo) {
  const std::string bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvenor-bus", 1);
  Primary primary;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const Window window = shown_window(primary);
  EXPECT_NE(window, 0u);
  EXPECT_TRUE(primary.process().running());
  EXPECT_TRUE(wait_until([&] { return primary.log().find("no session bus") != std::string::npos; }));
  EXPECT_NE(primary.log().find("Single instance unavailable: no session bus"), std::string::npos) << primary.log();
}

// --- the tray, seen by a tray host's watcher

// Owns the watcher's name on the session bus and answers on a thread of its own.
class Watcher {
 public:
  Watcher() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      {
        const testing::StatusNotifierWatcher watcher(bus, [this](const std::string&, const std::string& service) {
          std::lock_guard held(mutex_);
          registered_.push_back(service);
        });
        while (!stop_) {
          if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::vector<std::string> registered() {
    std::lock_guard held(mutex_);
    return registered_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> registered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SingleInstance, TheTrayRegistersWithTheWatcherAndItsMenuActs) {
  Watcher watcher;
  Primary primary;
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();
  const Window window = shown_window(primary);
  const std::string owner = name_owner(std::string(app::kIdentifier));
  ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); })) << primary.log();
  EXPECT_EQ(watcher.registered().front(), owner);

  std::vector<std::pair<std::string, gint32>> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = read_menu(owner)).size() == 3; }));
  EXPECT_EQ(menu[0].first, "Открыть Halvenor");
  EXPECT_EQ(menu[1].first, "Синхронизировать сейчас");
  EXPECT_EQ(menu[2].first, "Выйти (синхронизация остановится)");

  close_window(window);
  click(owner, menu[0].second);
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));
  close_window(window);
  GVariant* activated = call_item(owner, kTrayItemPath, "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 0, 0));
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  EXPECT_TRUE(wait_until([&] { return display_.viewable(window); }));

  // Synchronisation is not part of this build: the item changes nothing and the program goes on.
  click(owner, menu[1].second);
  EXPECT_TRUE(primary.process().running());

  click(owner, menu[2].second);
  ASSERT_TRUE(wait_until([&] { return primary.process().poll().has_value(); }));
  EXPECT_EQ(primary.process().poll(), 0) << primary.log();
}

// A window manager that leaves the window unmapped (started iconified, or on a workspace not shown): the
// tray and the background loops start all the same, the supervisor's first pass delivering the outbox
// an earlier run left, and the window stays as the window manager keeps it.
TEST_F(SingleInstance, AWindowThatNeverMapsStillGetsItsTrayAndItsLoops) {
  DisplayThatNeverMaps never_maps;
  ASSERT_TRUE(never_maps.usable()) << never_maps.log();
  const Json outbox = Json::array({Json{{"clientId", "client-left"}, {"clientToken", "token-left"}}});
  ASSERT_TRUE(pending_revocations().write(outbox.dump()).has_value());
  Watcher watcher;
  const std::string session_display = std::getenv("DISPLAY");
  setenv("DISPLAY", never_maps.name().c_str(), 1);
  Primary primary;
  setenv("DISPLAY", session_display.c_str(), 1);
  ASSERT_TRUE(primary.wait_until_primary()) << primary.log();

  ASSERT_TRUE(wait_until([&] { return !watcher.registered().empty(); }, std::chrono::seconds(120))) << primary.log();
  EXPECT_EQ(watcher.registered().front(), name_owner(std::string(app::kIdentifier)));
  ASSERT_TRUE(wait_until([&] { return fake_.hits(testing::FakeZentrik::Endpoint::disconnect) == 1; },
                         std::chrono::seconds(120)))
      << primary.log();
  EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }));
  setenv("DISPLAY", never_maps.name().c_str(), 1);
  Display unmapped;
  setenv("DISPLAY", session_display.c_str(), 1);
  ASSERT_TRUE(unmapped.usable());
  const Window window = unmapped.main_window_of(primary.process().pid());
  EXPECT_NE(window, 0u);
  EXPECT_FALSE(unmapped.viewable(window));
}

}  // namespace
}  // namespace halvenor::host
