// The authorization callback: which links count, and the redemption of an approval against the fake
// service, with the in-memory credential store.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection/authorization_callback.hpp"
#include "connection/stored_records.hpp"
#include "connection/authorization_poller.hpp"
#include "connection/start_authorization.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using testing::FakeZentrik;

const std::string kState(43, 'S');
const std::string kCode = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

TEST(ParseAuthorizationCallback, AcceptsExactlyTheTwoFormsOfTheCallback) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<AuthorizationCallback> expected;
  };
  const std::string approved = "zentrik://auth/callback?state=" + kState + "&code=" + kCode;
  const std::string denied = "zentrik://auth/callback?state=" + kState + "&error=access_denied";
  const Case cases[] = {
      {"approved", approved, ApprovedCallback{kCode, kState}},
      {"approved, pairs reversed", "zentrik://auth/callback?code=" + kCode + "&state=" + kState,
       ApprovedCallback{kCode, kState}},
      {"denied", denied, DeniedCallback{kState}},
      {"scheme in capitals", "ZENTRIK://auth/callback?state=" + kState + "&code=" + kCode,
       ApprovedCallback{kCode, kState}},
      {"tab and newline inside are stripped",
       "zentrik://auth/call\tback?sta\nte=" + kState + "&code=" + kCode.substr(0, 10) + "\r\n" + kCode.substr(10),
       ApprovedCallback{kCode, kState}},
      {"a third pair", approved + "&x=1", std::nullopt},
      {"a fragment", approved + "#top", std::nullopt},
      {"an empty fragment", approved + "#", std::nullopt},
      {"host in capitals", "zentrik://AUTH/callback?state=" + kState + "&code=" + kCode, std::nullopt},
      {"trailing slash", "zentrik://auth/callback/?state=" + kState + "&code=" + kCode, std::nullopt},
      {"a port", "zentrik://auth:8080/callback?state=" + kState + "&code=" + kCode, std::nullopt},
      {"a user name", "zentrik://me@auth/callback?state=" + kState + "&code=" + kCode, std::nullopt},
      {"state twice", "zentrik://auth/callback?state=" + kState + "&state=" + kState, std::nullopt},
      {"ACCESS_DENIED", "zentrik://auth/callback?state=" + kState + "&error=ACCESS_DENIED", std::nullopt},
      {"access_denied plus", "zentrik://auth/callback?state=" + kState + "&error=access_denied.", std::nullopt},
      {"42-character code", "zentrik://auth/callback?state=" + kState + "&code=" + kCode.substr(1), std::nullopt},
      {"42-character state", "zentrik://auth/callback?state=" + kState.substr(1) + "&code=" + kCode, std::nullopt},
      {"no query", "zentrik://auth/callback", std::nullopt},
      {"other scheme", "https://auth/callback?state=" + kState + "&code=" + kCode, std::nullopt},
      {"attention link", "zentrik://attention/open?id=1&path=/x", std::nullopt},
      {"not a URL", "callback", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_authorization_callback(c.link), c.expected) << c.name;
  }
}

// A complete redemption reply with the given JSON token value.
std::string full_reply(std::string_view token, std::string_view id = "cl_x") {
  return R"({"client":{"id":")" + std::string(id) + R"(","clientToken":)" + std::string(token) +
         R"(,"displayName":"PC","providers":["codex"],"updatePolicy":"manual","extra":[1,2]},"releaseTrust":null,"more":{}})";
}

// A harness with a started attempt.
struct Attempt {
  Attempt() {
    auto started = start_authorization(h.app, {.display_name = "ПК", .providers = {"codex"}, .activation_scope = {}});
    if (!started) throw std::runtime_error("the start failed");
    id = *started->status.request_id;
  }
  std::string approved_link() {
    h.zentrik.approve(id);
    return h.zentrik.callback_link(id);
  }
  // Moves the authorization state to a runtime state with other parts, as if the program had been
  // started with them.
  void replace_runtime(std::string api_origin, std::shared_ptr<const SecretStore> store) {
    auto replacement = std::make_shared<RuntimeState>(std::move(api_origin), h.zentrik.console_origin(),
                                                      std::move(store), h.revocations, testing::test_http_client(h.zentrik));
    auto moved = h.runtime->authorization.with([](AuthorizationState& state) { return std::move(state); });
    (void)replacement->authorization.with([&](AuthorizationState& state) { state = std::move(*moved); });
    h.runtime = replacement;
    h.app.runtime = replacement;
  }

