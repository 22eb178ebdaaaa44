// The status poller in simulated time against the fake service, and cancel_authorization.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "connection/authorization_poller.hpp"
#include "connection/start_authorization.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using testing::FakeZentrik;

// A started attempt, and the poller's own clocked sleeper; the poller that the start spawned waits
// behind the harness's gate and never runs.
struct Attempt {
  // The lifetime is set before the start, so the fake's request expires that long after it.
  // poll_app copies h.app and then swaps in the fake sleeper, so only this poller's waits go
  // through the manual clock.
  explicit Attempt(std::chrono::seconds lifetime = 600s) {
    h.zentrik.set_lifetime(lifetime);
    auto started = start_authorization(h.app, {.display_name = "ПК", .providers = {"codex"}, .activation_scope = {}});
    if (!started) throw std::runtime_error("the start failed");
    id = *started->status.request_id;
    generation = h.snapshot().generation;
    poll_app.sleeper = sleeper;
  }

  // Runs the poller to its end on this thread; `at_sleep(n)` runs before the n-th wait (from 1).
  void run_poller(std::function<void(int)> at_sleep = {}) {
    // Before each wait, the count of status questions so far is stored. hits_at_sleep[n-1] is
    // therefore the number asked before wait n, and at_sleep can change the fake's script for the
    // next question.
    sleeper->on_sleep([&, at_sleep](std::chrono::nanoseconds) {
      ++sleeps;
      hits_at_sleep.push_back(h.zentrik.hits(FakeZentrik::Endpoint::status));
      if (at_sleep) at_sleep(sleeps);
    });
    // Runs synchronously with the start's generation; the tests below show it stops once the
    // attempt leaves that generation.
    authorization_status_poller(poll_app, generation);
  }

  ConnectionHarness h;
  std::shared_ptr<testing::FakeSleeper> sleeper = std::make_shared<testing::FakeSleeper>(*h.clock);
  ConnectionApp poll_app = h.app;
  std::string id;
  std::uint64_t generation = 0;
  int sleeps = 0;
  std::vector<std::size_t> hits_at_sleep;
};

// Each test gets a fresh attempt with the default 600 s lifetime.
struct PollerTest : ::testing::Test, Attempt {};

// Cancelling at the third wait makes the third question see a cancelled attempt. The hits recorded
// before each wait read 0, 1, 2, so every question follows a 2 s wait.
TEST_F(PollerTest, WaitsTwoSecondsBeforeEveryQuestion) {
  run_poller([&](int n) {
    if (n == 3) h.zentrik.cancel(id);
  });
  EXPECT_EQ(sleeper->requested(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
  EXPECT_EQ(hits_at_sleep, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 3u);
  for (const auto& request : h.zentrik.requests()) {
    if (request.path.ends_with("/status")) {
      EXPECT_EQ(request.path, "/v1/browser-authorizations/" + id + "/status");
      // rfind at position 0 is a starts-with test: the status body leads with the code verifier.
      EXPECT_EQ(request.body.rfind(R"({"codeVerifier":")", 0), 0u);
    }
  }
}

// Each finished state ends the attempt on the first answer. It sets the matching retry status,
// clears pending, bumps the generation by one, shows the window once, signals wake and routes no
// link.
TEST_F(PollerTest, EndsTheAttemptWhenTheServiceReportsItFinished) {
  struct Case {
    const char* name;
    std::function<void(Attempt&)> script;
    AuthorizationReason reason;
  };
  const Case cases[] = {
      {"expired", [](Attempt& t) { t.h.zentrik.expire(t.id); }, AuthorizationReason::authorization_expired},
      {"cancelled", [](Attempt& t) { t.h.zentrik.cancel(t.id); }, AuthorizationReason::authorization_canceled},
      {"redeemed",
       [](Attempt& t) {
         // A redeemed answer without a callback means the redemption happened elsewhere, so the
         // attempt ends as redemption_result_lost.
         t.h.zentrik.reply_with(FakeZentrik::Endpoint::status, 200, R"({"status":"redeemed","callbackUri":null})");
       },
       AuthorizationReason::redemption_result_lost},
  };
  for (const auto& c : cases) {
    // A fresh Attempt per case, since each owns its own harness and fake.
    Attempt t;
    c.script(t);
    t.run_poller();
    EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::status), 1u) << c.name;
    const AuthorizationState state = t.h.snapshot();
    EXPECT_EQ(state.status, retry_status(c.reason)) << c.name;
    EXPECT_FALSE(state.pending) << c.name;
    EXPECT_EQ(state.generation, t.generation + 1) << c.name;
    EXPECT_EQ(t.h.events->phases(), (std::vector<std::string>{"awaiting_browser", "action_required"})) << c.name;
    EXPECT_EQ(t.h.events->statuses().back()["reason"], to_string(c.reason)) << c.name;
    EXPECT_EQ(*t.h.windows_shown, 1) << c.name;
    EXPECT_TRUE(t.h.wake->wait_for(0ms)) << c.name;
    EXPECT_TRUE(t.h.routed_links().empty()) << c.name;
  }
}

// Approval at the second wait makes the second answer carry the callback. The link is routed once,
// and the phase stays awaiting_browser because the poller itself ends nothing here.
TEST_F(PollerTest, HandsAnApprovalsCallbackToTheDeepLinkRoutingOnce) {
  run_poller([&](int n) {
    if (n == 2) h.zentrik.approve(id);
  });
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 2u);
  EXPECT_EQ(h.routed_links(), std::vector<std::string>{h.zentrik.callback_link(id)});
  EXPECT_EQ(h.snapshot().status->phase, AuthorizationPhase::awaiting_browser);
}

