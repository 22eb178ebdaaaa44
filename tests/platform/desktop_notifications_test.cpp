/*
 * Drives the Linux notification code on a private session bus with in-memory settings.
 * LinuxNotificationEnvironment is checked for whether a notification server exists or could be
 * started, for the GNOME banner and per-application switches, and for screen-saver state.
 * DbusToastServer sends Notify calls to a mock server and confirms the tag/group keys the server
 * accepted. It turns ActionInvoked signals from the server's own connection into link clicks, and
 * keeps the shown notifications in a JSON file written off the main loop, so a later run can still
 * resolve clicks. Replies and signals are dispatched on the default GLib main context, which the
 * tests spin while they wait. DesktopEntryStore is checked reading and stamping the .desktop file.
 */
#include "platform/linux/desktop_notifications.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/notification_server.hpp"
#include "testing/private_session.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::platform::linux_impl {
namespace {

// Created once for the whole process. Every test shares its bus, its folder of activatable
// services and its root folder, where the mock logs are written.
testing::PrivateSession* const session = testing::session_with_memory_settings();

// One session connection is created on first use and kept for the life of the process. Signals
// emitted on it come from a sender other than the mock server, so they stand in for another peer.
GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// Runs the main loop until `condition` holds.
bool spin_until(const std::function<bool()>& condition) {
  // Each attempt first dispatches every pending source without blocking (may_block is FALSE), so
  // D-Bus replies and signals reach their handlers, and then checks the condition. wait_until
  // repeats the attempts and bounds the wait.
  return testing::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return condition();
  });
}

// A synchronous call with a 10-second timeout. An error is recorded as a non-fatal test failure
// and a null reply is returned; the caller owns and unrefs any reply.
GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus(), name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

// A python-dbusmock server on the private bus, ended with this object.
class Mock {
 public:
  // Starts "python3 -m dbusmock" with the given bus name, object path and interface, logging to a
  // file under the session root. The constructor returns only once the name is owned, so calls
  // made right after it reach the mock.
  Mock(std::vector<std::string> args, std::string name) : name_(std::move(name)) {
    args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
    child_ = std::make_unique<testing::Child>(args, session->root() / ("mock-" + name_ + ".log"));
    EXPECT_TRUE(testing::wait_until([&] { return testing::name_has_owner(name_); })) << name_;
  }
  // Waits until the name is released, so a server started by a later test can take the name.
  ~Mock() {
    child_->stop();
    testing::wait_until([&] { return !testing::name_has_owner(name_); });
  }
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

 private:
  std::string name_;
  std::unique_ptr<testing::Child> child_;
};

// The capabilities are the words the mock server reports to GetCapabilities; with "body" and no
// "body-markup", the server takes plain text.
std::unique_ptr<testing::notification_server::Server> notification_server(const char* capabilities) {
  return std::make_unique<testing::notification_server::Server>(capabilities, session->root() / "mock-notifications.log");
}

using testing::notification_server::notify_calls;