  ConnectionHarness h;
  std::string id;
};

TEST(Redemption, StoresTheReplyTextUnchangedAndConnects) {
  Attempt t;
  std::vector<std::optional<std::string>> stored_when_forgotten;
  t.h.app.forget_connection_results = [&] { stored_when_forgotten.push_back(t.h.clients->stored()); };
  redeem_authorization_task(t.h.app, t.approved_link());

  const std::string reply = t.h.zentrik.last_redemption_reply();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(t.h.clients->stored(), reply);
  const AuthorizationState state = t.h.snapshot();
  EXPECT_EQ(state.status, ready_status("client-1"));
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "redeeming", "ready"}));
  EXPECT_EQ(t.h.events->statuses().at(1)["requestId"], t.id);
  EXPECT_EQ(t.h.launch_at_login->enables, 1);
  EXPECT_EQ(*t.h.windows_shown, 1);
  EXPECT_TRUE(t.h.wake->wait_for(0ms));
  // A client an earlier takeover kept can no longer come back over the new one.
  EXPECT_EQ(t.h.legacy->forgets, 1);
  // What the connection before left was forgotten once, before the new client was stored.
  EXPECT_EQ(stored_when_forgotten, std::vector<std::optional<std::string>>{std::nullopt});
  const auto redeem = t.h.zentrik.requests().back();
  EXPECT_EQ(redeem.path, "/v1/browser-authorizations/redeem");
  EXPECT_EQ(redeem.body.rfind(R"({"code":")" + *t.h.zentrik.last_authorization().code + R"(","codeVerifier":")", 0), 0u);
}

TEST(Redemption, EndsInTheRetryShapeWhenTheApprovalCannotBeRedeemedOrStored) {
  struct Case {
    const char* name;
    std::function<void(Attempt&)> script;
    AuthorizationReason reason;
  };
  const auto reply = [](std::string body) {
    return [body](Attempt& t) { t.h.zentrik.reply_with(FakeZentrik::Endpoint::redeem, 200, body); };
  };
  const Case cases[] = {
      {"transport failure", [](Attempt& t) { t.replace_runtime("https://127.0.0.1:1", t.h.clients); },
       AuthorizationReason::redemption_result_lost},
      {"body cut", [](Attempt& t) { t.h.zentrik.script(FakeZentrik::Endpoint::redeem, FakeZentrik::Script::reset); },
       AuthorizationReason::redemption_result_lost},
      {"500",
       [](Attempt& t) { t.h.zentrik.script(FakeZentrik::Endpoint::redeem, FakeZentrik::Script::server_error); },
       AuthorizationReason::redemption_failed},
      {"not JSON", reply("<html>ok</html>"), AuthorizationReason::redemption_result_lost},
      {"no client id", reply(R"({"client":{"clientToken":"t"}})"), AuthorizationReason::redemption_result_lost},
      {"empty client id", reply(R"({"client":{"id":""}})"), AuthorizationReason::redemption_result_lost},
      {"65-byte client id", reply(R"({"client":{"id":")" + std::string(65, 'c') + R"("}})"),
       AuthorizationReason::redemption_result_lost},
      // A reply the sync run could not act as is never stored, so it can never read as connected.
      {"id only", reply(R"({"client":{"id":"cl_x"}})"), AuthorizationReason::redemption_result_lost},
      {"empty token", reply(full_reply(R"("")")), AuthorizationReason::redemption_result_lost},
      {"token with white space", reply(full_reply(R"("tok en")")), AuthorizationReason::redemption_result_lost},
      {"token of white space", reply(full_reply(R"("\t ")")), AuthorizationReason::redemption_result_lost},
      {"token with a line break", reply(full_reply(R"("tok\n")")), AuthorizationReason::redemption_result_lost},
      {"no release trust", reply(R"({"client":{"id":"cl_x","clientToken":"t","displayName":"PC",)"
                                 R"("providers":["codex"],"updatePolicy":"manual"}})"),
       AuthorizationReason::redemption_result_lost},
      {"store refuses the write", [](Attempt& t) { t.h.clients->fail_writes(SecretStoreError::StoreFailed); },
       AuthorizationReason::redemption_result_lost},
  };
  for (const auto& c : cases) {
    Attempt t;
    c.script(t);
    redeem_authorization_task(t.h.app, t.approved_link());
    const AuthorizationState state = t.h.snapshot();
    EXPECT_EQ(state.status, retry_status(c.reason)) << c.name;
    EXPECT_FALSE(state.pending) << c.name;
    EXPECT_FALSE(t.h.clients->stored()) << c.name;
    EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "redeeming", "action_required"}))
        << c.name;
    EXPECT_EQ(*t.h.windows_shown, 1) << c.name;
    EXPECT_EQ(t.h.launch_at_login->enables, 0) << c.name;
    EXPECT_EQ(t.h.legacy->forgets, 0) << c.name;
  }
}

