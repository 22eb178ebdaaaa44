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
#include "platform/host_info.hpp"
#include "platform/linux/credential_entry.hpp"
#include "platform/linux/notification_settings.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "runtime/client_runtime.hpp"
#include "support/http_client.hpp"
#include "support/time.hpp"

namespace {

namespace app = halvenor::app;
namespace connection = halvenor::connection;
namespace linux_impl = halvenor::platform::linux_impl;

// Routes one link of the program's scheme for the application behind `weak`: an attention link opens
// its console page, anything else goes to the redemption. Callable from any thread: opening a page
// only asks the desktop to start the browser, and the redemption runs as its own task. Weak: the
// routing lives inside the application it routes for.
void route_deep_link(const std::weak_ptr<app::CommandApp>& weak, std::string_view link) {
  const auto live = weak.lock();
  if (!live) return;
  app::DeepLinkTargets targets;
  targets.open_attention_target = [&live](const halvenor::notifications::AttentionLink& attention) {
    // The page check keeps a link from opening anything but the console's own pages; a failure to
    // open is dropped.
    if (const auto url =
            halvenor::notifications::attention_console_url(live->connection.runtime->console_origin, attention.path)) {
      (void)live->connection.opener->open_url(*url);
    }
  };
  targets.start_redemption = [&live](std::string text) {
    connection::spawn_redemption_task(live->connection, std::move(text));
  };
  app::handle_deep_link(targets, link);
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
  commands->sync = application.sync;
  commands->client_runtime = std::make_shared<halvenor::runtime::InstalledRuntimeOnly>();
  // Preparing the runtime may download all of it, so its requests get the long bounds.
  halvenor::support::HttpClientOptions run_options;
  run_options.total_timeout = halvenor::support::long_request_timeout;
  run_options.connect_timeout = halvenor::support::long_connect_timeout;
  if (auto run_client = halvenor::support::HttpClient::create(run_options)) {
    commands->run_client = std::make_shared<const halvenor::support::HttpClient>(std::move(*run_client));
  }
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
    // Notifications are not part of this build, so there is no identity to register yet.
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
    // The supervisor loop, the notification loop and the command-waiting poll start here, in that
    // order, once the sync engine and notifications exist.
    const auto launch_at_login =
        std::make_shared<linux_impl::XdgAutostart>(linux_impl::XdgAutostart::for_current_user());
    steps.launch_at_login_enabled = [launch_at_login] { return launch_at_login->is_enabled(); };
    steps.enable_launch_at_login = [launch_at_login] { return launch_at_login->enable(); };
    return app::setup_application(steps, std::cerr);
  });
  return halvenor::app::run(input, host, std::cout, std::cerr);
}
