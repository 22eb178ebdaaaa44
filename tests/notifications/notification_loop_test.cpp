// The notification loop over a fake of its request function: what each cycle sends, shows, lists and
// reports, the settings it sends the window, and how long it waits.

#include "notifications/notification_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/notification_harness.hpp"

namespace halvenor::notifications {
namespace {

using namespace std::chrono_literals;
using Permission = NotificationPermission;
using Service = testing::ScriptedNotificationService;

// Drives run_notification_cycle and cycle_wait through a NotificationHarness whose scripted
// service answers each action by name and records every request it gets. The NotificationCycle
// fixture starts each test connected with the switch on, so a cycle reaches the claim unless the
// test undoes one of these. Tests then vary permission, switch, connection and replies, and check
// the requests sent, the toasts shown, the recent list, the reports and the settings events. The
// NotificationLoop fixture gives the loop a FakeSleeper on the harness clock, so waits are counted
// and timed instead of slept.
const std::string kA = "outbound-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Each id is the prefix plus 32 characters. AnInvalidIdIsSkippedWithoutAReport shows that a
// 3-character or a 33-character tail is skipped, so these must keep their length to be shown.
const std::string kB = "outbound-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "outbound-cccccccccccccccccccccccccccccccc";

// Builds one element of the notifications array with a title. The default kind and path are kept
// as they are. Passing another path, as the disabled test does with "/nowhere", makes the listed
// item open /activity instead.
std::string element(const std::string& id, std::string_view kind = "assigned", std::string_view path = "/work/T-1") {
  return R"({"id":")" + id + R"(","kind":")" + std::string(kind) + R"(","path":")" + std::string(path) +
         R"(","workItemTitle":"Fix it"})";
}

// Wraps elements in a full claim reply that always says ownerKnown true. For example, two elements
// give "notifications":[e1,e2], and none gives an empty array.
std::string claim_reply(bool enabled, const std::vector<std::string>& elements) {
  std::string list;
  // The comma goes in front of every element but the first, which is the one added while list is
  // still empty, so there is no trailing comma.
  for (const auto& e : elements) list += (list.empty() ? "" : ",") + e;
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"ownerKnown":true,"notifications":[)" +
         list + "]}";
}

// Each test gets a fresh harness, so recorded requests, toasts, reports and events start empty.
class NotificationCycle : public ::testing::Test {
 protected:
  NotificationCycle() {
    h_.connect();
    h_.switch_on();
  }

  // Runs exactly one cycle on the harness app. Nothing sleeps here; the wait it asks for is read
  // separately through cycle_wait.
  CycleResult cycle() { return run_notification_cycle(h_.app); }

  // Parses the body of every recorded report request, in the order they were sent, so tests can
  // index reports by position and compare them with the claim order.
  [[nodiscard]] std::vector<support::Json> reports() const {
    std::vector<support::Json> found;
    for (const auto& request : h_.service->requests("report")) found.push_back(*support::parse_json(request.body));
    return found;
  }

  testing::NotificationHarness h_;
};

// With the switch on and permission suppressed, the cycle claims nothing. It still sends one
// settings event carrying the switch and the permission it read.
TEST_F(NotificationCycle, OnAndSuppressedClaimsNothingAndComesBackIn30Seconds) {
  h_.toasts->permission = Permission::suppressed;
  const auto result = cycle();
  // CycleResult lists the switch, the permission and the outcome, in that order, as the brace
  // initialisers here and in CycleWait show.
  EXPECT_EQ(result, (CycleResult{true, Permission::suppressed, CycleOutcome::idle}));
  EXPECT_EQ(cycle_wait(result), 30s);
  EXPECT_TRUE(h_.service->requests().empty());
  ASSERT_EQ(h_.settings_events().size(), 1u);
  EXPECT_EQ(h_.settings_events()[0]["permission"], "suppressed");
  EXPECT_EQ(h_.settings_events()[0]["onThisComputer"], true);
}

