// The program's entry point: start-up in the core, then the desktop host's event loop.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "app/deep_links.hpp"
#include "app/dispatcher.hpp"
#include "app/app_config.hpp"
#include "app/setup.hpp"
#include "app/core_commands.hpp"
#include "updater/updater_service.hpp"
#include "connection/test_settings.hpp"
#include "app/startup.hpp"
#include "connection/authorization_callback.hpp"
#include "connection/bounded_secret_store.hpp"
#include "connection/legacy_probe.hpp"
#include "legacy/legacy_probe.hpp"
#include "host/host.hpp"
#include "host/ipc_bridge.hpp"
#include "host/main_window.hpp"
#include "host/restart.hpp"
#include "host/tray.hpp"
#include "notifications/attention_links.hpp"
#include "notifications/desktop_toasts.hpp"
#include "notifications/notification_commands.hpp"
#include "notifications/notification_loop.hpp"
#include "notifications/toast_backend.hpp"
#include "platform/host_info.hpp"
#include "runtime/client_runtime.hpp"
#include "platform/linux/credential_entry.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/notification_settings.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support/files.hpp"
#include "support/heap.hpp"
#include "support/time.hpp"
#include "support/lasting_task.hpp"
#include "support/process.hpp"
#include "support/log.hpp"
#include "support/task_pool.hpp"
#include "sync/command_poll.hpp"
#include "sync/connection_results.hpp"
#include "sync/disconnect_computer.hpp"
#include "sync/sync_now.hpp"
#include "sync/sync_schedule.hpp"

namespace {

namespace app = halvenor::app;
namespace connection = halvenor::connection;
namespace linux_impl = halvenor::platform::linux_impl;
namespace updater = halvenor::updater;

// What a test build lets the environment replace (nothing in any other build); read once, at the first
// need, since nothing changes the environment later.
const connection::TestOverrides& test_overrides() {
  static const connection::TestOverrides overrides = connection::read_test_overrides(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      },
      HALVENOR_AUTOMATION != 0);
  return overrides;
}

// A test build's page script is a test's own few lines.
constexpr std::size_t kLongestTestPageScript = 1 << 20;

// Each keyring call's bound; a test build may lengthen it.
std::chrono::milliseconds keyring_call_bound() {
  return test_overrides().keyring_call_bound.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(connection::kSecretStoreCallBound));
}

// Routes one link of the program's scheme for the application behind `weak` (application_link_targets).
// Weak: the routing lives inside the application it routes for.
void route_deep_link(const std::weak_ptr<app::CommandApp>& weak, std::string_view link) {
  const auto live = weak.lock();
  if (!live) return;
  app::handle_deep_link(app::application_link_targets(*live), link);
}

// The kept notifications are written off the main loop; what is still to write when the process ends or
// replaces itself gets this long, so that a stalled disk cannot hold the end for good.
constexpr std::chrono::seconds kKeptNotificationsAtEnd{5};

// Answers nobody: for calls whose result is dropped, such as the tray's "sync".
class DiscardingResponder final : public app::Responder {
 public:
  void resolve(halvenor::support::OrderedJson) override {}
  void reject(halvenor::support::OrderedJson) override {}
};

// The program's identity for notifications: its desktop entry and this process.
struct ToastIdentity {
  std::shared_ptr<linux_impl::DesktopEntryStore> entry =
      std::make_shared<linux_impl::DesktopEntryStore>(linux_impl::DesktopEntryStore::for_current_user());
  std::shared_ptr<linux_impl::LinuxProcessIdentity> process = std::make_shared<linux_impl::LinuxProcessIdentity>();
};

// The diagnostics line: reads only, before any toolkit, application or keyring is touched.
std::string notification_diagnostics_line() {
  linux_impl::DesktopEntryStore entry = linux_impl::DesktopEntryStore::for_current_user();
  linux_impl::LinuxProcessIdentity process;
  linux_impl::LinuxNotificationEnvironment environment;
  return halvenor::notifications::notification_diagnostics(entry, process, environment, app::kVersion);
}

