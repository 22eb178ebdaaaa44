// The two account commands against a loopback HTTPS service. The API origin and the console origin are
// the same server under two path prefixes, so each request shows which origin it was built on.

#include "connection/connected_account.hpp"

#include <string>

#include <gtest/gtest.h>

#include "testing/https_server.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::connection {
namespace {

using support::OrderedJson;
using testing::HttpsServer;
using testing::MemorySecretStore;

// The record every fixture starts with; its id and token are what kCredentialsBody expects on the
// wire, and its displayName "Stored PC" is the computer name the account command falls back to
// when the identity reply gives none.
const std::string kStoredClient =
    R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
// The exact body both commands must send: only the stored id and token, in this key order, built
// from the stored record rather than from the reply.
constexpr std::string_view kCredentialsBody = R"({"clientId":"client-1","clientToken":"token-1"})";
// Both routes sit on one server, so a command built on the wrong origin lands on an unregistered
// path and fails the path checks below.
constexpr std::string_view kIdentityRoute = "/api-root/v1/client-session/identity";
constexpr std::string_view kFirstUseRoute = "/console-root/api/desktop/first-use";

// The loopback server's certificate is trusted through its own CA file; value() throws if the
// client cannot be created, ending the test at once.
support::HttpClient make_client(const HttpsServer& server) {
  support::HttpClientOptions options;
  options.extra_ca_file = server.ca_file();
  return support::HttpClient::create(options).value();
}

using FirstUseResult = std::expected<std::optional<FirstUse>, app::CommandFailure>;
// A success with no FirstUse inside: the first-use command reports missing or unreadable replies
// this way, not as a CommandFailure.
const FirstUseResult kNull{std::nullopt};

class AccountCommands : public ::testing::Test {
 protected:
  // server_ is declared before client_, so make_client sees a running server; the store is seeded
  // so each test starts with a connected client.
  AccountCommands()
      : client_(make_client(server_)),
        api_origin_(server_.origin() + "/api-root"),
        console_origin_(server_.origin() + "/console-root") {
    store_->set(kStoredClient);
  }

  // Built afresh on each call, so a test that reassigns api_origin_ or console_origin_ changes the
  // very next command, as AccountTransportFailures does.
  AccountServices services() {
    return {.client_store = store_,
            .http_client = client_,
            .api_origin = api_origin_,
            .console_origin = console_origin_,
            .pool = support::blocking_pool()};
  }

  // The loop tests call this again for the same route and expect the new reply, so a later
  // registration takes over from the earlier one.
  void identity_replies(int status, std::string body) {
    server_.on("POST", std::string(kIdentityRoute), HttpsServer::reply(status, std::move(body)));
  }
  void first_use_replies(int status, std::string body) {
    server_.on("POST", std::string(kFirstUseRoute), HttpsServer::reply(status, std::move(body)));
  }

  std::expected<ConnectedAccount, app::CommandFailure> account() { return get_connected_account(services()); }
  std::expected<std::optional<FirstUse>, app::CommandFailure> first_use() { return get_first_use(services()); }

