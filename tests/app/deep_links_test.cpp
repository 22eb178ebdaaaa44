/*
 * Checks how program arguments and deep-link event payloads become links and where each link goes.
 * first_deep_link_argument searches the arguments, deep_link_at_start accepts a lone scheme
 * argument, and on_deep_link_event takes the first URL of a JSON list. handle_deep_link sends each
 * attention id to the attention target once and everything else to the redemption.
 * on_second_instance is checked for the order of routing and showing the window, and the last
 * fixture routes through application_link_targets into a notification harness to check the opened
 * URL, the recent list and the settings event.
 */
#include "app/deep_links.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "testing/notification_harness.hpp"

namespace halvenor::app {
namespace {

// Fixed-length state and code used to build well-formed callback links; the tests only compare
// them as text.
const std::string kToken(43, 'S');
const std::string kCode = std::string(42, 'c') + "_";
// Percent-encoded paths: routing decodes them, so the attention target sees /work/abc and
// /activity.
const std::string kAttention =
    "zentrik://attention/open?id=outbound-0123456789abcdef0123456789abcdef&path=%2Fwork%2Fabc";
const std::string kOtherAttention =
    "zentrik://attention/open?id=outbound-ffffffffffffffffffffffffffffffff&path=%2Factivity";
// A callback carrying a code and one carrying an error, both with the same state.
const std::string kApproved = "zentrik://auth/callback?code=" + kCode + "&state=" + kToken;
const std::string kDenied = "zentrik://auth/callback?state=" + kToken + "&error=access_denied";
const std::string kProgram = "/usr/bin/halvenor";

// An attention link anywhere wins over a callback, and among links of one kind the first counts,
// the program's own slot included. A callback with a trailing slash, one with only a state, and
// arguments that are not UTF-8 are passed over, even a callback spoiled by one trailing byte.
TEST(FirstDeepLinkArgument, PicksAttentionFirstThenCallback) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, std::nullopt},
      {"program only", {kProgram}, std::nullopt},
      {"approved callback", {kProgram, kApproved}, kApproved},
      {"denied callback", {kProgram, kDenied}, kDenied},
      {"attention after a callback wins", {kProgram, kApproved, "--x", kAttention}, kAttention},
      {"attention in the program's place", {kAttention}, kAttention},
      {"first of two attention links", {kProgram, kOtherAttention, kAttention}, kOtherAttention},
      {"first of two callbacks", {kProgram, kDenied, kApproved}, kDenied},
      {"links of other kinds", {kProgram, "zentrik://auth/callback?state=x", "https://example.com/"}, std::nullopt},
      {"callback with a trailing slash",
       {kProgram, "zentrik://auth/callback/?state=" + kToken + "&error=access_denied"},
       std::nullopt},
      {"not UTF-8 skipped", {kProgram, "\xff\xfe", kApproved + "\xff", kDenied}, kDenied},
      {"only non-UTF-8", {"\xc3", kAttention.substr(0, 30) + "\x80"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_deep_link_argument(c.args), c.expected);
  }
}

// Only exactly two arguments with a scheme link second count; the link comes back as the parser
// writes it, scheme lowercased and a space percent-encoded.
TEST(DeepLinkAtStart, OnlyOneArgumentOfTheProgramsScheme) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no arguments", {kProgram}, std::nullopt},
      {"empty list", {}, std::nullopt},
      {"a callback", {kProgram, kApproved}, kApproved},
      {"any link of the scheme", {kProgram, "zentrik://anything/else"}, "zentrik://anything/else"},
      {"written as the parser writes it", {kProgram, "ZENTRIK://auth/callback?a b"}, "zentrik://auth/callback?a%20b"},
      {"with another argument", {kProgram, kApproved, "--flag"}, std::nullopt},
      {"after another argument", {kProgram, "--flag", kApproved}, std::nullopt},
      {"another scheme", {kProgram, "https://example.com/"}, std::nullopt},
      {"not a URL", {kProgram, "auth/callback"}, std::nullopt},
      {"not UTF-8", {kProgram, "zentrik://auth/\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deep_link_at_start(c.args), c.expected);
  }
}

