// The program's entry point: start-up in the core, then the desktop host's event loop.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/deep_links.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "connection/authorization_callback.hpp"
#include "connection/legacy_probe.hpp"
#include "host/host.hpp"
#include "host/ipc_bridge.hpp"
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
  // The status poller hands the service's callback address to the same routing as a deep link. Weak:
  // the routing lives inside the application it routes for.
  connection.handle_deep_link = [weak = std::weak_ptr<app::CommandApp>(commands)](std::string link) {
    const auto live = weak.lock();
    if (!live) return;
    app::DeepLinkTargets targets;
    // Attention links open nothing until notifications exist.
    targets.open_attention_target = [](const halvenor::notifications::AttentionLink&) {};
    targets.start_redemption = [live](std::string text) {
      connection::spawn_redemption_task(live->connection, std::move(text));
    };
    app::handle_deep_link(targets, link);
  };
  connection.opener = std::make_shared<linux_impl::GioOpener>();
  connection.launch_at_login = std::make_shared<linux_impl::XdgAutostart>(linux_impl::XdgAutostart::for_current_user());
  connection.host = std::make_shared<halvenor::platform::SystemHostInfo>();
  connection.legacy = std::make_shared<connection::NoLegacyInstallation>();
  connection.clock = std::make_shared<halvenor::support::SystemClock>();
  connection.sleeper = std::make_shared<halvenor::support::SystemSleeper>();
  commands->open_notification_settings = linux_impl::open_notification_settings_panel;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  halvenor::host::HostOptions options;
  options.developer_tools = HALVENOR_DEVELOPER_TOOLS != 0;
  // WebDriver starts the program with this switch; only a build made for automated tests heeds it.
  options.automation = HALVENOR_AUTOMATION != 0 && args.size() > 1 &&
                       std::find(args.begin() + 1, args.end(), halvenor::host::kAutomationSwitch) != args.end();

  halvenor::app::RunInput input;
  input.args = args;
  input.managed_client_entry = halvenor::platform::linux_impl::managed_client_entry;
  input.pending_revocations_entry = halvenor::platform::linux_impl::pending_revocations_entry;
  input.assets = &halvenor::host::embedded_web_assets();
  halvenor::host::DesktopHost host(std::move(args), options, std::cerr);
  // Declared after the host, so that it goes before the window it serves.
  std::unique_ptr<halvenor::host::IpcBridge> bridge;
  host.set_window_preparation([&bridge](halvenor::host::DesktopHost& desktop, halvenor::host::MainWindow& window) {
    // Filled in before the view loads its first page, so before any command can arrive.
    auto commands = std::make_shared<app::CommandApp>();
    bridge = std::make_unique<halvenor::host::IpcBridge>(
        window.content_manager(), [commands](std::string_view name, const halvenor::support::Json& call_args,
                                             std::shared_ptr<app::Responder> responder) {
          return app::dispatch_command(*commands, name, call_args, std::move(responder));
        });
    wire_commands(commands, desktop.application(), *bridge, window.handle());
    window.on_view_created([view_bridge = bridge.get()](WebKitWebView* view) { view_bridge->attach(view); });
  });
  return halvenor::app::run(input, host, std::cout, std::cerr);
}
