// The shared operations of the authorization state: generation guards, the shapes they set, and what
// they send.

#include <gtest/gtest.h>

#include <chrono>

#include "connection/authorization_state.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::connection {
namespace {

using testing::ConnectionHarness;

// The code verifier is wrapped with SecretString::copy_of, while the other fields are plain
// strings.
PendingAuthorization sample_pending() {
  return {.request_id = std::string(43, 'r'),
          .expires_at = "2025-03-01T00:10:00Z",
          .confirmation_code = "123456",
          .state = std::string(43, 's'),
          .code_verifier = support::SecretString::copy_of(std::string(43, 'v'))};
}

// An attempt awaiting the browser at generation 7.
void seed_awaiting(ConnectionHarness& h) {
  (void)h.runtime->authorization.with([](AuthorizationState& state) {
    state.pending = sample_pending();
    state.status = awaiting_status(*state.pending);
    // Generation 7 is the value the cases below pass as current; 6 stands for an attempt that has
    // been superseded.
    state.generation = 7;
  });
}

// A zero timeout only reports a wake that has already been signalled and never blocks the test.
bool woken(ConnectionHarness& h) { return h.wake->wait_for(std::chrono::milliseconds(0)); }

// All eight keys are always written. The awaiting shape carries the action and the confirmation
// code, while the redeeming shape keeps the request id and expiry but nulls both of those.
TEST(PendingAuthorizationStatusJson, AlwaysHasAllEightMembersInOrder) {
  const auto write = [](const AuthorizationStatus& status) { return support::write_json(support::OrderedJson(status)); };
  EXPECT_EQ(write(ready_status("c1")),
            R"({"version":1,"phase":"ready","requestId":null,"expiresAt":null,"clientId":"c1","reason":null,)"
            R"("action":null,"confirmationCode":null})");
  EXPECT_EQ(write(awaiting_status(sample_pending())),
            R"({"version":1,"phase":"awaiting_browser","requestId":")" + std::string(43, 'r') +
                R"(","expiresAt":"2025-03-01T00:10:00Z","clientId":null,"reason":null,"action":"wait_for_browser",)"
                R"("confirmationCode":"123456"})");
  EXPECT_EQ(write(redeeming_status(sample_pending())),
            R"({"version":1,"phase":"redeeming","requestId":")" + std::string(43, 'r') +
                R"(","expiresAt":"2025-03-01T00:10:00Z","clientId":null,"reason":null,"action":null,)"
                R"("confirmationCode":null})");
}

// Only the row with generation 7, phase awaiting_browser and an unpoisoned state may change
// anything. That change raises the generation from 7 to 8, drops the pending attempt, sets the
// retry shape, emits one event, shows one window and wakes the waiter.
TEST(FailAwaitingAuthorization, EndsTheCurrentAwaitedAttemptOnly) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::optional<AuthorizationPhase> phase_instead;  // replaces awaiting_browser
    bool poisoned;
    bool changes;
  };
  const Case cases[] = {
      {"current", 7, std::nullopt, false, true},
      {"superseded", 6, std::nullopt, false, false},
      {"redeeming", 7, AuthorizationPhase::redeeming, false, false},
      {"poisoned", 7, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    ConnectionHarness h;
    seed_awaiting(h);
    if (c.phase_instead) {
      (void)h.runtime->authorization.with([&](AuthorizationState& s) { s.status->phase = *c.phase_instead; });
    }
    // A poisoned state cannot be snapshotted, so that row checks only the side effects and skips
    // the state checks.
    if (c.poisoned) h.runtime->authorization.poison_for_test();
    fail_awaiting_authorization(h.app, c.generation, AuthorizationReason::authorization_expired);
    EXPECT_EQ(h.events->count(), c.changes ? 1u : 0u) << c.name;
    EXPECT_EQ(*h.windows_shown, c.changes ? 1 : 0) << c.name;
    EXPECT_EQ(woken(h), c.changes) << c.name;
    if (c.poisoned) continue;
    const AuthorizationState state = h.snapshot();
    if (c.changes) {
      EXPECT_EQ(state.generation, 8u);
      EXPECT_FALSE(state.pending);
      EXPECT_EQ(state.status, retry_status(AuthorizationReason::authorization_expired));
      EXPECT_EQ(h.events->statuses().at(0)["reason"], "authorization_expired");
    } else {
      EXPECT_EQ(state.generation, 7u) << c.name;
      EXPECT_TRUE(state.pending) << c.name;
    }
  }
}

// Unlike the awaiting variant, fail_authorization applies in the redeeming phase too. Value 6
// matches neither the generation nor the start mark, both of which are 7, so nothing is emitted.
// With 7, only the status becomes the retry shape; the generation, the pending attempt and the
// start mark all stay as they were.
TEST(FailAuthorization, SetsTheRetryShapeWhateverThePhaseAndKeepsTheRest) {
  ConnectionHarness h;
  seed_awaiting(h);
  (void)h.runtime->authorization.with([](AuthorizationState& s) {
    s.status = redeeming_status(*s.pending);
    s.starting = 7;
  });
  fail_authorization(h.app, 6, AuthorizationReason::redemption_failed);
  EXPECT_EQ(h.events->count(), 0u);
  fail_authorization(h.app, 7, AuthorizationReason::redemption_failed);
  const AuthorizationState state = h.snapshot();
  EXPECT_EQ(state.status, retry_status(AuthorizationReason::redemption_failed));
  EXPECT_EQ(state.generation, 7u);
  EXPECT_TRUE(state.pending);
  EXPECT_EQ(state.starting, 7u);
  EXPECT_EQ(h.events->phases(), std::vector<std::string>{"action_required"});
  EXPECT_EQ(*h.windows_shown, 1);
}

// The mark is cleared only when the value passed equals it, so 2 leaves the 3 in place; clearing
// emits no event either way.
TEST(ClearAuthorizationStarting, ClearsOnlyTheMarkOfItsOwnStart) {
  ConnectionHarness h;
  (void)h.runtime->authorization.with([](AuthorizationState& s) { s.starting = 3; });
  clear_authorization_starting(*h.runtime, 2);
  EXPECT_EQ(h.snapshot().starting, 3u);
  clear_authorization_starting(*h.runtime, 3);
  EXPECT_FALSE(h.snapshot().starting);
  EXPECT_EQ(h.events->count(), 0u);
}

// mark_authorization_ready both returns the ready status and stores it. It clears the pending
// attempt and the start mark, and raises the generation from 4 to 5, so that guarded calls still
// carrying 4 no longer match.
TEST(MarkAuthorizationReady, EndsEverythingOfTheAttempt) {
  AuthorizationState state;
  state.pending = sample_pending();
  state.status = redeeming_status(*state.pending);
  state.generation = 4;
  state.starting = 9;
  const AuthorizationStatus ready = mark_authorization_ready(state, "client-1");
  EXPECT_EQ(ready, ready_status("client-1"));
  EXPECT_EQ(state.status, ready);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.starting);
  EXPECT_EQ(state.generation, 5u);
}

}  // namespace
}  // namespace halvenor::connection
