// The notification loop and the switch command against the fake service over loopback HTTPS, with fake
// permission and toasts: what goes over the wire, and what the cycle makes of the answers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "notifications/notification_commands.hpp"
#include "notifications/notification_loop.hpp"
#include "testing/notification_harness.hpp"

namespace halvenor::notifications {
namespace {

using namespace std::chrono_literals;
using testing::FakeZentrik;
using Reply = FakeZentrik::Reply;

// Runs the same cycle and loop, but with the app's send function cleared, so requests go over
// loopback HTTPS to a FakeZentrik while permission, toasts and sleeps stay fake. Tests script the
// fake's reply per action, then check what arrived (path, Host, Content-Type, Authorization, body)
// and what the cycle did with each answer: toasts, list, reports, waits and settings events. The
// switch command is checked the same way against the fake's "set" action.
const std::string kA = "outbound-0123456789abcdef0123456789abcdef";
const std::string kB = "outbound-fedcba9876543210fedcba9876543210";

// kA carries a padded title, kind approval_requested and an accepted path. kB has a null title and
// an unaccepted path. The shown toasts prove the title is trimmed to "Ship it" and that a null
// title gives a fixed body text.
std::string two_notifications(bool enabled) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"ownerKnown":true,"notifications":[)" +
         R"({"id":")" + kA + R"(","kind":"approval_requested","path":"/work/T-7","workItemTitle":"  Ship it  "},)" +
         R"({"id":")" + kB + R"(","kind":"update","path":"/elsewhere","workItemTitle":null}]})";
}

class NotificationsOverHttps : public ::testing::Test {
 protected:
  NotificationsOverHttps() : sleeper_(std::make_shared<testing::FakeSleeper>(*h_.connection.clock)) {
    h_.app.send = nullptr;  // the shared HTTPS client of the runtime state
    h_.app.connection.sleeper = sleeper_;
    h_.connect();
    h_.switch_on();
  }

  // The fake service behind the harness connection, which records what arrived and is scripted per
  // action.
  FakeZentrik& fake() { return h_.connection.zentrik; }

  // Parses every body the fake received for one action, in arrival order.
  std::vector<support::Json> bodies(std::string_view action) {
    std::vector<support::Json> found;
    for (const auto& request : fake().action_requests(action)) found.push_back(*support::parse_json(request.body));
    return found;
  }

  void run_loop_until(std::size_t sleeps, const std::function<void(std::size_t)>& during = {}) {
    testing::run_loop_until(h_.app, *sleeper_, sleeps, during);
  }

  testing::NotificationHarness h_;
  std::shared_ptr<testing::FakeSleeper> sleeper_;
};

TEST_F(NotificationsOverHttps, ACycleClaimsShowsListsReportsAndWaitsByTheTable) {
  // Only two replies are scripted. The third cycle gets the fake's own default, an empty list,
  // which makes it active again.
  fake().reply_to_action_in_turn("claim", {Reply::exactly(200, two_notifications(true)), Reply::exactly(500)});
  h_.toasts->fail(kB, "Windows did not retain the notification");
  run_loop_until(3);

  // Claimed with the body's credentials on the console origin, as JSON, with no other header of ours.
  const auto claims = fake().action_requests("claim");
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].path, "/api/desktop/notifications");
  // rfind with position 0 tests that the Host header begins with "localhost:".
  EXPECT_EQ(claims[0].header("Host").value_or("").rfind("localhost:", 0), 0u) << "the console origin's host";
  EXPECT_EQ(claims[0].header("Content-Type"), "application/json");
  // The credentials travel only in the body; no Authorization header is sent.
  EXPECT_EQ(claims[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(claims[0].body, R"({"action":"claim","clientId":"client-1","clientToken":"token-1"})");

  // Shown in order, the one kept listed, both reported.
  ASSERT_EQ(h_.toasts->shown().size(), 2u);
  EXPECT_EQ(h_.toasts->shown()[0].title, "Нужно ваше согласование");
  EXPECT_EQ(h_.toasts->shown()[0].body, "Ship it");
  EXPECT_EQ(h_.toasts->shown()[1].body, "Откройте Halvenor, чтобы посмотреть.");
  // Only kA is listed, because kB's toast was made to fail.
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kA}));
  const auto reports = bodies("report");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], support::Json::parse(R"({"action":"report","clientId":"client-1","clientToken":"token-1",)"
                                             R"("delivered":true,"deliveryId":")" + kA + R"("})"));
  EXPECT_EQ(reports[1]["delivered"], false);
  EXPECT_EQ(reports[1]["error"], "Windows did not retain the notification");

  // Active 30 s, failed 120 s, then active again (the fake's own empty list).
  EXPECT_EQ(sleeper_->requested(), (std::vector<std::chrono::nanoseconds>{30s, 120s, 30s}));

  // The settings after every cycle; the list survives the failed claim.
  const auto events = h_.settings_events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event["recent"].size(), 1u);
    // Every event lists kA with the console origin plus its path, including the event after the
    // 500, so a failed claim leaves the list alone.
    EXPECT_EQ(event["recent"][0]["url"], fake().console_origin() + "/work/T-7");
    EXPECT_EQ(event["permission"], "allowed");
  }
}

