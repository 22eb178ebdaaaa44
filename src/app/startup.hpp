#pragma once
// Start-up: the diagnostics switch, the shared objects of the service connection, the two service
// origins, the managed states and the compiled configuration, built on a thread with a large stack,
// then the desktop host (the "framework") takes over with its event loop.

#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "failure/command_failure.hpp"
#include "app/managed_state.hpp"
#include "runtime/client_runtime.hpp"

namespace halvenor::app {

inline constexpr std::string_view kDiagnosticsSwitch = "--notification-diagnostics";
inline constexpr std::string_view kApiOriginVariable = "ZENTRIK_API_ORIGIN";
inline constexpr std::string_view kConsoleOriginVariable = "ZENTRIK_CONSOLE_ORIGIN";
inline constexpr std::size_t kContextThreadStackBytes = std::size_t{8} * 1024 * 1024;
inline constexpr int kStartupFailureStatus = 101;

// Reads one environment variable's raw bytes; nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

struct ServiceOrigins {
  std::string api_origin;
  std::string console_origin;
};

// A variable that is unset or not valid UTF-8 takes its built-in origin. A set one, even empty, must
// parse as an https URL with a host and no query or fragment; it is kept as written, less its trailing
// slashes. The first bad value (API before console) fails with `configuration_invalid`.
std::expected<ServiceOrigins, CommandFailure> read_service_origins(const EnvironmentReader& environment);

// Whether one argument, the program path included, is exactly the diagnostics switch.
bool has_diagnostics_switch(std::span<const std::string> args);

// Runs `job` on a new thread with a stack of `stack_bytes`, named `name`, and waits for it. False when
// the thread cannot be created (then `job` never runs).
using ContextThreadFactory =
    std::function<bool(std::size_t stack_bytes, std::string_view name, std::function<void()> job)>;
bool run_on_sized_thread(std::size_t stack_bytes, std::string_view name, std::function<void()> job);

// What start-up hands to the framework: the managed states and the application context.
struct Application {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<SyncSupervisor> sync;
  std::shared_ptr<NotificationState> notifications;
  // Provisioning of the client runtime from the built-in origin with the pinned key (an automation
  // build lets the environment replace both).
  std::shared_ptr<runtime::ClientRuntime> client_runtime;
  AppContext context;
};

// The desktop host as start-up sees it.
class Framework {
 public:
  virtual ~Framework() = default;
  // Creates the application from the context and takes the managed states; the error's text on failure.
  virtual std::expected<void, std::string> build(Application application) = 0;
  // Runs the event loop until the program asks to exit; returns that exit status.
  virtual int run() = 0;
};

struct RunInput {
  std::vector<std::string> args;  // the program path first
  EnvironmentReader environment = process_environment;
  // Whether this executable is a build for automated tests (the test-only settings then apply).
  bool automation_build = false;
  // The two credential-store entries; creating one touches nothing in the store.
  std::function<SecretStoreHandle()> managed_client_entry;
  std::function<SecretStoreHandle()> pending_revocations_entry;
  const AssetTable* assets = nullptr;
  ContextThreadFactory context_thread = run_on_sized_thread;
  // The diagnostics line (without its line break); empty: the switch prints nothing.
  std::function<std::string()> notification_diagnostics;
};

// The whole start-up; returns the process's exit status. Stop texts go to `err` with status 101.
int run(const RunInput& input, Framework& framework, std::ostream& out, std::ostream& err);

}  // namespace halvenor::app
