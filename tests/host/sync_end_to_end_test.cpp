// Syncing end to end: the real program under WebDriver, connected through the fake service over
// loopback HTTPS with its client in a real keyring, and the test runtime (Debian's python3 behind a
// wrapper, a scriptable sync client) either already installed in the temporary home or installed from
// the fake's signed feed. A sync asked for from the page or the tray runs the client once, with the
// stored token only in its environment; the window hears the overview at the start and at the end; the
// success is recorded; a press meanwhile starts nothing. Without a runtime, the connection check
// answers each way the runtime can fail to be made ready. A client killed in the middle of its run shows
// as ended at once and, after the program's next start, as interrupted. A copy of another client that
// a takeover once kept never comes back over the connected one. A new connection shows nothing of what
// the one before it left.

#include <gtest/gtest.h>
#include <signal.h>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "platform/linux/credential_entry.hpp"
#include "support/json.hpp"
#include "testing/notification_server.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using testing::TestRuntime;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr std::string_view kIndexPath = "/downloads/client-runtime/latest.json";

// Every "authorization-status" phase and every "sync-overview" the page hears.
constexpr char kWatchSync[] = R"js(
  const done = arguments[0];
  window.__phases = [];
  window.__overviews = [];
  Promise.all([
    window.__HALVENOR__.listen("authorization-status", (status) => window.__phases.push(status.phase)),
    window.__HALVENOR__.listen("sync-overview", (overview) => window.__overviews.push(overview)),
  ]).then(() => done(true), (error) => done(String(error)));
)js";

fs::path home() { return fs::path(std::getenv("HOME")); }

class SyncEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    TestRuntime::use_feed_of(fake_);
    fs::remove(Session::opened_pages());
    fs::remove_all(home() / ".zentrik");
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "managed-client"});
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "takeover-earlier-client"});
  }

  void TearDown() override {
    // A held sync must not outlive its test.
    runtime_.release_syncs();
  }

  // The stored identity as another client of the keyring reads it.
  static Json stored_client() {
    const auto stored = secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "managed-client"});
    return Json::parse(stored, nullptr, false);
  }

  // Connects the computer as the user would: a request from the page, approved at the service, found
  // by the program's polling. Returns the connected client's id; from then on the page records the
  // overviews it hears, and the client's runs are recorded afresh.
  std::string connect(WebDriver& driver) {
    if (driver.run(kWatchSync) != Json(true)) {
      ADD_FAILURE() << "the page does not listen";
      return "";
    }
    const Json started = driver.invoke(
        "start_authorization", {{"input", {{"displayName", "Test computer"}, {"providers", {"codex", "claude"}}}}});
    if (started.value("ok", false) != true) {
      ADD_FAILURE() << started.dump();
      return "";
    }
    fake_.approve(fake_.last_authorization().id, true);
    EXPECT_TRUE(wait_until([&] {
      const Json heard = driver.run("arguments[0](window.__phases)");
      return heard.is_array() && !heard.empty() && heard.back() == "ready";
    }, std::chrono::seconds(60))) << driver.run("arguments[0](window.__phases)").dump() << "\n" << requests_seen();
    const Json snapshot = driver.invoke("get_companion_snapshot");
    const Json id = snapshot.value("/value/authorization/clientId"_json_pointer, Json());
    driver.run("window.__overviews = []; arguments[0](true)");
    runtime_.clear_runs();
    return id.is_string() ? id.get<std::string>() : "";
  }

  // Waits until the client's sync run has started; false when none did and the sync has ended.
  bool wait_for_sync_start(WebDriver& driver) {
    (void)wait_until([&] {
      if (!runtime_.runs("sync").empty()) return true;
      const Json heard = overviews(driver);
      return heard.is_array() && heard.size() >= 2;
    }, std::chrono::seconds(120));
    return runtime_.runs("sync").size() == 1;
  }

  // What the fake has been asked, one request a line: for the reports of failures.
  std::string requests_seen() const {
    std::string seen;
    for (const auto& request : fake_.requests()) seen += request.method + " " + request.path + "\n";
    return seen;
  }

  static Json overviews(WebDriver& driver) { return driver.run("arguments[0](window.__overviews)"); }

  // Waits until the page has heard `count` overviews and the last is no longer "running".
  static Json wait_for_overviews(WebDriver& driver, std::size_t count) {
    Json heard;
    EXPECT_TRUE(wait_until([&] {
      heard = overviews(driver);
      return heard.is_array() && heard.size() >= count && heard.back().value("state", "") != "running";
    }, std::chrono::seconds(120))) << heard.dump();
    return heard;
  }

  // The sync run took the stored client, its token in the environment and nowhere on the command line.
  void expect_run_of_stored_client(const testing::TestClientRun& run, const std::string& client_id) {
    const Json stored = stored_client();
    ASSERT_TRUE(stored.is_object() && stored.contains("client") && stored["client"].is_object()) << stored.dump();
    const std::string token = stored["client"].value("clientToken", "");
    ASSERT_FALSE(token.empty()) << stored.dump();
    EXPECT_EQ(run.tokens, (std::map<std::string, std::string>{{"ZENTRIK_CLIENT_TOKEN", token}}));
    for (const auto& argument : run.arguments) EXPECT_EQ(argument.find(token), std::string::npos) << argument;
    EXPECT_EQ(run.option("--client-id"), client_id);
    EXPECT_EQ(run.option("--control-plane-url"), fake_.api_origin());
    EXPECT_EQ(run.working_folder, home());
    EXPECT_EQ(run.arguments.at(0), "-E");
    EXPECT_EQ(run.arguments.at(1), "-s");
  }

  // last-success.json names the client and the end the sync client wrote.
  static void expect_success_recorded(const std::string& client_id) {
    const Json last_run = Json::parse(read_text(home() / ".zentrik/client/last-run.json"), nullptr, false);
    ASSERT_TRUE(last_run.is_object());
    const std::string completed = last_run.value("completedAt", "");
    EXPECT_EQ(read_text(home() / ".zentrik/companion/last-success.json"),
              Json({{"clientId", client_id}, {"completedAt", completed}, {"version", 1}}).dump());
  }

  // With the runtime installed and the computer connected: a press starts the client, whose sync is
  // held while a second press answers; once released, the one sync ends in success. `press` answers
  // the state that the overview shows right after it.
  void sync_once_with_a_second_press(const std::function<Json(WebDriver&)>& press) {
    runtime_.serve(fake_);
    runtime_.install_into(home());
    WebDriver driver;
    const std::string client_id = connect(driver);
    ASSERT_FALSE(client_id.empty());
    runtime_.hold_syncs();

    press(driver);
    ASSERT_TRUE(wait_for_sync_start(driver)) << overviews(driver).dump();
    EXPECT_EQ(press(driver), Json("running"));
    runtime_.release_syncs();

    const Json heard = wait_for_overviews(driver, 2);
    ASSERT_EQ(heard.size(), 2u) << heard.dump();
    // The start's overview lays the supervisor's state over the files, which say "never" until then.
    EXPECT_EQ(heard.front().value("state", ""), "running") << heard.dump();
    EXPECT_EQ(heard.back().value("state", ""), "succeeded") << heard.dump();
    EXPECT_EQ(heard.back().value("lastSuccessAt", ""), heard.back().value("completedAt", "-")) << heard.dump();
    const auto runs = runtime_.runs("sync");
    ASSERT_EQ(runs.size(), 1u);
    expect_run_of_stored_client(runs[0], client_id);
    EXPECT_EQ(runs[0].option("--scheduler"), "companion");
    expect_success_recorded(client_id);
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  TestRuntime runtime_;
};

TEST_F(SyncEndToEnd, SyncNowFromThePageRunsTheClientOnceAndASecondPressMeanwhileStartsNothing) {
  sync_once_with_a_second_press([](WebDriver& driver) {
    const Json answer = driver.invoke("sync_now");
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("/value/state"_json_pointer, Json());
  });
}

TEST_F(SyncEndToEnd, SyncFromTheTrayRunsTheClientOnceAndASecondClickMeanwhileStartsNothing) {
  sync_once_with_a_second_press([](WebDriver& driver) {
    const std::string owner = name_owner(std::string(app::kIdentifier));
    const auto menu = read_menu(owner);
    EXPECT_EQ(menu.size(), 3u);
    if (menu.size() != 3u) return Json();
    EXPECT_EQ(menu[1].first, "Синхронизировать сейчас");
    click(owner, menu[1].second);
    // The tray drops the answer; the page's own request comes after the click has been handled.
    return driver.invoke("get_sync_overview").value("/value/state"_json_pointer, Json());
  });
}

