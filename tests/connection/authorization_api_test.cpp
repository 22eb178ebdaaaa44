// The wire form of the service API's request bodies and the strict reading of its replies.

#include <gtest/gtest.h>

#include <string>

#include "connection/authorization_api.hpp"
#include "connection/client_session_api.hpp"
#include "support/json.hpp"

namespace halvenor::connection {
namespace {

// Builds a create request with a non-ASCII display name and no activation scope; platform,
// codeChallengeMethod, redirectUri and confirmation are not set here, yet they appear in the
// expected bodies below, so the writer supplies them itself.
CreateRequest sample_request() {
  return {.display_name = "Рабочий ПК",
          .hostname = "host",
          .username = "user",
          .providers = {"opencode", "kimi"},
          .state = "S",
          .code_challenge = "C",
          .activation_scope = std::nullopt};
}

TEST(CreateRequestBody, IsWrittenCompactlyInDeclaredOrderWithoutScopeKeyWhenNoneWasChosen) {
  EXPECT_EQ(support::write_json(support::OrderedJson(sample_request())),
            R"({"displayName":"Рабочий ПК","hostname":"host","username":"user","platform":"linux",)"
            R"("providers":["opencode","kimi"],"state":"S","codeChallenge":"C","codeChallengeMethod":"S256",)"
            R"("redirectUri":"zentrik://auth/callback","confirmation":"code"})");
}

TEST(CreateRequestBody, EndsWithTheScopeWhenOneWasChosenAndEscapesOnlyWhatJsonRequires) {
  CreateRequest request = sample_request();
  // The literal is split after \x01 so that the hex escape ends there; the name mixes a quote, a
  // backslash, a newline, a control byte and a non-ASCII letter.
  request.display_name = "a\"b\\c\nd\x01" "е";
  request.activation_scope = ActivationScope::selected_projects;
  EXPECT_EQ(support::write_json(support::OrderedJson(request)),
            R"({"displayName":"a\"b\\c\nd\u0001е","hostname":"host","username":"user","platform":"linux",)"
            R"("providers":["opencode","kimi"],"state":"S","codeChallenge":"C","codeChallengeMethod":"S256",)"
            R"("redirectUri":"zentrik://auth/callback","confirmation":"code","activationScope":"selected_projects"})");
}

// Checks the hand-built verifier bodies byte for byte against the general writer: once for a plain
// value of letters, digits, '-' and '_', and once for a value with every short escape, the control
// bytes 0x01, 0x0b and 0x1f, and a non-ASCII letter.
TEST(VerifierBodies, AreSpelledExactlyAsTheJsonWriterSpellsThem) {
  for (const std::string& text : {std::string("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                                 std::string("q\"u\\o\nt\te\r\b\f\x01\x0b\x1f" "ё")}) {
    EXPECT_EQ(verifier_request_body(text).view(),
              support::write_json(support::OrderedJson{{"codeVerifier", text}}));
    // The redemption body must put code before codeVerifier, as the ordered object here does.
    EXPECT_EQ(redemption_request_body("code-" + text, text).view(),
              support::write_json(support::OrderedJson{{"code", "code-" + text}, {"codeVerifier", text}}));
  }
}

// These bodies are written with keys in byte order, not insertion order. For example, "clientId"
// precedes "clientToken" because 'I' (0x49) sorts before 'T' (0x54), and "delivered" precedes
// "deliveryId" because 'e' sorts before 'y'.
TEST(AssembledBodies, AreSortedByKeyBytesWhateverTheOrderOfAssembly) {
  const ClientCredentials credentials{.client_id = "id", .client_token = "tok"};
  EXPECT_EQ(support::write_json(notification_set_body(credentials)),
            R"({"action":"set","clientId":"id","clientToken":"tok","enabled":true})");
  EXPECT_EQ(support::write_json(notification_claim_body(credentials)),
            R"({"action":"claim","clientId":"id","clientToken":"tok"})");
  // The error text is dropped when delivered is true and written only for a failed delivery.
  EXPECT_EQ(support::write_json(notification_report_body(credentials, true, "d1", "ignored")),
            R"({"action":"report","clientId":"id","clientToken":"tok","delivered":true,"deliveryId":"d1"})");
  EXPECT_EQ(support::write_json(notification_report_body(credentials, false, "d1", "blocked")),
            R"({"action":"report","clientId":"id","clientToken":"tok","delivered":false,"deliveryId":"d1",)"
            R"("error":"blocked"})");
  // desired_request_body adds platform "linux" itself, which sorts between hostname and providers.
  EXPECT_EQ(support::write_json(desired_request_body({.credentials = credentials,
                                                      .display_name = "PC",
                                                      .hostname = "h",
                                                      .providers = {"codex"},
                                                      .update_policy = "manual"})),
            R"({"clientId":"id","clientToken":"tok","displayName":"PC","hostname":"h","platform":"linux",)"
            R"("providers":["codex"],"updatePolicy":"manual"})");
}

// service_url joins the base and the path with exactly one slash between them, and the request id
// is put into the path unchanged.
TEST(Paths, InsertTheRequestIdAsItIs) {
  EXPECT_EQ(service_url("https://api.example/base", authorization_status_path("abc")),
            "https://api.example/base/v1/browser-authorizations/abc/status");
  EXPECT_EQ(authorization_cancel_path("abc"), "/v1/browser-authorizations/abc/cancel");
}

// An expected value of nullopt means the reader must reject the body.
struct PollCase {
  const char* name;
  const char* body;
  std::optional<PollResponse> expected;
};

TEST(PollResponseReader, ReadsStrictly) {
  // Unknown keys, even nested ones, are ignored. A pending status reads as a default PollResponse.
  // Rejections include "canceled" spelled differently from "cancelled", a status in capitals, a
  // repeated key (rather than the last one winning), and more than one JSON value; surrounding
  // whitespace is allowed.
  const PollCase cases[] = {
      {"extra key", R"({"status":"pending","pollAfterSeconds":30.0,"x":{"y":[1]}})", PollResponse{}},
      {"callback", R"({"status":"approved","callbackUri":"zentrik://auth/callback?a=b"})",
       PollResponse{PollStatus::approved, "zentrik://auth/callback?a=b"}},
      {"callback null", R"({"status":"denied","callbackUri":null})", PollResponse{PollStatus::denied, std::nullopt}},
      {"cancelled", R"( {"status":"cancelled"} )", PollResponse{PollStatus::cancelled, std::nullopt}},
      {"missing status", R"({"callbackUri":null})", std::nullopt},
      {"unknown status", R"({"status":"canceled"})", std::nullopt},
      {"status in capitals", R"({"status":"PENDING"})", std::nullopt},
      {"status not a string", R"({"status":1})", std::nullopt},
      {"callback not a string", R"({"status":"approved","callbackUri":5})", std::nullopt},
      {"duplicate key", R"({"status":"pending","status":"approved"})", std::nullopt},
      {"trailing garbage", R"({"status":"pending"}x)", std::nullopt},
      {"two values", R"({"status":"pending"}{})", std::nullopt},
      {"not an object", R"(["pending"])", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is added to the failure message so that a failing row can be identified.
    EXPECT_EQ(read_poll_response(c.body), c.expected) << c.name;
  }
}

// A record needs id, expiresAt and confirmationCode, all as strings nested under "request". Extra
// keys at either level are ignored; a missing field, a numeric code or a flat object without
// "request" is rejected.
TEST(CreateResponseReader, NeedsTheThreeStringsOfTheRequest) {
  EXPECT_EQ(read_create_response(R"({"request":{"id":"i","expiresAt":"e","confirmationCode":"c","more":1},"x":2})"),
            (CreateRequestRecord{"i", "e", "c"}));
  EXPECT_EQ(read_create_response(R"({"request":{"id":"i","expiresAt":"e"}})"), std::nullopt);
  EXPECT_EQ(read_create_response(R"({"request":{"id":"i","expiresAt":"e","confirmationCode":123456}})"),
            std::nullopt);
  EXPECT_EQ(read_create_response(R"({"id":"i","expiresAt":"e","confirmationCode":"c"})"), std::nullopt);
}

TEST(RedemptionResponseReader, NeedsTheClientId) {
  // client.id must be a string; the token and releaseTrust do not affect acceptance.
  EXPECT_EQ(read_redemption_response(R"({"client":{"id":"c1","clientToken":"t"},"releaseTrust":null})")->client_id,
            "c1");
  EXPECT_FALSE(read_redemption_response(R"({"client":{"clientToken":"t"}})"));
  // A null id fails just as a missing one does, and a body that is not JSON fails too.
  EXPECT_FALSE(read_redemption_response(R"({"client":{"id":null}})"));
  EXPECT_FALSE(read_redemption_response("<html>"));
}

// waiting is required. pollAfterSeconds must be a non-negative integer with no fraction, or null,
// which gives nullopt. commandId is optional.
TEST(CommandWaitingReader, WantsWholeNumbersOnly) {
  EXPECT_EQ(read_command_waiting_answer(R"({"waiting":true,"pollAfterSeconds":30,"commandId":"c"})"),
            (CommandWaitingAnswer{true, 30, "c"}));
  EXPECT_EQ(read_command_waiting_answer(R"({"waiting":false,"pollAfterSeconds":null})"),
            (CommandWaitingAnswer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_command_waiting_answer(R"({"waiting":true,"pollAfterSeconds":30.0})"), std::nullopt);
  EXPECT_EQ(read_command_waiting_answer(R"({"waiting":true,"pollAfterSeconds":-1})"), std::nullopt);
  EXPECT_EQ(read_command_waiting_answer(R"({"pollAfterSeconds":30})"), std::nullopt);
}

TEST(ClaimReader, ReadsNotificationsAndRefusesAnUnknownKindAsAWhole) {
  // A body without notifications reads as an empty list.
  EXPECT_EQ(read_claim_response(R"({"enabled":true,"ownerKnown":false})"), (ClaimResponse{true, false, {}}));
  EXPECT_EQ(read_claim_response(
                R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":"n","kind":"handoff_offered","path":"/w/1","workItemTitle":null}]})"),
            (ClaimResponse{true, true, {{"n", NotificationKind::handoff_offered, "/w/1", std::nullopt}}}));
  // One unknown kind ("poke") rejects the whole response instead of dropping that entry, even
  // though the entry beside it is valid.
  EXPECT_EQ(read_claim_response(
                R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":"n","kind":"update","path":"/"},{"id":"m","kind":"poke","path":"/"}]})"),
            std::nullopt);
  // read_set_response requires enabled to be a boolean; the string "yes" is refused.
  EXPECT_TRUE(read_set_response(R"({"enabled":false})"));
  EXPECT_FALSE(read_set_response(R"({"enabled":"yes"})"));
}

}  // namespace
}  // namespace halvenor::connection
