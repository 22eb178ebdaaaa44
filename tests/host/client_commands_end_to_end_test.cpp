// The sync client's commands invoked from the real window's page, against the test runtime installed in
// the temporary home and its scripted sync client: the consents it lists and one granted, the connection
// check it prints after its log lines, the last check it left in its file, and restoring sync.

#include <gtest/gtest.h>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;

// Registers `Session` as a global test environment; Google Test takes ownership of it. The pointer
// is kept only so the registration runs during static initialization.
[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

class ClientCommandsEndToEnd : public ::testing::Test {
 protected:
  // Order matters. The program and the runtime are pointed at the fake service, and earlier state
  // and the autostart entry are wiped, so the restore test can assert the entry is absent. Then
  // the computer is connected to get the client whose id the sync runs are checked against, and
  // the runtime is served and installed into the temporary home.
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
    fs::remove(autostart_entry());
    client_ = connect_computer(fake_, "client-with-runtime");
    runtime_.serve(fake_);
    runtime_.install_into(home_folder());
  }

  static fs::path autostart_entry() {
    return Session::config_home() / "autostart" / std::string(platform::linux_impl::kAutostartEntryName);
  }

  // The command's value; a failure ends the test with what the program answered.
  static Json value_of(const Json& answer) {
    // A missing "ok" member counts as failure. A missing "value" yields a null `Json`.
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", Json());
  }

  // Waits up to 120 seconds for the first sync run, then requires the count to be exactly one at
  // that moment.
  bool one_sync_started() {
    return wait_until([&] { return !runtime_.runs("sync").empty(); }, std::chrono::seconds(120)) &&
           runtime_.runs("sync").size() == 1;
  }

  // Declared before `fake_` because members are built in declaration order and `fake_` is given
  // this clock.
  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
  ConnectedClient client_;
};

// Two consents are listed, and listing runs nothing. Granting the first answers with the remaining
// list and runs `--grant-consent` once with that key and no other tokens. It then starts exactly
// one sync for the connected client, and the list afterwards holds only the second consent.
TEST_F(ClientCommandsEndToEnd, AGrantedConsentRunsTheGrantStartsOneSyncAndLeavesTheList) {
  const Json first = {{"key", "mcp:github-server:0123456789abcdef"},
                      {"kind", "mcp"},
                      {"title", "GitHub"},
                      {"detail", "npx github-mcp-server"}};
  const Json second = {
      {"key", "skill:review.notes:fedcba9876543210"}, {"kind", "skill"}, {"title", "Заметки"}, {"detail", "ревью"}};
  runtime_.set_pending_consents(home_folder(), Json::array({first, second}));
  WebDriver driver;

  EXPECT_EQ(value_of(driver.invoke("pending_consents")), Json::array({first, second}));
  EXPECT_TRUE(runtime_.runs().empty());

  EXPECT_EQ(value_of(driver.invoke("grant_consent", {{"key", first["key"]}})), Json::array({second}));
  const auto grants = runtime_.runs("grant-consent");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].option("--grant-consent"), first["key"].get<std::string>());
  EXPECT_TRUE(grants[0].tokens.empty()) << grants[0].line.dump();
  EXPECT_TRUE(one_sync_started()) << runtime_.runs().size() << " runs";
  EXPECT_EQ(runtime_.runs("sync").front().option("--client-id"), client_.id);
  EXPECT_EQ(value_of(driver.invoke("pending_consents")), Json::array({second}));
}