TEST_F(SyncEndToEnd, SyncNowWithoutARuntimeInstallsItFromTheFeedAndStartsTheClient) {
  const Json manifest = runtime_.serve(fake_);
  WebDriver driver;
  const std::string client_id = connect(driver);
  ASSERT_FALSE(client_id.empty());

  const Json first = driver.invoke("sync_now");
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const Json heard = wait_for_overviews(driver, 2);
  ASSERT_EQ(heard.size(), 2u) << heard.dump();
  EXPECT_EQ(heard.back().value("state", ""), "succeeded") << heard.dump();
  EXPECT_EQ(heard.back().value("runtimeId", ""), testing::kTestRuntimeId) << heard.dump();

  // The installer ran with the sync options (no scheduler: there was no script yet), then the client.
  const auto installs = runtime_.runs("install");
  ASSERT_EQ(installs.size(), 1u);
  expect_run_of_stored_client(installs[0], client_id);
  EXPECT_FALSE(installs[0].has("--scheduler"));
  EXPECT_EQ(installs[0].interpreter,
            (home() / ".zentrik/runtime" / testing::kTestRuntimeId / "python/bin/python3").string());
  EXPECT_EQ(runtime_.runs("sync").size(), 1u);
  expect_success_recorded(client_id);
  EXPECT_EQ(fake_.requests_for(testing::FakeZentrik::runtime_archive_path(manifest)).size(), 1u);

  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(home() / ".zentrik/runtime")) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{std::string(testing::kTestRuntimeId), "current.json"}));
}

// A copy of a client that an earlier takeover replaced, left in the keyring with no takeover under way:
// every sync runs as the connected client, which stays stored, and the copy is gone; a disconnection
// and a new connection remove such a copy as well.
TEST_F(SyncEndToEnd, AClientAnEarlierTakeoverKeptNeverComesBackOverTheConnectedOne) {
  runtime_.serve(fake_);
  runtime_.install_into(home());
  const auto kept = platform::linux_impl::takeover_earlier_client_entry();
  const auto keep_a_left_client = [&] {
    const Json left = {{"client",
                        {{"id", "client-left"},
                         {"clientToken", "token-left"},
                         {"displayName", "Left computer"},
                         {"providers", {"codex"}},
                         {"updatePolicy", "automatic"}}},
                       {"releaseTrust", fake_.release_trust()}};
    ASSERT_TRUE(kept->write(left.dump()).has_value());
  };
  // Read as another client of the keyring would.
  const auto kept_text = [] {
    return secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "takeover-earlier-client"});
  };
  const auto sync_as = [&](WebDriver& driver, const std::string& client_id) {
    driver.run("window.__overviews = []; arguments[0](true)");
    runtime_.clear_runs();
    const Json started = driver.invoke("sync_now");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const Json heard = wait_for_overviews(driver, 2);
    EXPECT_EQ(heard.back().value("state", ""), "succeeded") << heard.dump();
    const auto runs = runtime_.runs("sync");
    ASSERT_EQ(runs.size(), 1u);
    expect_run_of_stored_client(runs[0], client_id);
    EXPECT_EQ(stored_client().value("/client/id"_json_pointer, Json()), Json(client_id));
  };
  const auto no_copy = [&] { return kept_text().empty(); };

  WebDriver driver;
  const std::string client_id = connect(driver);
  ASSERT_FALSE(client_id.empty());
  keep_a_left_client();
  for (int sync = 0; sync < 2; ++sync) sync_as(driver, client_id);
  EXPECT_TRUE(no_copy()) << kept_text();

  keep_a_left_client();
  const Json disconnected = driver.invoke("disconnect_computer");
  ASSERT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  EXPECT_TRUE(no_copy()) << kept_text();

  keep_a_left_client();
  const std::string connected_again = connect(driver);
  ASSERT_FALSE(connected_again.empty());
  // Removed once the window has heard of the connection.
  EXPECT_TRUE(wait_until(no_copy)) << kept_text();
  sync_as(driver, connected_again);
}