// A decision without a callback stops the poller after one question. It routes nothing and leaves
// the status untouched for the deep link to finish.
TEST_F(PollerTest, DecisionsWithoutACallbackLeaveTheAttemptWaitingForTheDeepLink) {
  h.zentrik.deny(id, /*announce_callback=*/false);
  run_poller();
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 1u);
  EXPECT_TRUE(h.routed_links().empty());
  EXPECT_EQ(h.snapshot().status->phase, AuthorizationPhase::awaiting_browser);
  EXPECT_EQ(*h.windows_shown, 0);
}

// Trace: questions 1 to 4 meet a 500, a reset, a malformed body and a 404. Question 5 meets an
// unknown status, and question 6 meets a real approval. Six questions and one routed link, with no
// window and no new event, show that none of the failures ended the attempt.
TEST_F(PollerTest, AsksAgainAfterAnyFailedOrUnreadableAnswer) {
  const FakeZentrik::Script failures[] = {FakeZentrik::Script::server_error, FakeZentrik::Script::reset,
                                          FakeZentrik::Script::malformed, FakeZentrik::Script::not_found};
  h.zentrik.script(FakeZentrik::Endpoint::status, failures[0]);
  run_poller([&](int n) {
    if (n <= 4) {
      h.zentrik.script(FakeZentrik::Endpoint::status, failures[n - 1]);
    } else if (n == 5) {
      // "approved!" is not a status the reader knows, so it counts as an unreadable answer and the
      // poller asks again.
      h.zentrik.reply_with(FakeZentrik::Endpoint::status, 200, R"({"status":"approved!"})");
    } else {
      h.zentrik.script(FakeZentrik::Endpoint::status, FakeZentrik::Script::normal);
      h.zentrik.approve(id);
    }
  });
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 6u);
  EXPECT_EQ(h.routed_links().size(), 1u);
  EXPECT_EQ(*h.windows_shown, 0);
  EXPECT_EQ(h.events->count(), 1u);  // the start's own event only
}