// Three cycles that do not claim: first denied, then switch off with permission allowed, then
// switch off with permission suppressed. Each waits 600 s and each still sends one settings event.
TEST_F(NotificationCycle, DeniedOrSwitchedOffClaimsNothingFor600Seconds) {
  h_.toasts->permission = Permission::denied;
  EXPECT_EQ(cycle_wait(cycle()), 600s);
  h_.toasts->permission = Permission::allowed;
  h_.switch_on(false);
  const auto result = cycle();
  EXPECT_EQ(result, (CycleResult{false, Permission::allowed, CycleOutcome::idle}));
  EXPECT_EQ(cycle_wait(result), 600s);
  h_.toasts->permission = Permission::suppressed;
  // The 30-second rule for suppressed applies only with the switch on. Off, it falls through to
  // the idle wait.
  EXPECT_EQ(cycle_wait(cycle()), 600s) << "suppressed counts only while the switch is on";
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_EQ(h_.settings_events().size(), 3u);
  EXPECT_EQ(h_.connection.clients->reads(), 0u) << "no credentials are loaded for a cycle that does not claim";
}

// A disconnected app fails before sending anything, waits 120 s, and still reports its settings
// once.
TEST_F(NotificationCycle, NotConnectedSendsNothingAndRetriesIn120Seconds) {
  h_.connection.disconnect();
  const auto result = cycle();
  EXPECT_EQ(result.outcome, CycleOutcome::failed);
  EXPECT_EQ(cycle_wait(result), 120s);
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_EQ(h_.settings_events().size(), 1u);
}

// At a start, the stored client may be one whose disconnection the last process did not finish: the
// loop claims nothing with it until the start has looked (and finished it).
TEST_F(NotificationCycle, NothingIsClaimedBeforeTheStartHasLookedForAnUnfinishedDisconnection) {
  // A runtime whose authorization already says ready for client-1, but whose stored_client_settled
  // gate has not been opened.
  auto& connection = h_.connection;
  auto unsettled = std::make_shared<connection::RuntimeState>(
      connection.zentrik.api_origin(), connection.zentrik.console_origin(), connection.clients,
      connection.revocations, testing::test_http_client(connection.zentrik));
  (void)unsettled->authorization.with([](connection::AuthorizationState& state) {
    state.status = connection::ready_status("client-1");
    state.status_loaded = true;
  });
  // Swapping the runtime into the app makes the cycle meet the unopened gate. It fails without
  // reading the stored client and without sending a claim.
  h_.app.connection.runtime = unsettled;
  EXPECT_EQ(cycle().outcome, CycleOutcome::failed);
  EXPECT_TRUE(h_.service->requests().empty());
  EXPECT_EQ(connection.clients->reads(), 0u);
  // Once the gate opens, the next cycle reads the client and sends exactly one claim.
  unsettled->stored_client_settled.open();
  (void)cycle();
  EXPECT_EQ(h_.service->requests("claim").size(), 1u);
}

// A claim answered with 401 waits like any other failure (120 s) but drops the cached credentials.
// The client is read once for this cycle and once more for the next one.
TEST_F(NotificationCycle, AClaimAnsweredWith401EmptiesTheCredentialCache) {
  h_.service->reply("claim", Service::status(401));
  const auto result = cycle();
  EXPECT_EQ(cycle_wait(result), 120s);
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);
  EXPECT_EQ(h_.connection.clients->reads(), 1u);
  (void)cycle();
  EXPECT_EQ(h_.connection.clients->reads(), 2u) << "the next cycle reads the stored client again";
}

// Four failing answers in turn: 500, 403, a transport error and an unreadable body. After each one
// the cache is still filled, so the stored client is read only by the first cycle.
TEST_F(NotificationCycle, EveryOtherClaimFailureKeepsTheCacheAndWaits120Seconds) {
  for (auto answer : {Service::status(500), Service::status(403), Service::transport(), Service::unreadable()}) {
    h_.service->reply("claim", answer);
    EXPECT_EQ(cycle_wait(cycle()), 120s);
    EXPECT_NE(h_.state->cached_credentials(), nullptr);
  }
  EXPECT_EQ(h_.connection.clients->reads(), 1u) << "read once, then taken from the cache";
  EXPECT_TRUE(h_.toasts->shown().empty());
  // Four cycles give four settings events, so an event goes out even when the claim failed.
  EXPECT_EQ(h_.settings_events().size(), 4u);
}