TEST(Redemption, AcceptsAClientIdOf64Bytes) {
  Attempt t;
  const std::string reply = full_reply(R"("t")", std::string(64, 'c'));
  t.h.zentrik.reply_with(FakeZentrik::Endpoint::redeem, 200, reply);
  redeem_authorization_task(t.h.app, t.approved_link());
  EXPECT_EQ(t.h.snapshot().status, ready_status(std::string(64, 'c')));
  EXPECT_EQ(t.h.clients->stored(), reply);
}

TEST(Redemption, IgnoresALinkWithAnotherStateAndStillRedeemsTheRightOne) {
  Attempt t;
  const std::string right = t.approved_link();
  const std::string other_state = "zentrik://auth/callback?state=" + kState + "&code=" + kCode;
  redeem_authorization_task(t.h.app, other_state);
  redeem_authorization_task(t.h.app, "zentrik://auth/elsewhere");
  EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::redeem), 0u);
  EXPECT_EQ(t.h.events->count(), 1u);
  EXPECT_EQ(*t.h.windows_shown, 0);
  EXPECT_TRUE(t.h.snapshot().pending);

  redeem_authorization_task(t.h.app, right);
  EXPECT_EQ(t.h.snapshot().status->phase, AuthorizationPhase::ready);
}

TEST(Redemption, RedeemsALinkDeliveredTwiceOnlyOnce) {
  Attempt t;
  const std::string link = t.approved_link();
  t.h.zentrik.script(FakeZentrik::Endpoint::redeem, FakeZentrik::Script::hold);
  std::thread first([&] { redeem_authorization_task(t.h.app, link); });
  t.h.zentrik.wait_for_held(1);
  redeem_authorization_task(t.h.app, link);  // while the first redeems
  EXPECT_EQ(*t.h.windows_shown, 1);
  t.h.zentrik.release_held();
  first.join();
  redeem_authorization_task(t.h.app, link);  // after it has finished
  EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::redeem), 1u);
  EXPECT_EQ(t.h.snapshot().status->phase, AuthorizationPhase::ready);
  EXPECT_EQ(t.h.clients->writes(), 1u);
  EXPECT_EQ(*t.h.windows_shown, 3);
}

TEST(Redemption, EndsARefusedOrExpiredAttemptWithoutAskingTheService) {
  {
    Attempt t;
    t.h.zentrik.deny(t.id);
    redeem_authorization_task(t.h.app, t.h.zentrik.callback_link(t.id));
    EXPECT_EQ(t.h.snapshot().status, retry_status(AuthorizationReason::authorization_denied));
    EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "action_required"}));
    EXPECT_EQ(*t.h.windows_shown, 0);
  }
  for (const auto past : {600s, 601s}) {  // exactly at the expiry, and after it
    Attempt t;
    const std::string link = t.approved_link();
    t.h.clock->advance(past);
    // Whatever its state, a valid callback ends the expired attempt.
    redeem_authorization_task(t.h.app, "zentrik://auth/callback?state=" + kState + "&error=access_denied");
    EXPECT_EQ(t.h.snapshot().status, retry_status(AuthorizationReason::authorization_expired));
    EXPECT_FALSE(t.h.snapshot().pending);
    redeem_authorization_task(t.h.app, link);
    EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::redeem), 0u);
    EXPECT_FALSE(t.h.clients->stored());
  }
}

