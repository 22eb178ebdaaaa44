#pragma once
// The notification server's signals as the program reads them. Any peer on the session bus can send a
// signal under any name and with any body, so a body is read only when its type is the one the signal
// must carry; anything else reads as nothing and is ignored.

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvenor::platform::linux_impl {

// ActionInvoked (u id, s action key): the user chose an action of one notification.
struct ActionInvoked {
  std::uint32_t id = 0;
  std::string action;
};

// Nothing unless `parameters` is of type (us).
[[nodiscard]] std::optional<ActionInvoked> read_action_invoked(GVariant* parameters);

// NotificationClosed (u id, u reason): the id, or nothing unless `parameters` is of type (uu).
[[nodiscard]] std::optional<std::uint32_t> read_notification_closed(GVariant* parameters);

}  // namespace halvenor::platform::linux_impl