// Each body is refused as a whole. That includes replies whose first element is fine, such as an
// unknown kind "poke" or a second element with no path, so nothing is shown or reported for any of
// its elements. Other refusals: duplicate keys, enabled not a boolean, no ownerKnown,
// notifications as an object, a numeric id, a numeric title, an empty body, a top-level array,
// deep nesting and trailing text.
TEST_F(NotificationCycle, AnUnreadableReplyShowsAndReportsNothing) {
  // The value under "x" nests 127 arrays inside the outer object, 128 levels in all, and the cycle
  // refuses it.
  const std::string deep = std::string(R"({"enabled":true,"ownerKnown":true,"x":)") + std::string(127, '[') +
                           std::string(127, ']') + "}";
  const std::vector<std::string> bodies = {
      claim_reply(true, {element(kA), element(kB, "poke")}),
      claim_reply(true, {element(kA), R"({"id":")" + kB + R"(","kind":"update"})"}),
      R"({"enabled":true,"enabled":true,"ownerKnown":true,"notifications":[)" + element(kA) + "]}",
      R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":")" + kA + R"(","id":")" + kB +
          R"(","kind":"update","path":"/activity"}]})",
      R"({"enabled":1,"ownerKnown":true})",
      R"({"enabled":true})",
      R"({"enabled":true,"ownerKnown":true,"notifications":{}})",
      R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":5,"kind":"update","path":"/activity"}]})",
      R"({"enabled":true,"ownerKnown":true,"notifications":[{"id":")" + kA +
          R"(","kind":"update","path":"/activity","workItemTitle":7}]})",
      "",
      "[]",
      deep,
      claim_reply(true, {element(kA)}) + "x",
  };
  for (const auto& body : bodies) {
    // Labels any failure with the first 120 characters of the body being tried.
    SCOPED_TRACE(body.substr(0, 120));
    h_.service->reply("claim", Service::ok(body));
    const auto result = cycle();
    EXPECT_EQ(result.outcome, CycleOutcome::failed);
    EXPECT_EQ(cycle_wait(result), 120s);
  }
  EXPECT_TRUE(h_.toasts->shown().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(h_.recent_ids().empty());
  // No refused reply stored an enabled value, so the snapshot still reports enabled as unknown.
  EXPECT_EQ(h_.state->settings_snapshot(true, Permission::allowed).enabled, std::nullopt) << "nothing was stored";
}

// A reply that is enabled but has no list to hand over is accepted: notifications left out, null
// or empty, and unknown keys such as "extra" are ignored. Each is active and comes back in 30 s,
// and ownerKnown false is stored as given.
TEST_F(NotificationCycle, EnabledWithoutAListShowsNothingAndComesBackIn30Seconds) {
  for (const auto* body : {R"({"enabled":true,"ownerKnown":false})",
                           R"({"enabled":true,"ownerKnown":false,"notifications":null})",
                           R"({"ownerKnown":false,"extra":{"a":[1]},"enabled":true,"notifications":[]})"}) {
    h_.service->reply("claim", Service::ok(body));
    const auto result = cycle();
    EXPECT_EQ(result.outcome, CycleOutcome::active) << body;
    EXPECT_EQ(cycle_wait(result), 30s);
  }
  EXPECT_TRUE(h_.toasts->shown().empty());
  EXPECT_TRUE(reports().empty());
  const auto event = h_.settings_events().back();
  EXPECT_EQ(event["enabled"], true);
  EXPECT_EQ(event["ownerKnown"], false);
}