TEST(Redemption, DropsTheReplyWhenTheComputerIsDisconnectedDuringTheRequest) {
  Attempt t;
  const std::string link = t.approved_link();
  int forgotten = 0;
  t.h.app.forget_connection_results = [&] { ++forgotten; };
  t.h.zentrik.script(FakeZentrik::Endpoint::redeem, FakeZentrik::Script::hold);
  std::thread redemption([&] { redeem_authorization_task(t.h.app, link); });
  t.h.zentrik.wait_for_held(1);
  t.h.disconnect();
  t.h.zentrik.release_held();
  redemption.join();
  EXPECT_FALSE(t.h.snapshot().status);
  EXPECT_EQ(t.h.clients->writes(), 0u);
  // No new connection: nothing is forgotten for it.
  EXPECT_EQ(forgotten, 0);
  EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "redeeming"}));
  // The service issued the client all the same: it waits in the outbox to be revoked.
  const auto queued = connection::parse_pending_revocations(t.h.revocations->stored().value_or("[]"));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
}

// A store whose writes wait until the test lets them finish.
class HeldWriteStore final : public SecretStore {
 public:
  explicit HeldWriteStore(std::shared_ptr<testing::MemorySecretStore> inner) : inner_(std::move(inner)) {}
  SecretStoreResult<std::optional<support::SecretString>> read() const override { return inner_->read(); }
  SecretStoreResult<void> write(std::string_view text) const override {
    auto result = inner_->write(text);
    std::unique_lock held(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(held, [&] { return released_; });
    return result;
  }
  SecretStoreResult<void> remove() const override { return inner_->remove(); }
  void request_unlock() const override {}

  void wait_for_write() const {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return entered_; });
  }
  void release() const {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<testing::MemorySecretStore> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

// A redemption under way, held inside its write of the new client until release().
struct HeldRedemption {
  HeldRedemption() {
    t.replace_runtime(t.h.zentrik.api_origin(), store);
    redemption = std::thread([this, link = t.approved_link()] { redeem_authorization_task(t.h.app, link); });
    store->wait_for_write();
  }
  ~HeldRedemption() { release(); }
  HeldRedemption(const HeldRedemption&) = delete;
  HeldRedemption& operator=(const HeldRedemption&) = delete;
  void release() {
    store->release();
    if (redemption.joinable()) redemption.join();
  }

  Attempt t;
  std::shared_ptr<HeldWriteStore> store = std::make_shared<HeldWriteStore>(t.h.clients);
  std::thread redemption;
};

TEST(Redemption, RemovesTheIdentityWrittenWhileTheComputerWasDisconnected) {
  HeldRedemption held;
  Attempt& t = held.t;
  t.h.disconnect();
  held.release();

  EXPECT_FALSE(t.h.snapshot().status);  // the disconnection stands
  EXPECT_FALSE(t.h.clients->stored());
  EXPECT_EQ(t.h.clients->removes(), 1u);
  EXPECT_EQ(t.h.launch_at_login->enables, 0);
  const auto queued = connection::parse_pending_revocations(t.h.revocations->stored().value_or("[]"));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
  EXPECT_TRUE(t.h.runtime->revocations_pending.load());
  EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "redeeming"}));
}

// A start's finish holds the credential permit from its last read of the entry to the removal of every
// item: a new client written in between would go with them, never queued. The write is made under the same
// permit, so that it lands before that read or after the removal.
TEST(Redemption, TheNewClientIsWrittenOnlyWhereNoFinishCanRemoveIt) {
  HeldRedemption held;
  EXPECT_FALSE(held.t.h.runtime->credential_lock.try_acquire()) << "a finish could read and remove the entry now";
  held.release();
  EXPECT_EQ(held.t.h.snapshot().status, ready_status("client-1"));
}

// --- An entry of several items: every client the write replaces ends first ---------------------------

