#include "host/host.hpp"

#include <gtk/gtk.h>

#include <ostream>
#include <system_error>
#include <utility>

#include "host/asset_protocol.hpp"
#include "host/desktop_entry.hpp"
#include "platform/linux/running_executable.hpp"
#include "host/restart.hpp"

namespace halvenor::host {

namespace {

std::string identifier() { return std::string(app::kIdentifier); }

}  // namespace

void set_default_icons() {
  // The exact 16 × 16 image first, for the window and the tray; the larger ones beside it.
  GBytes* pixels = g_bytes_new_static(app::kDefaultWindowIcon.data(), app::kDefaultWindowIcon.size());
  GList* icons = g_list_append(nullptr, gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, app::kDefaultIconSize,
                                                                  app::kDefaultIconSize, app::kDefaultIconSize * 4));
  g_bytes_unref(pixels);
  for (const char* key : {"/icons/32x32.png", "/icons/128x128.png", "/icons/256x256.png"}) {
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
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

HostFolders HostFolders::from_environment() {
  const std::filesystem::path data = g_get_user_data_dir();
  const std::filesystem::path cache = g_get_user_cache_dir();
  return {data, data / identifier() / "webview", cache / identifier() / "webview"};
}

DesktopHost::DesktopHost(std::vector<std::string> args, HostOptions options, std::ostream& err)
    : args_(std::move(args)), options_(options), err_(err) {}

DesktopHost::~DesktopHost() {
  if (setup_source_ != 0) g_source_remove(setup_source_);
  window_.reset();
  if (gtk_application_ != nullptr) g_object_unref(gtk_application_);
}

std::expected<void, std::string> DesktopHost::build(app::Application application) {
  application_ = std::move(application);
  g_set_prgname(identifier().c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  // One instance per session: a later start hands its command line over and ends.
  if (!g_application_id_is_valid(options_.application_id.c_str())) {
    return std::unexpected("invalid application id: " + options_.application_id);
  }
  // No option entries: GLib then leaves every argument, an option it does not know included, to the
  // command line handed over below, so a later start with any arguments still forwards its link.
  gtk_application_ = gtk_application_new(options_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk_application_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* command_line, gpointer data) -> int {
                     // This start's own command line was read by start-up.
                     if (!g_application_command_line_get_is_remote(command_line)) return 0;
                     auto& host = *static_cast<DesktopHost*>(data);
                     int argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     if (host.second_instance_) host.second_instance_(std::move(args));
                     return 0;
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_application_), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot register the application";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk_application_))) return {};
  if (g_application_get_dbus_connection(G_APPLICATION(gtk_application_)) == nullptr) {
    err_ << "Single instance unavailable: no session bus; this start runs on its own\n" << std::flush;
  }
  // Resident: the program keeps running with its window hidden.
  g_application_hold(G_APPLICATION(gtk_application_));
  held_ = true;

  const HostFolders folders = HostFolders::from_environment();
  if (auto installed = install_desktop_entry(embedded_desktop_resources(), folders.data_home,
                                                 platform::linux_impl::running_executable());
      !installed) {
    // Not fatal: the program works without its menu entry.
    err_ << "desktop entry not written: " << installed.error().message() << '\n' << std::flush;
  }
  set_default_icons();

  WindowOptions window_options{folders.web_data, folders.web_cache, options_.developer_tools, options_.automation};
  window_ = std::make_unique<MainWindow>(application_.context, std::move(window_options), gtk_application_);
  if (options_.automation) window_->on_automation_window_closed([this] { quit(0); });
  if (window_preparation_) window_preparation_(*this, *window_);
  window_->create();

  // The setup hook runs once the loop is ready.
  if (setup_hook_) {
    setup_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& host = *static_cast<DesktopHost*>(data);
          host.setup_source_ = 0;
          if (auto done = host.setup_hook_(host); !done) {
            host.err_ << "Failed to setup app: " << done.error() << '\n' << std::flush;
            host.quit(app::kStartupFailureStatus);
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return {};
}

int DesktopHost::run() {
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int loop_status = g_application_run(G_APPLICATION(gtk_application_), static_cast<int>(args_.size()), argv.data());
  return loop_status != 0 ? loop_status : exit_status_;
}

std::expected<void, std::string> DesktopHost::restart(const std::filesystem::path& program, bool installed) {
  GDBusConnection* bus =
      gtk_application_ != nullptr ? g_application_get_dbus_connection(G_APPLICATION(gtk_application_)) : nullptr;
  RestartPlan plan{.program = program, .bus_names = {}, .roll_back_on_failure = installed};
  if (bus != nullptr) plan.bus_names.push_back(options_.application_id);
  return restart_program(bus, plan);
}

void DesktopHost::quit(int status) {
  exit_status_ = status;
  if (std::exchange(held_, false)) g_application_release(G_APPLICATION(gtk_application_));
  g_application_quit(G_APPLICATION(gtk_application_));
}

}  // namespace halvenor::host
