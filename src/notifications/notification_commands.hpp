#pragma once
// The window's notification commands, and opening the console page of an attention item (from the
// window's list or from a clicked notification's link).

#include <expected>
#include <optional>
#include <string_view>

#include "failure/command_failure.hpp"
#include "notifications/notification_settings.hpp"

namespace halvenor::notifications {

// The settings now; no event, no wake-up. Never fails.
[[nodiscard]] NotificationSettings get_notification_settings(const NotificationApp& app);

// Off: writes the switch, wakes the loop, sends and returns the settings; the service is not asked.
// On: the permission from ensure_toast_registration; unless allowed or suppressed the switch is
// written on, the settings are sent and it fails with notifications_not_permitted (no request, no
// wake-up). Otherwise the service is asked to enable notifications for this client, its answer
// stored, then the switch written on, the loop woken and the settings sent and returned.
// Failures: local_state_unavailable (no profile folder), notifications_not_permitted,
// authorization_unavailable (no credentials), notifications_owner_required (409),
// notifications_unavailable (any other failure of the request, 401 clearing the cached credentials,
// or the switch cannot be written).
[[nodiscard]] std::expected<NotificationSettings, app::CommandFailure> set_notifications_on_this_computer(
    const NotificationApp& app, bool enabled);

// Opens the page of the attention item `id` (its stored URL), or, when the list does not hold it, the
// console page `path` when that is an attention path. The list is searched under the lock and the
// browser asked without it; once it has been asked, every item with the id is removed and the
// settings are sent anew by a task of their own. authorization_unavailable when there is nothing to
// open; browser_unavailable, with the list left as it was, when the browser cannot be asked.
[[nodiscard]] std::expected<void, app::CommandFailure> open_attention_target(const NotificationApp& app,
                                                                           std::string_view id,
                                                                           std::optional<std::string_view> path);

}  // namespace halvenor::notifications
