// start_authorization against the fake service: input checks, the create request, its answers, the
// admission rules and the races with a disconnection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection/pkce.hpp"
#include "connection/start_authorization.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using testing::ConnectionHarness;
using testing::FakeZentrik;

// Builds the text by plain concatenation; with the two-byte UTF-8 letter the cases use, 200
// repeats make 400 bytes but only 200 characters.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Goes through the JSON reader, so each case gives start_authorization exactly what a caller would
// pass. A reading failure is recorded against the text, and a default input is returned so the
// loop keeps running.
StartAuthorizationInput input_from(std::string_view json) {
  auto parsed = support::parse_json(json);
  EXPECT_TRUE(parsed) << json;
  auto input = read_start_authorization_input(*parsed);
  EXPECT_TRUE(input) << json;
  return input.value_or(StartAuthorizationInput{});
}

// A name and one known provider that pass every input check, for tests that care only about later
// steps.
StartAuthorizationInput valid_input() { return {.display_name = "Рабочий ПК", .providers = {"codex"}}; }

// Parses the body the fake service recorded for its most recent create request. The result is
// dereferenced unchecked, so it is used only after a start that reached the service.
support::Json last_create_body(const ConnectionHarness& h) {
  return *support::parse_json(h.zentrik.last_authorization().request_body);
}