// kC is listed before the cycle. The disabled reply empties the list first, then shows, lists and
// reports both handed-over items in claim order. The list ends newest first, [kB, kA], and the
// cycle is idle, so it waits 600 s.
TEST_F(NotificationCycle, DisabledWithTwoItemsEmptiesTheListThenShowsListsAndReportsBoth) {
  h_.state->push_recent({.id = kC, .title = "old", .body = "old", .url = "u", .path = "/activity"});
  h_.service->reply("claim", Service::ok(claim_reply(false, {element(kA), element(kB, "mentioned", "/nowhere")})));
  const auto result = cycle();
  EXPECT_EQ(result.outcome, CycleOutcome::idle);
  EXPECT_EQ(cycle_wait(result), 600s);
  EXPECT_EQ(h_.toasts->shown_ids(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kB, kA}));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0]["deliveryId"], kA);
  EXPECT_EQ(reports()[1]["deliveryId"], kB);

  const auto event = h_.settings_events().back();
  EXPECT_EQ(event["enabled"], false);
  EXPECT_EQ(event["recent"].size(), 2u);
  // kB's "/nowhere" is not an accepted path, so its entry opens /activity, and its title is the
  // fixed text for the mentioned kind.
  EXPECT_EQ(event["recent"][0]["path"], "/activity") << "an unaccepted path opens the activity page";
  EXPECT_EQ(event["recent"][0]["title"], "Вас упомянули");
}

// kB's toast is made to fail, so the three requests are the claim, a delivered report for kA and a
// failed report for kB carrying the toast's error text. All three go to the console origin's
// notifications path, and the bodies are compared byte for byte, key order included.
TEST_F(NotificationCycle, RequestsGoToTheConsoleOriginWithTheirExactBodies) {
  h_.toasts->fail(kB, "Windows did not retain the notification");
  h_.service->reply("claim", Service::ok(claim_reply(true, {element(kA), element(kB)})));
  (void)cycle();
  const auto requests = h_.service->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.url, h_.connection.zentrik.console_origin() + "/api/desktop/notifications");
  }
  EXPECT_EQ(requests[0].body, R"({"action":"claim","clientId":"client-1","clientToken":"token-1"})");
  EXPECT_EQ(requests[1].body, R"({"action":"report","clientId":"client-1","clientToken":"token-1","delivered":true,)"
                              R"("deliveryId":")" + kA + R"("})");
  EXPECT_EQ(requests[2].body, R"({"action":"report","clientId":"client-1","clientToken":"token-1","delivered":false,)"
                              R"("deliveryId":")" + kB + R"(","error":"Windows did not retain the notification"})");
}

// "outbound-123" is too short and kB + "0" one character too long. Both are skipped without a
// toast, a report or a listing, and the cycle goes on to kC and stays active.
TEST_F(NotificationCycle, AnInvalidIdIsSkippedWithoutAReport) {
  h_.service->reply("claim", Service::ok(claim_reply(
                                  true, {element(kA), element("outbound-123"), element(kB + "0"), element(kC)})));
  EXPECT_EQ(cycle().outcome, CycleOutcome::active);
  EXPECT_EQ(h_.toasts->shown_ids(), (std::vector<std::string>{kA, kC}));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0]["deliveryId"], kA);
  EXPECT_EQ(reports()[1]["deliveryId"], kC);
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kC, kA}));
}

// kA's toast returns a failure text, kB's toast throws and kC's succeeds. Each is still reported
// in claim order: a returned failure carries its own text, a throw carries the fixed interrupted
// text, and a success has no error key. Only the delivered kC is listed.
TEST_F(NotificationCycle, AFailedToastIsReportedWithItsTextAndNotListed) {
  h_.toasts->fail(kA, "Windows rejected the notification: Some(-2147024891)");
  h_.toasts->throw_on(kB);
  h_.service->reply("claim", Service::ok(claim_reply(true, {element(kA), element(kB), element(kC)})));
  (void)cycle();
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports()[0]["delivered"], false);
  EXPECT_EQ(reports()[0]["error"], "Windows rejected the notification: Some(-2147024891)");
  EXPECT_EQ(reports()[1]["delivered"], false);
  EXPECT_EQ(reports()[1]["error"], "notification request was interrupted");
  EXPECT_EQ(reports()[2]["delivered"], true);
  EXPECT_FALSE(reports()[2].contains("error"));
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kC}));
}

