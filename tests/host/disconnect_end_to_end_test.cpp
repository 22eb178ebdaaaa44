// Disconnecting the computer from the real window: the user's two clicks, the service told with the
// stored credentials, the client gone from the keyring, `connection.json` naming no client, the event
// the page hears and the setup form it returns to; with the service not answering, the credentials kept
// in the keyring's outbox and delivered by the supervisor's next flush once the service answers again.
// A program killed halfway (the service's answer or the runtime index hanging) leaves a disconnection
// that its next start finishes; while one waits on the service, no sync starts from the tray or the page.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "support/time.hpp"
#include "testing/polling.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;
using Script = testing::FakeZentrik::Script;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr char kCleared[] = R"({"clientId":null,"version":1})";
constexpr std::string_view kIndexPath = "/downloads/client-runtime/latest.json";

class DisconnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    forget_everything();
    client_ = connect_computer(fake_, "client-to-disconnect");
  }

  // Nothing the test held back outlives it.
  void TearDown() override { runtime_.release_syncs(); }

  // Opens the connected window, watches for the event and disconnects as the user does.
  void disconnect_from_window(WebDriver& driver) {
    open_connected_in_russian(driver);
    disconnect_in_window(driver);
  }

  // The same in the window already open.
  void disconnect_in_window(WebDriver& driver) {
    ASSERT_EQ(listen_in_page(driver, "computer-disconnected", "__disconnected"), Json(true));
    press(driver, "Отключить этот компьютер");
    press(driver, "Отключить");
    ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                           std::chrono::seconds(120)))
        << page_value(driver, "document.body.innerText").dump();
    EXPECT_TRUE(wait_until([&] { return page_value(driver, "window.__disconnected") == Json::array({nullptr}); }))
        << page_value(driver, "window.__disconnected").dump();
  }

  // The local side of a finished disconnection.
  void expect_disconnected_here() {
    EXPECT_EQ(keyring_text(managed_client()), "");
    EXPECT_EQ(read_text(client_folder() / "connection.json"), kCleared);
  }

  // Every disconnect request so far carried this computer's stored credentials.
  void expect_requests_name_the_client(std::size_t count) {
    EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), std::vector<ConnectedClient>(count, client_));
  }

  // Disconnects from the window and kills the program once `reached` holds, as the system would end a
  // process that is taking too long or a machine that goes down; then the credentials are in the outbox
  // and the client is still in the keyring.
  void kill_during_disconnection(const std::function<bool()>& reached) {
    WebDriver driver;
    open_connected_in_russian(driver);
    press(driver, "Отключить этот компьютер");
    press(driver, "Отключить");
    ASSERT_TRUE(wait_until(reached, std::chrono::seconds(120))) << fake_.hits(Endpoint::disconnect) << " requests";
    ASSERT_TRUE(kill_program());
    EXPECT_EQ(keyring_text(pending_revocations()), outbox_of(client_));
    EXPECT_NE(keyring_text(managed_client()), "");
  }

  void end_program_while_the_client_lets_go(bool quit);

  // The next start with the service answering: the window offers the setup form, the client is gone
  // from the keyring and from the installed sync client, and the service has the disconnection.
  void expect_next_start_finishes_it(std::size_t requests) {
    runtime_.serve(fake_);
    WebDriver driver;
    ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                           std::chrono::seconds(120)))
        << page_value(driver, "document.body.innerText").dump();
    // The window leaves as the client is deleted; connection.json is cleared once the client's run is over.
    EXPECT_TRUE(wait_until([&] { return read_text(client_folder() / "connection.json") == kCleared; },
                           std::chrono::seconds(120)));
    expect_disconnected_here();
    EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
    EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, std::chrono::seconds(120)))
        << keyring_text(pending_revocations());
    expect_requests_name_the_client(requests);
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::TestRuntime runtime_;
  ConnectedClient client_;
};

