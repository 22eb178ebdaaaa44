#pragma once

// The application around the connection code, for its tests: a fake Zentrik service over loopback
// HTTPS, in-memory credential stores, a manual clock, and recording fakes of the window, the browser
// opener, launch at login, the host's names and the legacy probe. Header-only; used by the connection
// tests.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/authorization_state.hpp"
#include "connection/legacy_probe.hpp"
#include "connection/runtime_state.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::testing {

class RecordingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string json_payload) override {
    std::lock_guard held(mutex_);
    events_.emplace_back(std::string(event), std::move(json_payload));
  }
  // The payloads of "authorization-status", in order, as parsed JSON.
  [[nodiscard]] std::vector<support::Json> statuses() const {
    std::lock_guard held(mutex_);
    std::vector<support::Json> found;
    for (const auto& [event, payload] : events_) {
      if (event == connection::kAuthorizationStatusEvent) found.push_back(*support::parse_json(payload));
    }
    return found;
  }
  [[nodiscard]] std::vector<std::string> phases() const {
    std::vector<std::string> found;
    for (const auto& status : statuses()) found.push_back(status["phase"].get<std::string>());
    return found;
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard held(mutex_);
    return events_.size();
  }
  // The payloads of one event, in order, as sent.
  [[nodiscard]] std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard held(mutex_);
    std::vector<std::string> found;
    for (const auto& [name, payload] : events_) {
      if (name == event) found.push_back(payload);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard held(mutex_);
    urls_.emplace_back(url);
    if (fail_) return std::unexpected(std::string("no browser"));
    return {};
  }
  void fail(bool enabled) {
    std::lock_guard held(mutex_);
    fail_ = enabled;
  }
  [[nodiscard]] std::vector<std::string> urls() const {
    std::lock_guard held(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  bool fail_ = false;
};

class CountingLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() override { return enables.load() > 0; }
  std::expected<void, std::string> enable() override {
    ++enables;
    return {};
  }
  std::expected<void, std::string> disable() override { return {}; }
  std::atomic<int> enables{0};
};

class FixedHostInfo final : public platform::HostInfo {
 public:
  std::optional<std::string> host_name() const override { return host; }
  std::optional<std::string> user_name() const override { return user; }
  std::optional<std::filesystem::path> profile_folder() const override { return profile; }

  std::optional<std::string> host = "test-host";
  std::optional<std::string> user = "tester";
  std::optional<std::filesystem::path> profile = std::filesystem::path("/home/tester");
};

// Answers only whether a takeover waits; every other legacy operation finds no installation.
class ScriptedLegacy final : public connection::NoLegacyInstallation {
 public:
  bool legacy_takeover_needed(const std::filesystem::path&) override { return waits.load(); }
  void start_takeover_sync() override { ++syncs_started; }
  void forget_replaced_client(std::string_view) override {
    ++forgets;
    if (at_forget) at_forget();
  }
  bool end_replaced_client(const std::filesystem::path&, std::string_view stored_client_id, Disconnection,
                           const RevokeClient& revoke) override {
    if (copy_unreadable) return false;
    if (replaced && replaced->first != stored_client_id &&
        (!revoke || !revoke(replaced->first, support::SecretString::copy_of(replaced->second)))) {
      return false;
    }
    forget_replaced_client(stored_client_id);
    return true;
  }
  std::atomic<bool> waits{false};
  std::atomic<int> syncs_started{0};
  // The kept copy of a client a takeover replaced: how often it was forgotten, and a look meanwhile.
  std::atomic<int> forgets{0};
  std::function<void()> at_forget;
  // The id and token of a client a takeover cut short kept, which leaves the computer with its copy.
  std::optional<std::pair<std::string, std::string>> replaced;
  // The copy cannot be read: nothing is settled.
  std::atomic<bool> copy_unreadable{false};
};

