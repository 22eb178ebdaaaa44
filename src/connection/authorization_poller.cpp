/*
 * Runs the poller that watches a browser attempt at the service, and the command that cancels it.
 * Each pass sleeps first, then copies what it needs under the authorization lock through
 * begin_pass and releases the lock before making the request. A moved-on generation, a phase other
 * than awaiting_browser, or a poisoned lock makes the poller return without any change. Final
 * service answers end the attempt through fail_awaiting_authorization; approved and denied answers
 * go to the deep-link routing. cancel_authorization takes the pending request out under the lock
 * and moves the generation on, so a running poller stops at its next pass.
 */
#include "connection/authorization_poller.hpp"

#include <optional>
#include <string>
#include <utility>

#include "connection/authorization_api.hpp"
#include "support/task_pool.hpp"
#include "support/time.hpp"

namespace halvenor::connection {

namespace {

// What one pass found under the lock.
struct PassStart {
  // Defaults to stop, so a pass that finds nothing to do, or a poisoned lock, ends the poller.
  enum class Kind { stop, expired, ask } kind = Kind::stop;
  std::string url;
  // A clone made under the lock, so the request body can be built after the lock is released; the
  // pending request keeps its own copy.
  support::SecretString code_verifier;
};

PassStart begin_pass(const ConnectionApp& app, std::uint64_t generation) {
  const RuntimeState& runtime = *app.runtime;
  auto pass = app.runtime->authorization.with([&](AuthorizationState& state) {
    PassStart start;
    // Stops once a cancel, a finished redemption or a new attempt has moved the generation on, or
    // once the deep link has moved the phase to redeeming.
    if (state.generation != generation || !state.status ||
        state.status->phase != AuthorizationPhase::awaiting_browser || !state.pending) {
      return start;
    }
    const auto expires = support::parse_rfc3339(state.pending->expires_at);
    // An expiry that does not parse counts as expired, and so does one equal to now: expires_at
    // "…T12:00:00Z" with the clock at exactly 12:00:00 gives expired.
    if (!expires || support::to_utc_instant(app.clock->now()) >= *expires) {
      start.kind = PassStart::Kind::expired;
      return start;
    }
    start.kind = PassStart::Kind::ask;
    start.url = service_url(runtime.api_origin, authorization_status_path(state.pending->request_id));
    start.code_verifier = state.pending->code_verifier.clone();
    return start;
  });
  // An empty result from `with` means a poisoned lock, which becomes the default stop.
  if (!pass) return {};
  return std::move(*pass);
}

}  // namespace

void spawn_authorization_status_poller(const ConnectionApp& app, std::uint64_t generation) {
  // Without a thread the attempt still completes through the deep link, or expires when the user
  // tries again.
  (void)support::spawn_task("auth-poller", [app, generation] { authorization_status_poller(app, generation); });
}

void authorization_status_poller(const ConnectionApp& app, std::uint64_t generation) {
  for (;;) {
    (void)app.sleeper->sleep_for(kStatusPollInterval, {});
    PassStart pass = begin_pass(app, generation);
    if (pass.kind == PassStart::Kind::stop) return;
    if (pass.kind == PassStart::Kind::expired) {
      fail_awaiting_authorization(app, generation, AuthorizationReason::authorization_expired);
      return;
    }
    std::optional<PollResponse> answer;
    {
      const support::SecretString body = verifier_request_body(pass.code_verifier.view());
      // The verifier copy is cleared as soon as the body holds it, and the body itself dies at the
      // end of this block.
      pass.code_verifier.clear();
      const auto reply = post_api(app.runtime->http_client, pass.url, body.view());
      if (reply) answer = read_poll_response(*reply);
    }
    // A failed request or an unreadable reply is asked again after the next interval, with no
    // limit.
    if (!answer) continue;
    switch (answer->status) {
      case PollStatus::pending:
        continue;
      case PollStatus::expired:
        fail_awaiting_authorization(app, generation, AuthorizationReason::authorization_expired);
        return;
      case PollStatus::cancelled:
        fail_awaiting_authorization(app, generation, AuthorizationReason::authorization_canceled);
        return;
      // fail_awaiting_authorization acts only while the phase is still awaiting_browser, so a
      // local redemption that has already begun is left alone.
      case PollStatus::redeemed:
        fail_awaiting_authorization(app, generation, AuthorizationReason::redemption_result_lost);
        return;
      case PollStatus::approved:
      case PollStatus::denied:
        // Without a callback address the attempt waits for the deep link, or for a cancellation.
        if (answer->callback_uri && app.handle_deep_link) app.handle_deep_link(std::move(*answer->callback_uri));
        // The poller ends either way; the status stays awaiting_browser until the routed link is
        // redeemed.
        return;
    }
  }
}

std::expected<AuthorizationStatus, app::CommandFailure> cancel_authorization(const ConnectionApp& app) {
  struct Cancelled {
    AuthorizationStatus status;
    std::string request_id;
    support::SecretString code_verifier;
  };
  // The pending request leaves the state inside the lock, so a callback or poller that arrives
  // afterwards finds nothing to act on.
  auto taken = app.runtime->authorization.with([](AuthorizationState& state) -> std::optional<Cancelled> {
    if (!state.pending) return std::nullopt;
    PendingAuthorization pending = std::move(*state.pending);
    state.pending.reset();
    ++state.generation;
    // A computer that is connected stays connected: only the request ends.
    if (!is_connected(state.status)) state.status = retry_status(AuthorizationReason::authorization_canceled);
    return Cancelled{.status = *state.status,
                     .request_id = std::move(pending.request_id),
                     .code_verifier = std::move(pending.code_verifier)};
  });
  // Poisoned lock.
  if (!taken) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (!*taken) return std::unexpected(app::CommandFailure::authorization_unavailable());

  Cancelled& cancelled = **taken;
  {
    const support::SecretString body = verifier_request_body(cancelled.code_verifier.view());
    cancelled.code_verifier.clear();
    (void)post_api(app.runtime->http_client,
                   service_url(app.runtime->api_origin, authorization_cancel_path(cancelled.request_id)),
                   body.view());
  }
  // Sends the event only: unlike emit_authorization_status, this does not wake the notification
  // loop and does not show the window.
  send_authorization_status(app, cancelled.status);
  return std::move(cancelled.status);
}

}  // namespace halvenor::connection
