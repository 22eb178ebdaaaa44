#pragma once
// Where notifications meet the desktop: whether the program's notifications would be shown now, making
// sure the desktop knows the program's identity, and showing one notification. Every call blocks (the
// callers run them as jobs of the blocking pool) and none fails: a problem is a permission value or an
// error text.

#include <expected>
#include <string>
#include <string_view>

#include "notifications/notification_state.hpp"

namespace halvenor::notifications {

// The error texts are reported to the service as they are.
inline constexpr std::string_view kNotAllowedNow = "Windows does not allow notifications now";
inline constexpr std::string_view kToastInterrupted = "notification request was interrupted";

class ToastBackend {
 public:
  virtual ~ToastBackend() = default;
  // Reads only; never shows anything.
  [[nodiscard]] virtual NotificationPermission notification_permission() = 0;
  // Registers the identity as needed, then answers the permission.
  [[nodiscard]] virtual NotificationPermission ensure_toast_registration() = 0;
  // Shows one notification and confirms that the desktop kept it; the error text otherwise.
  [[nodiscard]] virtual std::expected<void, std::string> show_toast(const RecentNotification& item) = 0;

 protected:
  ToastBackend() = default;
  ToastBackend(const ToastBackend&) = default;
  ToastBackend& operator=(const ToastBackend&) = default;
};

// A desktop without notifications: the permission is always unavailable, so nothing is ever shown.
class NoToastBackend final : public ToastBackend {
 public:
  [[nodiscard]] NotificationPermission notification_permission() override {
    return NotificationPermission::unavailable;
  }
  [[nodiscard]] NotificationPermission ensure_toast_registration() override {
    return NotificationPermission::unavailable;
  }
  [[nodiscard]] std::expected<void, std::string> show_toast(const RecentNotification&) override {
    return std::unexpected(std::string(kNotAllowedNow));
  }
};

}  // namespace halvenor::notifications