const std::string kClientX = full_reply(R"("token-x")", "client-x");
const std::string kClientY = full_reply(R"("token-y")", "client-y");
const PendingRevocation kRevokeX{.client_id = "client-x", .client_token = "token-x"};
const PendingRevocation kRevokeY{.client_id = "client-y", .client_token = "token-y"};

// The outbox as its reader sees it; empty when nothing is stored.
std::vector<PendingRevocation> outbox(const ConnectionHarness& h) {
  const auto queued = parse_pending_revocations(h.revocations->stored().value_or("[]"));
  return queued.value_or(std::vector<PendingRevocation>{{.client_id = "unreadable", .client_token = "!"}});
}

// The credentials of each disconnection the service was sent, in order.
std::vector<PendingRevocation> sent_disconnections(const ConnectionHarness& h) {
  std::vector<PendingRevocation> sent;
  for (const auto& request : h.zentrik.requests(FakeZentrik::Endpoint::disconnect)) {
    const auto body = support::parse_json(request.body);
    sent.push_back({.client_id = (*body)["clientId"].get<std::string>(),
                    .client_token = (*body)["clientToken"].get<std::string>()});
  }
  return sent;
}

// The client the service issued to the last redemption.
PendingRevocation issued_client(const ConnectionHarness& h) {
  return *stored_client_credentials(h.zentrik.last_redemption_reply());
}

// X connected, then a second item under the same attributes holding Y, and one that names no client.
void store_two_clients(const ConnectionHarness& h) {
  h.clients->set(kClientX);
  h.clients->add_item(kClientY);
  h.clients->add_item("not a record");
}

TEST(Redemption, QueuesEveryClientTheWriteReplacesThenStoresTheNewOneAlone) {
  Attempt t;
  store_two_clients(t.h);
  t.h.revocations->set(R"([{"clientId":"client-0","clientToken":"token-0"}])");
  t.h.runtime->revocations_pending.store(false);
  // Just before the write: the clients it replaces are queued already, the entry still holds them.
  std::vector<PendingRevocation> queued_before_write;
  std::size_t items_before_write = 0;
  t.h.app.forget_connection_results = [&] {
    queued_before_write = outbox(t.h);
    items_before_write = t.h.clients->items().size();
  };
  redeem_authorization_task(t.h.app, t.approved_link());

  EXPECT_EQ(t.h.snapshot().status, ready_status("client-1"));
  EXPECT_EQ(t.h.clients->items(), std::vector<std::string>{t.h.zentrik.last_redemption_reply()});
  const std::vector<PendingRevocation> expected{{"client-0", "token-0"}, kRevokeX, kRevokeY};
  EXPECT_EQ(queued_before_write, expected);
  EXPECT_EQ(items_before_write, 3u);
  // In one write, and marked for the flush.
  EXPECT_EQ(outbox(t.h), expected);
  EXPECT_EQ(t.h.revocations->writes(), 1u);
  EXPECT_TRUE(t.h.runtime->revocations_pending.load());
  EXPECT_TRUE(t.h.runtime->revocation_wake.wait_for(0ms));
  EXPECT_TRUE(sent_disconnections(t.h).empty());
}

// The user's own record rewritten in Latin-1 (a name with "é") reads as no record, and the window offers a
// new connection; the client it names is still live at the service, and is queued before the new one's
// write replaces it.
TEST(Redemption, QueuesTheClientOfARecordThatIsNoText) {
  Attempt t;
  t.h.clients->set("{\"client\":{\"id\":\"client-x\",\"clientToken\":\"token-x\",\"displayName\":\"Caf\xE9\"}}");
  redeem_authorization_task(t.h.app, t.approved_link());
  EXPECT_EQ(t.h.snapshot().status, ready_status("client-1"));
  EXPECT_EQ(t.h.clients->items(), std::vector<std::string>{t.h.zentrik.last_redemption_reply()});
  EXPECT_EQ(outbox(t.h), (std::vector<PendingRevocation>{{"client-x", "token-x"}}));
}