TEST_F(DisconnectEndToEnd, TheInstalledClientForgetsItsConnectionWithoutSeeingTheToken) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  WebDriver driver;
  disconnect_from_window(driver);
  expect_requests_name_the_client(1);
  expect_disconnected_here();
  // Everything was removed, so the window has nothing to add.
  EXPECT_FALSE(driver.page_says("Компьютер отключён")) << page_value(driver, "document.body.innerText");
  const auto runs = runtime_.runs("disconnect");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].option("--client-id"), client_.id);
  EXPECT_EQ(runs[0].option("--control-plane-url"), fake_.api_origin());
  EXPECT_EQ(runs[0].working_folder, home_folder());
  EXPECT_TRUE(runs[0].tokens.empty()) << runs[0].line.dump();
  for (const auto& argument : runs[0].arguments) EXPECT_EQ(argument.find(client_.token), std::string::npos) << argument;
}

TEST_F(DisconnectEndToEnd, TheServiceIsToldAndTheWindowReturnsToTheSetupForm) {
  WebDriver driver;
  disconnect_from_window(driver);
  expect_requests_name_the_client(1);
  expect_disconnected_here();
  EXPECT_EQ(keyring_text(pending_revocations()), "");
  // No runtime could be had from the fake, so the sync client did not confirm its part.
  EXPECT_TRUE(driver.page_says("Компьютер отключён. Часть добавленного")) << page_value(driver, "document.body.innerText");
  EXPECT_FALSE(driver.page_says("Сервис сейчас не отвечает"));
  const Json snapshot = driver.invoke("get_companion_snapshot");
  EXPECT_EQ(snapshot["value"]["authorization"], Json()) << snapshot.dump();
}

TEST_F(DisconnectEndToEnd, WithTheServiceDownTheCredentialsWaitInTheOutboxUntilTheNextFlush) {
  fake_.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503)});
  WebDriver driver;
  disconnect_from_window(driver);
  expect_disconnected_here();
  EXPECT_TRUE(driver.page_says("Сервис сейчас не отвечает")) << page_value(driver, "document.body.innerText");
  // Unless a flush has already delivered them, the outbox holds exactly the stored credentials.
  const std::string outbox = keyring_text(pending_revocations());
  EXPECT_TRUE(outbox == outbox_of(client_) || (outbox.empty() && fake_.hits(Endpoint::disconnect) >= 2)) << outbox;

  // The supervisor's next cycle sends them again; the service, back now, records them and the outbox empties.
  EXPECT_TRUE(wait_until([&] { return fake_.hits(Endpoint::disconnect) >= 2 && keyring_text(pending_revocations()).empty(); },
                         std::chrono::seconds(300)))
      << fake_.hits(Endpoint::disconnect) << " requests, outbox " << keyring_text(pending_revocations());
  expect_requests_name_the_client(2);
}

TEST_F(DisconnectEndToEnd, KilledWhileTheRuntimeIndexHangsAfterA503TheNextStartFinishesTheDisconnection) {
  runtime_.install_into(home_folder());
  fake_.reply_in_turn(Endpoint::disconnect, {Reply::exactly(503)});
  fake_.serve_download(kIndexPath, {.stall = true});
  const auto index_before = fake_.requests_for(kIndexPath).size();
  kill_during_disconnection(
      [&] { return fake_.hits(Endpoint::disconnect) == 1 && fake_.requests_for(kIndexPath).size() > index_before; });
  expect_next_start_finishes_it(2);
}

TEST_F(DisconnectEndToEnd, KilledWhileTheDisconnectRequestHangsTheNextStartFinishesTheDisconnection) {
  runtime_.install_into(home_folder());
  runtime_.serve(fake_);
  fake_.script(Endpoint::disconnect, Script::hold);
  kill_during_disconnection([&] { return fake_.hits(Endpoint::disconnect) == 1; });
  // The service goes on to record it; its answer finds no one.
  fake_.wait_for_held(1);
  fake_.release_held();
  expect_next_start_finishes_it(2);
}

