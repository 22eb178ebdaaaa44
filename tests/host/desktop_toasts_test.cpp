// Desktop notifications with the real Linux parts: the program's desktop entry, the desktop's readings
// and a mock notification server on a private session bus; the confirm loop runs on a worker while this
// thread runs the main loop that receives the server's replies.

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "notifications/desktop_toasts.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "testing/private_session.hpp"

namespace halvenor::notifications {
namespace {

namespace linux_impl = platform::linux_impl;

// One private session bus with in-memory settings, made when the file's statics start and shared
// by every test here; its root folder holds the desktop entry, the mock's log and the data folder
// the backend reads.
testing::PrivateSession* const session = testing::session_with_memory_settings();

class DesktopToasts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry's file name, without `.desktop`, is the hint that registration later reports, as
    // RegisteredShownAndConfirmed checks.
    const auto entry = session->root() / "data" / "applications" / "com.halvenor.zentrik.desktop";
    std::filesystem::create_directories(entry.parent_path());
    // `Exec` names this test binary by its resolved path, so the entry describes the running
    // process.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Halvenor\nExec="
                         << std::filesystem::canonical("/proc/self/exe").string() << " %u\n";
  }

  void start_server(std::vector<std::string> args) {
    // The given arguments follow the python-dbusmock module call, so each test chooses between the
    // notification template and a bare mock object.
    args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
    mock_ = std::make_unique<testing::Child>(args, session->root() / "mock.log");
    // Waiting for the bus name keeps the backend from calling before the server is up.
    ASSERT_TRUE(testing::wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  }

  void TearDown() override {
    if (mock_) mock_->stop();
    // The next test's start_server also waits on this name, so the old server must have let it go
    // first or that wait would pass too early.
    testing::wait_until([] { return !testing::name_has_owner("org.freedesktop.Notifications"); });
  }

  // `process_` is passed both here and to the server, so a test can read the desktop-entry hint
  // that registration set on it.
  std::shared_ptr<DesktopToastBackend> backend(std::shared_ptr<linux_impl::DbusToastServer> server) {
    DesktopToastParts parts;
    parts.identity = std::make_shared<linux_impl::DesktopEntryStore>(session->root() / "data");
    parts.process = process_;
    parts.environment = std::make_shared<linux_impl::LinuxNotificationEnvironment>();
    parts.server = std::move(server);
    parts.clock = std::make_shared<support::SystemClock>();
    parts.sleeper = std::make_shared<support::SystemSleeper>();
    parts.console_origin = "https://console.example.test";
    return std::make_shared<DesktopToastBackend>(std::move(parts));
  }

  // show_toast on a worker, as the loop runs it, while this thread runs the main loop.
  static std::expected<void, std::string> show(ToastBackend& toasts, const RecentNotification& item) {
    auto result = std::async(std::launch::async, [&] { return toasts.show_toast(item); });
    // A zero wait plus one non-blocking iteration and a 5 ms sleep per turn lets the server's
    // replies be dispatched between checks; blocking in `get()` alone would leave them
    // undelivered.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result.get();
  }

  std::shared_ptr<linux_impl::LinuxProcessIdentity> process_ = std::make_shared<linux_impl::LinuxProcessIdentity>();
  std::unique_ptr<testing::Child> mock_;
};

const RecentNotification kItem{"outbound-0123456789abcdef0123456789ABCDEF", "Готово", "a & b", "", "/activity"};

TEST_F(DesktopToasts, RegisteredShownAndConfirmed) {
  start_server({"--template", "notification_daemon", "-p", R"({"capabilities": "body actions"})"});
  auto toasts = backend(linux_impl::DbusToastServer::create(process_, [](const std::string&) {}));
  // Permission stays unavailable until ensure_toast_registration has run once.
  EXPECT_EQ(toasts->notification_permission(), NotificationPermission::unavailable);  // not stamped yet
  EXPECT_EQ(toasts->ensure_toast_registration(), NotificationPermission::allowed);
  EXPECT_EQ(process_->desktop_entry_hint(), "com.halvenor.zentrik");
  EXPECT_TRUE(show(*toasts, kItem));
}

TEST_F(DesktopToasts, ASilentServerIsNotRetained) {
  // A bare mock object without the template's methods, so the test can define Notify itself.
  start_server({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications"});
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The added Notify waits 10 seconds before it returns an id; the 10000 ms bound applies to this
  // AddMethod call only.
  GVariant* added = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
      "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                    "import time; time.sleep(10); ret = 1"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(added, nullptr);
  g_variant_unref(added);
  g_object_unref(bus);
  auto toasts = backend(linux_impl::DbusToastServer::create(process_, [](const std::string&) {}));
  // Registration still succeeds because the name is owned; only the slow Notify leads show_toast
  // to report kNotRetained.
  ASSERT_EQ(toasts->ensure_toast_registration(), NotificationPermission::allowed);
  EXPECT_EQ(show(*toasts, kItem), std::unexpected(std::string(kNotRetained)));
}

}  // namespace
}  // namespace halvenor::notifications
