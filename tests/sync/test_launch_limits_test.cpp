/*
 * Tests reading the disconnect run's time limit from the environment. Only an automation build
 * asks for the variable, and only a plain count of seconds from 1 to 60 is taken. `holding` builds
 * a lookup that records every name asked, so each test can check which variables were consulted.
 */
#include "sync/test_launch_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_supervisor.hpp"

namespace halvenor::sync {
namespace {

// An environment that holds only the disconnect run's variable, with `value`, and notes every question.
connection::EnvironmentLookup holding(std::string value, std::vector<std::string>& asked) {
  // `asked` is captured by reference, so the vector must outlive the returned lookup.
  return [value = std::move(value), &asked](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    if (name != kTestDisconnectTimeLimitVariable) return std::nullopt;
    return value;
  };
}

TEST(TestLaunchLimits, OnlyAnAutomationBuildReadsTheDisconnectRunsBound) {
  std::vector<std::string> asked;
  EXPECT_EQ(read_test_disconnect_time_limit(holding("7", asked), false), std::nullopt);
  // A build that is not for automation gets no limit without asking the environment at all.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(read_test_disconnect_time_limit(holding("7", asked), true), std::chrono::seconds(7));
  // Exactly one question is asked, for that variable alone.
  EXPECT_EQ(asked, std::vector<std::string>{std::string(kTestDisconnectTimeLimitVariable)});
  const connection::EnvironmentLookup unset = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(read_test_disconnect_time_limit(unset, true), std::nullopt);
  // Without a test value, the limits keep the engine's own bound.
  EXPECT_EQ(LaunchLimits{}.disconnect, kDisconnectRunTimeLimit);
}

// It may only be shortened below the engine's 60 s.
TEST(TestLaunchLimits, TheDisconnectRunsBoundCanOnlyBeShortened) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> limit;
  };
  // "60" is accepted as the bound itself; a longer value, a leading zero, a unit suffix or an
  // empty value gives no limit.
  for (const Case& c : {Case{"1", std::chrono::seconds(1)}, Case{"60", std::chrono::seconds(60)},
                        Case{"61", std::nullopt}, Case{"600", std::nullopt}, Case{"05", std::nullopt},
                        Case{"5s", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    // Each case gets its own record of questions.
    std::vector<std::string> asked;
    EXPECT_EQ(read_test_disconnect_time_limit(holding(c.value, asked), true), c.limit);
  }
}

}  // namespace
}  // namespace halvenor::sync
