/*
 * Turns a claimed notification into the attention-list item it is shown and kept as: a fixed title
 * per kind, a body from the work item's title, and a console path that passes the attention check
 * or falls back to the activity page.
 */
#include "notifications/notification_texts.hpp"

#include "connection/utf8.hpp"
#include "notifications/attention_links.hpp"

namespace halvenor::notifications {

std::string_view notification_title(connection::NotificationKind kind) noexcept {
  using connection::NotificationKind;
  switch (kind) {
    case NotificationKind::assigned: return "Вам назначили задачу";
    case NotificationKind::mentioned: return "Вас упомянули";
    case NotificationKind::handoff_offered: return "Вам передали работу";
    case NotificationKind::approval_requested: return "Нужно ваше согласование";
    case NotificationKind::update: return "Есть изменения в работе";
  }
  // A kind value outside the listed cases gets the same title as an update.
  return "Есть изменения в работе";
}

std::string notification_body(const std::optional<std::string>& work_item_title) {
  if (!work_item_title) return std::string(kFallbackBody);
  std::string_view rest = connection::utf8::trim_white_space(*work_item_title);
  if (rest.empty()) return std::string(kFallbackBody);
  // The reply's strings are valid UTF-8: the JSON reader refuses anything else.
  return std::string(connection::utf8::first_scalar_values(rest, kMaxBodyCharacters));
}

std::optional<RecentNotification> notification_toast_text(std::string_view console_origin,
                                                          const connection::IncomingNotification& incoming) {
  if (!is_notification_id(incoming.id)) return std::nullopt;
  RecentNotification item;
  item.id = incoming.id;
  item.title = std::string(notification_title(incoming.kind));
  item.body = notification_body(incoming.work_item_title);
  item.path = attention_console_url(console_origin, incoming.path) ? incoming.path : std::string(kFallbackPath);
  // The origin is joined to the path as it stands, so the path supplies the leading slash.
  item.url = std::string(console_origin) + item.path;
  return item;
}

}  // namespace halvenor::notifications