TEST_F(DisconnectEndToEnd, WhileTheServiceHangsNeitherTheTrayNorThePageStartsASync) {
  runtime_.install_into(home_folder());
  runtime_.serve(fake_);
  fake_.script(Endpoint::disconnect, Script::hold);
  WebDriver driver;
  open_connected_in_russian(driver);
  ASSERT_EQ(listen_in_page(driver, "sync-overview", "__overviews"), Json(true));
  press(driver, "Отключить этот компьютер");
  press(driver, "Отключить");
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::disconnect) == 1; }, std::chrono::seconds(120)));
  fake_.wait_for_held(1);
  const auto index_before = fake_.requests_for(kIndexPath).size();
  const auto syncs_before = runtime_.runs("sync").size();

  const std::string owner = name_owner(std::string(app::kIdentifier));
  const auto menu = read_menu(owner);
  ASSERT_EQ(menu.size(), 3u);
  ASSERT_EQ(menu[1].first, "Синхронизировать сейчас");
  click(owner, menu[1].second);
  // Answered as while a sync runs; the tray's own answer is dropped.
  const Json answer = driver.invoke("sync_now");
  EXPECT_EQ(answer.value("/value/state"_json_pointer, Json()), Json("running")) << answer.dump();
  EXPECT_EQ(page_value(driver, "window.__overviews"), Json::array());

  fake_.release_held();
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         std::chrono::seconds(120)))
      << page_value(driver, "document.body.innerText").dump();
  expect_disconnected_here();
  // No sync began: none prepared the runtime besides the disconnection, and no client ran one.
  EXPECT_EQ(fake_.requests_for(kIndexPath).size(), index_before + 1);
  EXPECT_EQ(runtime_.runs("sync").size(), syncs_before);
  EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
  EXPECT_EQ(page_value(driver, "window.__overviews"), Json::array());
}

// A connection check still running when the user disconnects ends with the connection: its process is
// gone by the time the window shows the setup form, and what it would have found (a failing app here)
// never shows under the next connection, made from the same window; that one shows its own check, also
// when the window is shown again.
TEST_F(DisconnectEndToEnd, ACheckThatOutlastsItsConnectionEndsWithItAndShowsNothingUnderTheNext) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  const auto record = [](Json apps) {
    // Later than every sync of the test, so that no check is due again once one is shown.
    return Json{{"checkedAt", support::format_utc(std::chrono::system_clock::now() + std::chrono::minutes(30))},
                {"status", "ok"},
                {"apps", std::move(apps)}};
  };
  const Json failing = {{"provider", "claude"},
                        {"status", "failed"},
                        {"services", Json::array({{{"service", "agentMemory"}, {"status", "failed"}, {"reason", "timeout"}}})}};
  runtime_.edit_state([&](Json& state) {
    state["connection_check"] = {{"record", record(Json::array({working_app("codex"), failing}))}, {"write_file", true}};
  });
  runtime_.hold_checks();
  // A sync that succeeded and no check since: the window checks as it opens.
  write_last_sync(client_, support::format_utc(std::chrono::system_clock::now() - std::chrono::minutes(5)));
  WebDriver driver;
  open_connected_in_russian(driver);
  ASSERT_TRUE(wait_until([&] { return !runtime_.runs("check-connection").empty(); }, std::chrono::seconds(120)));

  disconnect_in_window(driver);
  const auto held = runtime_.runs("check-connection");
  // The disconnection waited for the check's end, helper included.
  for (const auto& run : held) {
    EXPECT_TRUE(testing::process_is_dead(run.line.at("pid").get<pid_t>())) << run.line.dump();
    EXPECT_TRUE(testing::group_ends(run.line.at("group").get<pid_t>())) << run.line.dump();
  }

  // The next connection's client checks at once; A's held runs read their state at their start.
  runtime_.edit_state([&](Json& state) {
    state["connection_check"] = {{"record", record(Json::array({working_app("codex")}))}, {"write_file", true}};
  });
  press(driver, "Подключить через браузер");
  ASSERT_TRUE(wait_until([&] { return fake_.authorizations().size() == 1; }, std::chrono::seconds(120)));
  fake_.approve(fake_.last_authorization().id, true);
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".ready-workspace"); }, std::chrono::seconds(120)))
      << page_value(driver, "document.body.innerText").dump();
  const auto title = [&] { return text_of(driver, ".status-panel .sync-title"); };
  press(driver, "Синхронизировать сейчас");
  EXPECT_TRUE(wait_until([&] { return title() == "Всё работает · 1 приложение"; }, std::chrono::seconds(120)))
      << title();

  // Had the old check lived on, it would leave its record now, for the window's next showing.
  runtime_.release_syncs();
  for (const auto& run : held) EXPECT_TRUE(testing::process_dies(run.line.at("pid").get<pid_t>()));
  open_connected_in_russian(driver);
  ASSERT_TRUE(wait_until([&] { return title().starts_with("Всё работает") || title().starts_with("Не всё работает"); },
                         std::chrono::seconds(120)))
      << title();
  EXPECT_EQ(title(), "Всё работает · 1 приложение");
  EXPECT_EQ(text_of(driver, ".check-apps").find("Claude Code"), std::string::npos) << text_of(driver, ".check-apps");
  // Each check after the disconnection was the new connection's own one.
  EXPECT_EQ(runtime_.runs("check-connection").size(), held.size() + 1);
}

