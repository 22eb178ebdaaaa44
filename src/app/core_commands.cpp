/*
 * Implements the companion's commands over a ConnectionApp. They build a snapshot from the stored
 * authorization status, open console and authorization pages in the browser, switch launch at
 * login, and read or remove the ended terminal connection record in the profile folder. Failures
 * come back as CommandFailure values, including when the opener, host or launch-at-login service
 * is null. The stored status is loaded while the runtime's credential lock is held; the snapshot
 * takes that lock only when no status has been loaded yet.
 */
#include "app/core_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "connection/stored_records.hpp"
#include "connection/unlock_credentials.hpp"
#include "legacy/legacy_cleanup.hpp"
#include "support/files.hpp"

namespace halvenor::app {

namespace {

using connection::AuthorizationState;
using connection::AuthorizationStatus;

std::expected<void, CommandFailure> open_in_browser(const connection::ConnectionApp& app, const std::string& url) {
  // A null opener and an opener that refuses the URL both give browser_unavailable.
  if (app.opener == nullptr || !app.opener->open_url(url)) return std::unexpected(CommandFailure::browser_unavailable());
  return {};
}

std::optional<std::filesystem::path> profile_folder(const connection::ConnectionApp& app) {
  // A null host gives nullopt, which each caller turns into local_state_unavailable.
  return app.host != nullptr ? app.host->profile_folder() : std::nullopt;
}

}  // namespace

void to_json(support::OrderedJson& json, const CompanionSnapshot& snapshot) {
  json = support::OrderedJson::object();
  // With no authorization the key is still written, with a JSON null value.
  json["authorization"] = snapshot.authorization ? support::OrderedJson(*snapshot.authorization) : nullptr;
  json["launchAtLogin"] = snapshot.launch_at_login;
  json["nativeRuntime"] = snapshot.native_runtime;
}

std::expected<void, CommandFailure> preload_stored_status(const connection::ConnectionApp& app,
                                                          support::BlockingPool& pool) {
  const auto permit = app.runtime->credential_lock.acquire();
  return connection::load_stored_status(app, pool);
}

std::expected<CompanionSnapshot, CommandFailure> get_companion_snapshot(const connection::ConnectionApp& app,
                                                                        support::BlockingPool& pool) {
  connection::RuntimeState& runtime = *app.runtime;
  // A status already loaded is answered at once: the permit is wanted only for the first load, one at
  // a time (a second snapshot waits for it and then finds it loaded), never behind what else holds it.
  const auto loaded_before = runtime.authorization.with([](const AuthorizationState& state) { return state.status_loaded; });
  // An empty result from the state accessor means the flag could not be read.
  if (!loaded_before) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*loaded_before) {
    const auto permit = runtime.credential_lock.acquire();
    // A failed load passes its own error on instead of a generic one.
    if (auto loaded = connection::load_stored_status(app, pool); !loaded) return std::unexpected(loaded.error());
  }

  auto status = runtime.authorization.with([](const AuthorizationState& state) { return state.status; });
  if (!status) return std::unexpected(CommandFailure::local_state_unavailable());

  CompanionSnapshot snapshot;
  snapshot.authorization = std::move(*status);
  // Without the service, or when its state cannot be read, launch at login is shown as off.
  if (app.launch_at_login != nullptr) snapshot.launch_at_login = app.launch_at_login->is_enabled().value_or(false);
  return snapshot;
}

std::expected<void, CommandFailure> open_console_page(const connection::ConnectionApp& app, std::string_view page) {
  // Only listed pages are accepted; the page is appended to the origin unchanged, so each entry
  // must be a full path.
  if (std::ranges::find(kConsolePages, page) == kConsolePages.end()) {
    return std::unexpected(CommandFailure::page_unknown());
  }
  return open_in_browser(app, app.runtime->console_origin + std::string(page));
}

std::expected<bool, CommandFailure> set_launch_at_login(const connection::ConnectionApp& app, bool enabled) {
  if (app.launch_at_login == nullptr) return std::unexpected(CommandFailure::autostart_unavailable());
  const auto changed = enabled ? app.launch_at_login->enable() : app.launch_at_login->disable();
  if (!changed) return std::unexpected(CommandFailure::autostart_unavailable());
  // The state is read again after the change, so the result reports what the system now says, not
  // what was asked.
  const auto now = app.launch_at_login->is_enabled();
  if (!now) return std::unexpected(CommandFailure::local_state_unavailable());
  return *now;
}

std::expected<void, CommandFailure> open_authorization_page(const connection::ConnectionApp& app) {
  // The outer optional is empty when the state cannot be read, the inner one when no request is
  // pending.
  const auto request_id = app.runtime->authorization.with([](const AuthorizationState& state) -> std::optional<std::string> {
    if (!state.pending) return std::nullopt;
    return state.pending->request_id;
  });
  if (!request_id) return std::unexpected(CommandFailure::local_state_unavailable());
  if (!*request_id) return std::unexpected(CommandFailure::authorization_unavailable());
  // For example, request id "abc" opens the console origin followed by "/connect/abc".
  return open_in_browser(app, app.runtime->console_origin + "/connect/" + **request_id);
}

std::expected<std::optional<std::string>, CommandFailure> ended_terminal_connection(
    const connection::ConnectionApp& app) {
  const auto profile = profile_folder(app);
  if (!profile) return std::unexpected(CommandFailure::local_state_unavailable());
  return legacy::read_ended_terminal_connection(*profile);
}

std::expected<void, CommandFailure> dismiss_ended_terminal_connection(const connection::ConnectionApp& app) {
  const auto profile = profile_folder(app);
  if (!profile) return std::unexpected(CommandFailure::local_state_unavailable());
  // Removal reports nothing back, so dismissing succeeds whenever a profile folder exists.
  legacy::remove_ended_terminal_connection(*profile);
  return {};
}

std::expected<void, CommandFailure> open_notification_settings(const NotificationSettingsLauncher& launch) {
  // An empty launcher and a launcher that returns false both give settings_unavailable.
  if (!launch || !launch()) return std::unexpected(CommandFailure::settings_unavailable());
  return {};
}

}  // namespace halvenor::app