// Desktop notifications over the session bus; a click does what a later start of the program with the
// notification's link as its only argument does. None without a session bus. `server`: the notification
// server's side, whose kept file is finished before the process ends.
std::shared_ptr<halvenor::notifications::ToastBackend> desktop_toasts(
    const ToastIdentity& identity, const std::string& program, std::string console_origin,
    app::SecondInstanceSteps on_click, std::shared_ptr<linux_impl::DbusToastServer>& server) {
  // The notifications still on the screen are kept beside the program's other documents, so that a
  // click on one shown before a restart still opens its page.
  const auto profile = halvenor::platform::SystemHostInfo().profile_folder();
  server = linux_impl::DbusToastServer::create(
      identity.process,
      [program, on_click = std::move(on_click)](const std::string& link) {
        const std::vector<std::string> args{program, link};
        app::on_second_instance(args, on_click);
      },
      profile ? halvenor::support::DataFolder(*profile).companion() / "shown-notifications.json"
              : std::filesystem::path());
  if (!server) return std::make_shared<halvenor::notifications::NoToastBackend>();
  halvenor::notifications::DesktopToastParts parts;
  parts.identity = identity.entry;
  parts.process = identity.process;
  parts.environment = std::make_shared<linux_impl::LinuxNotificationEnvironment>();
  parts.server = server;
  parts.clock = std::make_shared<halvenor::support::SystemClock>();
  parts.sleeper = std::make_shared<halvenor::support::SystemSleeper>();
  parts.console_origin = std::move(console_origin);
  return std::make_shared<halvenor::notifications::DesktopToastBackend>(std::move(parts));
}

// Fills in the application's commands: the managed states, this desktop's implementations, and the
// events of `bridge`'s page.
void wire_commands(const std::shared_ptr<app::CommandApp>& commands, const app::Application& application,
                   halvenor::host::IpcBridge& bridge, const halvenor::host::WindowHandle& window,
                   std::shared_ptr<halvenor::notifications::ToastBackend> toasts) {
  connection::ConnectionApp& connection = commands->connection;
  connection.runtime = application.runtime;
  connection.events = bridge.events();
  connection.notification_wake =
      std::shared_ptr<halvenor::support::WakeSignal>(application.notifications, &application.notifications->wake);
  connection.show_main_window = [window] { window.show_main_window(); };
  // The status poller hands the service's callback address to the same routing as a deep link.
  connection.handle_deep_link = [weak = std::weak_ptr<app::CommandApp>(commands)](std::string link) {
    route_deep_link(weak, link);
  };
  connection.opener = std::make_shared<linux_impl::GioOpener>();
  connection.launch_at_login = std::make_shared<linux_impl::XdgAutostart>(linux_impl::XdgAutostart::for_current_user());
  connection.host = std::make_shared<halvenor::platform::SystemHostInfo>();
  // Connecting while a terminal installation waits starts the sync that takes it over, without a launch.
  connection.legacy = std::make_shared<halvenor::legacy::LegacyInstallationProbe>(
      [weak = std::weak_ptr<app::CommandApp>(commands)] {
        if (const auto live = weak.lock()) (void)halvenor::sync::start_sync_now(live->connection, live->sync, false);
      },
      nullptr, connection::bounded_secret_store(linux_impl::takeover_earlier_client_entry(), keyring_call_bound()),
      halvenor::sync::kept_client_queue(application.runtime));
  connection.forget_connection_results = [weak = std::weak_ptr<app::CommandApp>(commands)] {
    const auto live = weak.lock();
    const auto home = live && live->connection.host ? live->connection.host->profile_folder() : std::nullopt;
    if (home && live->sync) halvenor::sync::forget_connection_results(*live->sync, *home);
    if (live && live->notifications) live->notifications->forget_connection();
  };
  connection.clock = std::make_shared<halvenor::support::SystemClock>();
  connection.sleeper = std::make_shared<halvenor::support::SystemSleeper>();
  commands->open_notification_settings = linux_impl::open_notification_settings_panel;
  commands->notifications = application.notifications;
  commands->toasts = std::move(toasts);
  commands->open_attention = [weak = std::weak_ptr<app::CommandApp>(commands)](const std::string& id)
      -> std::expected<void, halvenor::app::CommandFailure> {
    const auto live = weak.lock();
    if (!live) return std::unexpected(halvenor::app::CommandFailure::authorization_unavailable());
    return halvenor::notifications::open_attention_target(app::notification_app(*live), id, std::nullopt);
  };
  commands->sync = application.sync;
}

// The self-updater: the compiled feed and key (a test build may point both at a loopback service), the
// version this program is, and its file as it was at start-up.
std::shared_ptr<updater::Updater> make_updater(const app::Application& application, std::filesystem::path program) {
  const auto& overrides = test_overrides();
  const auto& config = application.context.updater;
  auto settings =
      updater::updater_settings_for(config.endpoint, config.pubkey, overrides, app::kVersion, std::move(program));
  halvenor::support::HttpClientOptions check_options;
  check_options.total_timeout = halvenor::support::shared_request_timeout;
  halvenor::support::HttpClientOptions download_options;
  download_options.total_timeout = halvenor::support::long_request_timeout;
  download_options.connect_timeout = halvenor::support::long_connect_timeout;
  auto check_client = halvenor::support::HttpClient::create(check_options);
  auto download_client = halvenor::support::HttpClient::create(download_options);
  if (!check_client || !download_client) return nullptr;
  return std::make_shared<updater::Updater>(std::move(settings), std::move(*check_client), std::move(*download_client));
}

