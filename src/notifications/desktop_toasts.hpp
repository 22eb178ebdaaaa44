#pragma once
// Notifications on the desktop in plain C++: the program's identity (its desktop entry), the permission
// computed from the desktop's readings, showing one notification and confirming that the server kept
// it, the registration probe and the diagnostics line. The desktop itself sits behind the interfaces
// of platform/desktop_notifications.hpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notifications/notification_state.hpp"
#include "notifications/toast_backend.hpp"
#include "platform/desktop_notifications.hpp"
#include "support/time.hpp"

namespace halvenor::notifications {

inline constexpr std::string_view kApplicationId = "com.halvenor.zentrik";
inline constexpr std::string_view kDesktopId = "com.halvenor.zentrik.desktop";
inline constexpr std::string_view kToastActivator = "{DE32F318-60E9-471A-9E4B-B22A1F67C0D5}";

// The error texts are reported to the service as they are.
inline constexpr std::string_view kActivationInvalid = "notification activation is invalid";
inline constexpr std::string_view kNotRetained = "Windows did not retain the notification";
inline constexpr std::string_view kRejectedPrefix = "Windows rejected the notification: ";

inline constexpr std::chrono::milliseconds kConfirmPoll{50};
inline constexpr std::chrono::seconds kConfirmWait{5};

inline constexpr std::string_view kProbeTag = "setup";
inline constexpr std::string_view kProbeGroup = "registration";
inline constexpr std::string_view kProbeDocument =
    "<toast><visual><binding template=\"ToastGeneric\"><text>Halvenor</text><text>Проверка настройки "
    "уведомлений</text></binding></visual></toast>";

// "&" first, then "<", ">", '"' and "'".
[[nodiscard]] std::string escape_xml_text(std::string_view text);

// The toast document; every piece is escaped here.
[[nodiscard]] std::string toast_document(std::string_view link, std::string_view title, std::string_view body);

// kRejectedPrefix + "Some(<signed code>)" or "None".
[[nodiscard]] std::string rejection_text(std::optional<std::int32_t> code);

// Tag (the id's characters 10 to 25) and group (26 to 41), letter case kept; the id must be a
// notification id.
[[nodiscard]] platform::ToastKey toast_key(std::string_view id);

// The probe's expiry: 15 s after the current whole second (1970 at the earliest), in 100-ns units
// since 1601.
[[nodiscard]] std::int64_t probe_expiration(std::chrono::system_clock::time_point now);

// The program of an `Exec` value: its first word with the entry's quoting undone; nothing when the
// quoting is broken.
[[nodiscard]] std::optional<std::string> exec_program(std::string_view exec);

// Canonical paths compared by components; two that cannot be resolved count as equal.
[[nodiscard]] bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);

// The first matching row of the permission table.
[[nodiscard]] NotificationPermission permission_from_readings(const platform::DesktopReading& setting,
                                                              const platform::DesktopReading& mode,
                                                              const platform::DesktopReading& session);

// The entry when it is the program's own (its program is the running executable).
[[nodiscard]] std::expected<platform::ToastEntry, platform::DesktopError> open_toast_shortcut(
    platform::ToastIdentityStore& identity, const platform::ProcessIdentity& process);

// Checks the entry, sets the process's id, stamps the entry when it is not stamped yet; the error text.
[[nodiscard]] std::expected<void, std::string> register_toast_activator(platform::ToastIdentityStore& identity,
                                                                       platform::ProcessIdentity& process);

// Reads only: unavailable unless the entry is the program's own and stamped; then the table.
[[nodiscard]] NotificationPermission notification_permission(platform::ToastIdentityStore& identity,
                                                             const platform::ProcessIdentity& process,
                                                             platform::NotificationEnvironment& environment);

// Shows `toast` and waits (polling every 50 ms, at most 5 s) until the server holds it, rejects it, or
// the time is up.
[[nodiscard]] std::expected<void, std::string> confirm_toast_delivery(platform::ToastServer& server,
                                                                     const platform::ToastRequest& toast,
                                                                     const std::shared_ptr<platform::ToastFailures>& failures,
                                                                     const support::Clock& clock,
                                                                     support::Sleeper& sleeper);

// The diagnostics object as one compact JSON line (without its line break). Never writes the entry and
// never shows anything.
[[nodiscard]] std::string notification_diagnostics(platform::ToastIdentityStore& identity,
                                                   platform::ProcessIdentity& process,
                                                   platform::NotificationEnvironment& environment,
                                                   std::string_view version);

struct DesktopToastParts {
  std::shared_ptr<platform::ToastIdentityStore> identity;
  std::shared_ptr<platform::ProcessIdentity> process;
  std::shared_ptr<platform::NotificationEnvironment> environment;
  std::shared_ptr<platform::ToastServer> server;
  std::shared_ptr<const support::Clock> clock;
  std::shared_ptr<support::Sleeper> sleeper;
  std::string console_origin;
};

// The notification loop's ToastBackend over the desktop's parts.
class DesktopToastBackend final : public ToastBackend {
 public:
  explicit DesktopToastBackend(DesktopToastParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] NotificationPermission notification_permission() override;
  [[nodiscard]] NotificationPermission ensure_toast_registration() override;
  [[nodiscard]] std::expected<void, std::string> show_toast(const RecentNotification& item) override;

 private:
  DesktopToastParts parts_;
};

}  // namespace halvenor::notifications
