#pragma once

// The application around the notification code, for its tests: the connection harness (runtime state,
// in-memory credential store, recording events and browser), a profile folder of its own, the
// notification state, fake toasts and a scripted fake of the request function. Header-only.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/authorization_status.hpp"
#include "notifications/notification_loop.hpp"
#include "notifications/notification_settings.hpp"
#include "notifications/notification_state.hpp"
#include "notifications/notification_switch.hpp"
#include "notifications/toast_backend.hpp"
#include "support/json.hpp"
#include "testing/connection_harness.hpp"
#include "testing/fake_clock.hpp"

namespace halvenor::testing {

// The stored client whose credentials the notification requests carry.
inline constexpr std::string_view kStoredClientText =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";

// Permission and delivery as a test sets them; records what it was asked to show.
class FakeToasts final : public notifications::ToastBackend {
 public:
  using Permission = notifications::NotificationPermission;

  notifications::NotificationPermission notification_permission() override {
    ++permission_asks;
    return permission.load();
  }
  notifications::NotificationPermission ensure_toast_registration() override {
    ++registrations;
    return registration.load();
  }
  std::expected<void, std::string> show_toast(const notifications::RecentNotification& item) override {
    std::lock_guard held(mutex_);
    shown_.push_back(item);
    if (throws_.contains(item.id)) throw std::runtime_error("toast job failed");
    if (const auto failure = failures_.find(item.id); failure != failures_.end()) {
      return std::unexpected(failure->second);
    }
    return {};
  }

  // The toast of `id` is not kept, with this error text.
  void fail(const std::string& id, std::string error) {
    std::lock_guard held(mutex_);
    failures_[id] = std::move(error);
  }
  // The toast job of `id` ends without a result.
  void throw_on(const std::string& id) {
    std::lock_guard held(mutex_);
    throws_[id] = true;
  }
  [[nodiscard]] std::vector<notifications::RecentNotification> shown() const {
    std::lock_guard held(mutex_);
    return shown_;
  }
  [[nodiscard]] std::vector<std::string> shown_ids() const {
    std::vector<std::string> ids;
    for (const auto& item : shown()) ids.push_back(item.id);
    return ids;
  }

  std::atomic<Permission> permission{Permission::allowed};
  std::atomic<Permission> registration{Permission::allowed};
  std::atomic<int> permission_asks{0};
  std::atomic<int> registrations{0};

 private:
  mutable std::mutex mutex_;
  std::vector<notifications::RecentNotification> shown_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, bool> throws_;
};

// Stands in for the request function: answers by the body's `action`, and records every request.
class ScriptedNotificationService {
 public:
  using Answer = std::expected<std::string, connection::ApiError>;

  struct Request {
    std::string url;
    std::string body;
    std::string action;
  };

  static Answer ok(std::string body) { return body; }
  static Answer status(int code) {
    return std::unexpected(connection::ApiError{.failure = connection::ApiFailure::status, .status = code});
  }
  static Answer transport() { return std::unexpected(connection::ApiError{.failure = connection::ApiFailure::transport}); }
  static Answer unreadable() {
    return std::unexpected(connection::ApiError{.failure = connection::ApiFailure::unreadable});
  }

  // What every request of `action` gets once its queued answers are used up.
  void reply(const std::string& action, Answer answer) {
    std::lock_guard held(mutex_);
    lasting_.insert_or_assign(action, std::move(answer));
  }
  // The next requests of `action` get these, one each.
  void reply_in_turn(const std::string& action, std::vector<Answer> answers) {
    std::lock_guard held(mutex_);
    for (auto& answer : answers) queued_[action].push_back(std::move(answer));
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard held(mutex_);
    return requests_;
  }
  [[nodiscard]] std::vector<Request> requests(const std::string& action) const {
    std::vector<Request> found;
    for (auto& request : requests()) {
      if (request.action == action) found.push_back(request);
    }
    return found;
  }

  [[nodiscard]] static notifications::NotificationSender sender(const std::shared_ptr<ScriptedNotificationService>& service) {
    return [service](std::string_view url, std::string_view body) { return service->answer(url, body); };
  }