// The payload must be a JSON list whose every item is a URL; only the first is routed, one bad
// item rejects the whole list, and the scheme is lowercased while the host keeps its case.
TEST(OnDeepLinkEvent, RoutesTheFirstUrlOfAListOnly) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> routed;
  };
  const std::vector<Case> cases = {
      {"not JSON", "zentrik://auth/callback", {}},
      {"truncated", R"(["zentrik://a")", {}},
      {"an object", R"({"url":"zentrik://a"})", {}},
      {"a string", R"("zentrik://a")", {}},
      {"empty list", "[]", {}},
      {"two URLs", R"(["zentrik://first/1","zentrik://second/2"])", {"zentrik://first/1"}},
      {"a list holding a non-URL", R"(["zentrik://first/1","not a url"])", {}},
      {"a list holding a number", R"(["zentrik://first/1",1])", {}},
      {"written as the parser writes it", R"(["ZENTRIK://Auth/x y"])", {"zentrik://Auth/x%20y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> routed;
    on_deep_link_event(c.payload, [&](std::string_view text) { routed.emplace_back(text); });
    EXPECT_EQ(routed, c.routed);
  }
}

// Records what the two destinations receive.
class DeepLinkRouting : public ::testing::Test {
 protected:
  // The record of attention ids already opened outlives a fixture, so it is cleared before and
  // after each test.
  void SetUp() override { notifications::reset_attention_activations_for_test(); }
  void TearDown() override { notifications::reset_attention_activations_for_test(); }

  // The attention target records the id and decoded path joined by a space; the redemption records
  // its text unchanged.
  DeepLinkTargets targets() {
    return {.open_attention_target =
                [this](const notifications::AttentionLink& link) { opened.push_back(link.id + " " + link.path); },
            .start_redemption = [this](std::string text) { redeemed.push_back(std::move(text)); }};
  }

  std::vector<std::string> opened;
  std::vector<std::string> redeemed;
};

TEST_F(DeepLinkRouting, AttentionLinksOpenOnceAndEverythingElseGoesToRedemption) {
  const auto to = targets();
  handle_deep_link(to, kAttention);
  // The same attention link again opens nothing; a different id still opens.
  handle_deep_link(to, kAttention);
  handle_deep_link(to, kOtherAttention);
  EXPECT_EQ(opened, (std::vector<std::string>{"outbound-0123456789abcdef0123456789abcdef /work/abc",
                                              "outbound-ffffffffffffffffffffffffffffffff /activity"}));
  EXPECT_TRUE(redeemed.empty());

  // Whatever is not an attention link goes on verbatim, a malformed attention link included: the
  // redemption decides what a callback is.
  const std::string bad_attention = "zentrik://attention/open?id=outbound-1&path=%2Factivity";
  // The last text holds a byte that is not UTF-8 and is still passed on untouched.
  for (const std::string& text : {kApproved, bad_attention, std::string("garbage \xff")}) handle_deep_link(to, text);
  EXPECT_EQ(redeemed, (std::vector<std::string>{kApproved, bad_attention, "garbage \xff"}));
  EXPECT_EQ(opened.size(), 2u);
}

// Each case records the routes and the show in order: a lone callback is routed twice, extra
// arguments cut that to one, another scheme is never routed, an attention link after a callback is
// the only one routed, and the window is shown last.
TEST_F(DeepLinkRouting, SecondInstanceRoutesThenShows) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"a callback as its only argument is routed twice",
       {kProgram, kApproved},
       {"route " + kApproved, "route " + kApproved, "show"}},
      {"no arguments only show", {kProgram}, {"show"}},
      {"extra arguments plus a callback route once",
       {kProgram, "--verbose", kApproved},
       {"route " + kApproved, "show"}},
      {"another scheme is not routed", {kProgram, "https://example.com/"}, {"show"}},
      {"a link of the scheme that is neither kind reaches the routing once",
       {kProgram, "zentrik://elsewhere"},
       {"route zentrik://elsewhere", "show"}},
      {"attention after a callback", {kProgram, kApproved, kAttention}, {"route " + kAttention, "show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    on_second_instance(
        c.args, {.handle_deep_link = [&](std::string_view text) { steps.push_back("route " + std::string(text)); },
                 .show_main_window = [&] { steps.emplace_back("show"); }});
    EXPECT_EQ(steps, c.steps);
  }
}

TEST_F(DeepLinkRouting, SecondInstanceWithAnAttentionLinkOpensItOnce) {
  const auto to = targets();
  int shown = 0;
  const SecondInstanceSteps steps{.handle_deep_link = [&](std::string_view text) { handle_deep_link(to, text); },
                                  .show_main_window = [&] { ++shown; }};
  on_second_instance(std::vector<std::string>{kProgram, kAttention}, steps);
  // One opening, however many times the link is routed, since each attention id opens once.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(shown, 1);
  // Both routes of a callback reach the redemption, which lets only one of them act.
  on_second_instance(std::vector<std::string>{kProgram, kDenied}, steps);
  EXPECT_EQ(redeemed, (std::vector<std::string>{kDenied, kDenied}));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(shown, 2);
}

// A later start of the program handing over an attention link, routed to the running application's
// notification state as the program routes it.
class SecondStartWithAttentionLink : public DeepLinkRouting {
 protected:
  // Wires a CommandApp to the notification harness so application_link_targets reaches the same
  // state, toasts and opener the test inspects.
  SecondStartWithAttentionLink() {
    app_.connection = notifications_.app.connection;
    app_.notifications = notifications_.state;
    app_.toasts = notifications_.toasts;
    app_.spawn = notifications_.app.spawn;  // the settings refresh runs at once
    // This id matches kAttention, so that link opens the stored URL; kOtherAttention's id is not
    // in the list.
    notifications_.state->push_recent({.id = "outbound-0123456789abcdef0123456789abcdef",
                                       .title = "Вас упомянули",
                                       .body = "b",
                                       .url = "https://stored.example/work/abc",
                                       .path = "/work/abc"});
  }

  void second_start(const std::string& link) {
    // The link is the second start's only argument, routed through application_link_targets; each
    // window show is counted.
    const std::vector<std::string> args = {kProgram, link};
    on_second_instance(args, {.handle_deep_link = [&](std::string_view text) {
                                handle_deep_link(application_link_targets(app_), text);
                              },
                              .show_main_window = [&] { ++shown_; }});
  }

  testing::NotificationHarness notifications_;
  CommandApp app_;
  int shown_ = 0;
};

// Opening a listed item removes it from the recent list and sends one settings event with that
// list now empty; nothing reaches the redemption.
TEST_F(SecondStartWithAttentionLink, OpensTheListedItemOnceRemovesItAndSendsTheSettings) {
  second_start(kAttention);
  EXPECT_EQ(notifications_.connection.opener->urls(), std::vector<std::string>{"https://stored.example/work/abc"});
  EXPECT_TRUE(notifications_.recent_ids().empty());
  ASSERT_EQ(notifications_.settings_events().size(), 1u);
  EXPECT_TRUE(notifications_.settings_events()[0]["recent"].empty());
  EXPECT_EQ(shown_, 1);
  EXPECT_TRUE(notifications_.connection.routed_links().empty()) << "no redemption";
}

// An id not in the list opens the console origin plus the link's own path, and the recent list
// keeps its item.
TEST_F(SecondStartWithAttentionLink, AnUnlistedIdOpensTheConfiguredOriginAndPath) {
  second_start(kOtherAttention);
  EXPECT_EQ(notifications_.connection.opener->urls(),
            std::vector<std::string>{notifications_.connection.zentrik.console_origin() + "/activity"});
  EXPECT_EQ(notifications_.recent_ids(), std::vector<std::string>{"outbound-0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(shown_, 1);
}

// A failed open leaves the recent list as it was, sends no settings event, and the window is still
// shown.
TEST_F(SecondStartWithAttentionLink, ABrowserThatCannotStartKeepsTheItemAndStillShowsTheWindow) {
  notifications_.connection.opener->fail(true);
  second_start(kAttention);
  EXPECT_EQ(notifications_.recent_ids(), std::vector<std::string>{"outbound-0123456789abcdef0123456789abcdef"});
  EXPECT_TRUE(notifications_.settings_events().empty());
  EXPECT_EQ(shown_, 1);
}

}  // namespace
}  // namespace halvenor::app
