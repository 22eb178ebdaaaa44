#pragma once
// The application as the notification code sees it, and what every part of it shares: the settings
// record with its event, and the client credentials for background requests.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connection/authorization_state.hpp"
#include "connection/runtime_state.hpp"
#include "connection/service_api.hpp"
#include "notifications/notification_state.hpp"
#include "notifications/toast_backend.hpp"

namespace halvenor::notifications {

// POSTs one JSON body to the notification endpoint at `url`; the whole body of a success answer, or
// why there is none.
using NotificationSender =
    std::function<std::expected<std::string, connection::ApiError>(std::string_view url, std::string_view body)>;

// Starts a task and returns at once; false when it could not be started.
using TaskStarter = std::function<bool(std::move_only_function<void()> task)>;

// Cheap to copy; every task keeps its own copy, which keeps what it uses alive.
struct NotificationApp {
  // The runtime state (origins, HTTPS client, authorization), events, the browser opener, the
  // profile folder (`host`) and the loop's sleeper.
  connection::ConnectionApp connection;
  std::shared_ptr<NotificationState> state;
  // Null: a desktop without notifications.
  std::shared_ptr<ToastBackend> toasts;
  // Empty: the shared HTTPS client of the runtime state.
  NotificationSender send;
  // Empty: a task of its own.
  TaskStarter spawn;
};

// console origin + "/api/desktop/notifications"
[[nodiscard]] std::string notifications_url(const NotificationApp& app);

// Sends `body` to the notification endpoint through `send` (or the shared client).
[[nodiscard]] std::expected<std::string, connection::ApiError> send_notification_request(const NotificationApp& app,
                                                                                         const support::Json& body);

// The credentials for background requests while the computer is connected (a status in phase
// `ready`): the cached ones, else the stored client's, read on the blocking pool and cached. Not
// connected (or a poisoned authorization lock) clears the cache; an empty or failing store leaves it
// as it is. The authorization lock is released before the NotificationState lock is taken.
[[nodiscard]] SharedCredentials load_client_credentials(connection::RuntimeState& runtime, NotificationState& state);

// The permission, asked on the blocking pool; unavailable when the job does not complete.
[[nodiscard]] NotificationPermission notification_permission(const NotificationApp& app);

// The switch (off when the profile folder is unknown), the permission and the state. Never fails.
[[nodiscard]] NotificationSettings load_notification_settings(const NotificationApp& app);

// Sends "notification-settings" with `settings`; a failure to send is ignored.
void send_notification_settings(const NotificationApp& app, const NotificationSettings& settings);

// load_notification_settings, then sends it.
void emit_notification_settings(const NotificationApp& app);

// Starts emit_notification_settings as a task of its own and returns at once.
void refresh_notification_settings_task(const NotificationApp& app);

}  // namespace halvenor::notifications
