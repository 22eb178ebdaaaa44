// The real main window under a display: the embedded interface runs under its policy, the window's
// geometry, close-to-hide and showing it again from another thread, and the navigation policy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.hpp"
#include "host/main_window.hpp"
#include "testing/https_server.hpp"
#include "host/web_view_testing.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::host {
namespace {

using testing::run_script;
using testing::spin_for;
using testing::spin_until;

const std::string kStartUri = std::string(app::kLocalOrigin) + "/";

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    char pattern[] = "/tmp/halvenor-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    context_ = app::build_application_context(embedded_web_assets());
    window_ = std::make_unique<MainWindow>(context_, WindowOptions{folder_ / "data", folder_ / "cache"}, nullptr);
    window_->create();
    ASSERT_NE(window_->view(), nullptr);
    ASSERT_TRUE(testing::wait_for_page(window_->view()));
  }

  void TearDown() override {
    window_.reset();
    std::filesystem::remove_all(folder_);
  }

  WebKitWebView* view() const { return window_->view(); }
  std::string script(const std::string& body) const { return run_script(view(), body); }

  std::filesystem::path folder_;
  app::AppContext context_;
  std::unique_ptr<MainWindow> window_;
};

// Processor painting only where GL itself runs on the processor, and never against the user's setting.
TEST(WebPaintingTest, PaintsOnTheProcessorOnlyWithoutAGpu) {
  struct Case {
    bool render_node;
    const char* user_choice;
    const char* software_gl;
    bool expected;
  };
  const Case cases[] = {
      {true, nullptr, nullptr, false}, {false, nullptr, nullptr, true}, {true, nullptr, "1", true},
      {true, nullptr, "0", false},     {true, nullptr, "", false},      {false, "0", nullptr, false},
      {true, "1", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paint_on_processor(c.render_node, c.user_choice, c.software_gl), c.expected)
        << c.render_node << ' ' << (c.user_choice ? c.user_choice : "-") << ' ' << (c.software_gl ? c.software_gl : "-");
  }
}

TEST_F(MainWindowTest, ShowsTheEmbeddedInterfaceWithItsModuleBundle) {
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kStartUri.c_str());
  EXPECT_EQ(script("return document.title"), "\"Halvenor\"");
  EXPECT_EQ(script("return document.documentElement.lang"), "\"ru\"");
  // The module bundle is what draws into the root element.
  ASSERT_TRUE(spin_until([&] { return script("return document.getElementById('root').childElementCount > 0") == "true"; }));
  // A person looks at this picture to check that the page really shows.
  EXPECT_TRUE(testing::save_snapshot(view(), testing::binary_dir() / "host-main-window.png"));
}

TEST_F(MainWindowTest, PolicyBlocksInlineScriptsEvalAndOtherOrigins) {
  halvenor::testing::HttpsServer server(halvenor::testing::HttpsServer::Transport::plain);
  server.on("GET", "/remote.js", halvenor::testing::HttpsServer::reply(200, "window.remoteRan = true;",
                                                                        "text/javascript"));
  const std::string remote = server.url("/remote.js");

  EXPECT_EQ(script("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
                   "document.head.append(s); await new Promise(r => setTimeout(r, 50));"
                   "return window.inlineRan === true"),
            "false");
  EXPECT_EQ(script("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  EXPECT_EQ(script("return await new Promise(resolve => { const s = document.createElement('script');"
                   "s.src = '" + remote + "'; s.onload = () => resolve('loaded'); s.onerror = () => resolve('blocked');"
                   "document.head.append(s); })"),
            "\"blocked\"");
  EXPECT_EQ(script("try { await fetch('" + remote + "'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  EXPECT_EQ(script("return window.remoteRan === true"), "false");
  EXPECT_TRUE(server.requests().empty()) << "the loopback server was reached";
}

// Why serving keeps `'self'` in script-src beside the hashes: with the hashes alone the engine refuses
// the module bundle, a same-origin file loaded without an integrity attribute.
TEST_F(MainWindowTest, HashesAloneWouldRefuseTheModuleBundle) {
  app::AppContext hashes_only = context_;
  hashes_only.content_security_policy = "default-src 'self'; script-src";
  MainWindow other(hashes_only, WindowOptions{folder_ / "other-data", folder_ / "other-cache"}, nullptr);
  other.create();
  ASSERT_TRUE(testing::wait_for_page(other.view()));
  spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run_script(other.view(), "return document.getElementById('root').childElementCount"), "0");
  // The same page under the real policy runs it.
  EXPECT_TRUE(spin_until([&] { return script("return document.getElementById('root').childElementCount > 0") == "true"; }));
}

// The page bridge attaches in this handler: it must run before the first page loads.
TEST_F(MainWindowTest, ViewCreatedHandlerRunsBeforeTheFirstLoad) {
  MainWindow other(context_, WindowOptions{folder_ / "other-data", folder_ / "other-cache"}, nullptr);
  WebKitWebView* seen = nullptr;
  bool loaded_before = true;
  other.on_view_created([&](WebKitWebView* created) {
    seen = created;
    loaded_before = webkit_web_view_get_uri(created) != nullptr;
    const char* local[] = {"halvenor://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        "window.injectedAtStart = document.readyState", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local, nullptr);
    webkit_user_content_manager_add_script(other.content_manager(), script);
    webkit_user_script_unref(script);
  });
  other.create();
  EXPECT_EQ(seen, other.view());
  EXPECT_FALSE(loaded_before);
  ASSERT_TRUE(testing::wait_for_page(other.view()));
  EXPECT_EQ(run_script(other.view(), "return window.injectedAtStart"), "\"loading\"");
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

Geometry geometry_of(GtkWindow* window) {
  Geometry g;
  gtk_window_get_position(window, &g.x, &g.y);
  gtk_window_get_size(window, &g.width, &g.height);
  return g;
}

// Waits until the window reaches `expected` (the display applies changes asynchronously) and reports
// what it has in the end.
Geometry settle(GtkWindow* window, const Geometry& expected) {
  spin_until([&] { return geometry_of(window) == expected; }, std::chrono::seconds(60));
  return geometry_of(window);
}

void expect_geometry(const Geometry& actual, const Geometry& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
}

TEST_F(MainWindowTest, OpensCentredAtItsSizeAndKeepsItsMinimum) {
  GtkWindow* window = window_->window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  const Geometry centred{screen.x + (screen.width - 900) / 2, screen.y + (screen.height - 640) / 2, 900, 640};
  expect_geometry(settle(window, centred), centred);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 900);

  gtk_window_resize(window, 300, 200);
  const Geometry minimum{centred.x, centred.y, 680, 520};
  expect_geometry(settle(window, minimum), minimum);

  gtk_window_resize(window, 1200, 900);  // no maximum
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view())) == 1200; }));
}