// A disconnection ends the connection's own runs and waits for them alone: a check held in its
// self-check is stopped with it, and a grant asked for once the stored client is gone (while the end is
// under way, or after it) begins no run, grants nothing and holds nothing up.
TEST_F(DisconnectEndToEnd, ADisconnectionStopsACheckInItsSelfCheckAndWaitsForNoGrantAskedForMeanwhile) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  const std::string key = "mcp:github-server:0123456789abcdef";
  runtime_.set_pending_consents(home_folder(),
                                Json::array({{{"key", key}, {"kind", "mcp"}, {"title", "GitHub"}, {"detail", ""}}}));
  runtime_.hold_self_checks();
  runtime_.hold_grants();
  WebDriver driver;
  // Sends a command as the interface does and leaves its answer in window[`store`].
  const auto send = [&](const std::string& command, const Json& args, const std::string& store) {
    driver.run_now("const [command, args, store] = arguments; window.__HALVENOR__.invoke(command, args).then("
                   "(value) => { window[store] = {ok: true, value}; }, (error) => { window[store] = {ok: false, error}; });"
                   "return true;",
                   Json::array({command, args, store}));
  };
  const auto answered = [&](const std::string& store) {
    return wait_until([&] { return page_value(driver, "window." + store + " !== undefined") == Json(true); },
                      std::chrono::seconds(120));
  };
  send("check_connection", Json::object(), "__check");
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("self-check").size() == 1; }, std::chrono::seconds(120)));
  const auto held = runtime_.runs("self-check").front();
  // The disconnection's own self-check answers at once.
  runtime_.edit_state([](Json& state) { state["self_check"].erase("hold_until"); });
  send("disconnect_computer", Json::object(), "__disconnect");
  // The stored client is gone: the end of the connection's runs comes next.
  ASSERT_TRUE(wait_until([&] { return keyring_text(managed_client()).empty(); }, std::chrono::seconds(120)));
  send("grant_consent", Json{{"key", key}}, "__grant");

  ASSERT_TRUE(answered("__disconnect")) << runtime_.runs("grant-consent").size() << " grants began";
  EXPECT_EQ(page_value(driver, "window.__disconnect.ok"), Json(true)) << page_value(driver, "window.__disconnect").dump();
  ASSERT_TRUE(answered("__grant"));
  EXPECT_EQ(page_value(driver, "window.__grant.ok"), Json(false)) << page_value(driver, "window.__grant").dump();
  // Asked for after the stored client went, it is refused or finds nothing listed: no grant began, which
  // the disconnection would have waited for up to the grant's bound.
  EXPECT_TRUE(runtime_.runs("grant-consent").empty());
  EXPECT_EQ(runtime_.state()["consents"].value("granted", Json()), Json()) << "nothing was granted";
  ASSERT_TRUE(answered("__check"));
  EXPECT_EQ(page_value(driver, "window.__check.ok"), Json(false)) << page_value(driver, "window.__check").dump();
  EXPECT_TRUE(testing::process_is_dead(held.line.at("pid").get<pid_t>()));
  EXPECT_TRUE(testing::group_ends(held.line.at("group").get<pid_t>()));
  EXPECT_TRUE(runtime_.runs("check-connection").empty());
  expect_disconnected_here();
}