// The outbox is there for a service that does not answer: where it refuses the replaced clients, their
// disconnection is sent at once, and only a client neither queued nor recorded keeps the new one out.
TEST(Redemption, SendsTheReplacedClientsWhenTheOutboxRefusesThemAndKeepsNothingWhenNeitherWorks) {
  struct Refusal {
    const char* name;
    std::function<void(ConnectionHarness&)> script;
  };
  const Refusal refusals[] = {
      {"another version's text", [](ConnectionHarness& h) { h.revocations->set(R"({"version":2,"entries":[]})"); }},
      {"a damaged text", [](ConnectionHarness& h) { h.revocations->set(R"([{"clientId":"a")"); }},
      {"two items", [](ConnectionHarness& h) {
         h.revocations->set(R"([{"clientId":"a","clientToken":"ta"}])");
         h.revocations->add_item(R"([{"clientId":"b","clientToken":"tb"}])");
       }},
      {"a failed write", [](ConnectionHarness& h) { h.revocations->fail_writes(SecretStoreError::StoreFailed); }},
      {"a locked outbox", [](ConnectionHarness& h) { h.revocations->fail_reads(SecretStoreError::AccessDenied); }},
  };
  for (const auto& refusal : refusals) {
    for (const bool service_records : {true, false}) {
      SCOPED_TRACE(std::string(refusal.name) + (service_records ? ", the service records" : ", X not recorded"));
      Attempt t;
      store_two_clients(t.h);
      refusal.script(t.h);
      const auto outbox_before = t.h.revocations->items();
      // Not recorded: a 503 for X; Y's and the new client's go through.
      if (!service_records) t.h.zentrik.reply_in_turn(FakeZentrik::Endpoint::disconnect, {FakeZentrik::Reply::exactly(503)});
      redeem_authorization_task(t.h.app, t.approved_link());

      EXPECT_EQ(t.h.revocations->items(), outbox_before);
      if (service_records) {
        EXPECT_EQ(t.h.snapshot().status, ready_status("client-1"));
        EXPECT_EQ(t.h.clients->items(), std::vector<std::string>{t.h.zentrik.last_redemption_reply()});
        EXPECT_EQ(sent_disconnections(t.h), (std::vector<PendingRevocation>{kRevokeX, kRevokeY}));
      } else {
        // The attempt fails as a failed write does, the entry untouched; the new client, issued but
        // not kept, is revoked straight away, since the outbox takes nothing.
        EXPECT_EQ(t.h.snapshot().status, retry_status(AuthorizationReason::redemption_result_lost));
        EXPECT_EQ(t.h.clients->items(), (std::vector<std::string>{kClientX, kClientY, "not a record"}));
        EXPECT_EQ(t.h.clients->writes(), 0u);
        EXPECT_EQ(sent_disconnections(t.h), (std::vector<PendingRevocation>{kRevokeX, kRevokeY, issued_client(t.h)}));
        EXPECT_EQ(t.h.launch_at_login->enables, 0);
      }
    }
  }
}

