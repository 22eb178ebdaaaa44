#pragma once
// The setup hook: what the program connects to the desktop once its window exists and its event loop
// is ready, in a fixed order. The steps are callables so the order and the failure rules stay plain
// C++; the desktop host binds them to its tray, window and launch-at-login entry.

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "support/lasting_task.hpp"

namespace halvenor::app {

using SetupResult = std::expected<void, std::string>;

struct SetupSteps {
  // Registers the identity under which notifications are shown. A failure is reported and setup goes on.
  std::function<SetupResult()> register_toast_activator;
  // Starts listening for links announced while the program runs.
  std::function<void()> listen_for_deep_links;
  // The link the program was started with (see deep_link_at_start), or why the query failed.
  std::function<std::expected<std::optional<std::string>, std::string>()> start_link;
  // Routes one link (handle_deep_link bound to its targets).
  std::function<void(std::string_view link)> handle_deep_link;
  // Builds the tray menu and icon and keeps them for the life of the process.
  std::function<SetupResult()> create_tray;
  // Hides the main window on a close request instead of destroying it; empty when the window does
  // that by itself.
  std::function<void()> attach_close_handling;
  // The three long-lived background tasks, started in this order and never awaited; empty ones are
  // skipped. Each answers whether its task runs; one that could not start is said on `err` and tried
  // again through `run_later` after a pause, until it starts.
  std::function<bool()> start_supervisor_loop;
  std::function<bool()> start_notifications_loop;
  std::function<bool()> start_command_waiting_loop;
  // Runs a function once after the given time on the thread setup runs on (the main loop's timer).
  support::RunLater run_later;
  // Launch at login: whether it is enabled, and enabling it again (which rewrites the entry with the
  // program's current path).
  std::function<std::expected<bool, std::string>()> launch_at_login_enabled;
  std::function<SetupResult()> enable_launch_at_login;
};

inline constexpr std::string_view kToastRegistrationUnavailable = "Windows notification registration unavailable: ";

// Runs the steps in order: toast identity, link listener, start link, tray, close handling, the
// background tasks, launch at login. A failed toast registration, and each failed start of a background
// task, is written as one line to `err` and setup goes on (`err` must outlive the retries); a failed question whether launch at login is enabled is ignored. A failing start-link
// query, tray, or re-enabling of launch at login ends setup with that error, for the host to stop the
// program with "Failed to setup app: " and the error.
SetupResult setup_application(const SetupSteps& steps, std::ostream& err);

}  // namespace halvenor::app
