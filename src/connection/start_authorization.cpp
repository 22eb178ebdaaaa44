/*
 * Validates the window's start request, admits at most one authorization start at a time, asks the
 * service to create a PKCE-backed authorization request and records it as the pending one.
 * Admission takes a new generation and sets the starting mark under runtime.authorization.with
 * before any network call. A StartingMark then hands that generation to
 * clear_authorization_starting on every exit. After the service replies, the pending record is
 * stored only if the generation is still the one taken, so a start superseded meanwhile is
 * dropped. Only after that does it open the browser, send the status and spawn the poller with the
 * same generation.
 */
#include "connection/start_authorization.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "connection/authorization_poller.hpp"
#include "connection/pkce.hpp"
#include "connection/provider_ids.hpp"
#include "connection/utf8.hpp"
#include "support/time.hpp"

namespace halvenor::connection {

namespace {

// Characters (Unicode scalar values) in `text`; nullopt when it is not well-formed UTF-8.
std::optional<std::size_t> count_characters(std::string_view text) {
  // Decodes one scalar at a time, so the two-byte "é" counts as 1. Any malformed sequence gives
  // nullopt rather than a partial count.
  std::size_t count = 0;
  while (!text.empty()) {
    const auto decoded = utf8::decode_first(text);
    if (!decoded) return std::nullopt;
    text.remove_prefix(decoded->length);
    ++count;
  }
  return count;
}

bool is_six_digits(std::string_view text) {
  // The size is checked first, so all_of runs only on six bytes. Only ASCII '0' to '9' pass:
  // "12345a" and a seven-digit code both fail.
  return text.size() == 6 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Clears the start's admission mark when the start ends, however it ends.
class StartingMark {
 public:
  StartingMark(RuntimeState& runtime, std::uint64_t generation) : runtime_(runtime), generation_(generation) {}
  StartingMark(const StartingMark&) = delete;
  StartingMark& operator=(const StartingMark&) = delete;
  // Runs on every return of start_authorization after admission, success and service failures
  // alike, with the generation taken at admission.
  ~StartingMark() { clear_authorization_starting(runtime_, generation_); }

 private:
  RuntimeState& runtime_;
  std::uint64_t generation_;
};

// The outcome of the admission step inside the state lock: admitted when this call took the start
// slot, active when another start or a non-retryable status blocks it.
enum class Admission { admitted, poisoned, active };

}  // namespace

std::optional<StartAuthorizationInput> read_start_authorization_input(const support::Json& value) {
  support::RecordReader reader(value);
  StartAuthorizationInput input{.display_name = reader.field<std::string>("displayName"),
                                .providers = reader.field<std::vector<std::string>>("providers"),
                                .activation_scope = reader.optional_field<std::string>("activationScope")};
  // The reader collects failures across all three fields, so this single check covers a missing or
  // mistyped member in any of them.
  if (!reader.ok()) return std::nullopt;
  return input;
}

std::expected<ConnectionInput, app::CommandFailure> validate_connection_input(const StartAuthorizationInput& input) {
  // The name is trimmed before counting: "  Laptop  " counts 6, and a name of only white space
  // trims to empty and fails with 0 characters.
  const std::string_view name = utf8::trim_white_space(input.display_name);
  const auto characters = count_characters(name);
  // The line-break test runs on the trimmed view, so only breaks inside the name reject it.
  if (!characters || *characters < 1 || *characters > kMaxDisplayNameCharacters ||
      name.find_first_of("\n\r") != std::string_view::npos) {
    return std::unexpected(app::CommandFailure::invalid_computer_name());
  }
  // The views point into input.providers, which outlives the loop; a failed insert means a repeat,
  // so ["a","a"] fails on the second entry.
  std::set<std::string_view> seen;
  for (const auto& provider : input.providers) {
    if (!is_known_provider(provider) || !seen.insert(provider).second) {
      return std::unexpected(app::CommandFailure::invalid_providers());
    }
  }
  // An empty list passes the loop untouched, so it needs its own check.
  if (input.providers.empty()) return std::unexpected(app::CommandFailure::invalid_providers());
  return ConnectionInput{.display_name = std::string(name), .providers = input.providers};
}

bool validate_create_response(const CreateRequestRecord& record, std::chrono::system_clock::time_point now) {
  if (!is_authorization_token(record.id) || !is_six_digits(record.confirmation_code)) return false;
  const auto expires = support::parse_rfc3339(record.expires_at);
  // The comparison is strict: an expiry equal to now is rejected, as is one that does not parse.
  return expires && *expires > support::to_utc_instant(now);
}

std::string request_host_name(const std::optional<std::string>& system_answer) {
  // The answer falls back when it is absent, not UTF-8 or blank. Otherwise it is returned
  // untrimmed, so " host " is sent as is.
  if (!system_answer || !utf8::utf16_length(*system_answer) || utf8::trim_white_space(*system_answer).empty()) {
    return std::string(kUnknownDevice);
  }
  return *system_answer;
}

std::string request_user_name(const std::optional<std::string>& system_answer) {
  // Unlike the host name, no blank check is made here.
  if (!system_answer || !utf8::utf16_length(*system_answer)) return std::string(kUnknownUser);
  return *system_answer;
}

void to_json(support::OrderedJson& json, const StartAuthorizationResult& result) {
  // Resetting to an object drops earlier content. OrderedJson keeps insertion order, so the keys
  // come out status, approvalUrl, browserOpened.
  json = support::OrderedJson::object();
  json["status"] = result.status;
  json["approvalUrl"] = result.approval_url;
  json["browserOpened"] = result.browser_opened;
}

std::expected<StartAuthorizationResult, app::CommandFailure> start_authorization(
    const ConnectionApp& app, const StartAuthorizationInput& input) {
  // Validation and the scope parse come before any state change or I/O, so bad input leaves the
  // runtime untouched.
  auto checked = validate_connection_input(input);
  if (!checked) return std::unexpected(checked.error());
  std::optional<ActivationScope> scope;
  if (input.activation_scope) {
    scope = parse_activation_scope(*input.activation_scope);
    if (!scope) return std::unexpected(app::CommandFailure::invalid_activation_scope());
  }

  const auto profile = app.host->profile_folder();
  if (!profile) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (app.legacy->legacy_takeover_needed(*profile)) {
    app.legacy->start_takeover_sync();
    return std::unexpected(app::CommandFailure::terminal_connection());
  }

  RuntimeState& runtime = *app.runtime;
  std::uint64_t generation = 0;
  // Retry is allowed with no status yet, or with action_required for any action but
  // unlock_credentials. The generation is bumped inside the lock, for example from 4 to 5 with
  // starting set to 5. A nullopt result from with is mapped at 130.
  const auto admission = runtime.authorization.with([&](AuthorizationState& state) {
    const bool retry_allowed = !state.status || (state.status->phase == AuthorizationPhase::action_required &&
                                                 state.status->action != AuthorizationAction::unlock_credentials);
    if (state.starting || !retry_allowed) return Admission::active;
    generation = ++state.generation;
    state.starting = generation;
    return Admission::admitted;
  });
  if (!admission) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (*admission == Admission::active) return std::unexpected(app::CommandFailure::authorization_active());
  // Created only after admission, so a refused start never clears the mark of the start that is
  // running.
  const StartingMark starting(runtime, generation);

  // Only the state and the challenge go to the service; the verifier is kept in the pending record
  // for the later redemption.
  PkceValues pkce = generate_pkce();
  const CreateRequest request{.display_name = std::move(checked->display_name),
                              .hostname = request_host_name(app.host->host_name()),
                              .username = request_user_name(app.host->user_name()),
                              .providers = std::move(checked->providers),
                              .state = pkce.state,
                              .code_challenge = pkce.code_challenge,
                              .activation_scope = scope};
  const auto reply = post_api(runtime.http_client, service_url(runtime.api_origin, kCreateAuthorizationPath),
                              support::OrderedJson(request));
  if (!reply) {
    // A 404 status means the service lacks the feature; every other failure counts as
    // service_unavailable.
    if (reply.error().failure == ApiFailure::status && reply.error().status == 404) {
      return std::unexpected(app::CommandFailure::feature_unavailable());
    }
    return std::unexpected(app::CommandFailure::service_unavailable());
  }
  auto record = read_create_response(*reply);
  // The expiry is judged against the app's clock when the reply arrives.
  if (!record || !validate_create_response(*record, app.clock->now())) {
    return std::unexpected(app::CommandFailure::service_unavailable());
  }

  PendingAuthorization pending{.request_id = std::move(record->id),
                               .expires_at = std::move(record->expires_at),
                               .confirmation_code = std::move(record->confirmation_code),
                               .state = std::move(pkce.state),
                               .code_verifier = std::move(pkce.code_verifier)};
  const AuthorizationStatus status = awaiting_status(pending);
  std::string approval_url = service_url(runtime.console_origin, kConnectPagePath);
  approval_url += pending.request_id;
  // If another start bumped the generation while the service answered, nothing is stored and the
  // call fails with authorization_unavailable. On a match the starting mark is cleared here along
  // with the store, before StartingMark runs.
  const auto stored = runtime.authorization.with([&](AuthorizationState& state) {
    if (state.generation != generation) return false;
    state.starting.reset();
    state.pending = std::move(pending);
    state.status = status;
    return true;
  });
  if (!stored) return std::unexpected(app::CommandFailure::local_state_unavailable());
  if (!*stored) return std::unexpected(app::CommandFailure::authorization_unavailable());

  // The opener is optional, and a failed open does not fail the command. browser_opened is then
  // false and the window still gets approval_url.
  const bool browser_opened = app.opener && app.opener->open_url(approval_url).has_value();
  send_authorization_status(app, status);
  // Spawned only after the pending record is stored, so the poller sees it.
  spawn_authorization_status_poller(app, generation);
  return StartAuthorizationResult{.status = status, .approval_url = std::move(approval_url),
                                  .browser_opened = browser_opened};
}

}  // namespace halvenor::connection
