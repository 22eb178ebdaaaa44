// The desktop host as start-up drives it: the window prepared before its first load, the setup hook
// run once on the ready loop, "quit" ending the loop with its status, a failing setup stopping the
// program, the desktop entry written at first start, and what waits for the window to map.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "host/host.hpp"
#include "host/web_view_testing.hpp"
#include "support/process.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/polling.hpp"

namespace halvenor::host {
namespace {

app::Application application() {
  app::Application app;
  auto client = support::HttpClient::create();
  EXPECT_TRUE(client.has_value());
  app.runtime = std::make_shared<app::RuntimeState>("https://api.test", "https://console.test",
                                                    std::make_shared<testing::MemorySecretStore>(),
                                                    std::make_shared<testing::MemorySecretStore>(), std::move(*client));
  app.sync = std::make_shared<app::SyncSupervisor>();
  app.notifications = std::make_shared<app::NotificationState>();
  app.context = app::build_application_context(embedded_web_assets());
  return app;
}

// Test processes run side by side on one session bus: each takes its own application name, or a
// later one would hand over to an earlier one instead of running. The window maps here: the setup waits
// for that on a busy machine too.
HostOptions own_name() {
  HostOptions options;
  options.application_id = "com.halvenor.zentrik.test" + std::to_string(getpid());
  options.setup_map_bound = std::chrono::minutes(2);
  return options;
}

TEST(DesktopHost, PreparesTheWindowRunsSetupOnceAndQuitsWithItsStatus) {
  std::ostringstream err;
  DesktopHost host({"halvenor"}, own_name(), err);
  int preparations = 0;
  bool view_loaded_before = true;
  host.set_window_preparation([&](DesktopHost&, MainWindow& window) {
    ++preparations;
    window.on_view_created([&](WebKitWebView* view) { view_loaded_before = webkit_web_view_get_uri(view) != nullptr; });
  });
  int setups = 0;
  bool window_shown_at_setup = false;
  bool mapped_at_setup = false;
  long window_icon_longs = 0;
  host.set_setup_hook([&](DesktopHost& h) -> std::expected<void, std::string> {
    ++setups;
    GtkWidget* shown = GTK_WIDGET(h.main_window().window());
    window_shown_at_setup = gtk_widget_get_visible(shown);
    mapped_at_setup = gtk_widget_get_mapped(shown);
    // The window's icons as the window manager reads them: width, height and pixels of each size.
    GdkAtom type = nullptr;
    gint format = 0;
    gint bytes = 0;
    guchar* icon_data = nullptr;
    if (gdk_property_get(gtk_widget_get_window(shown), gdk_atom_intern_static_string("_NET_WM_ICON"),
                         gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type, &format, &bytes,
                         &icon_data)) {
      window_icon_longs = bytes / static_cast<gint>(sizeof(long));
      g_free(icon_data);
    }
    // "quit" from a later turn of the loop, as the tray would.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<DesktopHost*>(data)->quit(3);
          static_cast<DesktopHost*>(data)->quit(0);  // a second "quit" is harmless
          return G_SOURCE_REMOVE;
        },
        &h);
    return {};
  });
  ASSERT_TRUE(host.build(application()).has_value());
  EXPECT_EQ(setups, 0) << "setup waits for the loop";
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(preparations, 1);
  EXPECT_FALSE(view_loaded_before);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(window_shown_at_setup);
  // What does not shape the first frame waits for the window to map; the window then has its larger icons
  // too, which were decoded only after it mapped.
  EXPECT_TRUE(mapped_at_setup);
  EXPECT_GT(window_icon_longs, 2 + 16 * 16 + 2 + 32 * 32);
  EXPECT_EQ(err.str(), "");

