/*
 * Tests the Tray's D-Bus side as a StatusNotifierItem host sees it. A global PrivateBus holds the
 * process's session connection, which the tray also uses. Each test builds a Watcher, which opens
 * a second Peer connection and runs a watcher that records registrations, then creates a Tray
 * whose handlers only bump Counts. Peer calls are asynchronous, and their replies, like the tray's
 * own handling, are dispatched only while spin_until iterates the default main context, so every
 * call and every wait goes through that loop. settle drains pending traffic so that a test can
 * assert that something did not happen.
 */
#include "host/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/private_session.hpp"
#include "testing/tray_host.hpp"

// The tray against a StatusNotifierWatcher of the test's own, on a private bus daemon started for this
// process: the watcher's name is fixed, so tests running side by side must not share a bus.

namespace halvenor::host {
namespace {

// The process's private session. The tray takes the process's session bus connection, which must outlive
// the daemon quietly at the end.
class PrivateBus : public testing::PrivateSession {
 public:
  // Takes a reference to the shared session connection the tray will use. Exit-on-close is turned
  // off because GLib otherwise ends the process when that connection closes, as it does when the
  // daemon stops first.
  void started() override {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(connection_, nullptr) << error->message;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }

  // Releases the reference taken in started. Nulling it makes a repeated stopping do nothing.
  void stopping() override {
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = nullptr;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// gtest owns the environment object; the pointer is kept only so that the registration runs at
// static initialisation.
[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Runs the default main context until `done` holds; false after a generous deadline.
bool spin_until(const std::function<bool()>& done) {
  // Sixty seconds in microseconds: 60 * 1,000,000.
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // A non-blocking iteration returns FALSE when nothing was dispatched. Sleeping 1 ms then
    // avoids a busy spin while still rechecking done.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Lets pending messages arrive and be handled.
void settle() {
  bool flushed = false;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The flush callback fires once everything already queued on the tray's connection has been
  // written out.
  g_dbus_connection_flush(
      session, nullptr, [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &flushed);
  spin_until([&] { return flushed; });
  // A bounded number of further non-blocking iterations lets replies and signals that came back
  // after the flush be dispatched. settle returns even when nothing is pending, and even when the
  // flush wait timed out.
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(session);
}

// The unique name of the process's session connection, where the tray's item and menu are served.
// Tests use it as the call destination and as the expected registration sender and service.
std::string session_unique_name() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(session);
  g_object_unref(session);
  return name;
}

// Another client of the private bus: the tray host's side.
class Peer {
 public:
  Peer() {
    GError* error = nullptr;
    // A separate connection to the same private bus: the message-bus flag makes it say Hello and
    // get its own unique name, so its calls come from a sender other than the tray's.
    connection_ = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) ADD_FAILURE() << error->message;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~Peer() {
    // Closing synchronously before the last unref takes the peer, and any watcher name it owns,
    // off the bus before the next test starts.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A method call answered while the main context runs (the tray answers on that context too).
  GVariant* call(const std::string& destination, std::string_view path, const char* interface, const char* method,
                 GVariant* parameters, std::string* error_text = nullptr) {
    // Lives on call's stack; the reply callback fills it, and call reads it once spin_until has
    // seen done.
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    // The 5000 ms call timeout is well inside spin_until's 60 s deadline, so an unanswered call
    // still ends through the callback with a timeout error.
    g_dbus_connection_call(
        connection_, destination.c_str(), std::string(path).c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          // reply stays null when the call is refused; the error message is kept for callers that
          // check refusals.
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            p->error = error->message;
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    EXPECT_TRUE(spin_until([&] { return pending.done; }));
    // Empty text means the call was answered. It is copied out only when the caller asks for it.
    if (error_text != nullptr) *error_text = pending.error;
    // Null when refused; a non-null reply belongs to the caller, who must unref it.
    return pending.reply;
  }

  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
};

// sender is the unique name that called the watcher; service is the string it registered.
struct Registration {
  std::string sender;
  std::string service;
};

// A tray host's watcher on a connection of its own; it records the items that register.
class Watcher {
 public:
  // registrations and peer_ are declared before watcher_, so both exist before the watcher starts
  // using the connection or the callback. watcher_ is destroyed before peer_ closes the
  // connection.
  Watcher()
      : watcher_(peer_.connection(), [this](const std::string& sender, const std::string& service) {
          registrations.push_back({sender, service});
        }) {}

  Peer& peer() { return peer_; }
  std::vector<Registration> registrations;

 private:
  Peer peer_;
  testing::StatusNotifierWatcher watcher_;
};

// One counter per handler, so a test sees exactly which action ran and how often.
struct Counts {
  int show = 0;
  int sync = 0;
  int quit = 0;
};

// The handlers hold counts by reference, so counts must outlive the tray built from them.
TrayHandlers counting(Counts& counts) {
  return {.show_main_window = [&counts] { ++counts.show; },
          .sync_now = [&counts] { ++counts.sync; },
          .quit = [&counts] { ++counts.quit; }};
}

constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

using testing::MenuEntry;

// The menu's top level as a host reads it.
std::vector<MenuEntry> read_menu(Peer& peer) {
  GVariant* layout = nullptr;
  // The menu is exported once the library has the bus, on the main loop.
  spin_until([&] {
    // GetLayout from parent 0 with depth -1 and an empty property list: the whole tree with all
    // properties. The call is retried until it is answered, because the menu appears only once the
    // library has exported it.
    layout = peer.call(session_unique_name(), kTrayMenuPath, kMenuInterface, "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    return layout != nullptr;
  });
  // A menu never exported within the deadline reads as empty, so the callers' size assertions
  // fail.
  if (layout == nullptr) return {};
  auto entries = testing::menu_entries(layout);
  g_variant_unref(layout);
  return entries;
}

GVariant* item_property(Peer& peer, const char* name) {
  GVariant* reply = peer.call(session_unique_name(), kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Properties.Get answers (v); the unwrapped value is a new reference, so the reply can be
  // released and the caller owns the value.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string string_property(Peer& peer, const char* name) {
  GVariant* value = item_property(peer, name);
  if (value == nullptr) return "<missing>";
  // Strings and object paths give their text; any other type gives its type string in angle
  // brackets, e.g. a boolean reads "<b>". A wrong type then shows in the failure message instead
  // of reaching g_variant_get_string. A refused Get reads "<missing>".
  std::string text =
      g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(value, nullptr)
          : "<" + std::string(g_variant_get_type_string(value)) + ">";
  g_variant_unref(value);
  return text;
}

TEST(Tray, RegistersWithTheWatcherAndExportsItsMenu) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  auto tray = Tray::create(counting(counts), {.icon_name = "com.halvenor.zentrik", .icon_theme_path = "/opt/icons"},
                           diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(spin_until([&] { return !watcher.registrations.empty(); }));
  // Both sender and service equal the tray connection's unique name, so the item registered under
  // that name and not under a well-known one.
  EXPECT_EQ(watcher.registrations[0].service, session_unique_name());
  EXPECT_EQ(watcher.registrations[0].sender, session_unique_name());

  Peer& host = watcher.peer();
  EXPECT_EQ(string_property(host, "IconName"), "com.halvenor.zentrik");
  EXPECT_EQ(string_property(host, "IconThemePath"), "/opt/icons");
  EXPECT_EQ(string_property(host, "Id"), "com.halvenor.zentrik");
  EXPECT_EQ(string_property(host, "Title"), "");
  EXPECT_EQ(string_property(host, "Status"), "Active");
  EXPECT_EQ(string_property(host, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(host, "Menu"), kTrayMenuPath);
  GVariant* tooltip = item_property(host, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* icon = nullptr;
  const gchar* title = nullptr;
  const gchar* body = nullptr;
  // The tooltip is (s, a(iiay), s, s): icon name, pixmaps, title, body. The nullptr skips the
  // pixmap array. The &s strings are borrowed from tooltip, so they are checked before the unref.
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &body);
  EXPECT_STREQ(title, "");
  EXPECT_STREQ(body, "");
  g_variant_unref(tooltip);
  // Not a menu-only item: the host sends the left click as Activate.
  GVariant* is_menu = item_property(host, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  const auto menu = read_menu(host);
  // Three entries in the order open, sync, quit. Later tests depend on this index order when they
  // address menu[0], menu[1] and menu[2].
  ASSERT_EQ(menu.size(), 3u);
  const std::vector<std::string> labels = {"Открыть Halvenor", "Синхронизировать сейчас",
                                           "Выйти (синхронизация остановится)"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].text.at("label"), labels[i]);
    EXPECT_FALSE(menu[i].text.contains("shortcut"));
    EXPECT_FALSE(menu[i].text.contains("type"));  // a standard item, not a separator
    // Defaults (enabled, visible) are left out of the layout; an explicit value must be true.
    for (const char* flag : {"enabled", "visible"}) {
      // A flag is either absent or present and true.
      EXPECT_TRUE(!menu[i].flags.contains(flag) || menu[i].flags.at(flag)) << flag;
    }
  }
  EXPECT_EQ(diagnostics.str(), "");
  // Creating the tray and reading it must invoke no handler.
  EXPECT_EQ(counts.show + counts.sync + counts.quit, 0);
}

TEST(Tray, LeftClickShowsAndEachMenuItemActs) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  auto tray = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  Peer& host = watcher.peer();
  const auto owner = session_unique_name();

  for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
    GVariant* reply = host.call(owner, kTrayItemPath, kItemInterface, method, g_variant_new("(ii)", 5, 5));
    ASSERT_NE(reply, nullptr) << method;
    g_variant_unref(reply);
  }
  // Settling first makes show == 0 mean these two calls did nothing, not that their effect is
  // still pending.
  settle();
  EXPECT_EQ(counts.show, 0);
  GVariant* reply = host.call(owner, kTrayItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 5, 5));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  // The handler runs on the main context, so the test spins until the count changes instead of
  // checking once.
  ASSERT_TRUE(spin_until([&] { return counts.show == 1; }));

  const auto menu = read_menu(host);
  ASSERT_EQ(menu.size(), 3u);
  const auto send = [&](const MenuEntry& entry, const char* event) {
    GVariant* answer = host.call(owner, kTrayMenuPath, kMenuInterface, "Event",
                                 g_variant_new("(isvu)", entry.id, event, g_variant_new_int32(0), 0u));
    ASSERT_NE(answer, nullptr);
    g_variant_unref(answer);
  };
  // Pointing at an item does nothing.
  for (const auto& entry : menu) send(entry, "hovered");
  settle();
  EXPECT_EQ(counts.show, 1);
  EXPECT_EQ(counts.sync + counts.quit, 0);

  // Sync, then show, then quit, so that each step moves one counter. show goes from 1 to 2 because
  // Activate already counted once.
  send(menu[1], "clicked");
  ASSERT_TRUE(spin_until([&] { return counts.sync == 1; }));
  send(menu[0], "clicked");
  ASSERT_TRUE(spin_until([&] { return counts.show == 2; }));
  send(menu[2], "clicked");
  ASSERT_TRUE(spin_until([&] { return counts.quit == 1; }));
  // Settling before the exact totals proves that no click ran its handler twice.
  settle();
  EXPECT_EQ(counts.show, 2);
  EXPECT_EQ(counts.sync, 1);
  EXPECT_EQ(counts.quit, 1);
}

// Any client of the session bus may call the item and its menu, in any shape: calls with other
// arguments than a method takes, methods the item does not have and menu events for items that do not
// exist are refused or ignored, act on nothing and leave the tray working.
TEST(Tray, MalformedCallsOfTheItemAndItsMenuActOnNothing) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  auto tray = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  Peer& host = watcher.peer();
  const auto owner = session_unique_name();
  const auto menu = read_menu(host);
  ASSERT_EQ(menu.size(), 3u);
  // At least 1000, and 1000 above the largest id. For example, ids 1, 2 and 3 give 1003, so it
  // matches no entry.
  gint32 unknown_item = 1000;
  for (const auto& entry : menu) unknown_item = std::max(unknown_item, entry.id + 1000);

  // refused cases must get a null reply and an error text. The unknown-item event may be answered
  // or refused, but like every case it must call no handler.
  const struct {
    const char* what;
    std::string_view path;
    const char* interface;
    const char* method;
    GVariant* arguments;
    bool refused;
  } cases[] = {
      {"Activate (s)", kTrayItemPath, kItemInterface, "Activate", g_variant_new("(s)", "5"), true},
      {"Activate (i)", kTrayItemPath, kItemInterface, "Activate", g_variant_new("(i)", 5), true},
      {"Activate ()", kTrayItemPath, kItemInterface, "Activate", nullptr, true},
      {"Activate (iii)", kTrayItemPath, kItemInterface, "Activate", g_variant_new("(iii)", 5, 5, 5), true},
      {"Activate (uu)", kTrayItemPath, kItemInterface, "Activate", g_variant_new("(uu)", 5u, 5u), true},
      {"Scroll (ii)", kTrayItemPath, kItemInterface, "Scroll", g_variant_new("(ii)", 1, 1), true},
      {"an unknown method", kTrayItemPath, kItemInterface, "Show", g_variant_new("(ii)", 5, 5), true},
      {"menu Event (isv)", kTrayMenuPath, kMenuInterface, "Event",
       g_variant_new("(isv)", menu[0].id, "clicked", g_variant_new_int32(0)), true},
      {"menu Event (s)", kTrayMenuPath, kMenuInterface, "Event", g_variant_new("(s)", "clicked"), true},
      {"menu Event (ssvu)", kTrayMenuPath, kMenuInterface, "Event",
       g_variant_new("(ssvu)", "1", "clicked", g_variant_new_int32(0), 0u), true},
      {"menu Event for an unknown item", kTrayMenuPath, kMenuInterface, "Event",
       g_variant_new("(isvu)", unknown_item, "clicked", g_variant_new_int32(0), 0u), false},
      {"menu AboutToShow (s)", kTrayMenuPath, kMenuInterface, "AboutToShow", g_variant_new("(s)", "0"), true},
      {"menu GetLayout (s)", kTrayMenuPath, kMenuInterface, "GetLayout", g_variant_new("(s)", "0"), true},
  };
  // Each GVariant in the table is a floating reference that the call consumes, so the table can be
  // run only once.
  for (const auto& c : cases) {
    std::string error;
    GVariant* reply = host.call(owner, c.path, c.interface, c.method, c.arguments, &error);
    if (c.refused) {
      EXPECT_EQ(reply, nullptr) << c.what;
      EXPECT_FALSE(error.empty()) << c.what;
    }
    if (reply != nullptr) g_variant_unref(reply);
  }
  settle();
  EXPECT_EQ(counts.show + counts.sync + counts.quit, 0);

  // Still working: a left click shows the window, and the menu reads as before.
  GVariant* reply = host.call(owner, kTrayItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 5, 5));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  ASSERT_TRUE(spin_until([&] { return counts.show == 1; }));
  EXPECT_EQ(read_menu(host).size(), 3u);
  EXPECT_EQ(diagnostics.str(), "");
}

TEST(Tray, WithoutAWatcherItRunsOnSaysSoOnceAndRegistersWhenOneAppears) {
  Counts counts;
  std::ostringstream diagnostics;
  auto tray = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  // The missing watcher is reported asynchronously, so the test waits for any text before
  // comparing it whole.
  ASSERT_TRUE(spin_until([&] { return !diagnostics.str().empty(); }));
  EXPECT_EQ(diagnostics.str(), "Tray icon unavailable: no StatusNotifierWatcher on the session bus\n");

  {
    // A watcher that appears after the tray. Leaving the scope destroys it and its connection, as
    // when the tray host exits.
    Watcher watcher;
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations.empty(); }));
    EXPECT_EQ(watcher.registrations[0].service, session_unique_name());
    // The item and its menu work as with a watcher from the start.
    EXPECT_EQ(read_menu(watcher.peer()).size(), 3u);
  }
  // The tray host restarts: the item registers again, and nothing more is said.
  Watcher restarted;
  ASSERT_TRUE(spin_until([&] { return !restarted.registrations.empty(); }));
  settle();
  // Re-registering with the restarted watcher adds no second diagnostic line.
  EXPECT_EQ(diagnostics.str(), "Tray icon unavailable: no StatusNotifierWatcher on the session bus\n");
}

TEST(Tray, ThemeFolderThatIsNotUtf8IsLeftOut) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  // The byte \xff makes the path invalid UTF-8. The property then reads empty, while IconName
  // keeps its default.
  auto tray = Tray::create(counting(counts), {.icon_theme_path = "/home/\xff/icons"}, diagnostics);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(string_property(watcher.peer(), "IconThemePath"), "");
  EXPECT_EQ(string_property(watcher.peer(), "IconName"), "com.halvenor.zentrik");
}

TEST(Tray, ASecondItemOnTheSameConnectionIsAFailure) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  auto first = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_TRUE(first) << first.error();
  // The item path is already exported on this connection, so the second create fails with the
  // export error and the first item keeps answering.
  const auto second = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("cannot export the tray item: ")) << second.error();
  // The first one is untouched.
  GVariant* reply = watcher.peer().call(session_unique_name(), kTrayItemPath, kItemInterface, "Activate",
                                        g_variant_new("(ii)", 0, 0));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  ASSERT_TRUE(spin_until([&] { return counts.show == 1; }));
}

