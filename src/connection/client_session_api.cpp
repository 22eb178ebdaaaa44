/*
 * Builds the JSON bodies of the client-session and notification requests and reads their replies
 * into plain structs. Each reader parses the body, reads every field through one RecordReader and
 * checks `ok()` once at the end, so a single missing or mistyped required field turns the whole
 * reply into nullopt. The three notification bodies start from `credentials_body` and add their
 * own keys. A disconnect is posted with the credentials alone, and `disconnect_answer` sorts its
 * outcome into three answers that `send_disconnect` narrows to a yes or no.
 */
#include "connection/client_session_api.hpp"

#include <array>
#include <utility>

#include "connection/authorization_api.hpp"

namespace halvenor::connection {

namespace {

// The five wire names of NotificationKind, looked up by `read_kind`; any other name fails the
// `kind` field.
constexpr std::array<std::pair<std::string_view, NotificationKind>, 5> kKinds = {{
    {"update", NotificationKind::update},
    {"assigned", NotificationKind::assigned},
    {"mentioned", NotificationKind::mentioned},
    {"handoff_offered", NotificationKind::handoff_offered},
    {"approval_requested", NotificationKind::approval_requested},
}};

std::optional<NotificationKind> read_kind(const support::Json& value) { return read_name(value, kKinds); }

std::optional<IncomingNotification> read_incoming(const support::Json& value) {
  support::RecordReader reader(value);
  IncomingNotification incoming{.id = reader.field<std::string>("id"),
                                .kind = reader.field("kind", read_kind),
                                .path = reader.field<std::string>("path"),
                                .work_item_title = reader.optional_field<std::string>("workItemTitle")};
  if (!reader.ok()) return std::nullopt;
  return incoming;
}

std::optional<std::vector<IncomingNotification>> read_incoming_list(const support::Json& value) {
  // Used by the claim reply for its `notifications` member, one `read_incoming` per element.
  return support::json_array_of(value, read_incoming);
}

// The common part of the notification endpoint's three bodies; callers add `enabled`, `delivered`,
// `deliveryId` or `error` to it.
support::Json credentials_body(std::string_view action, const ClientCredentials& credentials) {
  support::Json body = support::Json::object();
  body["action"] = action;
  body["clientId"] = credentials.client_id;
  body["clientToken"] = credentials.client_token;
  return body;
}

}  // namespace

support::Json desired_request_body(const DesiredRequest& request) {
  support::Json body = support::Json::object();
  body["clientId"] = request.credentials.client_id;
  body["clientToken"] = request.credentials.client_token;
  body["displayName"] = request.display_name;
  body["hostname"] = request.hostname;
  // The platform is the build's own name, not taken from the request.
  body["platform"] = kPlatformName;
  body["providers"] = request.providers;
  body["updatePolicy"] = request.update_policy;
  return body;
}

DisconnectAnswer disconnect_answer(const std::expected<std::string, ApiError>& sent) {
  // Success is recorded without reading the body. Otherwise the failure kind decides, e.g. status
  // 500 gives refused, while 401 and a broken-off success body give recorded.
  if (sent) return DisconnectAnswer::recorded;
  switch (sent.error().failure) {
    case ApiFailure::transport:
      return DisconnectAnswer::unanswered;
    case ApiFailure::unreadable:
      // A success whose body broke off was still recorded; the body is never read.
      return DisconnectAnswer::recorded;
    case ApiFailure::status:
      return sent.error().status == 401 ? DisconnectAnswer::recorded : DisconnectAnswer::refused;
  }
  // Reached only for an ApiFailure value outside the three cases.
  return DisconnectAnswer::unanswered;
}

DisconnectAnswer request_disconnect(const support::HttpClient& client, std::string_view api_origin,
                                    const ClientCredentials& credentials) {
  // The body is the credentials themselves as ordered JSON, not `credentials_body`, and it carries
  // no action key.
  return disconnect_answer(
      post_api(client, service_url(api_origin, kDisconnectPath), support::OrderedJson(credentials)));
}

bool send_disconnect(const support::HttpClient& client, std::string_view api_origin,
                     const ClientCredentials& credentials) {
  // Refused and unanswered both give false, so a caller cannot tell them apart here.
  return request_disconnect(client, api_origin, credentials) == DisconnectAnswer::recorded;
}

std::optional<CommandWaitingAnswer> read_command_waiting_answer(std::string_view body) {
  const auto parsed = support::parse_json(body);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  // Only `waiting` is required; a missing `pollAfterSeconds` or `commandId` leaves them nullopt.
  CommandWaitingAnswer answer{.waiting = reader.field<bool>("waiting"),
                              .poll_after_seconds = reader.optional_field<std::uint64_t>("pollAfterSeconds"),
                              .command_id = reader.optional_field<std::string>("commandId")};
  if (!reader.ok()) return std::nullopt;
  return answer;
}

support::Json notification_set_body(const ClientCredentials& credentials) {
  support::Json body = credentials_body("set", credentials);
  body["enabled"] = true;
  return body;
}

support::Json notification_claim_body(const ClientCredentials& credentials) {
  return credentials_body("claim", credentials);
}

support::Json notification_report_body(const ClientCredentials& credentials, bool delivered,
                                       std::string_view delivery_id, std::string_view error) {
  support::Json body = credentials_body("report", credentials);
  body["delivered"] = delivered;
  body["deliveryId"] = delivery_id;
  // With `delivered` true there is no `error` key, even when `error` is not empty.
  if (!delivered) body["error"] = error;
  return body;
}

std::optional<SetResponse> read_set_response(std::string_view body) {
  const auto parsed = support::parse_json(body);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  // A reply without a boolean `enabled` is unreadable, whatever else it holds.
  SetResponse response{.enabled = reader.field<bool>("enabled")};
  if (!reader.ok()) return std::nullopt;
  return response;
}

std::optional<ClaimResponse> read_claim_response(std::string_view body) {
  const auto parsed = support::parse_json(body);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  ClaimResponse response{.enabled = reader.field<bool>("enabled"),
                         .owner_known = reader.field<bool>("ownerKnown"),
                         .notifications = reader.optional_field("notifications", read_incoming_list)
                                              .value_or(std::vector<IncomingNotification>{})};
  if (!reader.ok()) return std::nullopt;
  return response;
}

}  // namespace halvenor::connection
