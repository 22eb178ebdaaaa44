/*
 * Carries out the window's notification commands against the shared NotificationApp: switching
 * notifications on or off on this computer, and opening an attention item's console page. Turning
 * on asks the toast backend for registration on the blocking pool, then asks the service and
 * stores its answer, and writes the local switch only after that. Every successful change wakes
 * the notification loop and sends the new settings to the window. Opening an item prefers the URL
 * held in the recent list and falls back to a checked console path.
 */
#include "notifications/notification_commands.hpp"

#include <string>

#include "connection/client_session_api.hpp"
#include "notifications/attention_links.hpp"
#include "notifications/notification_switch.hpp"
#include "support/task_pool.hpp"

namespace halvenor::notifications {

namespace {

using app::CommandFailure;

constexpr int kUnauthorized = 401;
constexpr int kConflict = 409;

// Without a backend the result is unavailable; otherwise this blocks until the pool has run the
// registration, and a run that yields no value also counts as unavailable.
NotificationPermission ensure_registration(const NotificationApp& app) {
  if (!app.toasts) return NotificationPermission::unavailable;
  auto asked =
      support::blocking_pool().run_blocking([toasts = app.toasts] { return toasts->ensure_toast_registration(); }).get();
  return asked.value_or(NotificationPermission::unavailable);
}

// Asks the service to enable notifications for this client and stores its answer.
std::expected<void, CommandFailure> enable_on_service(const NotificationApp& app) {
  auto& state = *app.state;
  const auto credentials = load_client_credentials(*app.connection.runtime, state);
  if (!credentials) return std::unexpected(CommandFailure::authorization_unavailable());

  const auto answer = send_notification_request(app, connection::notification_set_body(*credentials));
  if (!answer) {
    const auto& error = answer.error();
    // A 401 drops the cached credentials, so the next load reads the stored client again, and is
    // then reported as notifications_unavailable like any other failure.
    if (error.failure == connection::ApiFailure::status && error.status == kUnauthorized) {
      (void)state.set_cached_credentials(std::nullopt);
    } else if (error.failure == connection::ApiFailure::status && error.status == kConflict) {
      // A 409 records the service as not enabled, with no known owner.
      state.set_service_state(false, false);
      return std::unexpected(CommandFailure::notifications_owner_required());
    }
    return std::unexpected(CommandFailure::notifications_unavailable());
  }
  const auto reply = connection::read_set_response(*answer);
  if (!reply) return std::unexpected(CommandFailure::notifications_unavailable());
  // The service's enabled flag is stored with the owner marked as known.
  state.set_service_state(reply->enabled, true);
  return {};
}

}  // namespace

NotificationSettings get_notification_settings(const NotificationApp& app) { return load_notification_settings(app); }

std::expected<NotificationSettings, CommandFailure> set_notifications_on_this_computer(const NotificationApp& app,
                                                                                      bool enabled) {
  const auto profile = app.connection.host ? app.connection.host->profile_folder() : std::nullopt;
  // Without a host or a profile folder this stops before anything is registered or asked.
  if (!profile) return std::unexpected(CommandFailure::local_state_unavailable());

  if (enabled) {
    const auto permission = ensure_registration(app);
    // Suppressed still goes on to the service, since only the display is quiet and the switch can
    // be honoured later.
    if (permission != NotificationPermission::allowed && permission != NotificationPermission::suppressed) {
      // The switch stays on, so the loop claims once a cycle finds notifications allowed.
      if (!write_on_this_computer(*profile, true)) return std::unexpected(CommandFailure::notifications_unavailable());
      emit_notification_settings(app);
      return std::unexpected(CommandFailure::notifications_not_permitted());
    }
    if (auto enabled_there = enable_on_service(app); !enabled_there) return std::unexpected(enabled_there.error());
  }
  // Turning on records the switch only after the service's answer; the service has been asked already
  // when this write fails.
  if (!write_on_this_computer(*profile, enabled)) return std::unexpected(CommandFailure::notifications_unavailable());

  // Wakes the loop so that its next cycle runs with the new switch.
  app.state->wake.notify();
  auto settings = load_notification_settings(app);
  send_notification_settings(app, settings);
  return settings;
}

std::expected<void, CommandFailure> open_attention_target(const NotificationApp& app, std::string_view id,
                                                         std::optional<std::string_view> path) {
  const auto& console_origin = app.connection.runtime->console_origin;
  auto url = app.state->recent_url(id);
  // The path is used only when the list has no URL for the id, and only if attention_console_url
  // accepts it.
  if (!url && path) url = attention_console_url(console_origin, *path);
  if (!url) return std::unexpected(CommandFailure::authorization_unavailable());

  // The removal comes after the open, so a missing opener or a failed open leaves the list as it
  // was.
  if (!app.connection.opener || !app.connection.opener->open_url(*url)) {
    return std::unexpected(CommandFailure::browser_unavailable());
  }
  app.state->remove_recent(id);
  refresh_notification_settings_task(app);
  return {};
}

}  // namespace halvenor::notifications