// Blocks every sleep until opened: keeps a spawned status poller from running during a test.
class GateSleeper final : public support::Sleeper {
 public:
  support::SleepOutcome sleep_for(std::chrono::nanoseconds, std::stop_token) override {
    std::unique_lock held(mutex_);
    ++sleeps_;
    opened_changed_.wait(held, [&] { return open_; });
    return support::SleepOutcome::elapsed;
  }
  void open() {
    {
      std::lock_guard held(mutex_);
      open_ = true;
    }
    opened_changed_.notify_all();
  }
  [[nodiscard]] int sleeps() const {
    std::lock_guard held(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_changed_;
  bool open_ = false;
  int sleeps_ = 0;
};

// An HTTPS client that trusts the fake service.
inline support::HttpClient test_http_client(const FakeZentrik& zentrik) {
  support::HttpClientOptions options;
  options.extra_ca_file = zentrik.ca_file();
  auto client = support::HttpClient::create(options);
  if (!client) throw std::runtime_error("cannot build the test HTTPS client");
  return std::move(*client);
}

struct ConnectionHarness {
  ConnectionHarness()
      : clock(std::make_shared<ManualClock>()),
        zentrik(*clock),
        clients(std::make_shared<MemorySecretStore>()),
        revocations(std::make_shared<MemorySecretStore>()),
        runtime(std::make_shared<connection::RuntimeState>(zentrik.api_origin(), zentrik.console_origin(), clients,
                                                          revocations, test_http_client(zentrik))),
        events(std::make_shared<RecordingEvents>()),
        wake(std::make_shared<support::WakeSignal>()),
        opener(std::make_shared<RecordingOpener>()),
        launch_at_login(std::make_shared<CountingLaunchAtLogin>()),
        host(std::make_shared<FixedHostInfo>()),
        legacy(std::make_shared<ScriptedLegacy>()),
        gate(std::make_shared<GateSleeper>()),
        windows_shown(std::make_shared<std::atomic<int>>(0)),
        routed(std::make_shared<Routed>()) {
    // As after the start's look for an unfinished disconnection; a test of that look replaces the runtime.
    runtime->stored_client_settled.open();
    runtime->disconnection_to_finish.store(false);
    app.runtime = runtime;
    app.events = events;
    app.notification_wake = wake;
    app.show_main_window = [shown = windows_shown] { ++*shown; };
    app.handle_deep_link = [routed = routed](std::string link) {
      std::lock_guard held(routed->mutex);
      routed->links.push_back(std::move(link));
    };
    app.opener = opener;
    app.launch_at_login = launch_at_login;
    app.host = host;
    app.legacy = legacy;
    app.clock = clock;
    app.sleeper = gate;
  }

  // Ends whatever attempt is running so that a poller still waiting behind the gate ends without a
  // request, then lets it go.
  ~ConnectionHarness() {
    (void)runtime->authorization.with([](connection::AuthorizationState& state) { ++state.generation; });
    gate->open();
  }

  [[nodiscard]] connection::AuthorizationState snapshot() {
    auto copy = runtime->authorization.with([](const connection::AuthorizationState& state) {
      connection::AuthorizationState out;
      out.status = state.status;
      out.generation = state.generation;
      out.starting = state.starting;
      out.status_loaded = state.status_loaded;
      if (state.pending) {
        const auto& p = *state.pending;
        out.pending = connection::PendingAuthorization{p.request_id, p.expires_at, p.confirmation_code, p.state,
                                                       p.code_verifier.clone()};
      }
      return out;
    });
    return std::move(*copy);
  }

  // What a disconnection does to the authorization state.
  void disconnect() {
    (void)runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status.reset();
      state.pending.reset();
      ++state.generation;
    });
  }

  [[nodiscard]] std::vector<std::string> routed_links() const {
    std::lock_guard held(routed->mutex);
    return routed->links;
  }

  struct Routed {
    std::mutex mutex;
    std::vector<std::string> links;
  };

  std::shared_ptr<ManualClock> clock;
  FakeZentrik zentrik;
  std::shared_ptr<MemorySecretStore> clients;
  std::shared_ptr<MemorySecretStore> revocations;
  std::shared_ptr<connection::RuntimeState> runtime;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<support::WakeSignal> wake;
  std::shared_ptr<RecordingOpener> opener;
  std::shared_ptr<CountingLaunchAtLogin> launch_at_login;
  std::shared_ptr<FixedHostInfo> host;
  std::shared_ptr<ScriptedLegacy> legacy;
  std::shared_ptr<GateSleeper> gate;
  std::shared_ptr<std::atomic<int>> windows_shown;
  std::shared_ptr<Routed> routed;
  connection::ConnectionApp app;
};

}  // namespace halvenor::testing