  // Written at first start into the user's data folder (a temporary one in the test session).
  const auto entry = HostFolders::from_environment().data_home / "applications" / "com.halvenor.zentrik.desktop";
  EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST(DesktopHost, FailingSetupStopsWithItsTextAndStatus101) {
  std::ostringstream err;
  DesktopHost host({"halvenor"}, own_name(), err);
  host.set_setup_hook([](DesktopHost&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the tray menu could not be created"));
  });
  ASSERT_TRUE(host.build(application()).has_value());
  EXPECT_EQ(host.run(), 101);
  EXPECT_EQ(err.str(), "Failed to setup app: the tray menu could not be created\n");
}

TEST(DesktopHost, ClosingTheWindowKeepsTheProgramRunning) {
  std::ostringstream err;
  DesktopHost host({"halvenor"}, own_name(), err);
  bool hidden_and_alive = false;
  host.set_setup_hook([&](DesktopHost& h) -> std::expected<void, std::string> {
    GtkWindow* window = h.main_window().window();
    gtk_window_close(window);
    // Still in the loop after the close: check on a later turn, then end.
    g_timeout_add(
        200,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<DesktopHost*, bool*>*>(data);
          GtkWindow* w = pair->first->main_window().window();
          *pair->second = w != nullptr && !gtk_widget_get_visible(GTK_WIDGET(w));
          pair->first->quit(0);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<DesktopHost*, bool*>(&h, &hidden_and_alive));
    return {};
  });
  ASSERT_TRUE(host.build(application()).has_value());
  EXPECT_EQ(host.run(), 0);
  EXPECT_TRUE(hidden_and_alive);
}

// A quit ends the running children first, before the loop has ended and the window is torn down.
TEST(DesktopHost, AQuitEndsTheRunningChildrenFirst) {
  const auto started = std::filesystem::temp_directory_path() / ("halvenor-quit-" + std::to_string(getpid()));
  std::filesystem::remove(started);
  std::thread run([started] {
    (void)support::run_process(support::ProcessCommand{
        .program = "/bin/sh",
        .arguments = {"-c", "echo $$ > '" + started.string() + ".partial' && mv '" + started.string() + ".partial' '" +
                                started.string() + "' && exec sleep 1000"},
        .environment = support::Environment::inherited()});
  });
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(started); }));
  pid_t child = 0;
  std::ifstream(started) >> child;
  std::filesystem::remove(started);
  ASSERT_GT(child, 0);

  std::ostringstream err;
  DesktopHost host({"halvenor"}, own_name(), err);
  bool ended_at_quit = false;
  host.set_setup_hook([&](DesktopHost& h) -> std::expected<void, std::string> {
    h.quit(0);
    ended_at_quit = testing::process_dies(child);
    return {};
  });
  ASSERT_TRUE(host.build(application()).has_value());
  EXPECT_EQ(host.run(), 0);
  EXPECT_TRUE(ended_at_quit) << child;
  if (!ended_at_quit) ::kill(child, SIGKILL);
  // A run the quit ended returns to no one.
  run.detach();
}

}  // namespace
}  // namespace halvenor::host

namespace halvenor::host {
namespace {

TEST(DefaultIcons, TheWindowAndTrayImageIsTheExactSixteenPixelIconWithLargerOnesBesideIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  set_default_icons();
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  auto* first = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(first), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(first), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(first));
  const int stride = gdk_pixbuf_get_rowstride(first);
  const guint8* pixels = gdk_pixbuf_read_pixels(first);
  std::vector<unsigned char> rgba;
  for (int row = 0; row < 16; ++row) rgba.insert(rgba.end(), pixels + row * stride, pixels + row * stride + 64);
  EXPECT_EQ(rgba, std::vector<unsigned char>(app::kDefaultWindowIcon.begin(), app::kDefaultWindowIcon.end()));
  EXPECT_GE(g_list_length(icons), 2u);
  for (GList* node = icons->next; node != nullptr; node = node->next) {
    EXPECT_GT(gdk_pixbuf_get_width(GDK_PIXBUF(node->data)), 16);
  }
  g_list_free(icons);
  gtk_window_set_default_icon_list(nullptr);
}

}  // namespace
}  // namespace halvenor::host
