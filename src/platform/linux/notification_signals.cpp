/*
 * Unpacks notification-server signal bodies only after checking their exact GVariant type, so a
 * malformed body from any peer yields nullopt instead of a GLib type error.
 */
#include "platform/linux/notification_signals.hpp"

namespace halvenor::platform::linux_impl {

std::optional<ActionInvoked> read_action_invoked(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return std::nullopt;
  guint32 id = 0;
  const gchar* action = nullptr;
  // "&s" gives a pointer into the variant's own data, not a copy; it is copied into a std::string
  // before returning.
  g_variant_get(parameters, "(u&s)", &id, &action);
  return ActionInvoked{id, action};
}

std::optional<std::uint32_t> read_notification_closed(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return std::nullopt;
  guint32 id = 0;
  guint32 reason = 0;
  // The reason is unpacked only because the (uu) format requires it; just the id is returned.
  g_variant_get(parameters, "(uu)", &id, &reason);
  return id;
}

}  // namespace halvenor::platform::linux_impl