// Holds the process identity, the links clicked so far and the toast server. The click callback
// captures this, so copying is deleted to keep that pointer valid.
struct Server {
  std::shared_ptr<LinuxProcessIdentity> process = std::make_shared<LinuxProcessIdentity>();
  std::vector<std::string> clicks;
  std::shared_ptr<DbusToastServer> server;
  explicit Server(std::filesystem::path shown_file = {}, DbusToastServer::ShownFileWriter write_shown = {}) {
    (void)process->set_application_id("com.halvenor.zentrik.desktop");
    server = DbusToastServer::create(
        process, [this](const std::string& link) { clicks.push_back(link); }, std::move(shown_file),
        std::move(write_shown));
  }
  // The kept file is written off the main loop: a test's folder goes only once that is done.
  ~Server() {
    if (server) {
      // Waits up to 60 seconds for any pending write of the kept file, and fails the test if it
      // does not finish.
      EXPECT_TRUE(server->finish_keeping(std::chrono::seconds(60)));
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

// The title has a '<' and the body an '&', so a test can tell whether plain text or the escaped
// body_markup was sent. The link is what a click must hand back.
ToastRequest toast(std::string tag = "0123456789abcdef", std::string group = "0123456789ABCDEF") {
  ToastRequest request;
  request.title = "Title <1>";
  request.body = "a & b";
  request.body_markup = "a &amp; b";
  request.link = "zentrik://attention/open?id=x&path=%2Factivity";
  request.tag = std::move(tag);
  request.group = std::move(group);
  return request;
}

// Looks the key up in the server's confirmed history; an unreadable history counts as not held.
bool holds(DbusToastServer& server, const ToastKey& key) {
  const auto keys = server.history();
  return keys && std::find(keys->begin(), keys->end(), key) != keys->end();
}

// "server" emits ActionInvoked from the mock server's own connection. Anything else emits it from
// the test's connection as a broadcast, a different sender that the toast server must ignore.
void emit_action(const char* sender_kind, guint32 id, const char* action) {
  if (std::string_view(sender_kind) == "server") {
    testing::notification_server::emit_action(id, action);
  } else {
    g_dbus_connection_emit_signal(bus(), nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action), nullptr);
  }
}


// With no notification server on the bus and none that could be started, setting() reads as empty
// rather than as a value.
TEST(NotificationEnvironment, NoServerMeansUnreadableSetting) {
  LinuxNotificationEnvironment environment;
  EXPECT_FALSE(environment.setting());
  EXPECT_EQ(environment.session(), 5);
}

// A service file alone, whose Exec would fail, is enough: a server the bus could start counts as
// present. ReloadConfig makes the bus see the file. Afterwards the file is removed and the bus
// reloaded again, so later tests do not find a server.
TEST(NotificationEnvironment, ActivatableServerCounts) {
  const auto file = session->services() / "org.freedesktop.Notifications.service";
  std::ofstream(file) << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  GVariant* reloaded = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", nullptr);
  if (reloaded != nullptr) g_variant_unref(reloaded);
  LinuxNotificationEnvironment environment;
  EXPECT_TRUE(testing::wait_until([&] { return environment.setting() == 0; }));
  std::filesystem::remove(file);
  reloaded = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", nullptr);
  if (reloaded != nullptr) g_variant_unref(reloaded);
}

// Turning show-banners off moves mode() from 0 to 1. The per-application switch is found through
// application-children: its path uses the desktop id with dots replaced by dashes, and its
// application-id key holds the full desktop id. With enable false, setting() reads 1.
TEST(NotificationEnvironment, GnomeSettings) {
  const auto server = notification_server("body actions");
  LinuxNotificationEnvironment environment;
  EXPECT_EQ(environment.setting(), 0);
  EXPECT_EQ(environment.mode(), 0);

  GSettings* notifications = g_settings_new("org.gnome.desktop.notifications");
  g_settings_set_boolean(notifications, "show-banners", FALSE);
  EXPECT_EQ(environment.mode(), 1);
  // Settings live in memory for the whole process, so each changed key is set back for the tests
  // that follow.
  g_settings_set_boolean(notifications, "show-banners", TRUE);

  const char* children[] = {"other-app", "com-halvenor-zentrik", nullptr};
  g_settings_set_strv(notifications, "application-children", children);
  GSettings* ours = g_settings_new_with_path("org.gnome.desktop.notifications.application",
                                             "/org/gnome/desktop/notifications/application/com-halvenor-zentrik/");
  g_settings_set_string(ours, "application-id", "com.halvenor.zentrik.desktop");
  g_settings_set_boolean(ours, "enable", FALSE);
  EXPECT_EQ(environment.setting(), 1);
  g_settings_set_boolean(ours, "enable", TRUE);
  EXPECT_EQ(environment.setting(), 0);
  g_object_unref(ours);
  g_object_unref(notifications);
}

// A schema source holding only an unrelated schema has none of the notification schemas. The
// environment then reports the defaults 0 and 0 rather than failing.
TEST(NotificationEnvironment, MissingSchemasReadAsDefaults) {
  const auto server = notification_server("body actions");
  testing::TemporaryFolder folder("halvenor-schemas");
  folder.put("other.gschema.xml",
             "<schemalist><schema id=\"org.example.other\" path=\"/org/example/other/\">"
             "<key name=\"x\" type=\"b\"><default>true</default></key></schema></schemalist>");
  // The source needs the compiled gschemas file, so compiling must succeed before the folder is
  // opened.
  ASSERT_EQ(std::system(("glib-compile-schemas " + folder.path().string()).c_str()), 0);
  GSettingsSchemaSource* source =
      g_settings_schema_source_new_from_directory(folder.path().c_str(), nullptr, FALSE, nullptr);
  ASSERT_NE(source, nullptr);
  LinuxNotificationEnvironment environment(source);
  g_settings_schema_source_unref(source);
  EXPECT_EQ(environment.setting(), 0);
  EXPECT_EQ(environment.mode(), 0);
}

// The mock gets a GetActive method that answers true, and session() then reports 1.
TEST(NotificationEnvironment, ActiveScreenSaver) {
  Mock saver({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
             "org.freedesktop.ScreenSaver");
  GVariant* added = call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.DBus.Mock",
                         "AddMethod",
                         g_variant_new("(sssss)", "org.freedesktop.ScreenSaver", "GetActive", "", "b", "ret = True"));
  if (added != nullptr) g_variant_unref(added);
  LinuxNotificationEnvironment environment;
  EXPECT_EQ(environment.session(), 1);
}

TEST(DbusToastServer, ShowsConfirmsReplacesAndClicks) {
  const auto mock = notification_server("body actions");
  Server server;
  ASSERT_TRUE(server.server);
  ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  auto failures = std::make_shared<ToastFailures>();
  ASSERT_TRUE(server.server->show(toast(), failures));
  // The key is confirmed only once the Notify reply has come back, so the test spins the loop
  // until it shows up in history.
  ASSERT_TRUE(spin_until([&] { return holds(*server.server, {"0123456789abcdef", "0123456789ABCDEF"}); }));
  // The same pair again replaces the first one.
  ASSERT_TRUE(server.server->show(toast(), failures));
  // Showing the same tag and group again sends a second Notify whose replaces field holds the
  // first notification's id.
  ASSERT_TRUE(spin_until([&] { return notify_calls().size() == 2 && holds(*server.server, {"0123456789abcdef", "0123456789ABCDEF"}); }));
  // Neither of the two shows reported a failure.
  EXPECT_FALSE(failures->try_receive());
  const auto calls = notify_calls();
  EXPECT_EQ(calls[0].replaces, 0U);
  EXPECT_NE(calls[1].replaces, 0U);
  EXPECT_EQ(calls[0].summary, "Title <1>");
  EXPECT_EQ(calls[0].body, "a & b");  // no "body-markup": plain text
  EXPECT_EQ(calls[0].desktop_entry, "com.halvenor.zentrik");
  // Actions come in key/label pairs: one "default" action with its label.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Открыть"}));

  const guint32 id = calls[1].replaces;  // a replacement keeps the id it replaces
  // Of these four signals, only the last is a click. The first comes from another sender, the
  // second carries an unknown id, and the third names another action; the exact single-element
  // list below shows all three were ignored.
  emit_action("foreign", id, "default");
  emit_action("server", id + 100, "default");
  emit_action("server", id, "other");
  emit_action("server", id, "default");
  ASSERT_TRUE(spin_until([&] { return !server.clicks.empty(); }));
  EXPECT_EQ(server.clicks, (std::vector<std::string>{"zentrik://attention/open?id=x&path=%2Factivity"}));

  // remove forgets the key at once, with no round trip through the loop.
  server.server->remove("0123456789abcdef", "0123456789ABCDEF");
  EXPECT_FALSE(holds(*server.server, {"0123456789abcdef", "0123456789ABCDEF"}));
}

// The server's ids in the file that keeps the shown notifications.
std::vector<std::uint64_t> kept_ids(const std::filesystem::path& file) {
  std::vector<std::uint64_t> ids;
  const auto text = support::read_bounded(file, 65536);
  const auto document = text ? support::parse_json(*text) : std::unexpected(std::string("no file"));
  if (!document || !document->contains("notifications")) return ids;
  for (const auto& item : (*document)["notifications"]) ids.push_back(item.value("id", std::uint64_t{0}));
  return ids;
}

TEST(DbusToastServer, AClickOnANotificationShownBeforeARestartOpensItsLink) {
  const auto mock = notification_server("body actions");
  testing::TemporaryFolder folder("halvenor-shown");
  const auto file = folder.path() / "companion" / "shown-notifications.json";
  std::vector<std::uint64_t> ids;
  {
    Server earlier(file);
    ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
    ASSERT_TRUE(earlier.server->show(toast(), std::make_shared<ToastFailures>()));
    ASSERT_TRUE(earlier.server->show(toast("1111111111111111", "2222222222222222"), std::make_shared<ToastFailures>()));
    // The assignment inside the condition keeps the last ids read, which the rest of the test
    // reuses.
    ASSERT_TRUE(spin_until([&] { return (ids = kept_ids(file)).size() == 2; }));
  }
  // The program again, after a restart. Once its own first notification is confirmed, it knows the
  // server too (the server's name was asked for first).
  Server later(file);
  ASSERT_TRUE(later.server->show(toast("3333333333333333", "4444444444444444"), std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return holds(*later.server, {"3333333333333333", "4444444444444444"}); }));
  // The foreign click and the click for an unknown id are ignored, while the first run's id opens
  // its link in the new run.
  emit_action("foreign", static_cast<guint32>(ids[0]), "default");
  emit_action("server", static_cast<guint32>(ids[1]) + 100, "default");
  emit_action("server", static_cast<guint32>(ids[0]), "default");
  ASSERT_TRUE(spin_until([&] { return !later.clicks.empty(); }));
  EXPECT_EQ(later.clicks, (std::vector<std::string>{"zentrik://attention/open?id=x&path=%2Factivity"}));
  // History holds only the notification confirmed in this run, not the two that were read from the
  // file.
  EXPECT_EQ(later.server->history()->size(), 1u) << "only this run's notifications confirm a delivery";

  // One the server closes is forgotten; the other stays known.
  GVariant* closed = testing::notification_server::call("org.freedesktop.Notifications", "CloseNotification",
                                                         g_variant_new("(u)", static_cast<guint32>(ids[0])));
  if (closed != nullptr) g_variant_unref(closed);
  // After the close, the file still holds two entries: the first run's remaining one, now first,
  // and this run's own.
  ASSERT_TRUE(spin_until([&] { return kept_ids(file).size() == 2 && kept_ids(file)[0] == ids[1]; }));
  // The closed id is no longer resolved, so only the second signal adds a click.
  emit_action("server", static_cast<guint32>(ids[0]), "default");
  emit_action("server", static_cast<guint32>(ids[1]), "default");
  ASSERT_TRUE(spin_until([&] { return later.clicks.size() == 2; }));
  EXPECT_EQ(later.clicks.back(), "zentrik://attention/open?id=x&path=%2Factivity");

  // A restart whose first event is a click: the kept file is read before the click is looked up. The
  // click is repeated until the new run has learnt the server's name.
  Server again(file);
  // The click is sent again on every attempt, because this new run reads the kept file and learns
  // the server's name only after it starts.
  ASSERT_TRUE(spin_until([&] {
    emit_action("server", static_cast<guint32>(ids[1]), "default");
    return !again.clicks.empty();
  }));
  EXPECT_EQ(again.clicks.front(), "zentrik://attention/open?id=x&path=%2Factivity");
}

// A disk that stalls: each write of the kept file waits until the test lets the disk go, then writes as
// the program does. It records the documents written and whether two writes ever overlapped.
class StalledDisk {
 public:
  // Notes an overlap if another write is still running when this one starts. It waits until go()
  // or the 30-second bound, then writes the file as the program does and records the document it
  // wrote.
  DbusToastServer::ShownFileWriter writer() {
    return [this](const std::filesystem::path& file, std::string_view document) {
      {
        std::unique_lock lock(mutex_);
        overlapped_ = overlapped_ || writing_;
        writing_ = true;
        ++started_;
        // The bound only ends a hang: a write that reaches it was waited for by the main loop.
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return going_; })) held_to_the_bound_ = true;
      }
      auto written = support::write_atomically_unique(file, document);
      const std::lock_guard lock(mutex_);
      writing_ = false;
      documents_.emplace_back(document);
      return written;
    };
  }
  void go() {
    {
      const std::lock_guard lock(mutex_);
      going_ = true;
    }
    changed_.notify_all();
  }
  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  // True only while a write is running, has not been released and has not been ended by the bound.
  bool stalled() {
    const std::lock_guard lock(mutex_);
    return writing_ && !going_ && !held_to_the_bound_;
  }
  bool overlapped() {
    const std::lock_guard lock(mutex_);
    return overlapped_;
  }
  std::size_t written() {
    const std::lock_guard lock(mutex_);
    return documents_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool going_ = false;
  bool writing_ = false;
  bool overlapped_ = false;
  bool held_to_the_bound_ = false;
  int started_ = 0;
  std::vector<std::string> documents_;
};

