/*
 * Maps the status enumerations to their JSON texts, builds the fixed shapes of a status, and
 * serialises a status for the window. optional_text turns each optional member into either null or
 * a text, using the enumeration names for enums. Every shape leaves the members it does not set
 * absent, and so those members become null in the JSON.
 */
#include "connection/authorization_status.hpp"

#include <type_traits>
#include <utility>

namespace halvenor::connection {

namespace {

// An empty optional becomes JSON null. An enum becomes its to_string text, and a string is copied
// as it is.
template <class T>
support::OrderedJson optional_text(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_enum_v<T>) {
    return to_string(*value);
  } else {
    return *value;
  }
}

}  // namespace

std::string_view to_string(AuthorizationPhase phase) noexcept {
  switch (phase) {
    case AuthorizationPhase::awaiting_browser: return "awaiting_browser";
    case AuthorizationPhase::redeeming: return "redeeming";
    case AuthorizationPhase::ready: return "ready";
    case AuthorizationPhase::action_required: return "action_required";
  }
  // Reached only for a value outside the enumerators, which yields an empty text.
  return {};
}

std::string_view to_string(AuthorizationAction action) noexcept {
  switch (action) {
    case AuthorizationAction::wait_for_browser: return "wait_for_browser";
    case AuthorizationAction::retry_authorization: return "retry_authorization";
    case AuthorizationAction::unlock_credentials: return "unlock_credentials";
  }
  return {};
}

std::string_view to_string(AuthorizationReason reason) noexcept {
  switch (reason) {
    case AuthorizationReason::authorization_canceled: return "authorization_canceled";
    case AuthorizationReason::authorization_denied: return "authorization_denied";
    case AuthorizationReason::authorization_expired: return "authorization_expired";
    case AuthorizationReason::callback_invalid: return "callback_invalid";
    case AuthorizationReason::callback_state_mismatch: return "callback_state_mismatch";
    case AuthorizationReason::credential_access_denied: return "credential_access_denied";
    case AuthorizationReason::credential_access_required: return "credential_access_required";
    case AuthorizationReason::disconnect_unfinished: return "disconnect_unfinished";
    case AuthorizationReason::duplicate_callback: return "duplicate_callback";
    case AuthorizationReason::keyring_not_answering: return "keyring_not_answering";
    case AuthorizationReason::redemption_failed: return "redemption_failed";
    case AuthorizationReason::redemption_result_lost: return "redemption_result_lost";
  }
  return {};
}

// Only clientId is set; requestId, expiresAt and confirmationCode become null.
AuthorizationStatus ready_status(std::string client_id) {
  return {.phase = AuthorizationPhase::ready, .client_id = std::move(client_id)};
}

// The request and expiry are dropped, so a retry status shows neither.
AuthorizationStatus retry_status(AuthorizationReason reason) {
  return {.phase = AuthorizationPhase::action_required,
          .reason = reason,
          .action = AuthorizationAction::retry_authorization};
}

// The reason is fixed at credential_access_denied, paired with the unlock action.
AuthorizationStatus unlock_status() {
  return {.phase = AuthorizationPhase::action_required,
          .reason = AuthorizationReason::credential_access_denied,
          .action = AuthorizationAction::unlock_credentials};
}

// No status at all counts as not connected.
bool is_connected(const std::optional<AuthorizationStatus>& status) noexcept {
  return status && status->phase == AuthorizationPhase::ready;
}

void to_json(support::OrderedJson& json, const AuthorizationStatus& status) {
  // Replaces any previous contents. The ordered JSON keeps insertion order, so a ready status
  // writes
  // {"version":1,"phase":"ready","requestId":null,"expiresAt":null,"clientId":"…","reason":null,"action":null,"confirmationCode":null}.
  json = support::OrderedJson::object();
  json["version"] = status.version;
  json["phase"] = to_string(status.phase);
  json["requestId"] = optional_text(status.request_id);
  json["expiresAt"] = optional_text(status.expires_at);
  json["clientId"] = optional_text(status.client_id);
  json["reason"] = optional_text(status.reason);
  json["action"] = optional_text(status.action);
  json["confirmationCode"] = optional_text(status.confirmation_code);
}

}  // namespace halvenor::connection