// The scripted client prints log lines, then the record, and exits with 3. The command still
// succeeds with the record, filling absent members with null or empty values and dropping the
// unknown `extra` member.
TEST_F(ClientCommandsEndToEnd, TheConnectionCheckIsTheRecordPrintedAfterTheLogLines) {
  const Json record = {{"checkedAt", "2026-12-13T10:00:00Z"},
                       {"status", "degraded"},
                       {"apps",
                        {{{"provider", "codex"},
                          {"status", "connected"},
                          {"services", {{{"service", "memory"}, {"status", "ok"}, {"tools", 3}, {"projects", Json::array()}}}},
                          {"projects", {{{"projectId", "p-1"}, {"status", "linked"}}}},
                          {"extra", {{"from", "a newer client"}}}}}}};
  runtime_.edit_state([&](Json& state) {
    state["connection_check"] = {{"log_lines", {"checking codex", "  memory: 3 tools", "checking claude"}},
                                 {"record", record},
                                 {"exit_code", 3}};
  });
  WebDriver driver;
  // Every member in full, the unknown one left out; an exit code does not matter once a record came.
  const Json expected = {
      {"supported", true},
      {"check",
       {{"checkedAt", "2026-12-13T10:00:00Z"},
        {"status", "degraded"},
        {"apps",
         {{{"provider", "codex"},
           {"status", "connected"},
           {"reason", nullptr},
           {"workSessions", nullptr},
           {"services",
            {{{"service", "memory"},
              {"status", "ok"},
              {"reason", nullptr},
              {"message", nullptr},
              {"tools", 3},
              {"projects", Json::array()}}}},
           {"projects", {{{"projectId", "p-1"}, {"status", "linked"}, {"reason", nullptr}}}}}}}}}};
  EXPECT_EQ(value_of(driver.invoke("check_connection")), expected);
  const auto checks = runtime_.runs("check-connection");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].has("--check-connection"));
  // The check runs in the home folder the runtime was installed into.
  EXPECT_EQ(checks[0].working_folder, home_folder());
  EXPECT_TRUE(checks[0].tokens.empty()) << checks[0].line.dump();
  // The check leaves the file alone.
  EXPECT_FALSE(fs::exists(client_folder() / "connection-check.json"));
}

// With no file, the command answers null. Once the file exists, it is parsed without running the
// client: the missing app status becomes "", `reason` and `code` become null, and the missing
// arrays become empty.
TEST_F(ClientCommandsEndToEnd, TheLastConnectionCheckIsTheRecordInTheClientsFile) {
  WebDriver driver;
  EXPECT_EQ(value_of(driver.invoke("last_connection_check")), Json());
  std::ofstream(client_folder() / "connection-check.json")
      << R"({"checkedAt":"2026-12-12T08:30:00Z","status":"ok","apps":[{"provider":"claude","workSessions":{"status":"ok","at":"2026-12-12T08:29:00Z"}}]})";
  const Json expected = {{"checkedAt", "2026-12-12T08:30:00Z"},
                         {"status", "ok"},
                         {"apps",
                          {{{"provider", "claude"},
                            {"status", ""},
                            {"reason", nullptr},
                            {"workSessions", {{"status", "ok"}, {"code", nullptr}, {"at", "2026-12-12T08:29:00Z"}}},
                            {"services", Json::array()},
                            {"projects", Json::array()}}}}};
  EXPECT_EQ(value_of(driver.invoke("last_connection_check")), expected);
  EXPECT_TRUE(runtime_.runs().empty()) << "nothing is run for it";
}

// Restoring sync creates the autostart entry, starts exactly one sync for the connected client,
// and makes the snapshot report `launchAtLogin` as true.
TEST_F(ClientCommandsEndToEnd, RestoringSyncTurnsOnLaunchAtLoginAndStartsASync) {
  WebDriver driver;
  // The panel that offers it shows once the window has found the computer connected.
  open_connected_in_russian(driver);
  ASSERT_FALSE(fs::exists(autostart_entry()));
  const Json overview = value_of(driver.invoke("restore_sync"));
  EXPECT_TRUE(overview.is_object()) << overview.dump();
  EXPECT_TRUE(fs::exists(autostart_entry()));
  // The program's canonical path is put through the same `Exec` quoting, and the surrounding
  // newlines make the match a whole line of the entry.
  const std::string exec = "\nExec=" + platform::linux_impl::desktop_exec_argument(fs::canonical(kProgram).string()) + "\n";
  EXPECT_NE(read_text(autostart_entry()).find(exec), std::string::npos) << read_text(autostart_entry());
  EXPECT_TRUE(one_sync_started()) << runtime_.runs().size() << " runs";
  EXPECT_EQ(runtime_.runs("sync").front().option("--client-id"), client_.id);
  EXPECT_EQ(value_of(driver.invoke("get_companion_snapshot"))["launchAtLogin"], Json(true));
}

}  // namespace
}  // namespace halvenor::host
