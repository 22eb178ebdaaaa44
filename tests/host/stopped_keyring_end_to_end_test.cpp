// A keyring daemon that stops answering while the window keeps asking for the account, end to end: the
// real program under WebDriver, a connected computer, the fake service, and the session's keyring daemon
// stopped (SIGSTOP) while the page asks for the account over and over, several times at once. Every call
// answers, refused at its bound; the program's threads stay within a small margin of what it had before
// the stop; its other bus traffic (the tray's menu) still answers; and once the daemon goes on, the
// account comes back.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "connection/test_settings.hpp"
#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

// Bounds on a hang only.
constexpr auto kBound = std::chrono::seconds(120);
// Each keyring call's bound in the program, so that a call to the stopped daemon gives up soon; long
// enough for a keyring that answers on a loaded machine.
constexpr char kKeyringCallBound[] = "3";
// Calls of the account at once, and how many times: a program that keeps a thread for each call waiting
// behind the stopped daemon ends with far more threads than the margin.
constexpr int kAtOnce = 8;
constexpr int kRounds = 12;
// What the callers of the calls at once, the worker held by the stopped daemon and the program's own
// keyring readers may add to its threads while the daemon is stopped.
constexpr std::size_t kThreadMargin = 48;

std::size_t thread_count(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
       task.increment(error)) {
    ++count;
  }
  return count;
}

// Asks for the account `count` times at once from the page; every answer, {"ok":…,"value"|"error":…}.
Json accounts_at_once(WebDriver& driver, int count) {
  return driver.run(R"js(
    const [count, done] = arguments;
    Promise.all(Array.from({length: count}, () => window.__HALVENOR__.invoke("get_connected_account")
        .then((value) => ({ok: true, value}), (error) => ({ok: false, error}))))
      .then(done);
  )js", Json::array({count}));
}

bool shows_the_account(const Json& answer) {
  return answer.value("/value/organizationName"_json_pointer, Json()) == Json("Test organisation");
}

class StoppedKeyringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
    connect_computer(fake_, "client-stopped-keyring");
    runtime_.serve(fake_);
    runtime_.install_into(home_folder());
    setenv(std::string(connection::kTestKeyringCallBoundVariable).c_str(), kKeyringCallBound, 1);
  }

  void TearDown() override {
    runtime_.release_syncs();
    unsetenv(std::string(connection::kTestKeyringCallBoundVariable).c_str());
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
};

TEST_F(StoppedKeyringEndToEnd, CallsAnswerWithinTheirBoundWithoutPilingUpThreadsAndTheAccountComesBack) {
  WebDriver driver;
  // The start's own reads may give up on a loaded machine; the account is read afresh each time.
  ASSERT_TRUE(wait_until([&] { return shows_the_account(driver.invoke("get_connected_account")); }, kBound));
  const pid_t program = process_owning(std::string(app::kIdentifier));
  ASSERT_GT(program, 0);
  const std::string owner = name_owner(std::string(app::kIdentifier));
  const std::size_t threads_before = thread_count(program);

  {
    KeyringStopped keyring;
    std::size_t most_threads = threads_before;
    for (int round = 0; round < kRounds; ++round) {
      const Json answers = accounts_at_once(driver, kAtOnce);
      ASSERT_TRUE(answers.is_array()) << answers.dump();
      ASSERT_EQ(answers.size(), static_cast<std::size_t>(kAtOnce)) << answers.dump();
      for (const auto& answer : answers) EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << answer.dump();
      most_threads = std::max(most_threads, thread_count(program));
    }
    EXPECT_LE(most_threads, threads_before + kThreadMargin) << "before the stop " << threads_before;
    // The daemon is a client of the bus like any other: the program's own bus traffic goes on.
    EXPECT_EQ(read_menu(owner).size(), 3u);
  }

  EXPECT_TRUE(wait_until([&] { return shows_the_account(driver.invoke("get_connected_account")); }, kBound));
}

}  // namespace
}  // namespace halvenor::host
