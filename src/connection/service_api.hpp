#pragma once

// The service API: URLs, the request convention, and the request and reply records.
//
// Every API call is a POST with a compact JSON body and "Content-Type: application/json"; a connected
// client proves itself only by `ClientCredentials` inside the body (no authorization header, no cookie).
// Requests under "/v1/" go to the API origin, the two under "/api/desktop/" to the console origin.
// Nothing is retried here; callers decide what each outcome means.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace halvenor::connection {

// On the API origin.
inline constexpr std::string_view kIdentityPath = "/v1/client-session/identity";
// On the console origin.
inline constexpr std::string_view kFirstUsePath = "/api/desktop/first-use";

// The origin text followed directly by the path (path parameters are validated by their producers and
// inserted unescaped). A result that does not parse fails when sent, as a transport failure.
[[nodiscard]] std::string service_url(std::string_view origin, std::string_view path);

struct ClientCredentials {
  std::string client_id;  // 1 to 64 bytes
  std::string client_token;  // not empty

  friend bool operator==(const ClientCredentials&, const ClientCredentials&) = default;
};

// {"clientId":…,"clientToken":…}, in that order.
void to_json(support::OrderedJson& json, const ClientCredentials& credentials);

enum class ApiFailure {
  transport,  // no HTTP answer: URL, connection, TLS, time-out
  status,  // an answer outside 200..299; its body is not read
  unreadable,  // a success answer whose body broke off (or exceeded the client's bound)
};

struct ApiError {
  ApiFailure failure = ApiFailure::transport;
  int status = 0;  // set for ApiFailure::status
  // For ApiFailure::status: the first "Retry-After" value of the answer (names compared without regard
  // to case), without surrounding white space, when it has one. Reading it is the caller's business.
  std::optional<std::string> retry_after{};

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// POSTs `body`, JSON text, to `url` and returns the whole body of a success answer. A body that carries
// a secret is passed from its zeroing memory (SecretString) and is not copied here.
[[nodiscard]] std::expected<std::string, ApiError> post_api(const support::HttpClient& client, std::string_view url,
                                                            std::string_view body);
[[nodiscard]] std::expected<std::string, ApiError> post_api(const support::HttpClient& client, std::string_view url,
                                                            const support::OrderedJson& body);
// post_api for a reply that carries a secret: it stays in zeroing memory from its first byte.
[[nodiscard]] std::expected<support::SecretString, ApiError> post_api_secret(const support::HttpClient& client,
                                                                             std::string_view url,
                                                                             std::string_view body);

// The value whose name a JSON string holds; nullopt for any other string or another type.
template <class Value, std::size_t N>
[[nodiscard]] std::optional<Value> read_name(const support::Json& json,
                                             const std::array<std::pair<std::string_view, Value>, N>& names) {
  if (!json.is_string()) return std::nullopt;
  const auto& text = json.get_ref<const std::string&>();
  for (const auto& [name, value] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// Appends `text` as a JSON string, spelled as support::write_json spells valid UTF-8. JSON texts that carry
// secrets are written straight into zeroing memory this way, never through a Json value and its plain copies.
void append_json_string(support::SecretString& out, std::string_view text);

// The four first-use steps, each done, not done or unknown (nullopt).
struct FirstUseSteps {
  std::optional<bool> computer;
  std::optional<bool> apps;
  std::optional<bool> task;
  std::optional<bool> memory;

  friend bool operator==(const FirstUseSteps&, const FirstUseSteps&) = default;
};

// The first-use progress: `firstUse` of the service's reply, and, once checked, the result of
// `get_first_use`.
struct FirstUse {
  FirstUseSteps steps;
  bool complete = false;
  std::optional<std::string> last_used_provider;

  friend bool operator==(const FirstUse&, const FirstUse&) = default;
};

// Reads a first-use reply ({"firstUse":{"steps":{…},"complete":…,"lastUsedProvider":…}}) as the service
// sent it; nullopt when it is not readable: not JSON, `firstUse`, `steps` or `complete` missing, a value of
// the wrong type, a key given twice. Unknown keys are ignored.
[[nodiscard]] std::optional<FirstUse> read_first_use_answer(std::string_view body);

// {"steps":{"computer":…,"apps":…,"task":…,"memory":…},"complete":…,"lastUsedProvider":…}; unknown values
// are null.
void to_json(support::OrderedJson& json, const FirstUseSteps& steps);
void to_json(support::OrderedJson& json, const FirstUse& first_use);

}  // namespace halvenor::connection