TEST_F(NotificationCycle, ItemsAreListedBeforeTheirReportGoesOut) {
  std::vector<std::vector<std::string>> listed_at_report;
  // Wraps the send function to record the recent list whenever a report goes out, then passes the
  // request on to the scripted service.
  h_.app.send = [&, inner = h_.app.send](std::string_view url, std::string_view body) {
    if (body.find(R"("action":"report")") != std::string_view::npos) listed_at_report.push_back(h_.recent_ids());
    return inner(url, body);
  };
  h_.service->reply("claim", Service::ok(claim_reply(true, {element(kA), element(kB)})));
  (void)cycle();
  // {{kA}, {kB, kA}}: each item is listed before its own report is sent, and the next item is
  // listed only after the previous report.
  EXPECT_EQ(listed_at_report, (std::vector<std::vector<std::string>>{{kA}, {kB, kA}}));
}

// The three reports fail in turn with 500, 401 and a transport error. None of them stops the
// following element, so all three are shown, reported and listed.
TEST_F(NotificationCycle, AFailedReportDoesNotStopTheNextElement) {
  h_.service->reply("claim", Service::ok(claim_reply(true, {element(kA), element(kB), element(kC)})));
  h_.service->reply_in_turn("report", {Service::status(500), Service::status(401), Service::transport()});
  EXPECT_EQ(cycle().outcome, CycleOutcome::active);
  EXPECT_EQ(h_.toasts->shown_ids(), (std::vector<std::string>{kA, kB, kC}));
  ASSERT_EQ(reports().size(), 3u);
  // The same credentials go on after a 401, which only empties the cache.
  EXPECT_EQ(reports()[2]["clientToken"], "token-1");
  EXPECT_EQ(h_.state->cached_credentials(), nullptr);
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kC, kB, kA}));
}

