#pragma once

// Where this computer stands with the service: the public part of the authorization state, sent to the
// window with "authorization-status" and returned by the commands that change it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace halvenor::connection {

enum class AuthorizationPhase : std::uint8_t { awaiting_browser, redeeming, ready, action_required };

enum class AuthorizationAction : std::uint8_t { wait_for_browser, retry_authorization, unlock_credentials };

// "authorization_canceled" is spelled with one l, unlike the service's poll status "cancelled".
enum class AuthorizationReason : std::uint8_t {
  authorization_canceled,
  authorization_denied,
  authorization_expired,
  callback_invalid,
  callback_state_mismatch,
  credential_access_denied,
  credential_access_required,
  // A disconnection the last process did not live to finish, whose stored client this start could not
  // remove: the computer is no longer connected, and the start tries again.
  disconnect_unfinished,
  duplicate_callback,
  // The keyring did not answer in time while a redemption read the stored entry: unlocking would wait on
  // the same silence, so the window offers a new attempt instead.
  keyring_not_answering,
  redemption_failed,
  redemption_result_lost,
};

// The JSON texts of the enumerations: their names.
[[nodiscard]] std::string_view to_string(AuthorizationPhase phase) noexcept;
[[nodiscard]] std::string_view to_string(AuthorizationAction action) noexcept;
[[nodiscard]] std::string_view to_string(AuthorizationReason reason) noexcept;

struct AuthorizationStatus {
  std::uint8_t version = 1;
  AuthorizationPhase phase = AuthorizationPhase::action_required;
  std::optional<std::string> request_id{};
  std::optional<std::string> expires_at{};
  std::optional<std::string> client_id{};
  std::optional<AuthorizationReason> reason{};
  std::optional<AuthorizationAction> action{};
  std::optional<std::string> confirmation_code{};

  friend bool operator==(const AuthorizationStatus&, const AuthorizationStatus&) = default;
};

// The shapes a credential read produces.
[[nodiscard]] AuthorizationStatus ready_status(std::string client_id);
[[nodiscard]] AuthorizationStatus retry_status(AuthorizationReason reason);
[[nodiscard]] AuthorizationStatus unlock_status();

// The connected state: a status in the phase `ready`.
[[nodiscard]] bool is_connected(const std::optional<AuthorizationStatus>& status) noexcept;

// Always all eight members, in the order version, phase, requestId, expiresAt, clientId, reason, action,
// confirmationCode; an absent value is null.
void to_json(support::OrderedJson& json, const AuthorizationStatus& status);

}  // namespace halvenor::connection