// The kept file is written off the main loop: while the disk holds a write, notifications are still
// shown, closed and clicked, and once it goes on the file holds the latest state, written one write at a
// time.
TEST(DbusToastServer, AStalledDiskNeverHoldsTheMainLoopAndTheLatestStateIsKept) {
  const auto mock = notification_server("body actions");
  testing::TemporaryFolder folder("halvenor-shown");
  const auto file = folder.path() / "companion" / "shown-notifications.json";
  StalledDisk disk;
  Server server(file, disk.writer());
  ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  const ToastKey first{"0123456789abcdef", "0123456789ABCDEF"};
  const ToastKey second{"1111111111111111", "2222222222222222"};
  ASSERT_TRUE(server.server->show(toast(first.tag, first.group), std::make_shared<ToastFailures>()));
  // The first show starts the first write, which now stalls.
  ASSERT_TRUE(spin_until([&] { return disk.started() == 1; }));

  auto marker = toast(second.tag, second.group);
  // The link "second" tells this notification's click apart from the first one's.
  marker.link = "second";
  ASSERT_TRUE(server.server->show(marker, std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return holds(*server.server, second); }));
  // The mock numbers from 1.
  GVariant* closed = testing::notification_server::call("org.freedesktop.Notifications", "CloseNotification",
                                                         g_variant_new("(u)", 1u));
  if (closed != nullptr) g_variant_unref(closed);
  ASSERT_TRUE(spin_until([&] { return !holds(*server.server, first); }));
  // Id 2 is the second notification, so its click yields "second" even while the disk is still
  // held.
  emit_action("server", 2, "default");
  ASSERT_TRUE(spin_until([&] { return !server.clicks.empty(); }));
  EXPECT_EQ(server.clicks, std::vector<std::string>{"second"});
  EXPECT_TRUE(disk.stalled()) << "the main loop went on while the disk held the first write";
  EXPECT_EQ(disk.started(), 1) << "no write starts while another runs";

  disk.go();
  // Once released, the held write finishes, then the one write that collected the later changes
  // runs, and finish_keeping waits for both.
  ASSERT_TRUE(server.server->finish_keeping(std::chrono::seconds(60)));
  EXPECT_FALSE(disk.overlapped());
  // The first notification was closed, so only id 2 remains in the file.
  EXPECT_EQ(kept_ids(file), std::vector<std::uint64_t>{2});
  // The changes made while the disk stalled went into one write, of the state they left.
  EXPECT_EQ(disk.written(), 2u);
}

