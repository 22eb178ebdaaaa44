#pragma once
// The main window: one GTK window holding one web view that shows the embedded interface from the
// local origin. Closing it only hides it; every navigation off the local origin and every new window
// is refused.

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_config.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace halvenor::host {

struct WindowOptions {
  // Where the web view keeps local storage and its other data between runs, and its caches.
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  bool developer_tools = false;
  // WebDriver may drive the window: the view is created when an automation session asks for it.
  bool automation = false;
};

// Without a GPU, Mesa runs GL on the processor (llvmpipe), and WebKit's GPU painting then has LLVM
// compile a shader program for each kind of drawing the page uses: a slower first frame and tens of MiB
// more in the web process than WebKit's processor painting, which gives the same pixels. Its compositor
// still composes the painted page with GL: more shaders compiled before the first frame (about 300 ms of
// one thread here), and a moving figure cost six times the CPU it costs painted straight into the window.
// True when the web process should paint on the processor, without compositing: no render node, or
// software GL asked for; never against a choice the user made in WEBKIT_SKIA_ENABLE_CPU_RENDERING.
bool paint_on_processor(bool has_render_node, const char* user_choice, const char* software_gl);
// Applies that choice to the environment the web processes inherit (WEBKIT_DISABLE_COMPOSITING_MODE too,
// unless the user set it). A session driven by WebDriver keeps compositing, as with a GPU: WebKit's first
// snapshot of a page drawn straight into the window waits for a paint that a still page never makes, so
// WebDriver's screenshots would hang. Call before any thread starts.
void choose_web_painting(bool driven_by_webdriver);
// The script engine marks its heap with one thread per core by default; for one small page that only
// wakes eight helper threads for a collection a single marker finishes in milliseconds (it was most of
// the window's context switches at rest). Set in the environment the web processes inherit (and with it
// whatever else the program starts), unless the user chose otherwise. Call before any thread starts.
void choose_script_engine_markers();
// WebKit watches the system's free memory from a thread of its own, reading /proc/meminfo one byte per
// system call every 5 s for the program's whole life, to tell the page to drop its caches when memory runs
// out. The program's one small page has little to drop, and the web process still watches its own use; at
// rest the watch cost more CPU than all of the program's own threads. Off unless the user set
// WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR. Call before any thread starts.
void leave_memory_monitor_off();

// A handle that shows the main window from any thread; it does nothing once the window is gone.
class WindowHandle {
 public:
  WindowHandle() = default;
  // Show, unminimise and focus, on the GTK main loop; each step's failure is ignored.
  void show_main_window() const;

  struct State;  // the window's own; opaque outside main_window.cpp

 private:
  friend class MainWindow;
  explicit WindowHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;
};

class MainWindow {
 public:
  // Creates the web context (scheme, storage, policy) on the GTK main thread. The context and the
  // assets must outlive the window. `application` may be null (tests).
  MainWindow(const app::AppContext& context, WindowOptions options, GtkApplication* application);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window, loads the interface and shows it, centred. In automation mode the session
  // creates the window instead.
  void create();
  // Called with the view right after it is created and before it loads anything, whether `create`
  // or an automation session creates it: where the page bridge attaches to the view.
  void on_view_created(std::function<void(WebKitWebView*)> handler);
  // Called when the window of an automation session is closed.
  void on_automation_window_closed(std::function<void()> handler);

  [[nodiscard]] WindowHandle handle() const;
  [[nodiscard]] GtkWindow* window() const;  // null until created
  [[nodiscard]] WebKitWebView* view() const;
  [[nodiscard]] WebKitWebContext* web_context() const;
  // Shared by every view of the window: where the page's scripts and message handlers are added.
  [[nodiscard]] WebKitUserContentManager* content_manager() const;

 private:
  std::shared_ptr<WindowHandle::State> state_;
};

}  // namespace halvenor::host
