/*
 * Builds and sends the settings record the window shows, and holds the shared steps for talking to
 * the notification service. load_notification_settings reads the switch file from the profile
 * folder, asks the toast backend for the permission on the blocking pool, and merges both with
 * NotificationState through settings_snapshot; send_notification_settings emits the result as
 * JSON. load_client_credentials first checks the authorization phase, then serves credentials from
 * the state's cache or fills the cache from the client store. The authorization lock is released
 * before any NotificationState call, so the two locks are never held together.
 */
#include "notifications/notification_settings.hpp"

#include <utility>

#include "connection/client_session_api.hpp"
#include "connection/stored_records.hpp"
#include "notifications/notification_switch.hpp"
#include "support/task_pool.hpp"

namespace halvenor::notifications {

namespace {

// Whether the computer is connected; false on a poisoned lock.
bool computer_connected(connection::RuntimeState& runtime) {
  // Entered before the authorization lock is taken, so the debug checks catch a thread already
  // inside the NotificationState lock; the section ends when this function returns.
  const lock_order::AuthorizationSection section;
  const auto ready = runtime.authorization.with([](const connection::AuthorizationState& authorization) {
    return authorization.status && authorization.status->phase == connection::AuthorizationPhase::ready;
  });
  // An empty result, meaning the lock could not be used, counts as not connected.
  return ready.value_or(false);
}

}  // namespace

std::string notifications_url(const NotificationApp& app) {
  return connection::service_url(app.connection.runtime->console_origin, connection::kNotificationsPath);
}

std::expected<std::string, connection::ApiError> send_notification_request(const NotificationApp& app,
                                                                           const support::Json& body) {
  const auto url = notifications_url(app);
  const auto text = support::write_json(body);
  // A set sender takes the whole request; the shared HTTPS client is used only when `send` is
  // empty.
  if (app.send) return app.send(url, text);
  return connection::post_api(app.connection.runtime->http_client, url, std::string_view(text));
}

SharedCredentials load_client_credentials(connection::RuntimeState& runtime, NotificationState& state) {
  // Not connected clears the cache, and the call returns the null pointer it has just stored.
  if (!computer_connected(runtime)) return state.set_cached_credentials(std::nullopt);
  if (auto cached = state.cached_credentials()) return cached;

  // A job that did not complete, a failed read and nothing stored all leave the cache as it is.
  const auto job = support::blocking_pool()
                       .run_blocking([store = runtime.client_store] { return connection::read_stored_client(*store); })
                       .get();
  if (!job || !job->has_value()) return nullptr;
  const auto& stored = job->value();
  if (!stored) return nullptr;
  // Only this line puts a store read into the cache, so later calls return it from the line above
  // until the cache is cleared.
  return state.set_cached_credentials(connection::client_credentials(*stored));
}

NotificationPermission notification_permission(const NotificationApp& app) {
  if (!app.toasts) return NotificationPermission::unavailable;
  // The job holds its own copy of the backend pointer, so the backend stays alive while the job
  // runs.
  auto asked = support::blocking_pool().run_blocking([toasts = app.toasts] { return toasts->notification_permission(); })
                   .get();
  return asked.value_or(NotificationPermission::unavailable);
}

NotificationSettings load_notification_settings(const NotificationApp& app) {
  // No host or no known profile folder leaves `profile` empty, and the switch then reads as off.
  const auto profile = app.connection.host ? app.connection.host->profile_folder() : std::nullopt;
  const bool on = profile && read_on_this_computer(*profile);
  return app.state->settings_snapshot(on, notification_permission(app));
}

void send_notification_settings(const NotificationApp& app, const NotificationSettings& settings) {
  // Without an event channel the settings are dropped without any report.
  if (!app.connection.events) return;
  app.connection.events->emit(kNotificationSettingsEvent, support::write_json(support::OrderedJson(settings)));
}

void emit_notification_settings(const NotificationApp& app) {
  send_notification_settings(app, load_notification_settings(app));
}

void refresh_notification_settings_task(const NotificationApp& app) {
  // The lambda captures `app` by value, keeping its shared state alive for as long as the task
  // runs.
  auto task = [app] { emit_notification_settings(app); };
  // Not started means the window misses one refresh; the next cycle of the loop sends the settings.
  if (app.spawn) {
    (void)app.spawn(std::move(task));
  } else {
    (void)support::spawn_task("notif-refresh", std::move(task));
  }
}

}  // namespace halvenor::notifications