// A quit while the disk stalls a write gives the write a bound and ends with its staging file still
// beside the kept file. The next start removes it, and any other that a writer since ended left, even
// when it shows nothing.
TEST(DbusToastServer, AStagingFileThatAQuitLeftGoesAtTheNextStart) {
  const auto mock = notification_server("body actions");
  testing::TemporaryFolder folder("halvenor-shown");
  const auto file = folder.path() / "companion" / "shown-notifications.json";
  std::filesystem::create_directories(file.parent_path());
  // Lists the staging files beside the kept file, which are the names ending in ".partial".
  const auto staged_entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().ends_with(".partial")) names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // The run that quits: its write has staged part of the document when the disk stalls.
  std::mutex mutex;
  std::condition_variable changed;
  bool going = false;
  bool staged = false;
  // Writes half the document to a unique staging file and reports it as staged. It then waits for
  // going, up to 60 seconds, and fails with io_error without ever renaming, so the staging file
  // stays behind.
  auto stalled_write = [&](const std::filesystem::path& target, std::string_view document) {
    (void)support::write_in_place(support::unique_partial_sibling(target), document.substr(0, document.size() / 2));
    std::unique_lock lock(mutex);
    staged = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return going; });
    return std::expected<void, std::error_code>(std::unexpected(std::make_error_code(std::errc::io_error)));
  };
  {
    Server quitting(file, stalled_write);
    ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
    ASSERT_TRUE(quitting.server->show(toast(), std::make_shared<ToastFailures>()));
    ASSERT_TRUE(spin_until([&] {
      const std::lock_guard lock(mutex);
      return staged;
    }));
    // With a 1-millisecond bound, finish_keeping gives up and reports false while the write is
    // held.
    EXPECT_FALSE(quitting.server->finish_keeping(std::chrono::milliseconds(1))) << "the disk still holds the write";
    // One that a killed writer of another process left.
    const pid_t ended = ::fork();
    // The child exits at once. After waitpid has reaped it, its pid names no running process, so a
    // staging file named with that pid belongs to a writer that has ended.
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    (void)support::write_in_place(file.string() + "." + std::to_string(ended) + "-7.partial", "{");
    // One staging file is the quitting run's own and the other is the dead writer's.
    ASSERT_EQ(staged_entries().size(), 2u);

    // The next start (the program replaced by itself keeps its process id), with nothing to show.
    Server next(file);
    EXPECT_TRUE(testing::wait_until([&] { return staged_entries().empty(); })) << staged_entries().front();

    {
      // The held write is released before the scope ends. quitting's destructor waits up to 60
      // seconds in finish_keeping, so it returns promptly once the write answers io_error.
      const std::lock_guard lock(mutex);
      going = true;
    }
    changed.notify_all();
  }
}

