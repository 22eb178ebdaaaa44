/*
 * This file encodes the browser-authorization requests and decodes the service's replies. Each
 * reply is parsed as JSON and read through a `RecordReader`. A missing or unreadable field makes
 * the reader fail, and the function then returns nullopt rather than a partly filled record. The
 * create body is built as ordered JSON so its keys go out in a fixed order. The two bodies that
 * carry the code verifier are written by hand into a `SecretString`. Status and cancel paths come
 * from one shared builder.
 */
#include "connection/authorization_api.hpp"

#include <array>
#include <utility>

namespace halvenor::connection {

namespace {

// The size 6 is part of the type, so adding a status means raising the count as well as adding the
// pair.
constexpr std::array<std::pair<std::string_view, PollStatus>, 6> kPollStatuses = {{
    {"pending", PollStatus::pending},
    {"approved", PollStatus::approved},
    {"denied", PollStatus::denied},
    {"expired", PollStatus::expired},
    {"cancelled", PollStatus::cancelled},
    {"redeemed", PollStatus::redeemed},
}};

std::optional<PollStatus> read_poll_status(const support::Json& value) { return read_name(value, kPollStatuses); }

std::optional<CreateRequestRecord> read_create_record(const support::Json& value) {
  support::RecordReader reader(value);
  // All three fields are read first and checked together afterwards; one bad field discards the
  // whole record.
  CreateRequestRecord record{.id = reader.field<std::string>("id"),
                             .expires_at = reader.field<std::string>("expiresAt"),
                             .confirmation_code = reader.field<std::string>("confirmationCode")};
  if (!reader.ok()) return std::nullopt;
  return record;
}

std::optional<RedemptionResponse> read_redemption_client(const support::Json& value) {
  support::RecordReader reader(value);
  RedemptionResponse response{.client_id = reader.field<std::string>("id")};
  if (!reader.ok()) return std::nullopt;
  return response;
}

// "/v1/browser-authorizations/" + id + "/" + action.
std::string request_path(std::string_view request_id, std::string_view action) {
  // For example, id "abc" with action "status" gives "/v1/browser-authorizations/abc/status".
  std::string path(kCreateAuthorizationPath);
  path += '/';
  path += request_id;
  path += '/';
  path += action;
  return path;
}

}  // namespace

std::string authorization_status_path(std::string_view request_id) { return request_path(request_id, "status"); }

std::string authorization_cancel_path(std::string_view request_id) { return request_path(request_id, "cancel"); }

std::optional<ActivationScope> parse_activation_scope(std::string_view text) noexcept {
  // Case and spacing count: "All_projects" or " all_projects" yields nullopt.
  if (text == "all_projects") return ActivationScope::all_projects;
  if (text == "selected_projects") return ActivationScope::selected_projects;
  return std::nullopt;
}

std::string_view to_string(ActivationScope scope) noexcept {
  switch (scope) {
    case ActivationScope::all_projects: return "all_projects";
    case ActivationScope::selected_projects: return "selected_projects";
  }
  // Reached only by a value outside the enum, which maps to an empty view.
  return {};
}

void to_json(support::OrderedJson& json, const CreateRequest& request) {
  // Resets `json` to an empty object, so nothing it held before survives.
  json = support::OrderedJson::object();
  json["displayName"] = request.display_name;
  json["hostname"] = request.hostname;
  json["username"] = request.username;
  // The platform, challenge method, redirect URI and confirmation are constants, never taken from
  // the request.
  json["platform"] = kPlatformName;
  json["providers"] = request.providers;
  json["state"] = request.state;
  json["codeChallenge"] = request.code_challenge;
  json["codeChallengeMethod"] = "S256";
  json["redirectUri"] = kAuthorizationRedirectUri;
  json["confirmation"] = "code";
  // The key is omitted entirely when no scope was chosen; it is never sent as null.
  if (request.activation_scope) json["activationScope"] = to_string(*request.activation_scope);
}

std::optional<CreateRequestRecord> read_create_response(std::string_view body) {
  const auto parsed = support::parse_json(body);
  // A body that is not JSON yields nullopt, just like one missing "request".
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  auto record = reader.field("request", read_create_record);
  if (!reader.ok()) return std::nullopt;
  return record;
}

std::optional<PollResponse> read_poll_response(std::string_view body) {
  const auto parsed = support::parse_json(body);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  PollResponse response{.status = reader.field("status", read_poll_status),
                        .callback_uri = reader.optional_field<std::string>("callbackUri")};
  if (!reader.ok()) return std::nullopt;
  return response;
}

support::SecretString verifier_request_body(std::string_view code_verifier) {
  support::SecretString body;
  // 24 covers the 19 fixed bytes (key, colon, quotes and braces) with a few to spare for escapes,
  // so the body usually fits without the buffer growing.
  body.reserve(code_verifier.size() + 24);
  body.append(R"({"codeVerifier":)");
  append_json_string(body, code_verifier);
  body.push_back('}');
  return body;
}

support::SecretString redemption_request_body(std::string_view code, std::string_view code_verifier) {
  support::SecretString body;
  // The fixed part here is 29 bytes (two keys, colons, comma, four quotes and braces); 40 leaves
  // room for escapes.
  body.reserve(code.size() + code_verifier.size() + 40);
  body.append(R"({"code":)");
  append_json_string(body, code);
  body.append(R"(,"codeVerifier":)");
  append_json_string(body, code_verifier);
  body.push_back('}');
  return body;
}

std::optional<RedemptionResponse> read_redemption_response(std::string_view body) {
  const auto parsed = support::parse_json(body);
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  // Only the client's id is read; any other keys in the reply are ignored here.
  auto response = reader.field("client", read_redemption_client);
  if (!reader.ok()) return std::nullopt;
  return response;
}

}  // namespace halvenor::connection