// The second cycle claims kA again. It is shown a second time, but the list keeps one kA and moves
// it to the front.
TEST_F(NotificationCycle, AnIdClaimedInTwoCyclesIsListedOnceAtTheFront) {
  h_.service->reply_in_turn("claim", {Service::ok(claim_reply(true, {element(kA), element(kB)})),
                                      Service::ok(claim_reply(true, {element(kA)}))});
  (void)cycle();
  (void)cycle();
  EXPECT_EQ(h_.recent_ids(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(h_.toasts->shown_ids(), (std::vector<std::string>{kA, kB, kA}));
}

TEST_F(NotificationCycle, TheEventCarriesTheCyclesOwnSwitchAndPermission) {
  h_.service->reply("claim", Service::ok(claim_reply(true, {element(kA)})));
  // The permission changes after the cycle read it (asked again for the toast it would be something else).
  h_.app.send = [&, inner = h_.app.send](std::string_view url, std::string_view body) {
    h_.toasts->permission = Permission::denied;
    h_.switch_on(false);
    return inner(url, body);
  };
  (void)cycle();
  const auto event = h_.settings_events().back();
  // The event still carries the switch and permission the cycle read before claiming, not the
  // values changed mid-request.
  EXPECT_EQ(event["onThisComputer"], true);
  EXPECT_EQ(event["permission"], "allowed");
  EXPECT_EQ(event["permitted"], true);
  EXPECT_EQ(event["recent"][0]["id"], kA);
}

TEST_F(NotificationCycle, APermissionThatCannotBeAskedIsUnavailable) {
  // A backend that cannot be asked, and no backend at all, both count as unavailable. Either way
  // the cycle is idle and sends nothing.
  h_.app.toasts = std::make_shared<NoToastBackend>();
  EXPECT_EQ(cycle(), (CycleResult{true, Permission::unavailable, CycleOutcome::idle}));
  h_.app.toasts = nullptr;
  EXPECT_EQ(cycle(), (CycleResult{true, Permission::unavailable, CycleOutcome::idle}));
  EXPECT_TRUE(h_.service->requests().empty());
}

// The first matching row decides. On and suppressed gives 30 s even when the cycle failed;
// otherwise failed gives 120 s, active 30 s and idle 600 s. Off and suppressed is not matched by
// the first row, so its failure waits 120 s.
TEST(CycleWait, FollowsTheTableTopToBottom) {
  const struct {
    CycleResult result;
    std::chrono::seconds wait;
  } cases[] = {
      {{true, Permission::suppressed, CycleOutcome::failed}, 30s},
      {{true, Permission::suppressed, CycleOutcome::idle}, 30s},
      {{false, Permission::suppressed, CycleOutcome::failed}, 120s},
      {{true, Permission::allowed, CycleOutcome::failed}, 120s},
      {{true, Permission::allowed, CycleOutcome::active}, 30s},
      {{true, Permission::allowed, CycleOutcome::idle}, 600s},
      {{false, Permission::denied, CycleOutcome::idle}, 600s},
  };
  for (const auto& c : cases) EXPECT_EQ(cycle_wait(c.result), c.wait);
}

// --- the loop in fake time

class NotificationLoop : public ::testing::Test {
 protected:
  // The sleeper advances the harness's manual clock. h_ is declared before sleeper_, so it is
  // already built when this initialiser reads its clock.
  NotificationLoop() : sleeper_(std::make_shared<testing::FakeSleeper>(*h_.connection.clock)) {
    h_.connect();
    h_.switch_on();
    h_.app.connection.sleeper = sleeper_;
  }

  // Hands the app, the fake sleeper, the number of sleeps to run until and an optional callback,
  // which receives a count, to the harness loop runner.
  void run_until(std::size_t sleeps, const std::function<void(std::size_t)>& during = {}) {
    testing::run_loop_until(h_.app, *sleeper_, sleeps, during);
  }

  testing::NotificationHarness h_;
  std::shared_ptr<testing::FakeSleeper> sleeper_;
};

// Three claims: active, then 500, then disabled. They request waits of 30 s, 120 s and 600 s in
// that order, with one settings event per cycle.
TEST_F(NotificationLoop, WaitsByTheTableAndSendsTheSettingsAfterEveryCycle) {
  h_.service->reply_in_turn("claim", {Service::ok(claim_reply(true, {element(kA)})), Service::status(500),
                                      Service::ok(claim_reply(false, {}))});
  run_until(3);
  EXPECT_EQ(sleeper_->requested(), (std::vector<std::chrono::nanoseconds>{30s, 120s, 600s}));
  EXPECT_EQ(h_.service->requests("claim").size(), 3u);
  EXPECT_EQ(h_.settings_events().size(), 3u);
  // 150 s is 30 + 120. The run ends at the third wait, which does not advance the clock.
  EXPECT_EQ(h_.connection.clock->monotonic_now().time_since_epoch(), 150s)
      << "the fake time moved by the first two waits; the stopped third did not move it";
}

TEST_F(NotificationLoop, AWakeEndsTheWaitAndAWakeDuringACycleEndsTheNextWaitAtOnce) {
  // First wait: woken from inside it. Second cycle: a wake arrives while it claims, so its wait ends
  // before sleeping at all. Third wait runs.
  h_.app.send = [&, inner = h_.app.send](std::string_view url, std::string_view body) {
    // When the second claim goes out, one claim is already recorded, so the wake arrives
    // mid-cycle. The second wait then ends before it asks the sleeper for anything.
    if (h_.service->requests("claim").size() == 1) h_.state->wake.notify();
    return inner(url, body);
  };
  run_until(2, [&](std::size_t seen) {
    // The callback's count is 1 during the first wait, so this wake ends that wait from inside it.
    if (seen == 1) h_.state->wake.notify();
  });
  EXPECT_EQ(h_.service->requests("claim").size(), 3u);
  // Only the first and third waits reached the sleeper, both 30 s. The clock stays at zero because
  // neither ran to its end.
  EXPECT_EQ(sleeper_->requested(), (std::vector<std::chrono::nanoseconds>{30s, 30s}));
  EXPECT_EQ(h_.connection.clock->monotonic_now().time_since_epoch(), 0s) << "no wait ran to its end";
  EXPECT_EQ(h_.settings_events().size(), 3u);
}

}  // namespace
}  // namespace halvenor::notifications