TEST(DbusToastServer, WhatAnotherServerShowedIsNotClicked) {
  testing::TemporaryFolder folder("halvenor-shown");
  const auto file = folder.path() / "shown-notifications.json";
  std::vector<std::uint64_t> earlier_ids;
  {
    // The first mock is created inside the block, so it ends there and the next one starts
    // numbering its ids again.
    const auto mock = notification_server("body actions");
    Server earlier(file);
    ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
    ASSERT_TRUE(earlier.server->show(toast(), std::make_shared<ToastFailures>()));
    ASSERT_TRUE(earlier.server->show(toast("1111111111111111", "2222222222222222"), std::make_shared<ToastFailures>()));
    ASSERT_TRUE(spin_until([&] { return (earlier_ids = kept_ids(file)).size() == 2; }));
  }
  // A new server numbers its notifications from the start again: the earlier server's ids are not its.
  const auto mock = notification_server("body actions");
  Server later(file);
  ASSERT_TRUE(later.server->show(toast("3333333333333333", "4444444444444444"), std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return holds(*later.server, {"3333333333333333", "4444444444444444"}); }));
  // Waits for the kept file to reflect this run before reading it.
  ASSERT_TRUE(later.server->finish_keeping(std::chrono::seconds(60)));
  const auto kept = kept_ids(file);
  ASSERT_EQ(kept.size(), 1u) << "only what this server shows is kept";
  // The earlier second id must differ from this run's one kept id, so a click on it can only be a
  // stale one.
  ASSERT_NE(kept[0], earlier_ids[1]);
  // The earlier id is ignored, and only this run's own notification gives a click.
  emit_action("server", static_cast<guint32>(earlier_ids[1]), "default");
  emit_action("server", static_cast<guint32>(kept[0]), "default");
  ASSERT_TRUE(spin_until([&] { return !later.clicks.empty(); }));
  // One more pass drains any pending signal, so a late extra click would show in the count below.
  spin_until([] { return true; });
  EXPECT_EQ(later.clicks.size(), 1u);
}