TEST_F(NotificationsOverHttps, AWakeEndsTheWait) {
  // Waking during the first wait ends it at once, so the loop claims again before its second wait
  // and the clock never moves.
  run_loop_until(2, [&](std::size_t seen) {
    if (seen == 1) h_.state->wake.notify();
  });
  EXPECT_EQ(fake().action_requests("claim").size(), 2u) << "the woken loop claimed again at once";
  EXPECT_EQ(h_.connection.clock->monotonic_now().time_since_epoch(), 0s);
  EXPECT_EQ(h_.settings_events().size(), 2u);
}

TEST_F(NotificationsOverHttps, RefusedCredentialsAreReadAgainByTheNextCycle) {
  // The scripted 401 is used once and the next claim gets the fake's default. So the first wait is
  // 120 s, the stored client is read again for the second cycle, and the cache is filled once
  // more.
  fake().reply_to_action_in_turn("claim", {Reply::exactly(401)});
  run_loop_until(2);
  EXPECT_EQ(sleeper_->requested(), (std::vector<std::chrono::nanoseconds>{120s, 30s}));
  EXPECT_EQ(h_.connection.clients->reads(), 2u);
  EXPECT_NE(h_.state->cached_credentials(), nullptr);
}

TEST_F(NotificationsOverHttps, BrokenRepliesFailTheCycle) {
  // A malformed answer, a reset connection, an empty 200 and valid JSON followed by a stray "]".
  // Each fails the cycle before anything is shown or reported.
  for (const auto& reply : {Reply::as(FakeZentrik::Script::malformed), Reply::as(FakeZentrik::Script::reset),
                            Reply::exactly(200, ""), Reply::exactly(200, two_notifications(true) + "]")}) {
    fake().reply_to_action("claim", reply);
    EXPECT_EQ(run_notification_cycle(h_.app).outcome, CycleOutcome::failed);
  }
  EXPECT_TRUE(h_.toasts->shown().empty());
  EXPECT_TRUE(fake().action_requests("report").empty());
}

TEST_F(NotificationsOverHttps, DisabledByTheServiceEmptiesTheListThenListsWhatItHandsOver) {
  // The prefix plus 32 'c' is a well-formed id that the disabled reply must remove.
  h_.state->push_recent({.id = "outbound-" + std::string(32, 'c'), .title = "t", .body = "b", .url = "u", .path = "/activity"});
  fake().reply_to_action("claim", Reply::exactly(200, two_notifications(false)));
  const auto result = run_notification_cycle(h_.app);
  EXPECT_EQ(cycle_wait(result), 600s);
  // The disabled reply empties the list and then lists both handed-over items, newest first, with
  // kB kept even though its path is not accepted.
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kB, kA}));
  EXPECT_EQ(bodies("report").size(), 2u);
}

TEST_F(NotificationsOverHttps, NeitherLockIsHeldWhileARequestWaits) {
  fake().reply_to_action("claim", Reply::as(FakeZentrik::Script::hold));
  std::jthread cycle([&] { (void)run_notification_cycle(h_.app); });
  // Blocks until the held claim has reached the fake, so the calls below run while the cycle's
  // request is still open.
  fake().wait_for_held(1);
  // The claim hangs at the service; the window's reads and an attention item are served meanwhile.
  h_.state->push_recent({.id = kA, .title = "t", .body = "b", .url = fake().console_origin() + "/activity",
                         .path = "/activity"});
  EXPECT_EQ(get_notification_settings(h_.app).recent.size(), 1u);
  // These calls return while the claim hangs, which they could not do if the cycle held the
  // notification lock or the authorization section across the request.
  EXPECT_TRUE(open_attention_target(h_.app, kA, std::nullopt));
  EXPECT_TRUE(h_.connection.runtime->authorization.with([](connection::AuthorizationState&) {}).has_value());
  // Releasing the held claim lets the cycle finish, so the join below returns.
  fake().release_held();
  cycle.join();
  EXPECT_EQ(h_.settings_events().size(), 2u) << "the refresh, then the end of the cycle";
}

TEST_F(NotificationsOverHttps, TurningOnAsksTheServiceAndA409RecordsAnUnknownOwner) {
  // With the switch file gone, the switch starts off.
  std::filesystem::remove(h_.switch_file());
  // Only the first "set" is scripted with 409. The second gets the fake's default answer.
  fake().reply_to_action_in_turn("set", {Reply::exactly(409, R"({"error":"owner"})")});
  EXPECT_EQ(set_notifications_on_this_computer(h_.app, true).error(), app::CommandFailure::notifications_owner_required());
  // A refused turn-on leaves no switch file behind.
  EXPECT_FALSE(std::filesystem::exists(h_.switch_file()));
  const auto settings = set_notifications_on_this_computer(h_.app, true);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->enabled, true);
  EXPECT_TRUE(settings->owner_known);
  const auto sets = fake().action_requests("set");
  ASSERT_EQ(sets.size(), 2u);
  // The successful set sends the client's credentials and the new value in the body, and only then
  // is the switch file written.
  EXPECT_EQ(sets[1].body, R"({"action":"set","clientId":"client-1","clientToken":"token-1","enabled":true})");
  EXPECT_TRUE(std::filesystem::exists(h_.switch_file()));
}

}  // namespace
}  // namespace halvenor::notifications
