/*
 * Guards NotificationState's fields with one mutex and gives the JSON forms of the records the
 * window receives. Each member takes the mutex through Held, which in debug builds asserts that
 * this thread is not inside an AuthorizationSection, while AuthorizationSection asserts the
 * reverse; two thread_local flags are all that links them. Where the credentials or the whole
 * field set are replaced, the old value is moved out under the lock and destroyed after it, so no
 * destructor runs while the lock is held. settings_snapshot combines the caller's switch and
 * permission with one locked copy of the fields.
 */
#include "notifications/notification_state.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

namespace halvenor::notifications {

namespace {

// Which of the two locks this thread is inside; read only by the debug checks.
thread_local bool in_notification_lock = false;
thread_local bool in_authorization_section = false;

// Listed in the enum's declaration order, so the enum's underlying value indexes its name.
constexpr std::array<std::string_view, 5> kPermissionNames = {"allowed", "denied", "suppressed", "undetermined",
                                                             "unavailable"};

}  // namespace

class NotificationState::Held {
 public:
  explicit Held(std::mutex& mutex) : lock_(mutex) {
    assert(!in_authorization_section && "the NotificationState lock never nests with the authorization lock");
    // The flag is cleared in the destructor body, just before the lock_guard member releases the
    // mutex.
    in_notification_lock = true;
  }
  ~Held() { in_notification_lock = false; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

lock_order::AuthorizationSection::AuthorizationSection() {
  assert(!in_notification_lock && "the authorization lock never nests with the NotificationState lock");
  in_authorization_section = true;
}

lock_order::AuthorizationSection::~AuthorizationSection() { in_authorization_section = false; }

void to_json(support::OrderedJson& json, const RecentNotification& recent) {
  json = support::OrderedJson::object();
  json["id"] = recent.id;
  json["title"] = recent.title;
  json["body"] = recent.body;
  json["url"] = recent.url;
  json["path"] = recent.path;
}

std::string_view permission_name(NotificationPermission permission) noexcept {
  return kPermissionNames.at(static_cast<std::size_t>(permission));
}

void to_json(support::OrderedJson& json, const NotificationSettings& settings) {
  json = support::OrderedJson::object();
  json["onThisComputer"] = settings.on_this_computer;
  // An unknown service setting becomes JSON null rather than false.
  json["enabled"] = settings.enabled ? support::OrderedJson(*settings.enabled) : support::OrderedJson(nullptr);
  json["ownerKnown"] = settings.owner_known;
  json["permitted"] = settings.permitted;
  json["permission"] = permission_name(settings.permission);
  json["recent"] = settings.recent;
}

void NotificationState::set_service_state(bool enabled, bool owner_known) {
  const Held held(mutex_);
  fields_.enabled = enabled;
  fields_.owner_known = owner_known;
  // Disabled notifications leave nothing in the attention list; enabling them again does not bring
  // old items back.
  if (!enabled) fields_.recent.clear();
}

void NotificationState::forget_connection() {
  Fields previous;
  {
    const Held held(mutex_);
    // Resets every field at once: credentials empty, `enabled` unknown, `owner_known` true and the
    // attention list empty.
    previous = std::exchange(fields_, Fields{});
  }
  // `previous` is released here, outside the lock.
}

SharedCredentials NotificationState::set_cached_credentials(std::optional<connection::ClientCredentials> credentials) {
  // Built before the lock: the lock guards the field, not the allocation.
  SharedCredentials replacement;
  // An empty argument leaves `replacement` null, so passing nullopt clears the cache and returns
  // null.
  if (credentials) replacement = std::make_shared<const connection::ClientCredentials>(std::move(*credentials));
  SharedCredentials previous;
  {
    const Held held(mutex_);
    previous = std::exchange(fields_.credentials, replacement);
  }
  // `previous` is released here, outside the lock.
  return replacement;
}

SharedCredentials NotificationState::cached_credentials() const {
  const Held held(mutex_);
  return fields_.credentials;
}

void NotificationState::push_recent(RecentNotification item) {
  const Held held(mutex_);
  auto& recent = fields_.recent;
  // Example: with [a, b, c, d, e], newest first, pushing c erases the old c and inserts the new
  // one in front, giving [c, a, b, d, e]; pushing a new f gives six items and the resize drops e,
  // the oldest.
  std::erase_if(recent, [&](const RecentNotification& kept) { return kept.id == item.id; });
  recent.insert(recent.begin(), std::move(item));
  if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
}

void NotificationState::remove_recent(std::string_view id) {
  const Held held(mutex_);
  std::erase_if(fields_.recent, [&](const RecentNotification& kept) { return kept.id == id; });
}

std::optional<std::string> NotificationState::recent_url(std::string_view id) const {
  const Held held(mutex_);
  // Projected onto `id`, so the match is an exact string comparison.
  const auto found = std::ranges::find(fields_.recent, id, &RecentNotification::id);
  if (found == fields_.recent.end()) return std::nullopt;
  return found->url;
}

NotificationSettings NotificationState::settings_snapshot(bool on_this_computer,
                                                          NotificationPermission permission) const {
  NotificationSettings settings;
  settings.on_this_computer = on_this_computer;
  // Derived here, so `permitted` is true exactly when the permission is allowed.
  settings.permitted = permission == NotificationPermission::allowed;
  settings.permission = permission;
  // The lock is taken only to copy the fields; the switch and permission were gathered by the
  // caller, outside it.
  const Held held(mutex_);
  settings.enabled = fields_.enabled;
  settings.owner_known = fields_.owner_known;
  settings.recent = fields_.recent;
  return settings;
}

bool NotificationState::wait_for_next_cycle(support::Sleeper& sleeper, std::chrono::nanoseconds duration,
                                            std::stop_token stop) {
  return wake.sleep_unless_woken(sleeper, duration, std::move(stop));
}

}  // namespace halvenor::notifications