// Any peer may send signals under the server's interface, and the server itself may send them in any
// shape: each malformed one is ignored (no click, no notification forgotten, no crash), and the
// notification still opens with the first well-formed click from the server. After each case a click on
// a second notification, which the loop handles after the case's signal, shows that it has been seen.
TEST(DbusToastServer, MalformedSignalsAreIgnored) {
  namespace server_side = testing::notification_server;
  const auto mock = notification_server("body actions");
  Server server;
  ASSERT_TRUE(spin_until([&] { return testing::name_has_owner("org.freedesktop.Notifications"); }));
  const ToastKey key{"0123456789abcdef", "0123456789ABCDEF"};
  ASSERT_TRUE(server.server->show(toast(key.tag, key.group), std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return holds(*server.server, key); }));
  auto marker = toast("fedcba9876543210", "FEDCBA9876543210");
  marker.link = "marker";
  ASSERT_TRUE(server.server->show(marker, std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return holds(*server.server, {marker.tag, marker.group}); }));
  // The mock numbers from 1.
  constexpr guint32 id = 1;
  // Clicking the marker after each case proves that the case's signal has been processed.
  constexpr guint32 marker_id = 2;

  const struct {
    const char* what;
    std::function<void()> send;
  } cases[] = {
      {"ActionInvoked (s)", [] { server_side::emit("ActionInvoked", "s", {g_variant_new_string("default")}); }},
      {"ActionInvoked (u)", [] { server_side::emit("ActionInvoked", "u", {g_variant_new_uint32(id)}); }},
      {"ActionInvoked ()", [] { server_side::emit("ActionInvoked", "", {}); }},
      {"ActionInvoked (su)",
       [] { server_side::emit("ActionInvoked", "su", {g_variant_new_string("default"), g_variant_new_uint32(id)}); }},
      {"ActionInvoked (uss)",
       [] {
         server_side::emit("ActionInvoked", "uss",
                           {g_variant_new_uint32(id), g_variant_new_string("default"), g_variant_new_string("x")});
       }},
      {"ActionInvoked (is)",
       [] { server_side::emit("ActionInvoked", "is", {g_variant_new_int32(1), g_variant_new_string("default")}); }},
      {"ActionInvoked from another sender", [] { emit_action("foreign", id, "default"); }},
      {"ActionInvoked for an unknown id", [] { server_side::emit_action(id + 41, "default"); }},
      {"ActionInvoked for another action", [] { server_side::emit_action(id, "dismiss"); }},
      {"NotificationClosed (s)", [] { server_side::emit("NotificationClosed", "s", {g_variant_new_string("1")}); }},
      {"NotificationClosed (u)", [] { server_side::emit("NotificationClosed", "u", {g_variant_new_uint32(id)}); }},
      {"NotificationClosed ()", [] { server_side::emit("NotificationClosed", "", {}); }},
      {"NotificationClosed from another sender",
       [] {
         // The signature (uu) is well formed, but it comes from the test's connection, not from
         // the server's.
         g_dbus_connection_emit_signal(bus(), nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
       }},
  };
  // Each case adds exactly one marker click, so seen is the number of clicks expected so far.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    c.send();
    server_side::emit_action(marker_id, "default");
    ++seen;
    ASSERT_TRUE(spin_until([&] { return server.clicks.size() >= seen; })) << c.what;
    // Every click so far is the marker's: no malformed case produced a click of its own.
    EXPECT_EQ(server.clicks, std::vector<std::string>(seen, "marker")) << c.what;
    EXPECT_TRUE(holds(*server.server, key)) << c.what;
  }
  // After all the cases, a proper click from the server still opens the first notification's link.
  server_side::emit_action(id, "default");
  ASSERT_TRUE(spin_until([&] { return server.clicks.size() == seen + 1; }));
  EXPECT_EQ(server.clicks.back(), "zentrik://attention/open?id=x&path=%2Factivity");
  // A well-formed close from the server forgets it.
  server_side::emit("NotificationClosed", "uu", {g_variant_new_uint32(id), g_variant_new_uint32(2)});
  EXPECT_TRUE(spin_until([&] { return !holds(*server.server, key); }));
}