// Polls every 10 ms for at most 3000 rounds, about 30 seconds. It returns one last evaluation, so
// a condition met at the very end still passes.
template <class Predicate>
bool eventually(Predicate predicate) {
  // Bounded only against a hang: a loaded machine may take long to get there.
  for (int i = 0; i < 3000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return predicate();
}

// The reader checks only shape: the name and the providers must both be present with the right
// JSON types, the scope may be absent, null or a string, and the top level must be an object. An
// empty providers array and unknown members still read, which leaves the emptiness check to
// start_authorization.
TEST(StartAuthorizationInputReader, RejectsMissingOrMistypedMembers) {
  for (const char* json : {R"({"providers":["codex"]})", R"({"displayName":"a"})",
                           R"({"displayName":1,"providers":["codex"]})", R"({"displayName":"a","providers":"codex"})",
                           R"({"displayName":"a","providers":["codex"],"activationScope":1})", R"([])"}) {
    EXPECT_FALSE(read_start_authorization_input(*support::parse_json(json))) << json;
  }
  EXPECT_TRUE(read_start_authorization_input(
      *support::parse_json(R"({"displayName":"a","providers":[],"activationScope":null,"other":{}})")));
}

// Every case runs on a fresh harness. Accepted cases are checked through the body sent to the
// service, and refused ones must fail before any create request.
TEST(StartAuthorization, ChecksItsInputBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<app::CommandFailure> failure;
    std::string sent_name;  // when accepted
    std::optional<std::string> sent_scope;
  };
  // Each letter is two bytes in UTF-8, so this 400-byte name sits exactly on a 200-character
  // limit. The next case, one letter over, is refused, which shows the length is counted in
  // characters.
  const std::string letters200 = repeat("ж", 200);
  // Line breaks are refused only inside the name. At the ends they are trimmed like other white
  // space, including the non-breaking and ideographic spaces, while a space inside is kept. The
  // case with an empty name and no providers shows the name is checked first. Providers and scopes
  // are matched case-sensitively, and a repeated provider is refused even with another provider
  // between the copies.
  const Case cases[] = {
      {"200 Cyrillic letters", R"({"displayName":")" + letters200 + R"(","providers":["codex"]})", std::nullopt,
       letters200, std::nullopt},
      {"201 letters", R"({"displayName":")" + repeat("ж", 201) + R"(","providers":["codex"]})",
       app::CommandFailure::invalid_computer_name(), "", std::nullopt},
      {"line feed inside", R"({"displayName":"a\nb","providers":["codex"]})",
       app::CommandFailure::invalid_computer_name(), "", std::nullopt},
      {"carriage return inside", R"({"displayName":"a\rb","providers":["codex"]})",
       app::CommandFailure::invalid_computer_name(), "", std::nullopt},
      {"CRLF at the ends", R"({"displayName":"\r\nПК\r\n","providers":["codex"]})", std::nullopt, "ПК",
       std::nullopt},
      {"NBSP and ideographic space at the ends", "{\"displayName\":\"\u00a0ПК 1\u3000\",\"providers\":[\"codex\"]}",
       std::nullopt, "ПК 1", std::nullopt},
      {"white space only", R"({"displayName":" \t ","providers":["codex"]})",
       app::CommandFailure::invalid_computer_name(), "", std::nullopt},
      {"codex twice", R"({"displayName":"a","providers":["codex","kimi","codex"]})",
       app::CommandFailure::invalid_providers(), "", std::nullopt},
      {"no providers", R"({"displayName":"a","providers":[]})", app::CommandFailure::invalid_providers(), "",
       std::nullopt},
      {"Codex", R"({"displayName":"a","providers":["Codex"]})", app::CommandFailure::invalid_providers(), "",
       std::nullopt},
      {"empty name and no providers", R"({"displayName":"","providers":[]})",
       app::CommandFailure::invalid_computer_name(), "", std::nullopt},
      {"scope null", R"({"displayName":"a","providers":["codex"],"activationScope":null})", std::nullopt, "a",
       std::nullopt},
      {"scope all", R"({"displayName":"a","providers":["codex"],"activationScope":"all_projects"})", std::nullopt,
       "a", "all_projects"},
      {"scope selected", R"({"displayName":"a","providers":["codex"],"activationScope":"selected_projects"})",
       std::nullopt, "a", "selected_projects"},
      {"scope in capitals", R"({"displayName":"a","providers":["codex"],"activationScope":"ALL_PROJECTS"})",
       app::CommandFailure::invalid_activation_scope(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionHarness h;
    const auto result = start_authorization(h.app, input_from(c.json));
    if (c.failure) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
      // No request reached the service and the generation counter still reads 0, so a refused
      // input changed nothing.
      EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::create), 0u) << c.name;
      EXPECT_EQ(h.snapshot().generation, 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().code;
    const support::Json body = last_create_body(h);
    EXPECT_EQ(body["displayName"], c.sent_name) << c.name;
    // A null scope leaves the member out of the body rather than sending null; a given scope is
    // sent verbatim.
    EXPECT_EQ(body.contains("activationScope"), c.sent_scope.has_value()) << c.name;
    if (c.sent_scope) {
      EXPECT_EQ(body["activationScope"], *c.sent_scope) << c.name;
    }
  }
}

// After one successful start, the result, the stored pending request, the body sent and the
// emitted event must all describe the same request.
TEST(StartAuthorization, StoresTheRequestOpensTheApprovalPageAndStartsThePoller) {
  ConnectionHarness h;
  const auto result = start_authorization(h.app, {.display_name = "ПК", .providers = {"opencode", "kimi"}});
  ASSERT_TRUE(result);

  const auto issued = h.zentrik.last_authorization();
  // The approval page is the console origin, then "/connect/", then the request id the service
  // issued.
  const std::string approval = h.zentrik.console_origin() + "/connect/" + issued.id;
  EXPECT_EQ(result->approval_url, approval);
  EXPECT_TRUE(result->browser_opened);
  EXPECT_EQ(h.opener->urls(), std::vector<std::string>{approval});
  EXPECT_EQ(result->status.phase, AuthorizationPhase::awaiting_browser);
  EXPECT_EQ(result->status.request_id, issued.id);
  EXPECT_EQ(result->status.confirmation_code, issued.confirmation_code);
  // rfind at position 0 tests for a prefix: the serialised result must begin with the status
  // object, whose first members are version 1 and the phase.
  EXPECT_EQ(support::write_json(support::OrderedJson(*result)).rfind(R"({"status":{"version":1,"phase":"awaiting_browser",)", 0),
            0u);

  const support::Json body = last_create_body(h);
  EXPECT_EQ(body["providers"], (support::Json{"opencode", "kimi"}));
  EXPECT_EQ(body["hostname"], "test-host");
  EXPECT_EQ(body["username"], "tester");
  // Besides the providers, the body carries the host and user names from the harness host and the
  // fixed callback address.
  EXPECT_EQ(body["redirectUri"], "zentrik://auth/callback");

  const AuthorizationState state = h.snapshot();
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->request_id, issued.id);
  // The state value sent to the service is kept in the pending record, and the challenge sent is
  // the PKCE challenge of the stored verifier.
  EXPECT_EQ(state.pending->state, body["state"]);
  EXPECT_TRUE(is_authorization_token(state.pending->code_verifier.view()));
  EXPECT_EQ(pkce_challenge(state.pending->code_verifier.view()), body["codeChallenge"]);
  EXPECT_EQ(state.status, result->status);
  // Once start returns, the in-progress flag is cleared and the generation has moved from 0 to 1.
  EXPECT_FALSE(state.starting);
  EXPECT_EQ(state.generation, 1u);

  // The event goes out without the notification wake-up.
  EXPECT_EQ(h.events->phases(), std::vector<std::string>{"awaiting_browser"});
  // A zero timeout only looks at the wake-up signal, so false means it was never raised.
  EXPECT_FALSE(h.wake->wait_for(std::chrono::milliseconds(0)));
  // The poller's first sleep on the gate shows the background poll started. It runs on its own
  // thread, hence the wait.
  EXPECT_TRUE(eventually([&] { return h.gate->sleeps() == 1; }));
}

