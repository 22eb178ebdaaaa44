/*
 * Builds and parses attention deep links, turns their paths into console URLs, and remembers
 * recent activation ids so that a repeat is refused. A link is valid only with an id of
 * "outbound-" plus 32 hex digits in either case and a path of "/activity" or "/work/" plus one
 * segment of up to 128 characters with no slash, space or question mark. The build and parse tests
 * feed one another, so each form is checked in both directions. is_new_attention_activation keeps
 * state across calls and threads, so its fixture resets that state before and after each test.
 */
#include "notifications/attention_links.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvenor::notifications {
namespace {

constexpr std::string_view kOrigin = "https://console.example.test";
constexpr std::string_view kId = "outbound-0123456789abcdef0123456789abcdef";
// The path is escaped, so each '/' becomes %2F.
const std::string kLink = "zentrik://attention/open?id=" + std::string(kId) + "&path=%2Fwork%2Fabc";

TEST(AttentionLinks, BuildAndParseRoundTrip) {
  EXPECT_EQ(build_attention_link(kId, "/work/abc", kOrigin), kLink);
  const auto parsed = parse_attention_link(kLink, kOrigin);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, kId);
  EXPECT_EQ(parsed->path, "/work/abc");

  // Every byte outside the unreserved set is escaped, so the link survives being passed around.
  const auto escaped = build_attention_link(kId, "/work/a%2F.b_c-d", kOrigin);
  // '%' itself is escaped as %25, while '.', '_' and '-' pass through; parsing undoes this
  // exactly.
  EXPECT_EQ(escaped, "zentrik://attention/open?id=" + std::string(kId) + "&path=%2Fwork%2Fa%252F.b_c-d");
  const auto back = parse_attention_link(*escaped, kOrigin);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/work/a%2F.b_c-d");
}

TEST(AttentionLinks, IdsAndPaths) {
  struct Case {
    std::string id;
    std::string path;
    bool valid;
  };
  // Upper-case hex digits are valid in an id.
  const std::string upper = "outbound-0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {std::string(kId), "/activity", true},
      {upper, "/work/x", true},
      {std::string(kId), "/work/" + std::string(128, 'a'), true},
      {std::string(kId), "/work/" + std::string(129, 'a'), false},
      {std::string(kId), "/work/", false},
      {std::string(kId), "/work/a/b", false},
      {std::string(kId), "/work/a b", false},
      {std::string(kId), "/work/a?x", false},
      {std::string(kId), "/activity/", false},
      {std::string(kId), "/Activity", false},
      {std::string(kId), "/start", false},
      {std::string(kId), "", false},
      {std::string(kId.substr(0, 40)), "/activity", false},
      {std::string(kId) + "0", "/activity", false},
      {"outbound-0123456789abcdef0123456789abcdeg", "/activity", false},
      {"Outbound-0123456789abcdef0123456789abcdef", "/activity", false},
      {"inbound--0123456789abcdef0123456789abcdef", "/activity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.path);
    const auto link = build_attention_link(c.id, c.path, kOrigin);
    EXPECT_EQ(link.has_value(), c.valid);
    // When building refuses, the parser gets a hand-made link with the raw id and path, so it must
    // refuse on its own.
    const std::string handmade = "zentrik://attention/open?id=" + c.id + "&path=" + c.path;
    const auto parsed = parse_attention_link(link.value_or(handmade), kOrigin);
    EXPECT_EQ(parsed.has_value(), c.valid);
  }
}

TEST(AttentionLinks, ConsoleUrlIsOriginAndPath) {
  // The URL is the origin with the path appended; only paths of the valid link forms are accepted,
  // so a bare "/work" and one that starts with "//" are refused.
  EXPECT_EQ(attention_console_url(kOrigin, "/work/T-1"), std::string(kOrigin) + "/work/T-1");
  EXPECT_EQ(attention_console_url(kOrigin, "/activity"), std::string(kOrigin) + "/activity");
  EXPECT_FALSE(attention_console_url(kOrigin, "/work"));
  EXPECT_FALSE(attention_console_url(kOrigin, "//evil.example/work/x"));
}