// When the server lists body-markup, the escaped body_markup is sent instead of the plain body.
TEST(DbusToastServer, EscapesOnlyForMarkupServers) {
  const auto mock = notification_server("body body-markup actions");
  Server server;
  ASSERT_TRUE(server.server->show(toast(), std::make_shared<ToastFailures>()));
  ASSERT_TRUE(spin_until([&] { return notify_calls().size() == 1; }));
  EXPECT_EQ(notify_calls()[0].body, "a &amp; b");
}

// The mock owns the notification name but has no Notify method, so every show gets an error reply.
TEST(DbusToastServer, ErrorReplyIsARejectionWithoutCode) {
  // A server that has no Notify method answers with an error.
  Mock plain({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications"},
             "org.freedesktop.Notifications");
  Server server;
  auto failures = std::make_shared<ToastFailures>();
  ASSERT_TRUE(server.server->show(toast(), failures));
  std::optional<ToastRejection> rejected;
  ASSERT_TRUE(spin_until([&] { return (rejected = failures->try_receive()).has_value(); }));
  // An error reply carries no rejection code, and nothing is confirmed in history.
  EXPECT_FALSE(rejected->code);
  EXPECT_TRUE(server.server->history()->empty());
}

}  // namespace
}  // namespace halvenor::platform::linux_impl

