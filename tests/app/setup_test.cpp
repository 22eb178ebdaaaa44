// The setup hook's order and failure rules, with every step a spy that writes into one journal.

#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace halvenor::app {
namespace {

// Shared record for the spies. entries keeps the order in which the calls happened, and the two
// flags let the routing spy note whether the tray spy had already run.
struct Journal {
  std::vector<std::string> entries;
  bool tray_exists = false;
  bool link_routed_without_tray = false;
};

// Builds SetupSteps where each step appends its own tag to the journal and succeeds; tests then
// overwrite single members to break or vary one step. The journal is captured by reference, so it
// must outlive the returned steps.
SetupSteps spies(Journal& journal) {
  SetupSteps steps;
  steps.register_toast_activator = [&journal]() -> SetupResult {
    journal.entries.push_back("toast");
    return {};
  };
  steps.listen_for_deep_links = [&journal] { journal.entries.push_back("listen"); };
  steps.start_link = [&journal]() -> std::expected<std::optional<std::string>, std::string> {
    journal.entries.push_back("start-link");
    // The start-link spy always yields one link, so the default order has a "route ..." entry
    // right after "start-link".
    return std::optional<std::string>("zentrik://auth/callback?state=s&code=c");
  };
  steps.handle_deep_link = [&journal](std::string_view link) {
    journal.entries.push_back("route " + std::string(link));
    // Written on every route, so the flag reflects the tray state at the last routing only.
    journal.link_routed_without_tray = !journal.tray_exists;
  };
  steps.create_tray = [&journal]() -> SetupResult {
    journal.entries.push_back("tray");
    journal.tray_exists = true;
    return {};
  };
  steps.attach_close_handling = [&journal] { journal.entries.push_back("close"); };
  // Loop starters report with a bool whether their task started; returning true here means setup
  // never schedules a retry for them.
  steps.start_supervisor_loop = [&journal] {
    journal.entries.push_back("supervisor");
    return true;
  };
  steps.start_notifications_loop = [&journal] {
    journal.entries.push_back("notifications");
    return true;
  };
  steps.start_command_waiting_loop = [&journal] {
    journal.entries.push_back("command-waiting");
    return true;
  };
  steps.launch_at_login_enabled = [&journal]() -> std::expected<bool, std::string> {
    journal.entries.push_back("login?");
    // Answering false means a default run never reaches the rewrite step, which is why
    // "login-rewrite" is absent from the expected orders.
    return false;
  };
  steps.enable_launch_at_login = [&journal]() -> SetupResult {
    journal.entries.push_back("login-rewrite");
    return {};
  };
  return steps;
}

TEST(Setup, RunsEveryStepInOrderAndRoutesTheStartLinkBeforeTheTrayExists) {
  Journal journal;
  std::ostringstream err;
  ASSERT_TRUE(setup_application(spies(journal), err).has_value());
  EXPECT_EQ(journal.entries,
            (std::vector<std::string>{"toast", "listen", "start-link", "route zentrik://auth/callback?state=s&code=c",
                                      "tray", "close", "supervisor", "notifications", "command-waiting", "login?"}));
  // The start link must be handled before the tray exists; the flag checks this directly, not only
  // through the order of entries.
  EXPECT_TRUE(journal.link_routed_without_tray);
  EXPECT_EQ(err.str(), "");
}

TEST(Setup, WithoutAStartLinkGoesStraightOnToTheTray) {
  Journal journal;
  auto steps = spies(journal);
  // The replacement returns no link and writes no entry, so both "start-link" and the route drop
  // out while every later step keeps its order.
  steps.start_link = []() -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; };
  std::ostringstream err;
  ASSERT_TRUE(setup_application(steps, err).has_value());
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"toast", "listen", "tray", "close", "supervisor",
                                                       "notifications", "command-waiting", "login?"}));
}

