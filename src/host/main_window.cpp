#include "host/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/asset_protocol.hpp"

namespace halvenor::host {

struct WindowHandle::State {
  const app::AppContext* context = nullptr;
  WindowOptions options;
  GtkApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Where the window was when it was hidden, so that it comes back in the same place.
  std::optional<std::pair<int, int>> hidden_at;
  std::function<void(WebKitWebView*)> view_created;
  std::function<void()> automation_closed;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    if (content_manager != nullptr) g_object_unref(content_manager);
    if (web_context != nullptr) g_object_unref(web_context);
  }
};

namespace {

using State = WindowHandle::State;

// When the web process lets go of memory by itself. WebKit's default marks (a third and a half of the
// machine's memory, at most 3 GB) let a page whose script engine keeps putting off its full collections
// grow to a gigabyte first, and with it every document the page replaced: a page that redraws part of
// itself each frame keeps the engine in its quick young-object collections, and what has grown old, a
// replaced document included, waits for a full one. Our one page holds 40–60 MiB of its own painted on
// the processor (about 75 MiB composited). Past 128 MiB (checked every 30 s) the process collects its
// garbage in full and drops caches; past 192 MiB it also drops compiled code and decoded images. It is
// never killed for its size.
WebKitMemoryPressureSettings* page_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 256);
  // The strict mark first: each setter refuses a conservative mark at or above the strict one.
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  return settings;
}

// Answers every request to the local origin from the embedded table.
void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& state = *static_cast<State*>(data);
  const auto path = local_request_path(webkit_uri_scheme_request_get_uri(request));
  auto response = path ? serve_asset(*state.context, *path) : std::nullopt;
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = response->body.size();
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(answer, 200, "OK");
  webkit_uri_scheme_response_set_content_type(answer, response->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the local origin may be shown: links, redirects, dropped files and scripts that navigate
// elsewhere are refused, and so is every new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  const char* uri = nullptr;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      uri = webkit_uri_response_get_uri(
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
      break;
  }
  if (uri != nullptr && local_request_path(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  state.hidden_at = std::pair(x, y);
  gtk_widget_hide(widget);
  return TRUE;  // the close is cancelled: the program stays resident
}

void show_now(State& state) {
  if (state.window == nullptr) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(state.window)) && state.hidden_at) {
    gtk_window_move(state.window, state.hidden_at->first, state.hidden_at->second);
  }
  gtk_widget_show(GTK_WIDGET(state.window));
  gtk_window_deiconify(state.window);
  gtk_window_present(state.window);
}

void on_view_closed(WebKitWebView*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.window != nullptr) gtk_widget_destroy(GTK_WIDGET(state.window));
  state.window = nullptr;
  state.view = nullptr;
  if (state.automation_closed) state.automation_closed();
}

void build_window(State& state) {
  const app::WindowConfig& config = state.context->window;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, state.options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                            "user-content-manager", state.content_manager, "settings", settings,
                                            "is-controlled-by-automation", state.options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(state.view, "create", G_CALLBACK(on_create_view), nullptr);
  if (state.options.automation) g_signal_connect(state.view, "close", G_CALLBACK(on_view_closed), &state);

  GtkWidget* window =
      state.application != nullptr ? gtk_application_window_new(state.application) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = GTK_WINDOW(window);
  const std::string title(config.title);
  gtk_window_set_title(state.window, title.c_str());
  gtk_window_set_role(state.window, std::string(config.label).c_str());
  gtk_window_set_default_size(state.window, config.width, config.height);
  gtk_window_set_resizable(state.window, config.resizable ? TRUE : FALSE);
  if (config.centered) gtk_window_set_position(state.window, GTK_WIN_POS_CENTER);
  // The minimum applies to the content area, which the view fills.
  gtk_widget_set_size_request(GTK_WIDGET(state.view), config.min_width, config.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);

  if (state.view_created) state.view_created(state.view);
  const std::string start = std::string(app::kLocalOrigin) + "/";
  webkit_web_view_load_uri(state.view, start.c_str());
  gtk_widget_show(GTK_WIDGET(state.view));
  if (config.visible) gtk_window_present(state.window);
  // Centred once, at creation; later showings keep the place the window had.
  gtk_window_set_position(state.window, GTK_WIN_POS_NONE);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.window == nullptr) build_window(state);
  return state.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // WebDriver matches its `browserName` capability against this name.
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(app::kProductName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

bool paint_on_processor(bool has_render_node, const char* user_choice, const char* software_gl) {
  if (user_choice != nullptr) return false;
  const bool software = software_gl != nullptr && *software_gl != '\0' && std::string_view(software_gl) != "0";
  return !has_render_node || software;
}

void choose_web_painting(bool driven_by_webdriver) {
  if (paint_on_processor(has_render_node(), g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"),
                         g_getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!driven_by_webdriver) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  }
}

void choose_script_engine_markers() { g_setenv("JSC_numberOfGCMarkers", "1", FALSE); }

void leave_memory_monitor_off() { g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE); }

void WindowHandle::show_main_window() const {
  if (g_main_context_is_owner(g_main_context_default())) {
    if (auto state = state_.lock()) show_now(*state);
    return;
  }
  auto* request = new std::weak_ptr<State>(state_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) show_now(*state);
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

MainWindow::MainWindow(const app::AppContext& context, WindowOptions options, GtkApplication* application)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.context = &context;
  state.options = std::move(options);
  state.application = application;

  WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", state.options.data_folder.c_str(),
                   "base-cache-directory", state.options.cache_folder.c_str(), nullptr));
  WebKitMemoryPressureSettings* page_memory = page_memory_settings();
  state.web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                      "memory-pressure-settings", page_memory, nullptr));
  webkit_memory_pressure_settings_free(page_memory);
  g_object_unref(data_manager);
  state.content_manager = webkit_user_content_manager_new();

  const std::string scheme(app::kLocalScheme);
  webkit_web_context_register_uri_scheme(state.web_context, scheme.c_str(), on_local_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  webkit_web_context_set_automation_allowed(state.web_context, state.options.automation ? TRUE : FALSE);
  if (state.options.automation) {
    g_signal_connect(state.web_context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
}

MainWindow::~MainWindow() = default;

void MainWindow::create() {
  if (!state_->options.automation && state_->window == nullptr) build_window(*state_);
}

void MainWindow::on_view_created(std::function<void(WebKitWebView*)> handler) {
  state_->view_created = std::move(handler);
}

void MainWindow::on_automation_window_closed(std::function<void()> handler) {
  state_->automation_closed = std::move(handler);
}

WindowHandle MainWindow::handle() const { return WindowHandle(state_); }
GtkWindow* MainWindow::window() const { return state_->window; }
WebKitWebView* MainWindow::view() const { return state_->view; }
WebKitWebContext* MainWindow::web_context() const { return state_->web_context; }
WebKitUserContentManager* MainWindow::content_manager() const { return state_->content_manager; }

}  // namespace halvenor::host