// A browser that fails to open does not fail the start: the caller still gets the approval
// address, the request stays pending and the poller still runs.
TEST(StartAuthorization, SucceedsWithoutABrowserAndStillPolls) {
  ConnectionHarness h;
  h.opener->fail(true);
  const auto result = start_authorization(h.app, valid_input());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->browser_opened);
  EXPECT_FALSE(result->approval_url.empty());
  EXPECT_TRUE(h.snapshot().pending);
  EXPECT_TRUE(eventually([&] { return h.gate->sleeps() == 1; }));
}

// A missing host or user, a host of white space only, and a value with a byte that is not valid
// UTF-8 all fall back to the fixed names. An empty user is sent empty, and spaces around usable
// names are kept, not trimmed.
TEST(StartAuthorization, FallsBackToFixedNamesWhenTheSystemGivesNoUsableOnes) {
  struct Case {
    std::optional<std::string> host, user;
    std::string sent_host, sent_user;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "unknown-device", "unknown-user"},
      {" \t", "", "unknown-device", ""},
      {"bad\xff", "bad\xff", "unknown-device", "unknown-user"},
      {" pc ", " me ", " pc ", " me "},
  };
  for (const auto& c : cases) {
    ConnectionHarness h;
    h.host->host = c.host;
    h.host->user = c.user;
    ASSERT_TRUE(start_authorization(h.app, valid_input()));
    const support::Json body = last_create_body(h);
    EXPECT_EQ(body["hostname"], c.sent_host);
    EXPECT_EQ(body["username"], c.sent_user);
  }
}

