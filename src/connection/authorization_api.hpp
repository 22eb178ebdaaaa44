#pragma once

// The browser-authorization requests of the service API and their replies: create a request, ask how it
// stands, cancel it, redeem an approval. All four go to the API origin.
//
// Bodies that carry the code verifier are written straight into zeroing memory (SecretString) and sent
// from there, so no copy of the verifier outlives the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/service_api.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace halvenor::connection {

inline constexpr std::string_view kCreateAuthorizationPath = "/v1/browser-authorizations";
inline constexpr std::string_view kRedeemAuthorizationPath = "/v1/browser-authorizations/redeem";
// Where the console sends the browser back once the user has decided.
inline constexpr std::string_view kAuthorizationRedirectUri = "zentrik://auth/callback";
// The operating system the program reports for the computer.
inline constexpr std::string_view kPlatformName = "linux";
// The runtime target whose client runtime the program installs from the runtime feed.
inline constexpr std::string_view kRuntimeTarget = "linux-x86_64";

// "/v1/browser-authorizations/" + id + "/status" and "…/cancel". The id is inserted as it is: it has
// passed the token check before it was stored.
[[nodiscard]] std::string authorization_status_path(std::string_view request_id);
[[nodiscard]] std::string authorization_cancel_path(std::string_view request_id);

enum class ActivationScope { all_projects, selected_projects };

// Exactly "all_projects" or "selected_projects".
[[nodiscard]] std::optional<ActivationScope> parse_activation_scope(std::string_view text) noexcept;
[[nodiscard]] std::string_view to_string(ActivationScope scope) noexcept;

// The body of the create request.
struct CreateRequest {
  std::string display_name;
  std::string hostname;
  std::string username;
  std::vector<std::string> providers;
  std::string state;
  std::string code_challenge;
  std::optional<ActivationScope> activation_scope;  // the key is left out when none was chosen
};

// Keys in the order displayName, hostname, username, platform, providers, state, codeChallenge,
// codeChallengeMethod ("S256"), redirectUri, confirmation ("code"), activationScope.
void to_json(support::OrderedJson& json, const CreateRequest& request);

// `request` of the create reply, as sent; start_authorization checks the values further.
struct CreateRequestRecord {
  std::string id;
  std::string expires_at;
  std::string confirmation_code;

  friend bool operator==(const CreateRequestRecord&, const CreateRequestRecord&) = default;
};

// Reads {"request":{"id":…,"expiresAt":…,"confirmationCode":…}}; nullopt when unreadable.
[[nodiscard]] std::optional<CreateRequestRecord> read_create_response(std::string_view body);

// The service's word on a request. Its texts are "pending", "approved", "denied", "expired",
// "cancelled" (two l) and "redeemed"; any other text makes the reply unreadable.
enum class PollStatus { pending, approved, denied, expired, cancelled, redeemed };

struct PollResponse {
  PollStatus status = PollStatus::pending;
  std::optional<std::string> callback_uri;  // missing or null: none

  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

[[nodiscard]] std::optional<PollResponse> read_poll_response(std::string_view body);

// {"codeVerifier":…}: the body of the status and cancel requests.
[[nodiscard]] support::SecretString verifier_request_body(std::string_view code_verifier);
// {"code":…,"codeVerifier":…}: the body of the redeem request.
[[nodiscard]] support::SecretString redemption_request_body(std::string_view code, std::string_view code_verifier);

// `client`.`id` of the redeem reply; the other keys of the reply are kept only in its raw text.
struct RedemptionResponse {
  std::string client_id;
};

[[nodiscard]] std::optional<RedemptionResponse> read_redemption_response(std::string_view body);

}  // namespace halvenor::connection
