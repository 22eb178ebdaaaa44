#include "host/host.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <ostream>
#include <system_error>
#include <utility>

#include "host/asset_protocol.hpp"
#include "host/desktop_entry.hpp"
#include "platform/linux/running_executable.hpp"
#include "host/restart.hpp"
#include "support/process.hpp"

namespace halvenor::host {

namespace {

std::string identifier() { return std::string(app::kIdentifier); }

// The launcher's start-up id of this process (read before GDK takes it out of the environment), which a
// later start hands to the running program with its command line.
std::string& own_startup_id() {
  static std::string id;
  return id;
}

// A plain GApplication, not a GtkApplication: GtkApplication's start-up looks for the desktop portal
// and, where the portal is installed but not running, starts it over the session bus and waits for it
// (about 120 ms) before the window can map. Of GtkApplication the program used only what it does for a
// later start, the launcher's start-up id, which this subclass carries (add_platform_data) and the
// command-line handler applies.
GApplicationClass* application_parent_class = nullptr;

void add_startup_id(GApplication* application, GVariantBuilder* builder) {
  application_parent_class->add_platform_data(application, builder);
  const std::string& id = own_startup_id();
  if (!id.empty() && g_utf8_validate(id.c_str(), -1, nullptr)) {
    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id.c_str()));
  }
}

GType application_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_APPLICATION, "HalvenorApplication", sizeof(GApplicationClass),
      [](gpointer type_class, gpointer) {
        application_parent_class = G_APPLICATION_CLASS(g_type_class_peek_parent(type_class));
        G_APPLICATION_CLASS(type_class)->add_platform_data = add_startup_id;
      },
      sizeof(GApplication), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The window shown for a later start may take the focus that start's launcher was given.
void adopt_startup_id(const char* id) {
  GdkDisplay* display = gdk_display_get_default();
  if (id == nullptr || display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id);
#endif
}

}  // namespace

void set_default_icons(bool with_larger) {
  // The exact 16 × 16 image first, for the window and the tray; the larger ones beside it.
  GBytes* pixels = g_bytes_new_static(app::kDefaultWindowIcon.data(), app::kDefaultWindowIcon.size());
  GList* icons = g_list_append(nullptr, gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, app::kDefaultIconSize,
                                                                  app::kDefaultIconSize, app::kDefaultIconSize * 4));
  g_bytes_unref(pixels);
  for (const char* key : {"/icons/32x32.png", "/icons/128x128.png", "/icons/256x256.png"}) {
    if (!with_larger) break;
    const app::Asset* asset = embedded_desktop_resources().find(key);
    const auto image = asset != nullptr ? unpack_brotli(asset->brotli) : std::nullopt;
    if (!image) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image->data()), image->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  // Windows that took the default list when they were realized take the new one too.
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

std::filesystem::path executable_path() { return platform::linux_impl::running_executable(); }

HostFolders HostFolders::from_environment() {
  const std::filesystem::path data = g_get_user_data_dir();
  const std::filesystem::path cache = g_get_user_cache_dir();
  return {data, data / identifier() / "webview", cache / identifier() / "webview"};
}

DesktopHost::DesktopHost(std::vector<std::string> args, HostOptions options, std::ostream& err)
    : args_(std::move(args)), options_(options), err_(err) {}

DesktopHost::~DesktopHost() {
  if (setup_source_ != 0) g_source_remove(setup_source_);
  if (map_bound_source_ != 0) g_source_remove(map_bound_source_);
  if (mapped_handler_ != 0 && window_ != nullptr && window_->window() != nullptr) {
    g_signal_handler_disconnect(window_->window(), mapped_handler_);
  }
  window_.reset();
  if (application_object_ != nullptr) g_object_unref(application_object_);
}