// Each case breaks one step and names the last journal entry expected, which proves nothing after
// the failing step ran. The replaced steps write no entries themselves, and err stays empty
// because these failures are returned, not printed.
TEST(Setup, FailuresThatStopSetupEndItWithTheirTextAndRunNothingAfter) {
  struct Case {
    const char* name;
    void (*break_step)(SetupSteps&);
    const char* error;
    std::string last_entry;
  };
  const Case cases[] = {
      {"start link query",
       [](SetupSteps& s) {
         s.start_link = []() -> std::expected<std::optional<std::string>, std::string> {
           return std::unexpected(std::string("no start links"));
         };
       },
       "no start links", "listen"},
      {"tray",
       [](SetupSteps& s) {
         s.create_tray = []() -> SetupResult { return std::unexpected(std::string("menu item refused")); };
       },
       "menu item refused", "route zentrik://auth/callback?state=s&code=c"},
      {"launch at login refresh",
       [](SetupSteps& s) {
         // Answering true forces the rewrite, so the rewrite's failure becomes the error that
         // setup returns.
         s.launch_at_login_enabled = []() -> std::expected<bool, std::string> { return true; };
         s.enable_launch_at_login = []() -> SetupResult { return std::unexpected(std::string("read-only folder")); };
       },
       "read-only folder", "command-waiting"},
  };
  for (const auto& c : cases) {
    Journal journal;
    auto steps = spies(journal);
    c.break_step(steps);
    std::ostringstream err;
    const auto result = setup_application(steps, err);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    ASSERT_FALSE(journal.entries.empty()) << c.name;
    EXPECT_EQ(journal.entries.back(), c.last_entry) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

// A failed toast registration becomes one line on err, and setup still succeeds; the tray flag
// shows that later steps ran.
TEST(Setup, FailedToastRegistrationIsOneLineAndSetupGoesOn) {
  Journal journal;
  auto steps = spies(journal);
  steps.register_toast_activator = []() -> SetupResult { return std::unexpected(std::string("no shortcut")); };
  std::ostringstream err;
  ASSERT_TRUE(setup_application(steps, err).has_value());
  EXPECT_EQ(err.str(), "Windows notification registration unavailable: no shortcut\n");
  EXPECT_TRUE(journal.tray_exists);
}

TEST(Setup, LaunchAtLoginIsRewrittenOnlyWhenEnabled) {
  // The three answers are enabled, disabled and a read error. Only the first leads to a rewrite,
  // and the read error is neither printed nor returned.
  const std::expected<bool, std::string> answers[] = {true, false, std::unexpected(std::string("unreadable entry"))};
  const int rewrites_expected[] = {1, 0, 0};
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    Journal journal;
    auto steps = spies(journal);
    int rewrites = 0;
    // Each lambda copies its own answer, so the value stays fixed as the loop index moves on.
    steps.launch_at_login_enabled = [&, answer = answers[i]] { return answer; };
    steps.enable_launch_at_login = [&]() -> SetupResult {
      ++rewrites;
      return {};
    };
    std::ostringstream err;
    EXPECT_TRUE(setup_application(steps, err).has_value()) << i;
    EXPECT_EQ(rewrites, rewrites_expected[i]) << i;
    EXPECT_EQ(err.str(), "") << i;
  }
}

// A loop whose task cannot start (no thread to be had) is said once per failed try and tried again
// after the pause until it starts; setup itself goes on, and the other loops start at once.
TEST(Setup, ALoopThatCannotStartIsLoggedAndTriedAgainUntilItRuns) {
  Journal journal;
  auto steps = spies(journal);
  // The post-decrement compares 2, then 1, then 0 against zero, so the spy returns false on its
  // first and second calls and true on the third.
  int refusals_left = 2;
  steps.start_notifications_loop = [&] {
    journal.entries.push_back("notifications");
    return refusals_left-- <= 0;
  };
  // run_later only queues the work, so the test decides when each retry runs and can check its
  // delay.
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> later;
  steps.run_later = [&later](std::chrono::seconds delay, std::function<void()> work) {
    later.emplace_back(delay, std::move(work));
  };
  std::ostringstream err;
  ASSERT_TRUE(setup_application(steps, err).has_value());
  // Only the first try shows here: its retry is queued, not run, and the other loops and the login
  // check follow at once.
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"toast", "listen", "start-link",
                                                       "route zentrik://auth/callback?state=s&code=c", "tray", "close",
                                                       "supervisor", "notifications", "command-waiting", "login?"}));
  // One line after the first failure; a second appears only when the first queued retry fails as
  // well.
  const std::string line = "Background task notifications could not start; trying again in 60 s\n";
  EXPECT_EQ(err.str(), line);
  // Draining the queue in order runs each retry, and a failed retry queues another, so the queue
  // empties only once the loop starts. The cap of five keeps the test finite if retries never
  // stop.
  for (int tries = 0; !later.empty() && tries < 5; ++tries) {
    auto [delay, work] = std::move(later.front());
    later.erase(later.begin());
    EXPECT_EQ(delay, std::chrono::seconds(60));
    work();
  }
  // Three tries in all: the first during setup, then two queued retries, of which the first fails
  // again and the second starts.
  EXPECT_TRUE(later.empty()) << "it started on its third try and is not tried again";
  EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(), "notifications"), 3);
  EXPECT_EQ(err.str(), line + line);
}

}  // namespace
}  // namespace halvenor::app