  HttpsServer server_;
  support::HttpClient client_;
  std::string api_origin_;
  std::string console_origin_;
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

// A store that throws on read gives kLocalState; a failed read or a missing or partial record
// gives kUnavailable.
const auto kUnavailable = std::unexpected(app::CommandFailure::authorization_unavailable());
const auto kLocalState = std::unexpected(app::CommandFailure::local_state_unavailable());

// --- get_connected_account

TEST_F(AccountCommands, AccountSendsTheStoredCredentialsToTheApiOrigin) {
  // The Cyrillic owner name checks that non-ASCII text comes back unchanged.
  identity_replies(200, R"({"client":{"organizationName":"Acme","ownerName":"Анна","displayName":"Server PC"}})");
  EXPECT_EQ(account(), (ConnectedAccount{"Acme", "Анна", "Server PC"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kIdentityRoute);
  EXPECT_EQ(requests[0].body, kCredentialsBody);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Credentials travel only in the body, never as a header or cookie.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

// Each field falls back on its own: organization to "" (or to organizationId when organizationName
// is null, giving "org-1"), owner to nullopt, computer to the stored "Stored PC". A present empty
// string is kept, non-string values are ignored, and of the two ownerName keys the last, "b",
// wins.
TEST_F(AccountCommands, IdentityRepliesOfAnyShapeTakeTheirFallbacks) {
  const ConnectedAccount fallback{"", std::nullopt, "Stored PC"};
  const std::vector<std::pair<std::string, ConnectedAccount>> cases = {
      {R"({})", fallback},
      {R"([])", fallback},
      {R"(null)", fallback},
      {R"("client")", fallback},
      {R"({"client":{}})", fallback},
      {R"({"client":"Acme"})", fallback},
      {R"({"client":[{"organizationName":"Acme"}]})", fallback},
      {R"({"organizationName":"Acme","client":{}})", fallback},
      {R"({"client":{"organizationName":null,"organizationId":"org-1"}})", {"org-1", std::nullopt, "Stored PC"}},
      {R"({"client":{"organizationName":"","organizationId":"org-1"}})", {"", std::nullopt, "Stored PC"}},
      {R"({"client":{"organizationName":7,"organizationId":8}})", fallback},
      {R"({"client":{"displayName":5,"ownerName":7}})", fallback},
      {R"({"client":{"displayName":"","ownerName":""}})", {"", "", ""}},
      {R"({"client":{"ownerName":"a","ownerName":"b"}})", {"", "b", "Stored PC"}},
  };
  for (const auto& [body, expected] : cases) {
    identity_replies(200, body);
    EXPECT_EQ(account(), expected) << body;
  }
}

// A truncated object, a non-2xx status (a 302 included) and a reply cut short all fail the same
// way.
TEST_F(AccountCommands, AccountFailsWhenTheServiceGivesNoReadableAnswer) {
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "not json"}, {200, ""}, {200, R"({"client":{})"}, {401, "{}"}, {403, "{}"}, {500, "{}"},
           {302, "{}"}}) {
    identity_replies(status, body);
    EXPECT_EQ(account(), kUnavailable) << status << ' ' << body;
  }
  server_.on("POST", std::string(kIdentityRoute), HttpsServer::cut_body(100, 10));
  EXPECT_EQ(account(), kUnavailable);
  // A failed identity lookup must not touch the stored client.
  EXPECT_EQ(store_->stored(), kStoredClient) << "a refused identity clears nothing";
  EXPECT_EQ(store_->writes() + store_->removes(), 0u);
}

TEST_F(AccountCommands, AccountTransportFailures) {
  api_origin_ = "https://127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(account(), kUnavailable);
  api_origin_ = "http://" + server_.origin().substr(8);  // never anything but https
  EXPECT_EQ(account(), kUnavailable);
  api_origin_ = "not a url";
  EXPECT_EQ(account(), kUnavailable);
}

// When no full client can be read, the command fails before sending anything; the empty request
// list after the loop shows that.
TEST_F(AccountCommands, AccountNeedsAFullStoredClient) {
  identity_replies(200, R"({"client":{}})");
  for (const auto error : {SecretStoreError::AccessDenied, SecretStoreError::StoreFailed}) {
    store_->fail_reads(error);
    EXPECT_EQ(account(), kUnavailable);
  }
  store_->fail_reads(std::nullopt);
  store_->set(R"({"client":{"id":"abc"}})");
  EXPECT_EQ(account(), kUnavailable);
  store_->clear();
  EXPECT_EQ(account(), kUnavailable);
  EXPECT_TRUE(server_.requests().empty());

  store_->set(kStoredClient);
  // A throwing read is the one case reported as local state rather than as unavailable.
  store_->throw_on_read(true);
  EXPECT_EQ(account(), kLocalState);
}

// --- get_first_use

TEST_F(AccountCommands, FirstUseGoesToTheConsoleOrigin) {
  first_use_replies(200, R"({"firstUse":{"steps":{"computer":true,"apps":true,"task":false,"memory":null},)"
                         R"("complete":false,"lastUsedProvider":"codex"}})");
  const auto result = first_use();
  // Both layers must hold a value before the double dereference: the expected, then the optional.
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (FirstUse{{true, true, false, std::nullopt}, false, "codex"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kFirstUseRoute);
  EXPECT_EQ(requests[0].body, kCredentialsBody);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

// The cases show the accepted form: a lowercase ASCII letter, then lowercase letters, digits or
// hyphens, 40 characters at most (41 is refused). Anything else becomes nullopt, while the rest of
// the reply still parses.
TEST_F(AccountCommands, LastUsedProviderIsKeptOnlyInTheAcceptedForm) {
  const std::string forty(40, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"codex", "codex"},         {"z", "z"},           {"my-app-2", "my-app-2"}, {"a1-b2-c3", "a1-b2-c3"},
      {forty, forty},             {"windsurf", "windsurf"},
      {"Codex", std::nullopt},    {"1abc", std::nullopt}, {"-abc", std::nullopt},  {"a_b", std::nullopt},
      {"", std::nullopt},         {forty + "a", std::nullopt}, {"code x", std::nullopt}, {"ä", std::nullopt},
  };
  for (const auto& [provider, expected] : cases) {
    // write_json quotes and escapes the provider, so every case, "ä" and the one with a space
    // included, is valid JSON.
    const std::string body = R"({"firstUse":{"steps":{"computer":true,"apps":true,"task":true,"memory":true},)"
                             R"("complete":true,"lastUsedProvider":)" +
                             support::write_json(support::Json(provider)) + "}}";
    const auto parsed = parse_first_use(body);
    ASSERT_TRUE(parsed.has_value()) << provider;
    EXPECT_EQ(parsed->last_used_provider, expected) << provider;
    EXPECT_EQ(parsed->steps, (FirstUseSteps{true, true, true, true}));
    EXPECT_TRUE(parsed->complete);
  }
}

// The sent "complete" is ignored: it is true only when all four steps are true, and a null or
// missing memory step counts as not done.
TEST_F(AccountCommands, CompleteIsRecomputedFromTheSteps) {
  const auto parsed = [](const std::string& steps, const std::string& complete) {
    return parse_first_use(R"({"firstUse":{"steps":)" + steps + R"(,"complete":)" + complete + "}}");
  };
  const auto all_true = parsed(R"({"computer":true,"apps":true,"task":true,"memory":true})", "false");
  ASSERT_TRUE(all_true);
  EXPECT_TRUE(all_true->complete);
  EXPECT_EQ(all_true->last_used_provider, std::nullopt);

  const auto memory_null = parsed(R"({"computer":true,"apps":true,"task":true,"memory":null})", "true");
  ASSERT_TRUE(memory_null);
  EXPECT_FALSE(memory_null->complete);
  EXPECT_EQ(memory_null->steps.memory, std::nullopt);

  const auto memory_missing = parsed(R"({"computer":true,"apps":true,"task":true,"extra":1})", "true");
  ASSERT_TRUE(memory_missing);
  EXPECT_FALSE(memory_missing->complete);
  EXPECT_EQ(memory_missing->steps, (FirstUseSteps{true, true, true, std::nullopt}));
}

// Unlike the identity reply, a first-use reply fails whole on a bad shape: a missing or
// non-boolean complete, missing or non-object steps, a non-boolean step, a non-string provider, or
// a repeated key.
TEST_F(AccountCommands, UnreadableFirstUseRepliesGiveNull) {
  for (const std::string body : {
           R"({"firstUse":{"steps":{}}})",  // no complete
           R"({"firstUse":{"steps":{},"complete":"true"}})",
           R"({"firstUse":{"complete":true}})",
           R"({"firstUse":{"steps":[],"complete":true}})",
           R"({"firstUse":{"steps":{"apps":"yes"},"complete":true}})",
           R"({"firstUse":{"steps":{},"complete":true,"lastUsedProvider":5}})",
           R"({"firstUse":{"steps":{},"complete":true,"complete":true}})",
           R"({"firstUse":null})",
           R"({"steps":{},"complete":true})",
           R"([])",
           "not json",
           "",
       }) {
    first_use_replies(200, body);
    EXPECT_EQ(first_use(), kNull) << body;
  }
}

// A service error, a cut reply or an unreachable console gives null, not a failure, and the stored
// client stays.
TEST_F(AccountCommands, FirstUseIsNullWhenTheServiceGivesNoAnswer) {
  for (const int status : {401, 404, 500}) {
    first_use_replies(status, "{}");
    EXPECT_EQ(first_use(), kNull) << status;
  }
  server_.on("POST", std::string(kFirstUseRoute), HttpsServer::cut_body(100, 10));
  EXPECT_EQ(first_use(), kNull);
  console_origin_ = "https://127.0.0.1:1";
  EXPECT_EQ(first_use(), kNull);
  EXPECT_EQ(store_->stored(), kStoredClient);
}

// With no stored client, first use gives null while the account command fails; a partial record or
// a denied read fails first use too, and none of these sends a request.
TEST_F(AccountCommands, FirstUseWithoutAStoredClientSendsNothing) {
  first_use_replies(200, R"({"firstUse":{"steps":{},"complete":true}})");
  store_->clear();
  EXPECT_EQ(first_use(), kNull);
  EXPECT_EQ(account(), kUnavailable);
  EXPECT_TRUE(server_.requests().empty());

  store_->set(R"({"client":{"id":"abc"}})");
  EXPECT_EQ(first_use(), kUnavailable);
  store_->set(kStoredClient);
  store_->fail_reads(SecretStoreError::AccessDenied);
  EXPECT_EQ(first_use(), kUnavailable);
  EXPECT_TRUE(server_.requests().empty());
  store_->fail_reads(std::nullopt);
  store_->throw_on_read(true);
  EXPECT_EQ(first_use(), kLocalState);
}

// The RuntimeState overloads read the same origins and client store; one request per command shows
// each is asked once. An empty steps object with complete false parses to the default FirstUse.
TEST_F(AccountCommands, ManagedStateVersionsUseItsOriginsAndEntries) {
  identity_replies(200, R"({"client":{"organizationId":"org-1"}})");
  first_use_replies(200, R"({"firstUse":{"steps":{},"complete":false}})");
  const RuntimeState runtime(api_origin_, console_origin_, store_, std::make_shared<MemorySecretStore>(), client_);
  EXPECT_EQ(get_connected_account(runtime), (ConnectedAccount{"org-1", std::nullopt, "Stored PC"}));
  EXPECT_EQ(get_first_use(runtime), FirstUseResult(FirstUse{}));
  EXPECT_EQ(server_.hits("POST", kIdentityRoute), 1u);
  EXPECT_EQ(server_.hits("POST", kFirstUseRoute), 1u);
}

// Fields are written in declaration order, and an empty optional is written as null rather than
// left out.
TEST(AccountRecords, JsonFormsKeepTheirKeyOrder) {
  EXPECT_EQ(support::write_json(OrderedJson(ConnectedAccount{"Acme", std::nullopt, "PC"})),
            R"({"organizationName":"Acme","ownerName":null,"computerName":"PC"})");
  EXPECT_EQ(support::write_json(OrderedJson(FirstUse{{true, false, std::nullopt, true}, false, std::nullopt})),
            R"({"steps":{"computer":true,"apps":false,"task":null,"memory":true},"complete":false,)"
            R"("lastUsedProvider":null})");
  EXPECT_EQ(support::write_json(OrderedJson(ClientCredentials{"a", "t"})), R"({"clientId":"a","clientToken":"t"})");
}

}  // namespace
}  // namespace halvenor::connection
