#pragma once
// The desktop's side of notifications, as the notification code sees it: the program's entry (its
// identity), the running process, the desktop's notification readings, and the notification server.
// Failures carry HRESULT-style codes, the form the service and the diagnostics already know.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::platform {

inline constexpr std::uint32_t kErrorFileNotFound = 0x80070002;
inline constexpr std::uint32_t kErrorNoUnicodeMapping = 0x80070459;
inline constexpr std::uint32_t kErrorElementNotFound = 0x80070490;
inline constexpr std::uint32_t kErrorFailed = 0x80004005;

struct DesktopError {
  std::uint32_t code = kErrorFailed;
  // The desktop's own message (GLib's), empty when there is none.
  std::string description;
};

// The description (ours per code when the desktop gave none), trimmed at its end, + " (0x%08X)".
[[nodiscard]] std::string desktop_error_text(const DesktopError& error);

// The program's desktop entry, as read.
struct ToastEntry {
  std::string desktop_id;  // "<id>.desktop"
  std::string exec;        // the `Exec` value (string escapes already undone)
  std::optional<std::string> activator;  // the stamp; nothing when the key is absent
};

class ToastIdentityStore {
 public:
  virtual ~ToastIdentityStore() = default;
  // No data folder or no regular file: kErrorFileNotFound; text that is not UTF-8: kErrorNoUnicodeMapping.
  [[nodiscard]] virtual std::expected<ToastEntry, DesktopError> read_entry() = 0;
  // Writes the stamp (and whatever the desktop needs with it), keeping the other keys; atomically.
  [[nodiscard]] virtual std::expected<void, DesktopError> write_activator(std::string_view activator) = 0;

 protected:
  ToastIdentityStore() = default;
  ToastIdentityStore(const ToastIdentityStore&) = default;
  ToastIdentityStore& operator=(const ToastIdentityStore&) = default;
};

class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  [[nodiscard]] virtual std::filesystem::path running_executable() const = 0;
  virtual std::expected<void, DesktopError> set_application_id(std::string_view desktop_id) = 0;

 protected:
  ProcessIdentity() = default;
  ProcessIdentity(const ProcessIdentity&) = default;
  ProcessIdentity& operator=(const ProcessIdentity&) = default;
};

// Each reading is a number or the code of why it could not be read.
using DesktopReading = std::expected<int, std::uint32_t>;

class NotificationEnvironment {
 public:
  virtual ~NotificationEnvironment() = default;
  // 0 enabled, 1 disabled for the application, 2 for the user, 3 by policy, 4 by the manifest.
  [[nodiscard]] virtual DesktopReading setting() = 0;
  // 0 unrestricted, 1 priority only, 2 alarms only.
  [[nodiscard]] virtual DesktopReading mode() = 0;
  // 1 not present, 2 busy, 3 full screen, 4 presentation, 5 accepts notifications, 6 quiet time, 7 app.
  [[nodiscard]] virtual DesktopReading session() = 0;

 protected:
  NotificationEnvironment() = default;
  NotificationEnvironment(const NotificationEnvironment&) = default;
  NotificationEnvironment& operator=(const NotificationEnvironment&) = default;
};

// The server's answer to one rejected notification: its error code when it gave one.
struct ToastRejection {
  std::optional<std::int32_t> code;
};

// Rejections of one shown notification, from whatever thread learns of them, to the one waiting. Sends
// after the waiter has closed it are dropped.
class ToastFailures {
 public:
  void send(ToastRejection rejection) {
    const std::lock_guard lock(mutex_);
    if (!closed_ && !rejection_) rejection_ = rejection;
  }
  [[nodiscard]] std::optional<ToastRejection> try_receive() {
    const std::lock_guard lock(mutex_);
    return std::exchange(rejection_, std::nullopt);
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::optional<ToastRejection> rejection_;
  bool closed_ = false;
};

struct ToastRequest {
  std::string document;  // the toast document
  std::string title;
  std::string body;
  std::string body_markup;  // the body escaped, for servers that read markup
  std::string link;  // opened on a click; empty for the probe
  std::string tag;
  std::string group;
  bool silent = false;
  // 100-nanosecond units since 1601-01-01 UTC; nothing for no expiry.
  std::optional<std::int64_t> expiration;
};

struct ToastKey {
  std::string tag;
  std::string group;
  friend bool operator==(const ToastKey&, const ToastKey&) = default;
};

class ToastServer {
 public:
  virtual ~ToastServer() = default;
  // Hands one notification to the server; a later rejection arrives through `failures`.
  [[nodiscard]] virtual std::expected<void, DesktopError> show(const ToastRequest& toast,
                                                                std::shared_ptr<ToastFailures> failures) = 0;
  // The notifications of this program that the server holds now.
  [[nodiscard]] virtual std::expected<std::vector<ToastKey>, DesktopError> history() = 0;
  // Takes one back; failures are ignored.
  virtual void remove(std::string_view tag, std::string_view group) = 0;
  // Shows the silent, transient registration probe.
  [[nodiscard]] virtual std::expected<void, DesktopError> show_probe(const ToastRequest& probe) = 0;

 protected:
  ToastServer() = default;
  ToastServer(const ToastServer&) = default;
  ToastServer& operator=(const ToastServer&) = default;
};

}  // namespace halvenor::platform