// The sync client's --disconnect run (held) ends with the program, with what it started in its group:
// at the tray's «Выйти» and when the program is killed.
void DisconnectEndToEnd::end_program_while_the_client_lets_go(bool quit) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  runtime_.hold_disconnects();  // never released
  WebDriver driver;
  open_connected_in_russian(driver);
  press(driver, "Отключить этот компьютер");
  press(driver, "Отключить");
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("disconnect").size() == 1; }, std::chrono::seconds(120)));
  end_program_and_expect_run_ended(quit, runtime_.runs("disconnect").front().line);
}

TEST_F(DisconnectEndToEnd, TheClientsRunEndsWithTheProgramAtAQuit) { end_program_while_the_client_lets_go(true); }
TEST_F(DisconnectEndToEnd, TheClientsRunEndsWithTheProgramWhenItIsKilled) {
  end_program_while_the_client_lets_go(false);
}

// A sync client whose --disconnect never ends holds the command only up to the run's bound (shortened
// here); the rest of the disconnection is done and the window returns to the setup form, telling the user
// that part of what was added stays. The run is ended with its process group.
TEST_F(DisconnectEndToEnd, AClientThatNeverLetsGoHoldsTheCommandOnlyUpToItsBound) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  runtime_.hold_disconnects();  // never released
  // Long enough for a loaded machine to start the client's interpreter, which notes its run, before the cut.
  ASSERT_EQ(setenv("HALVENOR_TEST_DISCONNECT_TIME_LIMIT", "15", 1), 0);
  struct Unset {
    ~Unset() { unsetenv("HALVENOR_TEST_DISCONNECT_TIME_LIMIT"); }
  } unset;
  WebDriver driver;
  disconnect_from_window(driver);
  expect_requests_name_the_client(1);
  expect_disconnected_here();
  EXPECT_TRUE(driver.page_says("Компьютер отключён. Часть добавленного")) << page_value(driver, "document.body.innerText");
  const auto runs = runtime_.runs("disconnect");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(testing::process_dies(runs[0].line.at("pid").get<pid_t>()));
}

// Killed while the sync client lets go, the next start finishes the disconnection; its own run of the
// client (held here) keeps neither the window's first status nor its leaving the loader waiting.
TEST_F(DisconnectEndToEnd, KilledWhileTheClientLetsGoTheNextWindowDoesNotWaitForItsRun) {
  runtime_.install_into(home_folder());
  runtime_.serve(fake_);
  runtime_.hold_disconnects();
  kill_during_disconnection([&] { return runtime_.runs("disconnect").size() == 1; });

  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("disconnect").size() == 2; }, std::chrono::seconds(120)));
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         std::chrono::seconds(120)))
      << page_value(driver, "document.body.innerText").dump();
  // The start's run is still held, and the outbox waits for the disconnection's end.
  const auto held = runtime_.runs("disconnect").at(1).line.at("pid").get<pid_t>();
  EXPECT_FALSE(testing::process_is_dead(held));
  EXPECT_EQ(keyring_text(pending_revocations()), outbox_of(client_));
  const Json snapshot = driver.invoke("get_companion_snapshot");
  EXPECT_EQ(snapshot["value"]["authorization"], Json()) << snapshot.dump();

  runtime_.release_syncs();
  EXPECT_TRUE(testing::process_dies(held));
  // Until its run has ended, connection.json names the client; it is cleared once the run is over.
  EXPECT_TRUE(wait_until([&] { return read_text(client_folder() / "connection.json") == kCleared; },
                         std::chrono::seconds(120)));
  expect_disconnected_here();
  EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, std::chrono::seconds(120)))
      << keyring_text(pending_revocations());
  EXPECT_EQ(runtime_.runs("disconnect").size(), 2u);
}