TEST(AttentionLinks, ParseAcceptsOnlyTheExactForm) {
  const std::string id = "id=" + std::string(kId);
  const std::string path = "path=%2Fwork%2Fabc";
  struct Case {
    std::string text;
    bool valid;
  };
  // Parameters may come in either order and the path may be unescaped; extra or repeated
  // parameters, a port, user info, any fragment, a different case in host or path, a trailing
  // slash, another scheme or a missing "//" are refused.
  const std::vector<Case> cases = {
      {"zentrik://attention/open?" + path + "&" + id, true},
      {"ZENTRIK://attention/open?" + id + "&" + path, true},  // the parser lower-cases the scheme
      {"zentrik://attention/open?" + id + "&&" + path + "&", true},  // empty pieces are skipped
      {"zentrik://attention/open?id=" + std::string(kId) + "&path=/work/abc", true},
      // The URL parser drops tabs and line breaks anywhere and resolves dot segments first, so these
      // are the same link as the exact one.
      {"zentrik://attention/open?id=" + std::string(kId.substr(0, 20)) + "\t" + std::string(kId.substr(20)) + "&" + path,
       true},
      {"zentrik://attention/x/../open?" + id + "&" + path, true},
      {"zentrik://attention/open?" + id + "&" + path + "&x=1", false},
      {"zentrik://attention/open?" + id + "&" + id, false},
      {"zentrik://attention/open?" + id, false},
      {"zentrik://attention/open", false},
      {"zentrik://attention/open?", false},
      {"zentrik://attention:1/open?" + id + "&" + path, false},
      {"zentrik://user@attention/open?" + id + "&" + path, false},
      {"zentrik://:secret@attention/open?" + id + "&" + path, false},
      {"zentrik://attention/open?" + id + "&" + path + "#", false},
      {"zentrik://attention/open?" + id + "&" + path + "#top", false},
      {"zentrik://Attention/open?" + id + "&" + path, false},
      {"zentrik://attention/open/?" + id + "&" + path, false},
      {"zentrik://attention/Open?" + id + "&" + path, false},
      {"zentrik://attention?" + id + "&" + path, false},
      {"https://attention/open?" + id + "&" + path, false},
      {"zentrik:attention/open?" + id + "&" + path, false},
      {"zentrik://attention/open?" + id + "&path=%2Fwork%2Fa+b", false},  // "+" decodes to a space
      {"zentrik://attention/open?" + id + "&path=%2Fwork%2Fab%FF", false},
      {"zentrik://attention/open?" + id + "&path=%2Fwork%2Fab\xff", false},
      {"not a link", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_attention_link(c.text, kOrigin);
    // ASSERT stops the loop at the first wrong verdict, before an unexpected result is examined.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (parsed) {
      EXPECT_EQ(parsed->id, kId);
      EXPECT_EQ(parsed->path, "/work/abc");
    }
  }
}

class AttentionActivations : public ::testing::Test {
 protected:
  void SetUp() override { reset_attention_activations_for_test(); }
  void TearDown() override { reset_attention_activations_for_test(); }

  // Pads n to 32 lower-case hex digits, so n = 10 gives "outbound-" with 31 zeros and an "a"; 33
  // chars leave room for the terminating null.
  static std::string other_id(int n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    return std::string("outbound-") + digits;
  }
};

// Up to 64 ids are remembered and the oldest is dropped first: kId plus 63 others fill the memory,
// other_id(63) pushes kId out, and adding kId again pushes out other_id(0).
TEST_F(AttentionActivations, RepeatIsRefusedUntilSixtyFourOthersFollow) {
  EXPECT_TRUE(is_new_attention_activation(kId));
  EXPECT_FALSE(is_new_attention_activation(kId));
  for (int n = 0; n < 63; ++n) ASSERT_TRUE(is_new_attention_activation(other_id(n)));
  // A repeat keeps the id's place: it does not move to the newest end.
  EXPECT_FALSE(is_new_attention_activation(kId));
  ASSERT_TRUE(is_new_attention_activation(other_id(63)));
  EXPECT_TRUE(is_new_attention_activation(kId));
  // Remembered again, and the oldest of the others has been forgotten meanwhile.
  EXPECT_FALSE(is_new_attention_activation(kId));
  EXPECT_TRUE(is_new_attention_activation(other_id(0)));
}

TEST_F(AttentionActivations, ComparesExactly) {
  // The ids differ only in the case of their hex digits, and both count as new.
  EXPECT_TRUE(is_new_attention_activation("outbound-0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_new_attention_activation("outbound-0123456789ABCDEF0123456789ABCDEF"));
}

TEST_F(AttentionActivations, ExactlyOneOfConcurrentActivationsWins) {
  // In each round 16 threads wait on go and then race on a fresh id; exactly one may see it as
  // new.
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    const std::string id = other_id(1000 + round);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (is_new_attention_activation(id)) ++winners;
      });
    }
    go.store(true);
    // Clearing the vector joins every jthread, so all the calls have finished before the winners
    // are counted.
    threads.clear();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace halvenor::notifications
