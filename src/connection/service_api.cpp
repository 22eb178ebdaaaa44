/*
 * Builds service URLs, posts JSON bodies, turns each HTTP outcome into a body or an ApiError, and
 * converts first-use records to and from JSON. Every post passes through api_answer, which picks
 * the failure kind. append_json_string spells secret-bearing JSON strings directly into
 * SecretString memory. The readers accept a record only when RecordReader reports ok after all of
 * its fields have been read.
 */
#include "connection/service_api.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace halvenor::connection {

namespace {

support::OrderedJson optional_value(const auto& value) {
  // An empty optional becomes JSON null, so the key is written even when its value is unknown.
  if (!value) return nullptr;
  return *value;
}

std::optional<FirstUseSteps> read_steps(const support::Json& value) {
  support::RecordReader reader(value);
  FirstUseSteps steps{.computer = reader.optional_field<bool>("computer"),
                      .apps = reader.optional_field<bool>("apps"),
                      .task = reader.optional_field<bool>("task"),
                      .memory = reader.optional_field<bool>("memory")};
  // Checked once, after all four reads; any field that the reader rejected makes the whole steps
  // record nullopt.
  if (!reader.ok()) return std::nullopt;
  return steps;
}

std::optional<FirstUse> read_first_use(const support::Json& value) {
  support::RecordReader reader(value);
  FirstUse first_use{.steps = reader.field("steps", read_steps),
                     .complete = reader.field<bool>("complete"),
                     .last_used_provider = reader.optional_field<std::string>("lastUsedProvider")};
  if (!reader.ok()) return std::nullopt;
  return first_use;
}

// The body of a success answer, or what kept the request from one.
template <class Body>
std::expected<Body, ApiError> api_answer(
    std::expected<support::BasicHttpResponse<Body>, support::HttpError> outcome) {
  if (!outcome) {
    // A body over the client's bound, or one that was cut off, is reported as unreadable; every
    // other HTTP error counts as transport.
    const bool body_lost = outcome.error().kind == support::HttpErrorKind::too_large ||
                           outcome.error().cause == support::TransportCause::body_cut;
    return std::unexpected(ApiError{.failure = body_lost ? ApiFailure::unreadable : ApiFailure::transport});
  }
  if (!outcome->success()) {
    ApiError error{.failure = ApiFailure::status, .status = outcome->status};
    // Only status failures carry retry_after; the body of such an answer is dropped.
    if (const auto retry_after = outcome->header("retry-after")) error.retry_after = std::string(*retry_after);
    return std::unexpected(std::move(error));
  }
  return std::move(outcome->body);
}

}  // namespace

std::string service_url(std::string_view origin, std::string_view path) {
  // Plain concatenation: no slash is added or removed, so an origin ending in "/" gives a doubled
  // slash.
  std::string url(origin);
  url += path;
  return url;
}

void to_json(support::OrderedJson& json, const ClientCredentials& credentials) {
  json = support::OrderedJson::object();
  json["clientId"] = credentials.client_id;
  json["clientToken"] = credentials.client_token;
}

std::expected<std::string, ApiError> post_api(const support::HttpClient& client, std::string_view url,
                                              std::string_view body) {
  return api_answer(client.post_json(url, body));
}

std::expected<std::string, ApiError> post_api(const support::HttpClient& client, std::string_view url,
                                              const support::OrderedJson& body) {
  // The JSON is serialised first; that temporary text lives until the call returns.
  return post_api(client, url, std::string_view(support::write_json(body)));
}

std::expected<support::SecretString, ApiError> post_api_secret(const support::HttpClient& client,
                                                               std::string_view url, std::string_view body) {
  return api_answer(client.post_json_secret(url, body));
}

void append_json_string(support::SecretString& out, std::string_view text) {
  // Indexed by byte minus 0x08: b, t, n, then f and r for 0x0C and 0x0D; the "-" at index 3 is
  // never read, because 0x0B is excluded below.
  constexpr std::string_view kShortEscapes = "btn-fr";  // the letters for U+0008 to U+000D (no short U+000B)
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x08 && byte <= 0x0D && byte != 0x0B) {
      out.push_back('\\');
      // A tab, 0x09, gives index 1, so "\t" is written.
      out.push_back(kShortEscapes[byte - 0x08]);
    } else if (byte < 0x20) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(byte));
      out.append(std::string_view(escaped.data(), 6));
    } else {
      // Every other byte, including DEL and the bytes of UTF-8 multibyte sequences, is copied
      // unchanged.
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::optional<FirstUse> read_first_use_answer(std::string_view body) {
  const auto parsed = support::parse_json(body);
  // Text that does not parse as JSON reads as unreadable, just like a missing or bad firstUse.
  if (!parsed) return std::nullopt;
  support::RecordReader reader(*parsed);
  auto first_use = reader.field("firstUse", read_first_use);
  if (!reader.ok()) return std::nullopt;
  return first_use;
}

void to_json(support::OrderedJson& json, const FirstUseSteps& steps) {
  json = support::OrderedJson::object();
  json["computer"] = optional_value(steps.computer);
  json["apps"] = optional_value(steps.apps);
  json["task"] = optional_value(steps.task);
  json["memory"] = optional_value(steps.memory);
}

void to_json(support::OrderedJson& json, const FirstUse& first_use) {
  json = support::OrderedJson::object();
  json["steps"] = first_use.steps;
  json["complete"] = first_use.complete;
  json["lastUsedProvider"] = optional_value(first_use.last_used_provider);
}

}  // namespace halvenor::connection