TEST(Tray, GoneTrayLeavesNothingBehind) {
  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  {
    auto tray = Tray::create(counting(counts), {}, diagnostics);
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations.empty(); }));
    EXPECT_EQ(read_menu(watcher.peer()).size(), 3u);
  }
  // The tray has gone out of scope. After settling, Activate must be refused and show unchanged,
  // and a new tray can export at the same path.
  settle();
  std::string error;
  GVariant* reply = watcher.peer().call(session_unique_name(), kTrayItemPath, kItemInterface, "Activate",
                                        g_variant_new("(ii)", 0, 0), &error);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(counts.show, 0);
  // A new tray takes the same place.
  auto again = Tray::create(counting(counts), {}, diagnostics);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_menu(watcher.peer()).size(), 3u);
}

TEST(Tray, SendsTheDefaultWindowIconsAsPixels) {
  // A 2x1 RGBA pixbuf with 8 bits per channel: 8 bytes of pixel data.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const guint8 rgba[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::copy(std::begin(rgba), std::end(rgba), pixels);
  GList* icons = g_list_append(nullptr, pixbuf);
  gtk_window_set_default_icon_list(icons);
  // Only the list cell is freed here. The pixbuf is released on the next line, after GTK has taken
  // its own reference in the default icon list.
  g_list_free(icons);
  g_object_unref(pixbuf);

  Watcher watcher;
  Counts counts;
  std::ostringstream diagnostics;
  auto tray = Tray::create(counting(counts), {}, diagnostics);
  // The default list is cleared right after create, so the pixmap read below must have been taken
  // when the tray was created.
  gtk_window_set_default_icon_list(nullptr);
  ASSERT_TRUE(tray) << tray.error();
  GVariant* value = item_property(watcher.peer(), "IconPixmap");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(g_variant_n_children(value), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* data = nullptr;
  g_variant_get_child(value, 0, "(ii@ay)", &width, &height, &data);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  gsize size = 0;
  // An element size of 1 reads the pixel data as plain bytes.
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(data, &size, 1));
  // Per pixel, RGBA 11 22 33 44 becomes 44 11 22 33: alpha moves to the front, and the second
  // pixel 55 66 77 88 becomes 88 55 66 77.
  EXPECT_EQ(std::vector<guint8>(argb, argb + size),
            (std::vector<guint8>{0x44, 0x11, 0x22, 0x33, 0x88, 0x55, 0x66, 0x77}));
  g_variant_unref(data);
  g_variant_unref(value);
}

TEST(TrayMenuEvent, ComparesWholeIds) {
  Counts counts;
  const auto handlers = counting(counts);
  // Only the exact ids "show", "sync" and "quit" act, once each. Different case, a trailing space,
  // an empty id, a suffix and a prefix act on nothing.
  for (const char* id : {"show", "sync", "quit", "Show", "show ", "", "quit2", "syn"}) on_tray_menu_event(handlers, id);
  EXPECT_EQ(counts.show, 1);
  EXPECT_EQ(counts.sync, 1);
  EXPECT_EQ(counts.quit, 1);
}

}  // namespace
}  // namespace halvenor::host
