#include "connection/authorization_callback.hpp"

#include <algorithm>
#include <utility>

#include "connection/authorization_api.hpp"
#include "connection/pkce.hpp"
#include "connection/revocation_outbox.hpp"
#include "connection/stored_records.hpp"
#include "support/task_pool.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace halvenor::connection {

namespace {

// The value of the one pair named `key`; nullopt when there is none or more than one.
std::optional<std::string_view> single_value(const support::FormPairs& pairs, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : pairs) {
    if (name != key) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

const std::string& callback_state(const AuthorizationCallback& callback) {
  return std::visit([](const auto& form) -> const std::string& { return form.state; }, callback);
}

// What the first look under the lock decided.
enum class Decision { ignore, show_window, ended, redeem };

struct FirstLook {
  Decision decision = Decision::ignore;
  AuthorizationStatus status;  // the new status when `ended` or `redeem`
  std::uint64_t generation = 0;  // the task's own generation when `redeem`
  support::SecretString code_verifier;  // when `redeem`
};

FirstLook look_at_pending(const ConnectionApp& app, const AuthorizationCallback& callback) {
  auto look = app.runtime->authorization.with([&](AuthorizationState& state) {
    FirstLook result;
    if (state.status && (state.status->phase == AuthorizationPhase::redeeming ||
                         state.status->phase == AuthorizationPhase::ready)) {
      // A second delivery of the same link (deep link and poller) ends here.
      result.decision = Decision::show_window;
      return result;
    }
    if (!state.pending) return result;
    const auto expires = support::parse_rfc3339(state.pending->expires_at);
    const auto end_attempt = [&](AuthorizationReason reason) {
      state.pending.reset();
      ++state.generation;
      state.status = retry_status(reason);
      result.decision = Decision::ended;
      result.status = *state.status;
    };
    // Any valid callback ends an expired attempt, whatever its state.
    if (!expires || !(*expires > support::to_utc_instant(app.clock->now()))) {
      end_attempt(AuthorizationReason::authorization_expired);
      return result;
    }
    if (callback_state(callback) != state.pending->state) return result;
    if (std::holds_alternative<DeniedCallback>(callback)) {
      end_attempt(AuthorizationReason::authorization_denied);
      return result;
    }
    PendingAuthorization pending = std::move(*state.pending);
    state.pending.reset();
    result.generation = ++state.generation;
    state.status = redeeming_status(pending);
    result.decision = Decision::redeem;
    result.status = *state.status;
    result.code_verifier = std::move(pending.code_verifier);
    return result;
  });
  if (!look) return {};
  return std::move(*look);
}

// `clients` out of service (queue_or_disconnect), as a job of the blocking pool.
bool queue_or_disconnect_job(RuntimeState& runtime, const std::vector<PendingRevocation>& clients, bool mark) {
  const auto done =
      support::blocking_pool().run_blocking([&] { return queue_or_disconnect(runtime, clients, mark); }).get();
  return done && *done;
}

// An issued client that this computer will not keep goes into the outbox, so that the next flush revokes
// it, or straight to the service: never left live with nobody holding it.
void queue_unkept_client(RuntimeState& runtime, const ClientCredentials& credentials) {
  (void)queue_or_disconnect_job(
      runtime, {{.client_id = credentials.client_id, .client_token = credentials.client_token}}, true);
}

// Every client named by an item of the stored-client entry other than `written`, each a credential the
// write of `written` takes out of the keyring, so each is queued (or recorded by the service) first.
// nullopt when one is neither, or the items cannot be listed: then `written` must not be written.
// Otherwise whether any went into the outbox, which is left unmarked: while an item still names a client,
// the flush keeps its entry, so it is marked once the write is done.
std::optional<bool> end_replaced_items(RuntimeState& runtime, const ClientCredentials& written) {
  const auto replaced = support::blocking_pool()
                            .run_blocking([store = runtime.client_store, id = written.client_id] {
                              return stored_entry_clients(*store, id);
                            })
                            .get();
  if (!replaced || !*replaced) return std::nullopt;
  if ((*replaced)->empty()) return false;
  if (!queue_or_disconnect_job(runtime, **replaced, false)) return std::nullopt;
  return true;
}

// Why the stored-client entry is out of reach for now, if it is: an item locked, or the keyring not
// answering. The new client's write must first put each client an item names out of service, which such a
// keyring cannot tell; redeemed then, the service would issue a client only to have it revoked.
std::optional<SecretStoreError> entry_out_of_reach(const RuntimeState& runtime) {
  const auto items =
      support::blocking_pool().run_blocking([store = runtime.client_store] { return store->read_items(); }).get();
  if (items && !*items && may_pass(items->error())) return items->error();
  return std::nullopt;
}

// Redeems `code` and stores the identity; the attempt's failures end in the retry shape.
void redeem(const ConnectionApp& app, std::uint64_t generation, std::string_view code,
            support::SecretString code_verifier) {
  RuntimeState& runtime = *app.runtime;
  // The code is not redeemed while the keyring is locked or silent. A locked one is offered for unlocking;
  // a silent one would leave the unlock waiting on the same silence, so a new attempt is offered instead.
  if (const auto out_of_reach = entry_out_of_reach(runtime)) {
    fail_authorization(app, generation,
                       *out_of_reach == SecretStoreError::TimedOut
                           ? retry_status(AuthorizationReason::keyring_not_answering)
                           : unlock_status());
    return;
  }
  std::expected<support::SecretString, ApiError> reply = [&] {
    const support::SecretString body = redemption_request_body(code, code_verifier.view());
    code_verifier.clear();
    return post_api_secret(runtime.http_client, service_url(runtime.api_origin, kRedeemAuthorizationPath),
                           body.view());
  }();
  if (!reply) {
    fail_authorization(app, generation,
                       reply.error().failure == ApiFailure::status ? AuthorizationReason::redemption_failed
                                                                   : AuthorizationReason::redemption_result_lost);
    return;
  }
  const auto response = read_redemption_response(reply->view());
  // Only a record the sync run can act as is ever stored; anything less would read as connected.
  if (!response || response->client_id.empty() || response->client_id.size() > kMaxClientIdBytes ||
      !is_storable_redemption(reply->view())) {
    fail_authorization(app, generation, AuthorizationReason::redemption_result_lost);
    return;
  }

  const auto still_redeeming = runtime.authorization.with([&](const AuthorizationState& state) {
    return state.generation == generation && state.status &&
           state.status->phase == AuthorizationPhase::redeeming;
  });
  // The service has issued this client whatever happens here; one that is not kept must be revoked. (A
  // storable reply always reads as a full record.)
  const ClientCredentials credentials = client_credentials(*parse_stored_redemption(reply->view()));
  // Meanwhile the computer was disconnected or the status replaced: the reply is dropped unstored.
  if (!still_redeeming || !*still_redeeming) {
    queue_unkept_client(runtime, credentials);
    return;
  }

  // The write replaces every item of the entry: a client an item names leaves the keyring only once it
  // is queued or the service has recorded its end. Where that cannot be, the new client is not kept.
  const auto queued = end_replaced_items(runtime, credentials);
  const auto written = [&]() -> bool {
    if (!queued) return false;
    // Before the new client is stored: a process that ends between the two leaves no connection, rather
    // than a new one under the results of the last.
    if (app.forget_connection_results) app.forget_connection_results();
    // Never while a start's finish reads the entry and removes its items: it would remove this client
    // too, which nothing then queues.
    const auto writing = runtime.credential_lock.acquire();
    const auto done = support::blocking_pool()
                          .run_blocking([store = runtime.client_store, text = std::move(*reply)]() mutable {
                            return write_stored_client(*store, std::move(text));
                          })
                          .get();
    return done && *done;
  }();
  // Also when the write failed: it may have replaced some items before it did.
  if (queued && *queued) runtime.mark_revocations_pending();
  if (!written) {
    queue_unkept_client(runtime, credentials);
    fail_authorization(app, generation, AuthorizationReason::redemption_result_lost);
    return;
  }

  // A disconnection during the write must not be undone: when the generation has moved on, the
  // identity just written is removed again and nothing else changes.
  auto ready = runtime.authorization.with([&](AuthorizationState& state) -> std::optional<AuthorizationStatus> {
    if (state.generation != generation) return std::nullopt;
    return mark_authorization_ready(state, response->client_id);
  });
  if (!ready) return;
  if (!*ready) {
    queue_unkept_client(runtime, credentials);
    (void)support::blocking_pool()
        .run_blocking([store = runtime.client_store] { return delete_stored_client(*store); })
        .get();
    return;
  }
  // Every successful connection turns launch at login on; a failure there does not undo the connection.
  if (app.launch_at_login) (void)app.launch_at_login->enable();
  emit_authorization_status(app, **ready);
  if (app.show_main_window) app.show_main_window();
  // The new client stands: an earlier one that a takeover kept must never come back over it, and goes to
  // the outbox with its copy. After the window heard of the connection, which a slow keyring must not hold
  // up; a sync meanwhile leaves such a copy unused all the same.
  (void)support::blocking_pool()
      .run_blocking([legacy = app.legacy, id = response->client_id] {
        if (legacy != nullptr) legacy->forget_replaced_client(id);
      })
      .get();
}

}  // namespace

std::optional<AuthorizationCallback> parse_authorization_callback(std::string_view text) {
  const auto url = support::parse_url(text);
  if (!url || url->scheme() != "zentrik" || url->host() != "auth" || url->path() != "/callback") {
    return std::nullopt;
  }
  if (!url->username().empty() || !url->password().empty() || url->port() || url->fragment()) return std::nullopt;
  const support::FormPairs pairs = support::parse_form_urlencoded(url->query().value_or(""));
  if (pairs.size() != 2) return std::nullopt;
  const auto state = single_value(pairs, "state");
  if (!state || !is_authorization_token(*state)) return std::nullopt;
  if (const auto code = single_value(pairs, "code"); code && is_authorization_token(*code)) {
    return ApprovedCallback{.code = std::string(*code), .state = std::string(*state)};
  }
  if (const auto error = single_value(pairs, "error"); error && *error == "access_denied") {
    return DeniedCallback{.state = std::string(*state)};
  }
  return std::nullopt;
}

void redeem_authorization_task(const ConnectionApp& app, std::string text) {
  const auto callback = parse_authorization_callback(text);
  if (!callback) return;
  FirstLook look = look_at_pending(app, *callback);
  switch (look.decision) {
    case Decision::ignore:
      return;
    case Decision::show_window:
      if (app.show_main_window) app.show_main_window();
      return;
    case Decision::ended:
      emit_authorization_status(app, look.status);
      return;
    case Decision::redeem:
      emit_authorization_status(app, look.status);
      redeem(app, look.generation, std::get<ApprovedCallback>(*callback).code, std::move(look.code_verifier));
      return;
  }
}

void spawn_redemption_task(const ConnectionApp& app, std::string text) {
  (void)support::spawn_task("auth-redeem",
                            [app, text = std::move(text)]() mutable { redeem_authorization_task(app, std::move(text)); });
}

}  // namespace halvenor::connection