TEST_F(MainWindowTest, CloseHidesAndShowFromAnotherThreadBringsItBackUnchanged) {
  GtkWindow* window = window_->window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  gtk_window_move(window, 123, 77);
  gtk_window_resize(window, 1000, 700);
  const Geometry moved{123, 77, 1000, 700};
  ASSERT_EQ(settle(window, moved), moved);
  ASSERT_EQ(script("window.pageMark = 42; return 1"), "1");

  gtk_window_close(window);  // what the window manager's close button does
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(window_->window(), window) << "the window must not be destroyed";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  const WindowHandle handle = window_->handle();
  std::thread worker([handle] { handle.show_main_window(); });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  expect_geometry(settle(window, moved), moved);
  // The same page, not a new one.
  EXPECT_EQ(script("return window.pageMark"), "42");

  // Shown again while shown: nothing changes.
  handle.show_main_window();
  expect_geometry(settle(window, moved), moved);
  // A handle whose window is gone does nothing.
  window_.reset();
  handle.show_main_window();
  std::thread([handle] { handle.show_main_window(); }).join();
  spin_for(std::chrono::milliseconds(50));
}

TEST_F(MainWindowTest, RefusesEveryNavigationOffTheLocalOriginAndNewWindows) {
  halvenor::testing::HttpsServer server(halvenor::testing::HttpsServer::Transport::plain);
  std::vector<std::string> started;
  g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                     }
                   }),
                   &started);

  const std::vector<std::string> refused = {"file:///etc/hostname", "https://example.com/", server.url("/page"),
                                            "about:blank", "data:text/html,<p>x</p>", "halvenor://elsewhere/",
                                            "halvenor://localhost.example/"};
  for (const auto& uri : refused) {
    script("location.href = '" + uri + "'; return 1");
    // Native loads too: a file dropped on the view arrives as such a navigation.
    webkit_web_view_load_uri(view(), uri.c_str());
  }
  EXPECT_EQ(script("return window.open('" + server.url("/popup") + "') === null"), "true");
  EXPECT_EQ(script("const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank';"
                   "document.body.append(a); a.click(); return 1"),
            "1");

  // A local navigation goes through; it is queued behind the refused ones, so once it has finished, they
  // have all been decided.
  script("location.href = '/connect'; return 1");
  ASSERT_TRUE(spin_until([&] { return webkit_web_view_get_uri(view()) == std::string(app::kLocalOrigin) + "/connect"; }));
  ASSERT_TRUE(testing::wait_for_page(view()));
  EXPECT_EQ(script("return document.title"), "\"Halvenor\"");
  for (const auto& uri : started) EXPECT_TRUE(uri.starts_with(kStartUri)) << uri;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace halvenor::host
