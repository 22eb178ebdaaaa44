#pragma once
// The real window, in the dark or the light theme (the test's parameter), of a computer that the fake
// service knows: it answers the account and the first steps, serves the test runtime, which is installed,
// and every connection check's record comes after every sync of the test, so that no check is due at a
// start. Shared by the whole-program tests of changes of screen and of late answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "connection/test_settings.hpp"
#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/build_paths.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host::program_session {

constexpr char kOrganization[] = "Северный ветер";
constexpr char kOwner[] = "Анна Смирнова";
constexpr char kComputer[] = "Ноутбук Анны";

// The service's answers for the account and for the first steps (the panel whose late arrival pushed
// everything below it down).
inline const std::string kIdentityReply =
    Json({{"client", {{"organizationName", kOrganization}, {"ownerName", kOwner}, {"displayName", kComputer}}}}).dump();
inline const std::string kFirstUseReply =
    Json({{"firstUse", {{"steps", {{"computer", true}, {"apps", true}, {"task", false}, {"memory", false}}}, {"complete", false}}}})
        .dump();

inline std::string utc_after(std::chrono::seconds offset) {
  return support::format_utc(std::chrono::system_clock::now() + offset);
}

class ConnectedWindow : public ::testing::TestWithParam<const char*> {
 protected:
  // Screenshots are kept under test-results/`shots` in the build folder.
  explicit ConnectedWindow(const std::string& shots) : shots_folder_(testing::binary_dir() / "test-results" / shots) {}

  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    fs::remove(Session::opened_pages());
    forget_everything();
    fake_.reply_with(testing::FakeZentrik::Endpoint::identity, 200, kIdentityReply);
    fake_.reply_with(testing::FakeZentrik::Endpoint::first_use, 200, kFirstUseReply);
    runtime_.serve(fake_);
    runtime_.install_into(home_folder());
    runtime_.edit_state([&](Json& state) { state["connection_check"] = {{"record", check_}, {"write_file", true}}; });
    // WebKitGTK takes the page's colour scheme from the toolkit's theme.
    setenv("GTK_THEME", theme() == std::string("dark") ? "Adwaita:dark" : "Adwaita", 1);
    // An answer held at the service waits for the test to let it go, never for the window's own bound
    // on the request, which a slow step of the test on a loaded machine could otherwise outlast.
    setenv(std::string(connection::kTestRequestTimeoutVariable).c_str(), "600", 1);
    fs::create_directories(shots_folder_);
  }

  // Nothing the test held back outlives it: neither the service's answers nor the runtime's syncs.
  void TearDown() override {
    fake_.release_held();
    runtime_.release_syncs();
    unsetenv("GTK_THEME");
    unsetenv(std::string(connection::kTestRequestTimeoutVariable).c_str());
  }

  static const char* theme() { return GetParam(); }

  void keep(WebDriver& driver, const std::string& screen, WindowSize size) {
    keep_screenshot(driver, shots_folder_, screen, theme(), size);
  }

  // A computer connected as `id` whose sync client synced 5 minutes ago and checked the apps after that.
  void connect_synced(const std::string& id) {
    const ConnectedClient client = connect_computer(fake_, id);
    write_last_sync(client, utc_after(-std::chrono::minutes(5)));
    std::ofstream(client_folder() / "connection-check.json") << check_.dump();
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
  // Every check's record, later than every sync of the test, so that no check predates its sync.
  const Json check_ = {{"checkedAt", utc_after(std::chrono::minutes(30))},
                       {"status", "ok"},
                       {"apps", Json::array({working_app("codex"), working_app("claude")})}};

 private:
  fs::path shots_folder_;
};

}  // namespace halvenor::host::program_session
