// The program's entry point: start-up in the core, then the desktop host's event loop.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/deep_links.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "connection/authorization_callback.hpp"
#include "connection/legacy_probe.hpp"
#include "host/host.hpp"
#include "host/ipc_bridge.hpp"
#include "host/tray.hpp"
#include "notifications/attention_links.hpp"
#include "notifications/notification_commands.hpp"
#include "notifications/notification_loop.hpp"
#include "notifications/toast_backend.hpp"
#include "platform/host_info.hpp"
#include "platform/linux/credential_entry.hpp"
#include "platform/linux/notification_settings.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support/time.hpp"

namespace {

namespace app = halvenor::app;
namespace connection = halvenor::connection;
namespace linux_impl = halvenor::platform::linux_impl;

// Routes one link of the program's scheme for the application behind `weak` (application_link_targets).
// Weak: the routing lives inside the application it routes for.
void route_deep_link(const std::weak_ptr<app::CommandApp>& weak, std::string_view link) {
  const auto live = weak.lock();
  if (!live) return;
  app::handle_deep_link(app::application_link_targets(*live), link);
}

// Answers nobody: for calls whose result is dropped, such as the tray's "sync".
class DiscardingResponder final : public app::Responder {
 public:
  void resolve(halvenor::support::OrderedJson) override {}
  void reject(halvenor::support::OrderedJson) override {}
};

// Fills in the application's commands: the managed states, this desktop's implementations, and the
// events of `bridge`'s page.
void wire_commands(const std::shared_ptr<app::CommandApp>& commands, const app::Application& application,
                   halvenor::host::IpcBridge& bridge, const halvenor::host::WindowHandle& window) {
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
  connection.legacy = std::make_shared<connection::NoLegacyInstallation>();
  connection.clock = std::make_shared<halvenor::support::SystemClock>();
  connection.sleeper = std::make_shared<halvenor::support::SystemSleeper>();
  commands->open_notification_settings = linux_impl::open_notification_settings_panel;
  commands->notifications = application.notifications;
  // No desktop notifications yet: the permission reads unavailable, so nothing is claimed or shown.
  commands->toasts = std::make_shared<halvenor::notifications::NoToastBackend>();
  commands->open_attention = [weak = std::weak_ptr<app::CommandApp>(commands)](const std::string& id)
      -> std::expected<void, halvenor::app::CommandFailure> {
    const auto live = weak.lock();
    if (!live) return std::unexpected(halvenor::app::CommandFailure::authorization_unavailable());
    return halvenor::notifications::open_attention_target(app::notification_app(*live), id, std::nullopt);
  };
  commands->sync = application.sync;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  halvenor::host::HostOptions options;
  options.developer_tools = HALVENOR_DEVELOPER_TOOLS != 0;
  // WebDriver starts the program with this switch; only a build made for automated tests heeds it.
  options.automation = HALVENOR_AUTOMATION != 0 && args.size() > 1 &&
                       std::find(args.begin() + 1, args.end(), halvenor::host::kAutomationSwitch) != args.end();
  // Test builds only: programs under test that share one session bus each take their own name.
  if (HALVENOR_AUTOMATION != 0) {
    if (const char* id = std::getenv("HALVENOR_APPLICATION_ID")) options.application_id = id;
  }

  halvenor::app::RunInput input;
  input.args = args;
  input.managed_client_entry = halvenor::platform::linux_impl::managed_client_entry;
  input.pending_revocations_entry = halvenor::platform::linux_impl::pending_revocations_entry;
  input.assets = &halvenor::host::embedded_web_assets();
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
    wire_commands(commands, desktop.application(), *bridge, window.handle());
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
    // Without desktop notifications yet there is no identity to register.
    // Links that arrive while the program runs come as later starts of it (the second-instance handler
    // above), so there is nothing else to listen to.
    steps.start_link = [&args]() -> std::expected<std::optional<std::string>, std::string> {
      return app::deep_link_at_start(args);
    };
    steps.handle_deep_link = route;
    steps.create_tray = [&]() -> app::SetupResult {
      halvenor::host::TrayHandlers handlers;
      handlers.show_main_window = [window] { window.show_main_window(); };
      // The same entry as the window's `sync_now`; until the sync engine exists it answers that the
      // command is not available, and the tray drops the answer either way.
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
    // The supervisor loop and the command-waiting poll start around the notification loop once the
    // sync engine exists.
    steps.start_notifications_loop = [&commands] {
      if (commands) (void)halvenor::notifications::start_notifications_loop(app::notification_app(*commands));
    };
    const auto launch_at_login =
        std::make_shared<linux_impl::XdgAutostart>(linux_impl::XdgAutostart::for_current_user());
    steps.launch_at_login_enabled = [launch_at_login] { return launch_at_login->is_enabled(); };
    steps.enable_launch_at_login = [launch_at_login] { return launch_at_login->enable(); };
    return app::setup_application(steps, std::cerr);
  });
  return halvenor::app::run(input, host, std::cout, std::cerr);
}
