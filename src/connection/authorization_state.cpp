/*
 * Builds the status shapes of a browser attempt, publishes status changes as
 * "authorization-status" events, and applies the transitions that end an attempt. Each transition
 * runs inside the runtime's authorization lock through `with` and returns a copy of the new
 * status. The emit happens only after the lock is released. An empty outer optional (poisoned
 * lock) or an inner nullopt (a stale generation or a wrong phase) sends nothing.
 */
#include "connection/authorization_state.hpp"

#include <utility>

#include "support/json.hpp"

namespace halvenor::connection {

namespace {

// Skipped when no callback is set.
void show_window(const ConnectionApp& app) {
  if (app.show_main_window) app.show_main_window();
}

}  // namespace

AuthorizationStatus awaiting_status(const PendingAuthorization& pending) {
  return {.phase = AuthorizationPhase::awaiting_browser,
          .request_id = pending.request_id,
          .expires_at = pending.expires_at,
          .action = AuthorizationAction::wait_for_browser,
          .confirmation_code = pending.confirmation_code};
}

AuthorizationStatus redeeming_status(const PendingAuthorization& pending) {
  return {.phase = AuthorizationPhase::redeeming, .request_id = pending.request_id, .expires_at = pending.expires_at};
}

void send_authorization_status(const ConnectionApp& app, const AuthorizationStatus& status) {
  if (!app.events) return;
  // Converts through to_json, so the payload always carries all eight members.
  support::OrderedJson payload = status;
  app.events->emit(kAuthorizationStatusEvent, support::write_json(payload));
}

void emit_authorization_status(const ConnectionApp& app, const AuthorizationStatus& status) {
  send_authorization_status(app, status);
  if (app.notification_wake) app.notification_wake->notify();
}

void emit_authorization_cleared(const ConnectionApp& app) {
  // The literal text "null" is the JSON null payload.
  if (app.events) app.events->emit(kAuthorizationStatusEvent, "null");
  if (app.notification_wake) app.notification_wake->notify();
}

void clear_authorization_starting(RuntimeState& runtime, std::uint64_t generation) {
  (void)runtime.authorization.with([&](AuthorizationState& state) {
    // Clears the mark only if it is still this start's. If start 3 exits after start 4 has set
    // starting to 4, the mark stays 4.
    if (state.starting == generation) state.starting.reset();
  });
}

void fail_awaiting_authorization(const ConnectionApp& app, std::uint64_t generation, AuthorizationReason reason) {
  const auto changed = app.runtime->authorization.with([&](AuthorizationState& state) -> std::optional<AuthorizationStatus> {
    if (state.generation != generation || !state.status ||
        state.status->phase != AuthorizationPhase::awaiting_browser) {
      return std::nullopt;
    }
    // Since the generation matched, this equals incrementing it; the poller of this attempt then
    // stops at its next pass.
    state.generation = generation + 1;
    state.pending.reset();
    state.status = retry_status(reason);
    return state.status;
  });
  // The first test catches a poisoned lock, the second a stale generation or a phase that is no
  // longer awaiting_browser.
  if (!changed || !*changed) return;
  emit_authorization_status(app, **changed);
  show_window(app);
}

void fail_authorization(const ConnectionApp& app, std::uint64_t generation, AuthorizationReason reason) {
  fail_authorization(app, generation, retry_status(reason));
}

void fail_authorization(const ConnectionApp& app, std::uint64_t generation, const AuthorizationStatus& status) {
  const auto changed = app.runtime->authorization.with([&](AuthorizationState& state) -> std::optional<AuthorizationStatus> {
    // Only the generation is checked, so the pending request stays and a later callback of the
    // same attempt can still find it.
    if (state.generation != generation) return std::nullopt;
    state.status = status;
    return state.status;
  });
  if (!changed || !*changed) return;
  emit_authorization_status(app, **changed);
  show_window(app);
}

// The caller must hold the lock. Moving the generation on also makes any poller or failure of the
// old attempt a no-op.
AuthorizationStatus mark_authorization_ready(AuthorizationState& state, std::string client_id) {
  state.pending.reset();
  ++state.generation;
  state.starting.reset();
  state.status = ready_status(std::move(client_id));
  return *state.status;
}

std::optional<std::string> connected_client_id(RuntimeState& runtime) {
  auto id = runtime.authorization.with([](const AuthorizationState& state) -> std::optional<std::string> {
    if (!state.status) return std::nullopt;
    return state.status->client_id;
  });
  // Flattens the two optionals: a poisoned lock and a missing status both give nothing.
  return id ? std::move(*id) : std::nullopt;
}

}  // namespace halvenor::connection