// A fourth wait still happens, but the poller checks the expiry before asking. The attempt ends
// locally as expired and shows the window once.
TEST(Poller, ExpiresOnItsOwnWhileTheServiceIsUnreachableAndAsksNothingAfterwards) {
  // The request expires 7 s after the start; the service answers 500 throughout.
  Attempt t(7s);
  t.h.zentrik.script(FakeZentrik::Endpoint::status, FakeZentrik::Script::server_error);
  t.run_poller();
  EXPECT_EQ(t.hits_at_sleep, (std::vector<std::size_t>{0, 1, 2, 3}));  // asked at 2 s, 4 s and 6 s
  EXPECT_EQ(t.h.zentrik.hits(FakeZentrik::Endpoint::status), 3u);  // nothing at 8 s, past the expiry
  EXPECT_EQ(t.h.snapshot().status, retry_status(AuthorizationReason::authorization_expired));
  EXPECT_EQ(*t.h.windows_shown, 1);
}

// A disconnect during the second wait supersedes the attempt: no second question, the status is
// cleared, and no event follows.
TEST_F(PollerTest, EndsSilentlyOnceTheAttemptIsSupersededOrNoLongerAwaited) {
  run_poller([&](int n) {
    if (n == 2) h.disconnect();
  });
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 1u);
  EXPECT_FALSE(h.snapshot().status);
  EXPECT_EQ(h.events->count(), 1u);
}

// Cancel sends the verifier, returns the retry status at once and bumps the generation. Unlike a
// finish seen by the poller, it does not signal wake. The poller then finds its generation
// superseded and asks nothing.
TEST_F(PollerTest, CancelEndsTheAttemptAtOnceTellsTheServiceAndStopsThePoller) {
  const auto cancelled = cancel_authorization(h.app);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, retry_status(AuthorizationReason::authorization_canceled));
  EXPECT_EQ(h.zentrik.last_authorization().status, FakeZentrik::State::cancelled);  // verifier accepted
  EXPECT_EQ(h.events->phases(), (std::vector<std::string>{"awaiting_browser", "action_required"}));
  EXPECT_FALSE(h.wake->wait_for(0ms));
  const AuthorizationState state = h.snapshot();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.generation, generation + 1);

  run_poller();
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::status), 0u);
  EXPECT_EQ(h.snapshot().status, retry_status(AuthorizationReason::authorization_canceled));

  // Nothing is pending any more: nothing is sent.
  EXPECT_EQ(cancel_authorization(h.app).error(), app::CommandFailure::authorization_unavailable());
  // The refused second cancel sent no request, so the one cancel hit is still the first.
  EXPECT_EQ(h.zentrik.hits(FakeZentrik::Endpoint::cancel), 1u);
}

// A 500 from the cancel endpoint does not undo the local cancel. In the second harness, a status
// already set to ready is returned unchanged, while pending is still cleared and the service is
// still told.
TEST_F(PollerTest, CancelStandsWhenTheServiceCannotBeReachedAndLeavesAConnectedStatusAlone) {
  h.zentrik.script(FakeZentrik::Endpoint::cancel, FakeZentrik::Script::server_error);
  EXPECT_EQ(*cancel_authorization(h.app), retry_status(AuthorizationReason::authorization_canceled));

  ConnectionHarness connected;
  ASSERT_TRUE(start_authorization(connected.app, {.display_name = "ПК", .providers = {"codex"}, .activation_scope = {}}));
  (void)connected.runtime->authorization.with([](AuthorizationState& s) { s.status = ready_status("client-1"); });
  EXPECT_EQ(*cancel_authorization(connected.app), ready_status("client-1"));
  EXPECT_EQ(connected.snapshot().status, ready_status("client-1"));
  EXPECT_FALSE(connected.snapshot().pending);
  EXPECT_EQ(connected.zentrik.hits(FakeZentrik::Endpoint::cancel), 1u);
}

// With the authorization lock poisoned, cancel fails before any request is sent.
TEST(CancelAuthorization, AnswersLocalStateUnavailableOnAPoisonedLock) {
  ConnectionHarness h;
  h.runtime->authorization.poison_for_test();
  EXPECT_EQ(cancel_authorization(h.app).error(), app::CommandFailure::local_state_unavailable());
  EXPECT_EQ(h.zentrik.requests().size(), 0u);
}

}  // namespace
}  // namespace halvenor::connection
