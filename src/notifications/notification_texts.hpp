#pragma once
// What the user sees of a claimed notification: the toast's title and body, the console page it opens,
// and the attention-list item kept for it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "connection/client_session_api.hpp"
#include "notifications/notification_state.hpp"

namespace halvenor::notifications {

inline constexpr std::string_view kFallbackBody = "Откройте Halvenor, чтобы посмотреть.";
inline constexpr std::string_view kFallbackPath = "/activity";
inline constexpr std::size_t kMaxBodyCharacters = 140;

// The toast title of a kind.
[[nodiscard]] std::string_view notification_title(connection::NotificationKind kind) noexcept;

// The work item's title less Unicode White_Space at both ends, cut at 140 characters (scalar values);
// the fallback sentence when there is no title or nothing remains.
[[nodiscard]] std::string notification_body(const std::optional<std::string>& work_item_title);

// The attention-list item of a claimed notification: nothing when its id is not "outbound-" and 32
// hexadecimal digits; a path the console check refuses becomes "/activity".
[[nodiscard]] std::optional<RecentNotification> notification_toast_text(
    std::string_view console_origin, const connection::IncomingNotification& incoming);

}  // namespace halvenor::notifications