// A client the service issued but that is not stored is revoked: queued, or sent where the outbox
// refuses it. A store that cannot list its items is not written to.
TEST(Redemption, AnIssuedClientThatIsNotStoredIsQueuedOrSent) {
  struct Case {
    const char* name;
    std::function<void(ConnectionHarness&)> script;
    std::size_t writes;
    bool queued;
  };
  const Case cases[] = {
      {"the write fails", [](ConnectionHarness& h) { h.clients->fail_writes(SecretStoreError::StoreFailed); }, 1, true},
      {"the items cannot be listed",
       [](ConnectionHarness& h) { h.clients->fail_reads(SecretStoreError::StoreFailed); }, 0, true},
      {"the write fails and the outbox refuses",
       [](ConnectionHarness& h) {
         h.clients->fail_writes(SecretStoreError::StoreFailed);
         h.revocations->set(R"({"version":2})");
       },
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt t;
    c.script(t.h);
    t.h.runtime->revocations_pending.store(false);
    redeem_authorization_task(t.h.app, t.approved_link());
    EXPECT_EQ(t.h.snapshot().status, retry_status(AuthorizationReason::redemption_result_lost));
    EXPECT_TRUE(t.h.clients->items().empty());
    EXPECT_EQ(t.h.clients->writes(), c.writes);
    if (c.queued) {
      EXPECT_EQ(outbox(t.h), std::vector<PendingRevocation>{issued_client(t.h)});
      EXPECT_TRUE(t.h.runtime->revocations_pending.load());
      EXPECT_TRUE(sent_disconnections(t.h).empty());
    } else {
      EXPECT_EQ(sent_disconnections(t.h), std::vector<PendingRevocation>{issued_client(t.h)});
    }
  }
}

// A keyring that is locked or does not answer cannot say which clients the new one's write would replace:
// the code is not redeemed (no client is issued only to be revoked) and the stored client stays as it is.
// A locked one is offered for unlocking; one that does not answer would not answer the unlock either, so
// the window says so and offers a new attempt.
TEST(Redemption, IsNotMadeWhileTheStoredEntryIsLockedOrSilent) {
  struct Case {
    SecretStoreError error;
    AuthorizationStatus status;
    std::string reason;
    std::string action;
  };
  const Case cases[] = {
      {SecretStoreError::AccessDenied, unlock_status(), "credential_access_denied", "unlock_credentials"},
      {SecretStoreError::TimedOut, retry_status(AuthorizationReason::keyring_not_answering), "keyring_not_answering",
       "retry_authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Attempt t;
    t.h.clients->set(R"({"client":{"id":"client-x","clientToken":"token-x"}})");
    t.h.clients->fail_reads(c.error);
    t.h.runtime->revocations_pending.store(false);
    redeem_authorization_task(t.h.app, t.approved_link());
    EXPECT_EQ(t.h.snapshot().status, c.status);
    EXPECT_EQ(t.h.events->statuses().back()["reason"], c.reason);
    EXPECT_EQ(t.h.events->statuses().back()["action"], c.action);
    EXPECT_TRUE(t.h.zentrik.requests(testing::FakeZentrik::Endpoint::redeem).empty());
    EXPECT_EQ(t.h.clients->items(), std::vector<std::string>{R"({"client":{"id":"client-x","clientToken":"token-x"}})"});
    EXPECT_EQ(t.h.clients->writes(), 0u);
    EXPECT_EQ(t.h.revocations->stored(), std::nullopt);
    EXPECT_TRUE(sent_disconnections(t.h).empty());
    EXPECT_FALSE(t.h.runtime->revocations_pending.load());
  }
}

TEST(Redemption, DoesNothingOnAPoisonedLockOrWithoutAPendingRequest) {
  Attempt t;
  const std::string link = t.approved_link();
  t.h.disconnect();
  redeem_authorization_task(t.h.app, link);
  t.h.runtime->authorization.poison_for_test();
  redeem_authorization_task(t.h.app, link);
  EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::redeem), 0u);
  EXPECT_EQ(t.h.events->count(), 1u);
  EXPECT_EQ(*t.h.windows_shown, 0);
}

// The whole road, with the deep-link routing sending every link to the redemption.
TEST(BrowserConnection, CompletesByDeepLinkOrByPollingAlone) {
  for (const bool by_polling : {false, true}) {
    ConnectionHarness h;
    h.app.handle_deep_link = [app = &h.app](std::string link) { redeem_authorization_task(*app, std::move(link)); };
    const auto started = start_authorization(h.app, {.display_name = "ПК", .providers = {"codex"}, .activation_scope = {}});
    ASSERT_TRUE(started);
    const std::string id = *started->status.request_id;
    EXPECT_EQ(h.opener->urls(), std::vector<std::string>{h.zentrik.console_origin() + "/connect/" + id});
    h.zentrik.approve(id);
    if (by_polling) {
      ConnectionApp poll_app = h.app;
      poll_app.sleeper = std::make_shared<testing::FakeSleeper>(*h.clock);
      authorization_status_poller(poll_app, h.snapshot().generation);
    } else {
      h.app.handle_deep_link(h.zentrik.callback_link(id));
    }
    EXPECT_EQ(h.clients->stored(), h.zentrik.last_redemption_reply()) << by_polling;
    EXPECT_EQ(h.events->phases(), (std::vector<std::string>{"awaiting_browser", "redeeming", "ready"})) << by_polling;
    EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::redeem), 1u);
  }
}

}  // namespace
}  // namespace halvenor::connection