// A connection that failed at the program's side, then synced and checked its connection with consents
// waiting, is ended; the next connection, before a sync of its own, shows none of it: the overview has
// no failure (nor the supervisor's), there is no last check and no consent waiting, and the window's
// status says nothing failed.
TEST_F(SyncEndToEnd, ANewConnectionShowsNothingOfTheOneBefore) {
  runtime_.serve(fake_);
  runtime_.install_into(home());
  const Json check = {{"checkedAt", support::format_utc(std::chrono::system_clock::now())},
                      {"status", "ok"},
                      {"apps", Json::array({{{"provider", "codex"}, {"status", "ok"}}})}};
  runtime_.edit_state([&](Json& state) {
    state["connection_check"] = {{"record", check}, {"write_file", true}};
    state["consents"] = {{"items", Json::array({{{"key", "mcp:tracker:0123456789abcdef"},
                                                 {"kind", "mcp"},
                                                 {"title", "Трекер"},
                                                 {"detail", "Чтение задач"}}})}};
  });
  // The earlier connection's one notification, shown and kept in the window's attention list.
  const testing::notification_server::Server server("body actions", Session::root() / "reconnect-notifications.log");
  fake_.reply_to_action_in_turn(
      "claim", {testing::FakeZentrik::Reply::exactly(200, R"({"enabled":true,"ownerKnown":true,"notifications":[)"
                                                 R"({"id":"outbound-0123456789abcdef0123456789abcdef","kind":"mentioned","path":"/activity"}]})")});
  WebDriver driver;
  const std::string earlier = connect(driver);
  ASSERT_FALSE(earlier.empty());
  const auto recent = [&] { return driver.invoke("get_notification_settings").value("/value/recent"_json_pointer, Json()); };
  ASSERT_EQ(driver.invoke("set_notifications_on_this_computer", {{"enabled", true}}).value("ok", false), true);
  ASSERT_TRUE(wait_until([&] { return recent().size() == 1; })) << recent().dump();
  const auto sync_ending = [&](const std::string& state) {
    driver.run("window.__overviews = []; arguments[0](true)");
    const Json started = driver.invoke("sync_now");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const Json heard = wait_for_overviews(driver, 2);
    EXPECT_EQ(heard.back().value("state", ""), state) << heard.dump();
  };
  // The runtime index answers 503: the run fails before the client starts.
  fake_.serve_download(kIndexPath, {.status = 503});
  sync_ending("failed");
  EXPECT_NE(read_text(home() / ".zentrik/client/companion-failure.json").find("runtime_server_error"), std::string::npos);
  runtime_.serve(fake_);
  sync_ending("succeeded");
  const Json checked = driver.invoke("check_connection");
  ASSERT_EQ(checked.value("/value/supported"_json_pointer, Json()), Json(true)) << checked.dump();
  ASSERT_EQ(driver.invoke("last_connection_check").value("/value/checkedAt"_json_pointer, Json()), check["checkedAt"]);
  ASSERT_EQ(driver.invoke("pending_consents").value("/value"_json_pointer, Json()).size(), 1u);

  const Json disconnected = driver.invoke("disconnect_computer");
  ASSERT_EQ(disconnected.value("ok", false), true) << disconnected.dump();
  // A sync the new connection starts itself stays its own: held, it reads as running.
  runtime_.hold_syncs();
  const std::string later = connect(driver);
  ASSERT_FALSE(later.empty());
  ASSERT_NE(later, earlier);

  const Json overview = driver.invoke("get_sync_overview");
  ASSERT_EQ(overview.value("ok", false), true) << overview.dump();
  const Json state = overview["value"]["state"];
  EXPECT_TRUE(state == "never" || state == "running") << overview.dump();
  for (const char* key : {"completedAt", "stage", "reason", "lastSuccessAt"}) {
    EXPECT_EQ(overview["value"][key], Json()) << key << ": " << overview.dump();
  }
  EXPECT_EQ(driver.invoke("last_connection_check"), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(driver.invoke("pending_consents"), Json({{"ok", true}, {"value", Json::array()}}));
  EXPECT_EQ(recent(), Json::array());

  open_connected_in_russian(driver);
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".sync-title"); })) << page_value(driver, "document.body.innerText");
  // The text of closed details too: "Подробнее" must hold no earlier check either.
  const std::string text = page_value(driver, "document.body.textContent").get<std::string>();
  for (const char* earlier_result : {"Синхронизация не удалась", "Восстановить синхронизацию", "Проверено", "Трекер"}) {
    EXPECT_EQ(text.find(earlier_result), std::string::npos) << earlier_result << " in\n" << text;
  }
}

// Whether the status panel's button can be pressed; null while there is none.
Json status_button_enabled(WebDriver& driver) {
  return driver.run("const b = document.querySelector('.status-row button'); arguments[0](b ? !b.disabled : null);");
}