std::expected<void, std::string> DesktopHost::build(app::Application application) {
  application_ = std::move(application);
  g_set_prgname(identifier().c_str());
  if (const char* id = g_getenv("DESKTOP_STARTUP_ID")) own_startup_id() = id;
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  // One instance per session: a later start hands its command line over and ends.
  if (!g_application_id_is_valid(options_.application_id.c_str())) {
    return std::unexpected("invalid application id: " + options_.application_id);
  }
  // No option entries: GLib then leaves every argument, an option it does not know included, to the
  // command line handed over below, so a later start with any arguments still forwards its link.
  application_object_ = G_APPLICATION(g_object_new(application_type(), "application-id",
                                                   options_.application_id.c_str(), "flags",
                                                   G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  g_signal_connect(application_object_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* command_line, gpointer data) -> int {
                     // This start's own command line was read by start-up.
                     if (!g_application_command_line_get_is_remote(command_line)) return 0;
                     auto& host = *static_cast<DesktopHost*>(data);
                     int argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     const char* startup_id = nullptr;
                     GVariant* platform = g_application_command_line_get_platform_data(command_line);
                     if (platform != nullptr) g_variant_lookup(platform, "desktop-startup-id", "&s", &startup_id);
                     adopt_startup_id(startup_id);
                     if (host.second_instance_) host.second_instance_(std::move(args));
                     // The later start's launcher stops showing that something is starting.
                     if (startup_id != nullptr) gdk_notify_startup_complete_with_id(startup_id);
                     if (platform != nullptr) g_variant_unref(platform);
                     return 0;
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(application_object_, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot register the application";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  if (g_application_get_is_remote(application_object_)) return {};
  if (g_application_get_dbus_connection(application_object_) == nullptr) {
    err_ << "Single instance unavailable: no session bus; this start runs on its own\n" << std::flush;
  }
  // Resident: the program keeps running with its window hidden.
  g_application_hold(application_object_);
  held_ = true;

  // The window takes the default icons when it is realized, and the larger ones when they are decoded
  // (after it has mapped); with none at all it would keep none.
  set_default_icons(false);
  const HostFolders folders = HostFolders::from_environment();
  WindowOptions window_options{folders.web_data, folders.web_cache, options_.developer_tools, options_.automation};
  window_ = std::make_unique<MainWindow>(application_.context, std::move(window_options), nullptr);
  if (options_.automation) window_->on_automation_window_closed([this] { quit(0); });
  if (window_preparation_) window_preparation_(*this, *window_);
  window_->create();

  // What does not shape the first frame waits for the window to map: the desktop entry's files (written
  // on a first start), the larger icons (decoded from PNG) and the setup hook (the tray over the session
  // bus, the background loops). A window that the window manager leaves unmapped is waited for only so
  // long.
  if (GtkWindow* window = window_->window(); window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
    mapped_handler_ = g_signal_connect(window, "map-event",
                                       G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                         static_cast<DesktopHost*>(data)->end_waiting_for_map();
                                         return FALSE;
                                       }),
                                       this);
    map_bound_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(options_.setup_map_bound.count()),
        [](gpointer data) -> gboolean {
          auto& host = *static_cast<DesktopHost*>(data);
          host.map_bound_source_ = 0;
          host.end_waiting_for_map();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  } else {
    schedule_setup();
  }
  return {};
}

void DesktopHost::end_waiting_for_map() {
  if (mapped_handler_ != 0) {
    g_signal_handler_disconnect(window_->window(), std::exchange(mapped_handler_, 0));
  }
  if (map_bound_source_ != 0) g_source_remove(std::exchange(map_bound_source_, 0));
  schedule_setup();
}

void DesktopHost::schedule_setup() {
  setup_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& host = *static_cast<DesktopHost*>(data);
        host.setup_source_ = 0;
        if (auto installed = install_desktop_entry(embedded_desktop_resources(), HostFolders::from_environment().data_home,
                                                   platform::linux_impl::running_executable());
            !installed) {
          // Not fatal: the program works without its menu entry.
          host.err_ << "desktop entry not written: " << installed.error().message() << '\n' << std::flush;
        }
        set_default_icons(true);
        if (!host.setup_hook_) return G_SOURCE_REMOVE;
        if (auto done = host.setup_hook_(host); !done) {
          host.err_ << "Failed to setup app: " << done.error() << '\n' << std::flush;
          host.quit(app::kStartupFailureStatus);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

int DesktopHost::run() {
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int loop_status = g_application_run(application_object_, static_cast<int>(args_.size()), argv.data());
  return loop_status != 0 ? loop_status : exit_status_;
}

std::expected<void, std::string> DesktopHost::restart(const std::filesystem::path& program,
                                                     std::function<bool()> installed) {
  GDBusConnection* bus =
      application_object_ != nullptr ? g_application_get_dbus_connection(application_object_) : nullptr;
  RestartPlan plan{.program = program, .bus_names = {}, .installed_by_this_process = std::move(installed)};
  if (bus != nullptr) plan.bus_names.push_back(options_.application_id);
  auto failed = restart_program(bus, plan);
  if (!failed && bus != nullptr && hand_over_when_name_taken(bus, options_.application_id,
                                           g_application_get_dbus_object_path(application_object_), program)) {
    // Another start took the name while the restart had it released: that one is the program now.
    failed.error() += "; another start of the program runs now, and this one ends";
    err_ << "restart failed: " << failed.error() << '\n' << std::flush;
    quit(0);
  }
  return failed;
}

void DesktopHost::quit(int status) {
  // First of all: no child goes on while the window is torn down and the kept notifications are written.
  support::end_running_children();
  exit_status_ = status;
  if (std::exchange(held_, false)) g_application_release(application_object_);
  g_application_quit(application_object_);
}

}  // namespace halvenor::host