// Runs `work` once after `delay` on the main loop.
void run_on_main_loop_later(std::chrono::seconds delay, std::function<void()> work) {
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

namespace {

int run_program(int argc, char** argv) {
  halvenor::support::keep_freed_heap_for_reuse();
  std::vector<std::string> args(argv, argv + argc);
  halvenor::host::HostOptions options;
  // WebDriver starts the program with this switch; only a build made for automated tests heeds it.
  options.automation = HALVENOR_AUTOMATION != 0 && args.size() > 1 &&
                       std::find(args.begin() + 1, args.end(), halvenor::host::kAutomationSwitch) != args.end();
  // While the process has one thread: the environment is not safe to change later.
  halvenor::host::choose_web_painting(options.automation);
  halvenor::host::choose_script_engine_markers();
  halvenor::host::leave_memory_monitor_off();
  // Before the engine starts helpers of its own: those of the image before a restart are still ours.
  halvenor::host::reap_children_of_earlier_image();
  // Before any secret is read (the reaper is a copy of this process): every child the program starts
  // ends with it, even when it is killed.
  if (!halvenor::support::start_child_reaper()) {
    halvenor::support::log_line("the reaper of child processes could not be started");
  }
  // Before anything can replace it.
  const std::filesystem::path program = halvenor::host::executable_path();
  options.developer_tools = HALVENOR_DEVELOPER_TOOLS != 0;
  // Test builds only: programs under test that share one session bus each take their own name.
  if (HALVENOR_AUTOMATION != 0) {
    if (const char* id = std::getenv("HALVENOR_APPLICATION_ID")) options.application_id = id;
  }

  halvenor::app::RunInput input;
  input.args = args;
  input.automation_build = HALVENOR_AUTOMATION != 0;
  // Every keyring call but the unlock prompt ends within a bound, so a hung Secret Service cannot hold
  // the window or a sync for good.
  input.managed_client_entry = [] {
    return connection::bounded_secret_store(linux_impl::managed_client_entry(), keyring_call_bound());
  };
  input.pending_revocations_entry = [] {
    return connection::bounded_secret_store(linux_impl::pending_revocations_entry(), keyring_call_bound());
  };
  input.assets = &halvenor::host::embedded_web_assets();
  input.notification_diagnostics = notification_diagnostics_line;
  const ToastIdentity toast_identity;
  std::shared_ptr<linux_impl::DbusToastServer> toast_server;
  halvenor::host::DesktopHost host(args, options, std::cerr);
  // Declared after the host, so that they go before the window they serve.
  std::shared_ptr<app::CommandApp> commands;
  std::unique_ptr<halvenor::host::IpcBridge> bridge;
  std::unique_ptr<halvenor::host::Tray> tray;
  host.set_window_preparation([&](halvenor::host::DesktopHost& desktop, halvenor::host::MainWindow& window) {
    // Filled in before the view loads its first page, so before any command can arrive.
    commands = std::make_shared<app::CommandApp>();
    bridge = std::make_unique<halvenor::host::IpcBridge>(
        window.content_manager(), [live = commands](std::string_view name, const halvenor::support::Json& call_args,
                                                    std::shared_ptr<app::Responder> responder) {
          return app::dispatch_command(*live, name, call_args, std::move(responder));
        });
    if (const auto& page_script = test_overrides().page_script) {
      if (const auto source = halvenor::support::read_bounded(*page_script, kLongestTestPageScript)) {
        bridge->add_test_page_script(*source);
      } else {
        halvenor::support::log_line("the test page script could not be read");
      }
    }
    const auto handle = window.handle();
    app::SecondInstanceSteps on_click{[weak = std::weak_ptr<app::CommandApp>(commands)](std::string_view link) {
                                        route_deep_link(weak, link);
                                      },
                                      [handle] { handle.show_main_window(); }};
    wire_commands(commands, desktop.application(), *bridge, handle,
                  desktop_toasts(toast_identity, args.front(), desktop.application().runtime->console_origin,
                                 std::move(on_click), toast_server));
    // The keyring is read while the web process starts, so that the page's first snapshot finds the
    // identity in memory instead of waiting for the read.
    (void)halvenor::support::spawn_task("stored-identity", [connection = commands->connection] {
      (void)app::preload_stored_status(connection, halvenor::support::blocking_pool());
    });
    halvenor::host::FrameworkServices services;
    services.updater = make_updater(desktop.application(), program);
    // This start is the one that installs into the program's file: what an install of an earlier run
    // left beside it when cut short goes now.
    if (services.updater) services.updater->remove_stale_update_files();
    services.restart = [&desktop, &toast_server, program,
                        installer = services.updater]() -> std::expected<void, std::string> {
      if (toast_server) (void)toast_server->finish_keeping(kKeptNotificationsAtEnd);
      // Asked only when the exec is tried: a restart that fails before it keeps the rollback for the next.
      return desktop.restart(program, [installer] { return installer != nullptr && installer->take_installed(); });
    };
    bridge->set_framework_services(std::move(services));
    window.on_view_created([view_bridge = bridge.get()](WebKitWebView* view) { view_bridge->attach(view); });
  });
  const auto route = [&commands](std::string_view link) { route_deep_link(commands, link); };
  host.set_second_instance_handler([&host, route](std::vector<std::string> second_args) {
    const auto window = host.main_window().handle();
    app::on_second_instance(second_args, {route, [window] { window.show_main_window(); }});
  });
  host.set_setup_hook([&, route](halvenor::host::DesktopHost& desktop) {
    const auto window = desktop.main_window().handle();
    app::SetupSteps steps;
    steps.register_toast_activator = [&toast_identity]() -> app::SetupResult {
      return halvenor::notifications::register_toast_activator(*toast_identity.entry, *toast_identity.process);
    };
    // Links that arrive while the program runs come as later starts of it (the second-instance handler
    // above), so there is nothing else to listen to.
    steps.start_link = [&args]() -> std::expected<std::optional<std::string>, std::string> {
      return app::deep_link_at_start(args);
    };
    steps.handle_deep_link = route;
    steps.create_tray = [&]() -> app::SetupResult {
      halvenor::host::TrayHandlers handlers;
      handlers.show_main_window = [window] { window.show_main_window(); };
      // The same entry as the window's `sync_now`; the tray drops its answer.
      handlers.sync_now = [&commands] {
        if (commands) app::dispatch_command(*commands, "sync_now", halvenor::support::Json::object(),
                                            std::make_shared<DiscardingResponder>());
      };
      handlers.quit = [&desktop] { desktop.quit(0); };
      auto created = halvenor::host::Tray::create(std::move(handlers), {}, std::cerr);
      if (!created) return std::unexpected(std::move(created.error()));
      tray = std::move(*created);
      return {};
    };
    // The main window hides itself on a close request from its creation on.
    // Each loop runs on a task of its own, kept running: an exception that escapes it is logged and
    // the loop starts again after a pause; a task that cannot start is logged and tried again.
    halvenor::support::LoopKeeping keeping;
    keeping.log = halvenor::support::log_line;
    steps.start_supervisor_loop = [&commands, keeping] {
      if (!commands || !commands->sync) return true;
      return halvenor::support::start_lasting_task(
          "supervisor", [connection = commands->connection, supervisor = commands->sync](std::stop_token stop) {
            halvenor::sync::supervisor_loop(connection, supervisor, stop);
          },
          keeping);
    };
    steps.start_notifications_loop = [&commands, keeping] {
      if (!commands) return true;
      return halvenor::support::start_lasting_task(
          "notifications", [notifications = app::notification_app(*commands)](std::stop_token stop) {
            halvenor::notifications::notifications_loop(notifications, stop);
          },
          keeping);
    };
    steps.start_command_waiting_loop = [&commands, keeping] {
      if (!commands || !commands->sync || !commands->notifications) return true;
      return halvenor::support::start_lasting_task(
          "command-poll", [connection = commands->connection, supervisor = commands->sync,
                           notifications = commands->notifications](std::stop_token stop) {
            halvenor::sync::command_waiting_loop(connection, supervisor, notifications, stop);
          },
          keeping);
    };
    steps.run_later = run_on_main_loop_later;
    const auto launch_at_login =
        std::make_shared<linux_impl::XdgAutostart>(linux_impl::XdgAutostart::for_current_user());
    steps.launch_at_login_enabled = [launch_at_login] { return launch_at_login->is_enabled(); };
    steps.enable_launch_at_login = [launch_at_login] { return launch_at_login->enable(); };
    return app::setup_application(steps, std::cerr);
  });
  const int status = halvenor::app::run(input, host, std::cout, std::cerr);
  // However the loop ended (a quit ended them already): no child outlives the program, and none goes on
  // while the kept notifications are written and the window is torn down.
  halvenor::support::end_running_children();
  if (toast_server) (void)toast_server->finish_keeping(kKeptNotificationsAtEnd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_program(argc, argv);
  // What a task started during the teardown: none goes on past the program.
  halvenor::support::end_running_children();
  // Detached tasks (an update check, a request) may still be inside curl or OpenSSL: the library
  // teardown that exit() runs would pull their state away under them and crash the ending process.
  // Everything the program keeps is already on disk, so it ends here without that teardown.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