// Each case breaks the create step one way on a fresh harness. It then checks that the failure
// left no in-progress flag, pending request, status, event or opened page, which is why a second
// start on the same harness must be admitted.
TEST(StartAuthorization, MapsEveryUnusableCreateAnswerAndAdmitsTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(ConnectionHarness&)> script;
    app::CommandFailure failure;
  };
  // reply makes the fake answer 200 with a given body, to exercise the checks on a well-formed
  // answer; script picks one of the fake's canned failure modes.
  const auto reply = [](std::string body) {
    return [body](ConnectionHarness& h) { h.zentrik.reply_with(FakeZentrik::Endpoint::create, 200, body); };
  };
  const auto script = [](FakeZentrik::Script s) {
    return [s](ConnectionHarness& h) { h.zentrik.script(FakeZentrik::Endpoint::create, s); };
  };
  // 43 characters is the id length the answer check accepts; the last case shows that 42 is
  // refused.
  const std::string id(43, 'i');
  const auto record = [&](const std::string& request_id, const std::string& expires, const std::string& code) {
    return R"({"request":{"id":")" + request_id + R"(","expiresAt":")" + expires + R"(","confirmationCode":")" + code +
           R"("}})";
  };
  // Only 404 maps to feature_unavailable. Every other broken answer maps to service_unavailable,
  // including a 200 whose request record fails a check. An expiry equal to the present counts as
  // expired, and the confirmation code must be exactly six digits.
  const Case cases[] = {
      {"404", script(FakeZentrik::Script::not_found), app::CommandFailure::feature_unavailable()},
      {"500", script(FakeZentrik::Script::server_error), app::CommandFailure::service_unavailable()},
      {"body cut", script(FakeZentrik::Script::reset), app::CommandFailure::service_unavailable()},
      {"not JSON", script(FakeZentrik::Script::malformed), app::CommandFailure::service_unavailable()},
      {"transport failure",
       [](ConnectionHarness& h) {
         // Replaces the runtime with one whose service address is port 1 on loopback, where the
         // connection fails, and keeps the other collaborators. The app must point at the same
         // runtime for start_authorization to use it.
         h.runtime = std::make_shared<RuntimeState>("https://127.0.0.1:1", h.zentrik.console_origin(), h.clients,
                                                    h.revocations, testing::test_http_client(h.zentrik));
         h.app.runtime = h.runtime;
       },
       app::CommandFailure::service_unavailable()},
      {"expiry in the past", reply(record(id, "2025-02-28T23:59:59Z", "123456")),
       app::CommandFailure::service_unavailable()},
      {"expiry now", reply(record(id, "2025-03-01T00:00:00Z", "123456")), app::CommandFailure::service_unavailable()},
      {"expiry unreadable", reply(record(id, "tomorrow", "123456")), app::CommandFailure::service_unavailable()},
      {"five digits", reply(record(id, "2025-03-01T00:10:00Z", "12345")), app::CommandFailure::service_unavailable()},
      {"a letter in the code", reply(record(id, "2025-03-01T00:10:00Z", "12345a")),
       app::CommandFailure::service_unavailable()},
      {"42-character id", reply(record(std::string(42, 'i'), "2025-03-01T00:10:00Z", "123456")),
       app::CommandFailure::service_unavailable()},
  };
  for (const auto& c : cases) {
    ConnectionHarness h;
    c.script(h);
    const auto result = start_authorization(h.app, valid_input());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.failure) << c.name;
    const AuthorizationState state = h.snapshot();
    EXPECT_FALSE(state.starting) << c.name;
    EXPECT_FALSE(state.pending) << c.name;
    EXPECT_FALSE(state.status) << c.name;
    EXPECT_EQ(h.events->count(), 0u) << c.name;
    EXPECT_TRUE(h.opener->urls().empty()) << c.name;

    // The service works again: a start right after is admitted.
    h.zentrik.script(FakeZentrik::Endpoint::create, FakeZentrik::Script::normal);
    // Resetting the fake's script cannot undo this case, because the runtime still points at the
    // unreachable address, so no second start is tried.
    if (std::string_view(c.name) == "transport failure") continue;
    EXPECT_TRUE(start_authorization(h.app, valid_input())) << c.name;
  }
}