namespace halvenor::platform::linux_impl {
namespace {

// The entry is read from applications/ plus the desktop id under the data folder. A failed read
// creates no file. Writing the activator keeps the comment line and the other keys, adds the
// activator key and X-GNOME-UsesNotifications, and leaves no staging file behind.
TEST(DesktopEntryStore, ReadsAndStampsKeepingOtherKeys) {
  testing::TemporaryFolder data("halvenor-entry");
  DesktopEntryStore store(data.path());
  const auto missing = store.read_entry();
  ASSERT_FALSE(missing);
  EXPECT_EQ(desktop_error_text(missing.error()), "The system cannot find the file specified. (0x80070002)");
  EXPECT_FALSE(std::filesystem::exists(store.entry_path()));

  data.put("applications/com.halvenor.zentrik.desktop",
           "# ours\n[Desktop Entry]\nType=Application\nName=Halvenor\n"
           "Exec=\"/opt/my apps/halvenor\" %u\nMimeType=x-scheme-handler/zentrik;\n");
  auto entry = store.read_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->desktop_id, "com.halvenor.zentrik.desktop");
  // Exec is returned exactly as it is written in the file, including the quotes and %u.
  EXPECT_EQ(entry->exec, "\"/opt/my apps/halvenor\" %u");
  EXPECT_FALSE(entry->activator);

  ASSERT_TRUE(store.write_activator("{DE32F318-60E9-471A-9E4B-B22A1F67C0D5}"));
  const auto text = testing::TemporaryFolder::contents(store.entry_path());
  EXPECT_NE(text.find("# ours\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/zentrik;\n"), std::string::npos);
  EXPECT_NE(text.find("X-Halvenor-ToastActivator={DE32F318-60E9-471A-9E4B-B22A1F67C0D5}\n"), std::string::npos);
  EXPECT_NE(text.find("X-GNOME-UsesNotifications=true\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(support::partial_sibling(store.entry_path())));
  EXPECT_EQ(store.read_entry()->activator, "{DE32F318-60E9-471A-9E4B-B22A1F67C0D5}");
}

// Bytes that are not UTF-8 give kErrorNoUnicodeMapping. A store made with an empty data path finds
// no file and gives kErrorFileNotFound.
TEST(DesktopEntryStore, TextThatIsNotUtf8) {
  testing::TemporaryFolder data("halvenor-entry");
  data.put("applications/com.halvenor.zentrik.desktop", "[Desktop Entry]\nExec=/opt/h\xff\xfe %u\n");
  const auto entry = DesktopEntryStore(data.path()).read_entry();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().code, kErrorNoUnicodeMapping);
  EXPECT_EQ(DesktopEntryStore({}).read_entry().error().code, kErrorFileNotFound);
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
