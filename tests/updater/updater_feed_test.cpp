/*
 * Tests the two pure parts of the update feed. is_newer_version compares an offered version string
 * with the running one, and returns a result that tests false when it cannot read either.
 * read_update_feed parses the feed JSON, picks out the package for one platform and checks the
 * package URL against a download origin. Cases sit in tables walked by loops, and each failure
 * message is tagged with its input. feed_with wraps one package object in an otherwise fixed,
 * valid feed, so package rules can be tested one field at a time.
 */
#include "updater/updater_feed.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace halvenor::updater {
namespace {

TEST(UpdaterVersionGate, OnlyAStrictlyNewerSemanticVersionIsAnUpdate) {
  struct Case {
    std::string_view offered;
    std::optional<bool> newer;  // nullopt: a failure
  };
  // Cases are compared against 0.7.1. Build metadata does not count toward order, so
  // "0.7.1+build.5" is not newer. A pre-release of the same core version is older. "1.0.0-rc.1" is
  // newer because the core version decides first. A leading v, two parts, leading zeros, an empty
  // or zero-led pre-release and trailing space all fail to parse.
  const Case cases[] = {
      {"0.7.1", false},        {"0.7.0", false},      {"0.7.1-rc.1", false}, {"0.7.2", true},
      {"0.10.0", true},        {"1.0.0-rc.1", true},  {"0.7.1+build.5", false}, {"0.7.2-alpha", true},
      {"v0.7.2", std::nullopt}, {"0.7", std::nullopt}, {"", std::nullopt},    {"0.07.2", std::nullopt},
      {"0.7.2-", std::nullopt}, {"0.7.2-01", std::nullopt}, {"0.7.2 ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = is_newer_version(c.offered, "0.7.1");
    // A parse failure and "not newer" are kept apart: only cases expecting failure stop at a false
    // result.
    if (!c.newer) {
      EXPECT_FALSE(result) << c.offered;
    } else {
      // ASSERT ends the case before the empty result would be dereferenced.
      ASSERT_TRUE(result) << c.offered;
      EXPECT_EQ(*result, *c.newer) << c.offered;
    }
  }
}

TEST(UpdaterVersionGate, PreReleasesOrderByTheirIdentifiers) {
  // The list is in ascending precedence. alpha < alpha.1 because a longer identifier list wins on
  // an equal prefix. alpha.1 < alpha.beta because numeric sorts below text. beta.2 < beta.11
  // because numbers compare as numbers, not as text. A release sorts above all its pre-releases.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  // Each adjacent pair is checked both ways, so the order must be strict: swapping the arguments
  // has to give false.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(*is_newer_version(ordered[i + 1], ordered[i])) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_FALSE(*is_newer_version(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
}

// Package URLs must match this origin; the refusal cases vary scheme, host, port and user info
// against it.
constexpr std::string_view kOrigin = "https://downloads.example";

std::string feed_with(std::string_view package) {
  return R"({"version":"0.8.0","date":"2026-12-01T10:00:00Z","notes":"fixes","packages":{"linux-x86_64":)" +
         std::string(package) + "}}";
}

TEST(UpdaterFeed, ReadsTheVersionAndThePackageForThePlatform) {
  const auto feed = read_update_feed(
      feed_with(R"({"url":"https://downloads.example/halvenor-0.8.0","size":1234,"signature":"c2ln"})"), kOrigin,
      "linux-x86_64");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "0.8.0");
  EXPECT_EQ(feed->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(feed->notes, "fixes");
  ASSERT_TRUE(feed->package);
  EXPECT_EQ(feed->package->url, "https://downloads.example/halvenor-0.8.0");
  EXPECT_EQ(feed->package->size, 1234u);
  EXPECT_EQ(feed->package->signature, "c2ln");

  // Only version and packages are required. A packages object without this platform's key gives a
  // feed with no package, not an error.
  const auto minimal = read_update_feed(R"({"version":"0.8.0","packages":{"other":{}}})", kOrigin, "linux-x86_64");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->package) << "no package for our platform is no update";
  EXPECT_FALSE(minimal->date);
}

TEST(UpdaterFeed, RefusesUnreadableFeedsAndPackagesFromElsewhere) {
  // One above the limit; together with TheLargestPackageIsAccepted this shows the bound is
  // inclusive.
  const std::string too_big = std::to_string(kMaxPackageBytes + 1);
  const std::string cases[] = {
      R"({"packages":{}})",                                                           // no version
      R"({"version":"0.8.0","version":"0.9.0","packages":{}})",                       // duplicate key
      R"({"version":"0.8.0","packages":{}} x)",                                       // trailing garbage
      R"({"version":"0.8.0"})",                                                       // no packages
      R"({"version":8,"packages":{}})",                                               // wrong type
      R"({"version":"0.8.0","date":"yesterday","packages":{}})",                      // not RFC 3339
      R"({"version":"v0.8.0","packages":{}})",                                        // not SemVer
      feed_with(R"({"url":"http://downloads.example/p","size":1,"signature":"c2ln"})"),   // http
      feed_with(R"({"url":"https://elsewhere.example/p","size":1,"signature":"c2ln"})"),  // foreign origin
      feed_with(R"({"url":"https://downloads.example:8443/p","size":1,"signature":"c2ln"})"),  // other port
      feed_with(R"({"url":"https://u@downloads.example/p","size":1,"signature":"c2ln"})"),     // user info
      feed_with(R"({"url":"https://downloads.example/p","size":0,"signature":"c2ln"})"),       // size 0
      feed_with(R"({"url":"https://downloads.example/p","size":)" + too_big + R"(,"signature":"c2ln"})"),
      feed_with(R"({"url":"https://downloads.example/p","size":-1,"signature":"c2ln"})"),
      feed_with(R"({"url":"https://downloads.example/p","signature":"c2ln"})"),  // no size
      feed_with(R"({"url":"https://downloads.example/p","size":1})"),            // no signature
      std::string(kMaxFeedBytes + 1, ' '),
  };
  // The message is cut to 200 characters because the last case is longer than kMaxFeedBytes.
  for (const auto& text : cases) EXPECT_FALSE(read_update_feed(text, kOrigin, "linux-x86_64")) << text.substr(0, 200);
}

TEST(UpdaterFeed, TheLargestPackageIsAccepted) {
  const std::string size = std::to_string(kMaxPackageBytes);
  EXPECT_TRUE(read_update_feed(feed_with(R"({"url":"https://downloads.example/p","size":)" + size +
                                         R"(,"signature":"c2ln"})"),
                               kOrigin, "linux-x86_64"));
}

}  // namespace
}  // namespace halvenor::updater