// Only no status or a retry status admits a new start. Every other phase is refused with
// authorization_active before any request is sent.
TEST(StartAuthorization, AdmitsOnlyWithoutStatusOrAfterAnAttemptThatAsksForARetry) {
  struct Case {
    const char* name;
    std::optional<AuthorizationStatus> status;
    bool admitted;
  };
  // Built positionally only so awaiting_status and redeeming_status have a request to describe.
  PendingAuthorization pending{std::string(43, 'r'), "2025-03-01T00:10:00Z", "123456", std::string(43, 's'), {}};
  const Case cases[] = {
      {"no status", std::nullopt, true},
      {"retry", retry_status(AuthorizationReason::authorization_denied), true},
      {"unlock", unlock_status(), false},
      {"awaiting", awaiting_status(pending), false},
      {"redeeming", redeeming_status(pending), false},
      {"ready", ready_status("c"), false},
  };
  for (const auto& c : cases) {
    ConnectionHarness h;
    (void)h.runtime->authorization.with([&](AuthorizationState& s) { s.status = c.status; });
    const auto result = start_authorization(h.app, valid_input());
    EXPECT_EQ(result.has_value(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(result.error(), app::CommandFailure::authorization_active()) << c.name;
      EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::create), 0u) << c.name;
    }
  }
}

// A poisoned state or a missing profile gives local_state_unavailable. An older terminal
// installation that still waits gives terminal_connection, after one sync with it was started,
// with no create request and no change of generation.
TEST(StartAuthorization, RefusesWithoutLocalStateOrWhileATerminalInstallationWaits) {
  {
    ConnectionHarness h;
    h.runtime->authorization.poison_for_test();
    EXPECT_EQ(start_authorization(h.app, valid_input()).error(), app::CommandFailure::local_state_unavailable());
  }
  {
    ConnectionHarness h;
    h.host->profile.reset();
    EXPECT_EQ(start_authorization(h.app, valid_input()).error(), app::CommandFailure::local_state_unavailable());
  }
  ConnectionHarness h;
  h.legacy->waits = true;
  EXPECT_EQ(start_authorization(h.app, valid_input()).error(), app::CommandFailure::terminal_connection());
  EXPECT_EQ(h.legacy->syncs_started, 1);
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::create), 0u);
  EXPECT_EQ(h.snapshot().generation, 0u);
}

// The hold script keeps the first create request open inside the fake, so the second call arrives
// while the first is still in flight.
TEST(StartAuthorization, RefusesASecondStartWhileTheFirstWaitsForTheService) {
  ConnectionHarness h;
  h.zentrik.script(FakeZentrik::Endpoint::create, FakeZentrik::Script::hold);
  std::optional<std::expected<StartAuthorizationResult, app::CommandFailure>> first;
  std::thread starter([&] { first = start_authorization(h.app, valid_input()); });
  // Blocks until the fake holds one request, so the second start cannot run before the first has
  // claimed the in-progress slot.
  h.zentrik.wait_for_held(1);

  // The second start is refused while the first is still starting, even though no status has been
  // stored yet.
  EXPECT_EQ(start_authorization(h.app, valid_input()).error(), app::CommandFailure::authorization_active());
  h.zentrik.release_held();
  starter.join();
  EXPECT_TRUE(*first);
  // A single create hit shows the refused start never reached the service.
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::create), 1u);
}

// A disconnection while the create request is held supersedes the start, and its answer is
// discarded when released.
TEST(StartAuthorization, SupersededWhileWaitingForTheServiceEndsUnavailableAndFreesTheNextStart) {
  ConnectionHarness h;
  h.zentrik.script(FakeZentrik::Endpoint::create, FakeZentrik::Script::hold);
  std::optional<std::expected<StartAuthorizationResult, app::CommandFailure>> first;
  std::thread starter([&] { first = start_authorization(h.app, valid_input()); });
  h.zentrik.wait_for_held(1);
  h.disconnect();
  h.zentrik.release_held();
  starter.join();

  // The superseded start ends in authorization_unavailable and leaves no pending request, status,
  // in-progress flag, opened page, event or poller.
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), app::CommandFailure::authorization_unavailable());
  const AuthorizationState state = h.snapshot();
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.status);
  EXPECT_FALSE(state.starting);
  EXPECT_TRUE(h.opener->urls().empty());
  EXPECT_EQ(h.events->count(), 0u);
  EXPECT_EQ(h.gate->sleeps(), 0);  // no poller

  // With nothing left behind, a new start is admitted at once.
  EXPECT_TRUE(start_authorization(h.app, valid_input()));
}

}  // namespace
}  // namespace halvenor::connection
