#pragma once

// The authorization state's shared operations and the application handle through which the connection's
// commands and background tasks reach the rest of the program.
//
// Rules every operation keeps:
// - all fields change only under the authorization lock, which is never held across a request, a
//   credential-store call, a browser launch, an event or a wait: change, copy, release, then act;
// - a background step compares the generation of its attempt under the lock and, when it has moved on,
//   changes nothing and sends nothing;
// - a poisoned lock makes a background step end quietly (commands answer local_state_unavailable).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection/authorization_status.hpp"
#include "connection/legacy_probe.hpp"
#include "connection/runtime_state.hpp"
#include "platform/events.hpp"
#include "platform/host_info.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/opener.hpp"
#include "support/time.hpp"
#include "support/wake_signal.hpp"

namespace halvenor::connection {

inline constexpr std::string_view kAuthorizationStatusEvent = "authorization-status";

// The application as the connection code sees it. Cheap to copy; every task keeps its own copy, which
// keeps what it uses alive. `runtime`, `host`, `legacy`, `clock` and `sleeper` are required; the others
// may be left empty, and what they would do is then skipped.
struct ConnectionApp {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<platform::EventSink> events;
  // The notification loop's wake-up; may be null while notifications do not exist.
  std::shared_ptr<support::WakeSignal> notification_wake;
  // Brings the main window to the front; may be empty in tests.
  std::function<void()> show_main_window;
  // The deep-link routing of the application; the status poller hands the service's callback address to
  // it as if the link had arrived from the desktop.
  std::function<void(std::string link)> handle_deep_link;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
  std::shared_ptr<const platform::HostInfo> host;
  std::shared_ptr<LegacyProbe> legacy;
  // Clears what the connection before left for the window to show (the sync engine's records); called
  // before a new client is stored, so that no end of the process in between leaves them under it. May
  // be empty.
  std::function<void()> forget_connection_results;
  std::shared_ptr<const support::Clock> clock;
  std::shared_ptr<support::Sleeper> sleeper;
};

// The shapes that a browser attempt produces (the others are in authorization_status.hpp).
[[nodiscard]] AuthorizationStatus awaiting_status(const PendingAuthorization& pending);
[[nodiscard]] AuthorizationStatus redeeming_status(const PendingAuthorization& pending);

// Sends "authorization-status" with `status`, without waking the notification loop.
void send_authorization_status(const ConnectionApp& app, const AuthorizationStatus& status);

// Sends "authorization-status" and then wakes the notification loop (a wake-up given while the loop is
// not waiting is kept for its next wait). Never fails.
void emit_authorization_status(const ConnectionApp& app, const AuthorizationStatus& status);

// The status is gone (the stored client deleted): "authorization-status" with null, which the window
// shows as a snapshot without a status, then the same wake-up.
void emit_authorization_cleared(const ConnectionApp& app);

// Ends the admission mark of the start of `generation`, if it is still that start's. Every exit of a
// start after its admission calls it.
void clear_authorization_starting(RuntimeState& runtime, std::uint64_t generation);

// While `generation` is current and the status awaits the browser: ends the attempt (generation + 1,
// pending request discarded, retry shape with `reason`), emits and shows the main window. Otherwise
// nothing. Used by the status poller, so a late poll answer never overrides a redemption.
void fail_awaiting_authorization(const ConnectionApp& app, std::uint64_t generation, AuthorizationReason reason);

// While `generation` is current, whatever the phase: the retry shape with `reason` (or `status`); the
// pending request, the generation and the start mark stay. Emits and shows the main window. Used by the
// redemption.
void fail_authorization(const ConnectionApp& app, std::uint64_t generation, AuthorizationReason reason);
void fail_authorization(const ConnectionApp& app, std::uint64_t generation, const AuthorizationStatus& status);

// Inside the caller's critical section: discards the pending request, moves the generation on, ends
// the start mark, sets the ready shape with `client_id` and returns a copy for the caller to emit.
[[nodiscard]] AuthorizationStatus mark_authorization_ready(AuthorizationState& state, std::string client_id);

// The `clientId` of the current status whatever its phase; nothing without one or on a poisoned lock.
[[nodiscard]] std::optional<std::string> connected_client_id(RuntimeState& runtime);

}  // namespace halvenor::connection
