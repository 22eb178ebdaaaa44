// The program's entry point: start-up in the core, then the desktop host's event loop.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "host/host.hpp"
#include "platform/linux/credential_entry.hpp"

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
  return halvenor::app::run(input, host, std::cout, std::cerr);
}
