#pragma once

// The command `start_authorization`: the user names the computer and picks its AI applications; the
// program asks the service for a browser authorization request with PKCE, stores it as the pending
// request, opens the console's approval page and starts the status poller. The approval comes back
// later, by deep link or by polling, and is redeemed by the callback code.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/command_failure.hpp"
#include "connection/authorization_api.hpp"
#include "connection/authorization_state.hpp"
#include "support/json.hpp"

namespace halvenor::connection {

inline constexpr std::size_t kMaxDisplayNameCharacters = 200;
inline constexpr std::string_view kUnknownDevice = "unknown-device";
inline constexpr std::string_view kUnknownUser = "unknown-user";
inline constexpr std::string_view kConnectPagePath = "/connect/";

// The command's argument as the window sends it.
struct StartAuthorizationInput {
  std::string display_name;
  std::vector<std::string> providers;
  std::optional<std::string> activation_scope{};  // missing or null: none
};

// How the argument error names the record it expected.
inline constexpr std::string_view kStartAuthorizationInputName = "struct StartAuthorizationInput";

// Reads {"displayName":…,"providers":[…],"activationScope":…}; unknown members are ignored. nullopt
// (the dispatcher's argument error) when a required member is missing or of the wrong type.
[[nodiscard]] std::optional<StartAuthorizationInput> read_start_authorization_input(const support::Json& value);

struct ConnectionInput {
  std::string display_name;  // trimmed
  std::vector<std::string> providers;  // in input order
};

// The name, trimmed of Unicode white space, must hold 1 to 200 characters and no line break; the
// providers must be known ids, none twice, at least one. The name is checked first.
[[nodiscard]] std::expected<ConnectionInput, app::CommandFailure> validate_connection_input(
    const StartAuthorizationInput& input);

// True when the service's record can be used: a token-shaped id, six ASCII digits, and an RFC 3339 expiry
// strictly after `now`.
[[nodiscard]] bool validate_create_response(const CreateRequestRecord& record,
                                            std::chrono::system_clock::time_point now);

// The names sent with the request: the system's answer when it is usable, else the fallbacks. A host
// name must be well-formed UTF-8 and not blank (it is sent untrimmed); a user name well-formed UTF-8.
[[nodiscard]] std::string request_host_name(const std::optional<std::string>& system_answer);
[[nodiscard]] std::string request_user_name(const std::optional<std::string>& system_answer);

struct StartAuthorizationResult {
  AuthorizationStatus status;  // awaiting the browser
  std::string approval_url;  // console origin + "/connect/" + request id
  bool browser_opened = false;
};

// {"status":…,"approvalUrl":…,"browserOpened":…}.
void to_json(support::OrderedJson& json, const StartAuthorizationResult& result);

// Blocks for the create request (at most the shared client's time-out); run it as a task. Failures:
// invalid_input, local_state_unavailable, terminal_connection, authorization_active,
// service_unavailable, feature_unavailable (404), authorization_unavailable (the attempt was superseded
// while the service answered). Whatever the exit, the start's admission mark is cleared.
[[nodiscard]] std::expected<StartAuthorizationResult, app::CommandFailure> start_authorization(
    const ConnectionApp& app, const StartAuthorizationInput& input);

}  // namespace halvenor::connection
