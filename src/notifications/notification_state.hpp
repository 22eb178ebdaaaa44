#pragma once
// The notifications' managed state: the loop's wake-up, and under one plain lock the attention list,
// the cached client credentials and what the service last said about notifications here.
//
// The lock is held only while these fields are read or changed, never across a request, a file access
// or a wait, and never together with the authorization lock of RuntimeState. A holder that fails
// leaves the data as it stands for the next one: no operation here fails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connection/service_api.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::notifications {

inline constexpr std::string_view kNotificationSettingsEvent = "notification-settings";
inline constexpr std::size_t kMaxRecent = 5;

// One notification shown on this computer, as the attention list keeps it.
struct RecentNotification {
  std::string id;  // "outbound-" and 32 hexadecimal digits
  std::string title;
  std::string body;
  std::string url;  // console origin + path
  std::string path;  // "/activity" or "/work/<id>"

  friend bool operator==(const RecentNotification&, const RecentNotification&) = default;
};

// {"id","title","body","url","path"}, in that order.
void to_json(support::OrderedJson& json, const RecentNotification& recent);

// Whether the desktop would show the program's notifications now.
enum class NotificationPermission { allowed, denied, suppressed, undetermined, unavailable };

// "allowed", "denied", "suppressed", "undetermined", "unavailable".
[[nodiscard]] std::string_view permission_name(NotificationPermission permission) noexcept;

struct NotificationSettings {
  bool on_this_computer = false;
  std::optional<bool> enabled;  // the service's setting; unknown until it answers
  bool owner_known = true;
  bool permitted = false;  // exactly when `permission` is allowed
  NotificationPermission permission = NotificationPermission::unavailable;
  std::vector<RecentNotification> recent;  // newest first

  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
};

// {"onThisComputer","enabled" (null while unknown),"ownerKnown","permitted","permission","recent"}.
void to_json(support::OrderedJson& json, const NotificationSettings& settings);

// Credentials are shared, never copied: replacing or clearing the cache leaves a request that started
// with them undisturbed.
using SharedCredentials = std::shared_ptr<const connection::ClientCredentials>;

class NotificationState {
 public:
  NotificationState() = default;
  NotificationState(const NotificationState&) = delete;
  NotificationState& operator=(const NotificationState&) = delete;

  // Wakes the notification loop; at most one wake-up is kept for its next wait. Shared with the
  // connection code, which signals it directly.
  support::WakeSignal wake;

  // Stores the service's word; `enabled` false also empties the attention list.
  void set_service_state(bool enabled, bool owner_known);
  // A connection has ended or a new one begins: the attention list, the service's word and the cached
  // credentials of the one before go, so nothing the window shows next comes from it.
  void forget_connection();
  // Replaces the cache (nothing clears it) and returns the value now cached.
  SharedCredentials set_cached_credentials(std::optional<connection::ClientCredentials> credentials);
  [[nodiscard]] SharedCredentials cached_credentials() const;
  // Moves the item to the front (any item of the same id goes) and keeps the newest five.
  void push_recent(RecentNotification item);
  // Removes every item with this id.
  void remove_recent(std::string_view id);
  // The URL of the first item with this id, compared exactly.
  [[nodiscard]] std::optional<std::string> recent_url(std::string_view id) const;
  // The record the window shows, from the switch, the permission and the fields here.
  [[nodiscard]] NotificationSettings settings_snapshot(bool on_this_computer, NotificationPermission permission) const;

  // The loop's wait between cycles: `duration` through `sleeper`, cut short by a wake-up (one given
  // during the cycle ends it at once) or by `stop`. Returns whether a wake-up ended it.
  bool wait_for_next_cycle(support::Sleeper& sleeper, std::chrono::nanoseconds duration, std::stop_token stop = {});

 private:
  struct Fields {
    std::vector<RecentNotification> recent;
    SharedCredentials credentials;
    bool owner_known = true;
    std::optional<bool> enabled;
  };

  class Held;  // the lock with the debug check that it never nests with the authorization lock

  mutable std::mutex mutex_;
  Fields fields_;
};

namespace lock_order {
// Debug builds check that the NotificationState lock and the authorization lock are never held
// together by one thread. The authorization lock is taken for notifications only inside this scope.
class AuthorizationSection {
 public:
  AuthorizationSection();
  ~AuthorizationSection();
  AuthorizationSection(const AuthorizationSection&) = delete;
  AuthorizationSection& operator=(const AuthorizationSection&) = delete;
};
}  // namespace lock_order

}  // namespace halvenor::notifications
