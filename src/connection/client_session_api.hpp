#pragma once

// The requests of a connected client that carry its credentials in the body, and their replies: the
// desired state, the disconnection, the command-waiting poll (API origin, "/v1/client-session/…") and
// the notification endpoint (console origin, "/api/desktop/notifications"). Bodies assembled key by key
// are sorted by the bytes of their keys (support::Json).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/service_api.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace halvenor::connection {

inline constexpr std::string_view kDesiredPath = "/v1/client-session/desired";
inline constexpr std::string_view kDisconnectPath = "/v1/client-session/disconnect";
inline constexpr std::string_view kCommandWaitingPath = "/v1/client-session/command-waiting";
// On the console origin.
inline constexpr std::string_view kNotificationsPath = "/api/desktop/notifications";

// What the computer should be, reported when a terminal installation is taken over.
struct DesiredRequest {
  ClientCredentials credentials;
  std::string display_name;
  std::string hostname;
  std::vector<std::string> providers;
  std::string update_policy;
};

// {clientId, clientToken, displayName, hostname, platform, providers, updatePolicy}, sorted.
[[nodiscard]] support::Json desired_request_body(const DesiredRequest& request);

// What became of a disconnect request: recorded (an answer in 200..299, its body unread, or 401), refused
// (any other answer), or unanswered (no answer at all: the connection, TLS, a time-out).
enum class DisconnectAnswer { recorded, refused, unanswered };

[[nodiscard]] DisconnectAnswer disconnect_answer(const std::expected<std::string, ApiError>& sent);
// POSTs the disconnect request with `credentials`; what the service made of it.
[[nodiscard]] DisconnectAnswer request_disconnect(const support::HttpClient& client, std::string_view api_origin,
                                                  const ClientCredentials& credentials);
// request_disconnect, and whether it was recorded.
[[nodiscard]] bool send_disconnect(const support::HttpClient& client, std::string_view api_origin,
                                   const ClientCredentials& credentials);

struct CommandWaitingAnswer {
  bool waiting = false;
  std::optional<std::uint64_t> poll_after_seconds;  // a whole number; 30.0 makes the reply unreadable
  std::optional<std::string> command_id;

  friend bool operator==(const CommandWaitingAnswer&, const CommandWaitingAnswer&) = default;
};

[[nodiscard]] std::optional<CommandWaitingAnswer> read_command_waiting_answer(std::string_view body);

// The three actions of the notification endpoint, each with the credentials, sorted:
// {action:"set", clientId, clientToken, enabled:true}
[[nodiscard]] support::Json notification_set_body(const ClientCredentials& credentials);
// {action:"claim", clientId, clientToken}
[[nodiscard]] support::Json notification_claim_body(const ClientCredentials& credentials);
// {action:"report", clientId, clientToken, delivered, deliveryId, error}; `error` only when not delivered.
[[nodiscard]] support::Json notification_report_body(const ClientCredentials& credentials, bool delivered,
                                                     std::string_view delivery_id, std::string_view error);

struct SetResponse {
  bool enabled = false;
};

[[nodiscard]] std::optional<SetResponse> read_set_response(std::string_view body);

enum class NotificationKind { update, assigned, mentioned, handoff_offered, approval_requested };

struct IncomingNotification {
  std::string id;
  NotificationKind kind = NotificationKind::update;
  std::string path;
  std::optional<std::string> work_item_title;

  friend bool operator==(const IncomingNotification&, const IncomingNotification&) = default;
};

struct ClaimResponse {
  bool enabled = false;
  bool owner_known = false;
  std::vector<IncomingNotification> notifications;  // missing: empty

  friend bool operator==(const ClaimResponse&, const ClaimResponse&) = default;
};

// A `kind` outside the five makes the whole reply unreadable.
[[nodiscard]] std::optional<ClaimResponse> read_claim_response(std::string_view body);

}  // namespace halvenor::connection
