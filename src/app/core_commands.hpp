#pragma once
// The commands of the window that belong to no subsystem of their own: the first snapshot, opening a
// console page, launch at login and the authorization page; the notice of an ended terminal connection;
// and the system's notification settings.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "failure/command_failure.hpp"
#include "connection/authorization_state.hpp"
#include "connection/authorization_status.hpp"
#include "connection/runtime_state.hpp"
#include "support/json.hpp"
#include "support/task_pool.hpp"

namespace halvenor::app {

using connection::connected_client_id;

// The console pages the window may open, compared as whole, case-sensitive text. "/activity" is not
// among them: only attention links open it.
inline constexpr std::array<std::string_view, 5> kConsolePages = {"/work", "/start", "/memory", "/clients",
                                                                  "/projects"};

struct CompanionSnapshot {
  std::optional<connection::AuthorizationStatus> authorization;
  bool launch_at_login = false;
  bool native_runtime = true;

  friend bool operator==(const CompanionSnapshot&, const CompanionSnapshot&) = default;
};

// {"authorization":…,"launchAtLogin":…,"nativeRuntime":true}.
void to_json(support::OrderedJson& json, const CompanionSnapshot& snapshot);

// Once the status is loaded, answers from memory at once, without `credential_lock`. Until then it holds
// `credential_lock` for the first load of the process (connection::load_stored_status: this call's, or
// preload_stored_status's or a takeover's ahead of it). When another flow moved the attempt on while
// the store was read, its newer status is kept. Fails with local_state_unavailable on a poisoned lock or a read job that did not complete.
// `launchAtLogin` is false when launch at login cannot be asked.
[[nodiscard]] std::expected<CompanionSnapshot, CommandFailure> get_companion_snapshot(
    const connection::ConnectionApp& app, support::BlockingPool& pool);

// The first snapshot's read of the stored identity, ahead of it (the window's page asks for the snapshot
// as soon as it runs, and the read is the slowest part of the answer). Holds `credential_lock`; does
// nothing once the identity has been read. A failed read leaves it to the first snapshot.
[[nodiscard]] std::expected<void, CommandFailure> preload_stored_status(const connection::ConnectionApp& app,
                                                                        support::BlockingPool& pool);

// Opens console origin + page in the browser. page_unknown outside kConsolePages, browser_unavailable
// when the browser cannot be asked.
[[nodiscard]] std::expected<void, CommandFailure> open_console_page(const connection::ConnectionApp& app,
                                                                    std::string_view page);

// Turns launch at login on or off, then answers the state in force. autostart_unavailable when the
// change fails, local_state_unavailable when the state cannot be read back.
[[nodiscard]] std::expected<bool, CommandFailure> set_launch_at_login(const connection::ConnectionApp& app,
                                                                      bool enabled);

// Opens console origin + "/connect/" + the pending request's id, expired or not, and changes nothing.
// local_state_unavailable (poisoned lock), authorization_unavailable (no pending request, whatever the
// status says), browser_unavailable.
[[nodiscard]] std::expected<void, CommandFailure> open_authorization_page(const connection::ConnectionApp& app);

// The client id of a terminal connection that the program has ended, or nothing. local_state_unavailable
// when the profile folder is unknown.
[[nodiscard]] std::expected<std::optional<std::string>, CommandFailure> ended_terminal_connection(
    const connection::ConnectionApp& app);

// Removes the ended-connection notice; nothing to remove is success. local_state_unavailable when the
// profile folder is unknown.
[[nodiscard]] std::expected<void, CommandFailure> dismiss_ended_terminal_connection(
    const connection::ConnectionApp& app);

// Starts the desktop's notification settings without waiting for them to close; the error is a
// diagnostic text.
using NotificationSettingsLauncher = std::function<std::expected<void, std::string>()>;

// settings_unavailable when the launcher is missing or fails.
[[nodiscard]] std::expected<void, CommandFailure> open_notification_settings(
    const NotificationSettingsLauncher& launch);

}  // namespace halvenor::app