TEST_F(SyncEndToEnd, AClientKilledMidRunNoLongerShowsRunningNorAfterTheNextStart) {
  runtime_.serve(fake_);
  runtime_.install_into(home());
  {
    WebDriver driver;
    ASSERT_FALSE(connect(driver).empty());
    runtime_.hold_syncs();
    const Json started = driver.invoke("sync_now");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(wait_for_sync_start(driver)) << overviews(driver).dump();
    // The client has written its run record and waits: it dies now, as the system kills it, with what
    // it started.
    const Json group = runtime_.runs("sync").front().line.value("group", Json());
    ASSERT_TRUE(group.is_number_integer()) << runtime_.runs("sync").front().line.dump();
    ASSERT_EQ(::kill(-group.get<pid_t>(), SIGKILL), 0);

    const Json heard = wait_for_overviews(driver, 2);
    ASSERT_EQ(heard.size(), 2u) << heard.dump();
    EXPECT_EQ(heard.back().value("state", ""), "failed") << heard.dump();
    EXPECT_TRUE(wait_until([&] { return status_button_enabled(driver) == Json(true); }));
  }
  // The record of the run it did not end stays behind for the next start of the program.
  ASSERT_TRUE(fs::exists(home() / ".zentrik/client/current-run.json"));
  ASSERT_TRUE(wait_until([] { return !name_has_owner(std::string(app::kIdentifier)); }));
  WebDriver driver;
  const Json overview = driver.invoke("get_sync_overview");
  EXPECT_EQ(overview.value("/value/state"_json_pointer, Json()), Json("interrupted")) << overview.dump();
  EXPECT_TRUE(wait_until([&] { return status_button_enabled(driver) == Json(true); }));
}

// A sync client's run (held) ends with the program, with what it started in its group: at the tray's
// «Выйти» and when the program is killed.
TEST_F(SyncEndToEnd, TheClientsRunEndsWithTheProgramAtAQuitOrAKill) {
  runtime_.serve(fake_);
  runtime_.install_into(home());
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "kill");
    runtime_.clear_runs();
    WebDriver driver;
    if (quit) {
      ASSERT_FALSE(connect(driver).empty());
    }
    runtime_.hold_syncs();
    const Json started = driver.invoke("sync_now");
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == 1; }, std::chrono::seconds(120)));
    end_program_and_expect_run_ended(quit, runtime_.runs("sync").front().line);
  }
}

// Each way the runtime cannot be made ready, with none installed, and the code the check answers.
TEST_F(SyncEndToEnd, CheckConnectionWithoutARuntimeAnswersTheRuntimeCodes) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeZentrik&, const TestRuntime&)> serve;
    bool refused = false;
    std::string code;
  };
  const std::vector<Case> cases{
      {"refused connection", [](auto&, const auto&) {}, true, "runtime_connection_unavailable"},
      {"HTTP 500",
       [](testing::FakeZentrik& fake, const TestRuntime&) {
         fake.serve_download(kIndexPath, {.status = 500});
       },
       false, "runtime_server_error"},
      {"bad signature",
       [](testing::FakeZentrik& fake, const TestRuntime& runtime) {
         const testing::FeedSigningKey other(fake.release_key_id());
         const auto archive = runtime.archive();
         const auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, testing::kTestRuntimeId, archive);
         fake.serve_runtime_index(other.index(manifest, testing::kTestRuntimeTarget));
         fake.serve_download(testing::FakeZentrik::runtime_archive_path(manifest), {.bytes = archive});
       },
       false, "runtime_verification_failed"},
      {"failing self-test",
       [](testing::FakeZentrik& fake, const TestRuntime& runtime) {
         runtime.serve(fake, testing::kTestRuntimeId, runtime.archive(testing::kFailingInterpreter));
       },
       false, "runtime_installation_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".zentrik");
    c.serve(fake_, runtime_);
    // Nothing listens on a port just given back.
    if (c.refused) setenv("HALVENOR_TEST_DOWNLOAD_ORIGIN", ("https://127.0.0.1:" + std::to_string(free_port())).c_str(), 1);
    {
      WebDriver driver;
      const Json answer = driver.invoke("check_connection");
      EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
      EXPECT_EQ(answer["error"].value("code", ""), c.code) << answer.dump();
    }
    TestRuntime::use_feed_of(fake_);
    EXPECT_FALSE(fs::exists(home() / ".zentrik/runtime/current.json"));
    EXPECT_TRUE(runtime_.runs().empty());
  }
}

}  // namespace
}  // namespace halvenor::host