// Killed in the command's run of the sync client, and again in the next start's run of it (each kill
// taking the run with it, as a power cut or the end of the session does): something still names the
// client, and the third start's run lets go of it.
TEST_F(DisconnectEndToEnd, KilledInTheCommandsRunAndInTheNextStartsTheThirdStartRunsItForTheClient) {
  runtime_.install_into(home_folder());
  runtime_.serve(fake_);
  runtime_.hold_disconnects();
  kill_during_disconnection([&] { return runtime_.runs("disconnect").size() == 1; });
  const auto end_run = [&](std::size_t index) {
    const pid_t pid = runtime_.runs("disconnect").at(index).line.at("pid").get<pid_t>();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing::process_dies(pid));
  };
  end_run(0);
  {
    Primary program;
    ASSERT_TRUE(program.wait_until_primary()) << program.log();
    ASSERT_TRUE(wait_until([&] { return runtime_.runs("disconnect").size() == 2; }, std::chrono::seconds(120)))
        << program.log();
    ASSERT_TRUE(kill_program());
  }
  end_run(1);
  // The second start had deleted the stored client before its run.
  EXPECT_EQ(keyring_text(managed_client()), "");

  runtime_.release_syncs();
  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  ASSERT_TRUE(wait_until([&] { return read_text(client_folder() / "connection.json") == kCleared; },
                         std::chrono::seconds(120)))
      << read_text(client_folder() / "connection.json") << "\n" << program.log();
  const auto runs = runtime_.runs("disconnect");
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) EXPECT_EQ(run.option("--client-id"), client_.id);
  EXPECT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, std::chrono::seconds(120)))
      << keyring_text(pending_revocations());
}

// A disconnection cut short, and the keyring locked at the next start: the window asks to unlock it and,
// unlocked, says that leaving has not finished, never that the computer is connected (the service may have
// revoked the client already); the unlock wakes the start's finish, and the window hears that the status is
// gone and returns to the setup form.
TEST_F(DisconnectEndToEnd, AStartThatFinishesItAfterTheWindowWasToldOfTheClientReturnsTheWindowToTheSetupForm) {
  runtime_.install_into(home_folder());
  runtime_.serve(fake_);
  // What a kill during the command leaves: the credentials in the outbox, the client still stored.
  ASSERT_TRUE(pending_revocations().write(outbox_of(client_)).has_value());
  testing::lock_login_collection();
  struct Unlock {
    ~Unlock() { testing::unlock_login_collection(); }
  } unlock_at_end;
  WebDriver driver;
  const auto phase_and_action = [&] {
    const Json snapshot = driver.invoke("get_companion_snapshot");
    const Json status = snapshot.value("/value/authorization"_json_pointer, Json());
    return status.is_object() ? status.value("phase", "") + " " + status.value("action", Json("")).dump() : status.dump();
  };
  ASSERT_TRUE(wait_until([&] { return phase_and_action() == R"(action_required "unlock_credentials")"; }))
      << phase_and_action();

  ASSERT_EQ(listen_in_page(driver, "authorization-status", "__statuses"), Json(true));
  testing::unlock_login_collection();
  const Json unlocked = driver.invoke("unlock_credentials");
  ASSERT_EQ(unlocked.value("/value/reason"_json_pointer, Json()), Json("disconnect_unfinished")) << unlocked.dump();

  // The start's next look finishes the disconnection; the page heard the client, then its end.
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         std::chrono::seconds(240)))
      << page_value(driver, "document.body.innerText").dump() << page_value(driver, "window.__statuses").dump();
  const Json heard = page_value(driver, "window.__statuses");
  ASSERT_GE(heard.size(), 2u) << heard.dump();
  EXPECT_EQ(heard.front().value("reason", Json()), Json("disconnect_unfinished")) << heard.dump();
  for (const Json& status : heard) {
    EXPECT_FALSE(status.is_object() && status.value("phase", Json()) == Json("ready")) << heard.dump();
  }
  EXPECT_EQ(heard.back(), Json()) << heard.dump();
  EXPECT_EQ(keyring_text(managed_client()), "");
  EXPECT_TRUE(wait_until([&] { return read_text(client_folder() / "connection.json") == kCleared; },
                         std::chrono::seconds(120)));
  EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
  const Json snapshot = driver.invoke("get_companion_snapshot");
  EXPECT_EQ(snapshot["value"]["authorization"], Json()) << snapshot.dump();
}

}  // namespace
}  // namespace halvenor::host