 private:
  Answer answer(std::string_view url, std::string_view body) {
    const auto parsed = support::parse_json(body);
    std::string action = parsed && parsed->is_object() && parsed->contains("action") && (*parsed)["action"].is_string()
                             ? (*parsed)["action"].get<std::string>()
                             : std::string();
    std::lock_guard held(mutex_);
    requests_.push_back({std::string(url), std::string(body), action});
    if (auto& queue = queued_[action]; !queue.empty()) {
      auto next = std::move(queue.front());
      queue.pop_front();
      return next;
    }
    if (const auto found = lasting_.find(action); found != lasting_.end()) return found->second;
    if (action == "claim") return ok(R"({"enabled":true,"ownerKnown":true})");
    if (action == "set") return ok(R"({"enabled":true})");
    return ok("{}");
  }

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, Answer> lasting_;
  std::map<std::string, std::deque<Answer>> queued_;
};

// Runs the notification loop of `app` in fake time until it has asked `sleeper` for `sleeps` waits;
// `during` runs inside each wait with the number of waits so far. The last wait is stopped.
inline void run_loop_until(const notifications::NotificationApp& app, FakeSleeper& sleeper, std::size_t sleeps,
                           const std::function<void(std::size_t)>& during = {}) {
  std::stop_source stop;
  std::size_t seen = 0;
  sleeper.on_sleep([&](std::chrono::nanoseconds) {
    ++seen;
    if (during) during(seen);
    if (seen == sleeps) stop.request_stop();
  });
  std::jthread loop([&] { notifications::notifications_loop(app, stop.get_token()); });
  loop.join();
  sleeper.on_sleep(nullptr);
}

struct NotificationHarness {
  NotificationHarness()
      : state(std::make_shared<notifications::NotificationState>()),
        toasts(std::make_shared<FakeToasts>()),
        service(std::make_shared<ScriptedNotificationService>()) {
    char pattern[] = "/tmp/halvenor-notifications-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a profile folder");
    profile = pattern;
    connection.host->profile = profile;
    app.connection = connection.app;
    app.state = state;
    app.toasts = toasts;
    app.send = ScriptedNotificationService::sender(service);
    // The settings refresh runs at once, so a test sees its event when the call returns.
    app.spawn = [](std::move_only_function<void()> task) {
      task();
      return true;
    };
  }
  ~NotificationHarness() {
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
  }
  NotificationHarness(const NotificationHarness&) = delete;
  NotificationHarness& operator=(const NotificationHarness&) = delete;

  // A stored client and the status that says the computer is connected.
  void connect() {
    connection.clients->set(kStoredClientText);
    (void)connection.runtime->authorization.with(
        [](connection::AuthorizationState& authorization) { authorization.status = connection::ready_status("client-1"); });
  }
  void switch_on(bool on = true) const {
    if (!notifications::write_on_this_computer(profile, on)) throw std::runtime_error("cannot write the switch");
  }
  [[nodiscard]] std::filesystem::path switch_file() const { return notifications::notifications_file_path(profile); }

  // Every "notification-settings" sent so far, parsed.
  [[nodiscard]] std::vector<support::Json> settings_events() const {
    std::vector<support::Json> found;
    for (const auto& payload : connection.events->payloads(notifications::kNotificationSettingsEvent)) {
      found.push_back(*support::parse_json(payload));
    }
    return found;
  }
  [[nodiscard]] std::vector<std::string> recent_ids() const {
    std::vector<std::string> ids;
    for (const auto& item : state->settings_snapshot(false, notifications::NotificationPermission::unavailable).recent) {
      ids.push_back(item.id);
    }
    return ids;
  }

  ConnectionHarness connection;
  std::filesystem::path profile;
  std::shared_ptr<notifications::NotificationState> state;
  std::shared_ptr<FakeToasts> toasts;
  std::shared_ptr<ScriptedNotificationService> service;
  notifications::NotificationApp app;
};

}  // namespace halvenor::testing
