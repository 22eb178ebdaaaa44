#pragma once
// Notifications on a freedesktop desktop: the program's desktop entry as its identity, the readings
// of the desktop's notification state (the notification server on the session bus, GNOME's settings,
// the screen saver), and the notification server itself over D-Bus.

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/desktop_notifications.hpp"

namespace halvenor::platform::linux_impl {

inline constexpr std::string_view kToastEntryName = "com.halvenor.zentrik.desktop";
inline constexpr std::string_view kActivatorKey = "X-Halvenor-ToastActivator";

// `<data home>/applications/com.halvenor.zentrik.desktop`; the host writes it, this only reads it and
// adds the stamp.
class DesktopEntryStore final : public ToastIdentityStore {
 public:
  // Empty: no data folder, so no entry.
  explicit DesktopEntryStore(std::filesystem::path data_home) : data_home_(std::move(data_home)) {}
  // $XDG_DATA_HOME when absolute, else $HOME/.local/share, else none.
  static DesktopEntryStore for_current_user();
  [[nodiscard]] std::filesystem::path entry_path() const;
  [[nodiscard]] std::expected<ToastEntry, DesktopError> read_entry() override;
  // The stamp and `X-GNOME-UsesNotifications=true` (so GNOME lists the program), other keys kept.
  [[nodiscard]] std::expected<void, DesktopError> write_activator(std::string_view activator) override;

 private:
  std::filesystem::path data_home_;
};

// The running executable (/proc/self/exe) and the desktop id our notifications carry once the entry
// checked out.
class LinuxProcessIdentity final : public ProcessIdentity {
 public:
  [[nodiscard]] std::filesystem::path running_executable() const override;
  std::expected<void, DesktopError> set_application_id(std::string_view desktop_id) override;
  // The `desktop-entry` hint: the desktop id without ".desktop"; empty until set.
  [[nodiscard]] std::string desktop_entry_hint() const;

 private:
  mutable std::mutex mutex_;
  std::string desktop_id_;
};

// Setting: unreadable without a session bus or a notification server (owned or activatable); 1 when
// GNOME lists the program with notifications off; else 0. Mode: 1 when GNOME's banners are off (do
// not disturb), else 0. Session: 1 while a running screen saver is active, else 5. Bus calls give up
// after a second and never start a service.
class LinuxNotificationEnvironment final : public NotificationEnvironment {
 public:
  // Null: the installed schemas.
  explicit LinuxNotificationEnvironment(GSettingsSchemaSource* schemas = nullptr);
  ~LinuxNotificationEnvironment() override;
  LinuxNotificationEnvironment(const LinuxNotificationEnvironment&) = delete;
  LinuxNotificationEnvironment& operator=(const LinuxNotificationEnvironment&) = delete;
  [[nodiscard]] DesktopReading setting() override;
  [[nodiscard]] DesktopReading mode() override;
  [[nodiscard]] DesktopReading session() override;

 private:
  GSettingsSchemaSource* schemas_;
};

// The notification server over D-Bus. Made and destroyed on the main thread; show/history/remove may
// be called from any thread. Replies and signals are handled on the main loop.
class DbusToastServer final : public ToastServer {
 public:
  // Called on the main loop with the link of a notification of ours that the user clicked.
  using ClickHandler = std::function<void(const std::string& link)>;
  // Replaces the kept file with a document; called on a worker, one call at a time.
  using ShownFileWriter =
      std::function<std::expected<void, std::error_code>(const std::filesystem::path& file, std::string_view document)>;
  // Nothing without a session bus. `shown_file`: where the notifications shown and still open are kept
  // (the server's ids and their links), so that a click on one that an earlier run of the program showed,
  // before a restart, still opens its link; empty: they are known to this process only. The file is read
  // when first needed, never here, so the program's start does not wait for it; it is read and written
  // on a worker, never on the main loop. `write_shown`: how it is replaced (an atomic write when empty).
  static std::shared_ptr<DbusToastServer> create(std::shared_ptr<LinuxProcessIdentity> process, ClickHandler on_click,
                                                 std::filesystem::path shown_file = {},
                                                 ShownFileWriter write_shown = {});
  ~DbusToastServer() override;

  // Waits, up to `limit`, until every change so far is in the kept file (or its write failed); before
  // the process ends or replaces itself. True when nothing is left to write.
  bool finish_keeping(std::chrono::milliseconds limit);
  DbusToastServer(const DbusToastServer&) = delete;
  DbusToastServer& operator=(const DbusToastServer&) = delete;

  [[nodiscard]] std::expected<void, DesktopError> show(const ToastRequest& toast,
                                                        std::shared_ptr<ToastFailures> failures) override;
  [[nodiscard]] std::expected<std::vector<ToastKey>, DesktopError> history() override;
  void remove(std::string_view tag, std::string_view group) override;
  [[nodiscard]] std::expected<void, DesktopError> show_probe(const ToastRequest& probe) override;

  struct Shared;

 private:
  explicit DbusToastServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvenor::platform::linux_impl
