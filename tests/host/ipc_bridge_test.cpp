// The IPC bridge in the real engine: a web view with the local scheme, the bridge script injected, and
// the real dispatcher behind it. Round trips from the page, the shapes of rejections as the page sees
// them, the sender check, and events from many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.hpp"
#include "app/dispatcher.hpp"
#include "host/host.hpp"
#include "host/ipc_bridge.hpp"
#include "host/main_window.hpp"
#include "host/web_view_testing.hpp"
#include "notifications/notification_state.hpp"
#include "notifications/notification_switch.hpp"
#include "notifications/toast_backend.hpp"
#include "runtime/sync_lock.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "testing/connection_harness.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "testing/https_server.hpp"
#include "testing/temporary_home.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_zentrik.hpp"
#include "testing/update_signing.hpp"

namespace halvenor::host {
namespace {

using halvenor::testing::run_script;
using halvenor::testing::spin_for;
using halvenor::testing::spin_until;

const std::string kLocalPage = std::string(app::kLocalOrigin) + "/index.html";

// Every local request gets the same small page: the bridge, not the interface, is under test here.
void serve_test_page(WebKitURISchemeRequest* request, gpointer) {
  static constexpr char kPage[] = "<!doctype html><html><head><title>bridge</title></head><body></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// The page's view of a call: {ok, value} or {ok:false, error, isError, keys}.
constexpr const char* kOutcome =
    "const outcome = async (p) => { try { return {ok: true, value: await p}; } catch (e) {"
    " return {ok: false, error: e, isError: e instanceof Error,"
    " keys: e !== null && typeof e === 'object' ? Object.keys(e) : null}; } };";

class IpcBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    command_app_.connection = harness_.app;
    context_ = webkit_web_context_new_ephemeral();
    const std::string scheme(app::kLocalScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_test_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());
    manager_ = webkit_user_content_manager_new();
    bridge_ = std::make_unique<IpcBridge>(manager_, [this](std::string_view name, const support::Json& args,
                                                           std::shared_ptr<app::Responder> responder) {
      ++dispatched_;
      if (hold_calls_) {
        held_.push_back(std::move(responder));
        return true;
      }
      return app::dispatch_command(command_app_, name, args, std::move(responder));
    });
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_, nullptr)));
    bridge_->attach(view_);
    load(kLocalPage);
  }

  void TearDown() override {
    bridge_.reset();
    g_object_unref(view_);
    g_object_unref(manager_);
    g_object_unref(context_);
  }

  void load(const std::string& uri) {
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(spin_until([&] {
      const char* now = webkit_web_view_get_uri(view_);
      return !webkit_web_view_is_loading(view_) && now != nullptr && uri == now;
    }));
    ASSERT_TRUE(testing::wait_for_page(view_));
  }

  std::string script(const std::string& body) { return run_script(view_, body); }
  support::Json json(const std::string& body) {
    auto parsed = support::parse_json(script(body), {.duplicate_keys = support::DuplicateKeys::keep_last});
    return parsed ? *parsed : support::Json("unparsable");
  }
  support::Json call(const std::string& expression) { return json(std::string(kOutcome) + "return await outcome(" + expression + ");"); }

  halvenor::testing::ConnectionHarness harness_;
  app::CommandApp command_app_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<IpcBridge> bridge_;
  std::atomic<int> dispatched_{0};
  bool hold_calls_ = false;
  std::vector<std::shared_ptr<app::Responder>> held_;
};

TEST_F(IpcBridgeTest, RoundTripsResolveWithResultsAndRejectWithExactlyTheFailureValue) {
  const auto opened = call("window.__HALVENOR__.invoke('open_console_page', {page: '/work'})");
  EXPECT_EQ(opened, support::Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(harness_.opener->urls(), std::vector<std::string>{harness_.runtime->console_origin + "/work"});

  // An asynchronous command answers later, from its own thread.
  const auto snapshot = call("window.__HALVENOR__.invoke('get_companion_snapshot')");
  ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
  EXPECT_EQ(script("return JSON.stringify(await window.__HALVENOR__.invoke('get_companion_snapshot'))"),
            R"("{\"authorization\":null,\"launchAtLogin\":false,\"nativeRuntime\":true}")");

  // A failure object: code, then message, and not an Error.
  const auto failure = call("window.__HALVENOR__.invoke('open_console_page', {page: '/activity'})");
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["isError"], false);
  EXPECT_EQ(failure["keys"], support::Json({"code", "message"}));
  EXPECT_EQ(failure["error"]["code"], "page_unknown");
  EXPECT_EQ(failure["error"]["message"], "Эту страницу открыть нельзя.");

  // Plain strings for the dispatcher's own rejections.
  const struct {
    std::string expression;
    std::string text;
  } strings[] = {
      {"window.__HALVENOR__.invoke('foo')", "Command foo not found"},
      {"window.__HALVENOR__.invoke('open_attention', {})",
       "invalid args `id` for command `open_attention`: command open_attention missing required key id"},
      {"window.__HALVENOR__.invoke('set_launch_at_login', {enabled: null})",
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: null, expected a boolean"},
  };
  for (const auto& expected : strings) {
    const auto rejected = call(expected.expression);
    EXPECT_EQ(rejected["ok"], false) << expected.expression;
    EXPECT_EQ(rejected["isError"], false) << expected.expression;
    EXPECT_EQ(rejected["error"], expected.text) << expected.expression;
  }
  EXPECT_EQ(harness_.launch_at_login->enables.load(), 0);
}

TEST_F(IpcBridgeTest, TheSyncOverviewFromThePageIsTheFilesWithTheSupervisorsState) {
  const halvenor::testing::TemporaryHome home;
  harness_.host->profile = home.path();
  command_app_.sync = std::make_shared<sync::SyncSupervisor>();
  const std::string invoke = "return JSON.stringify(await window.__HALVENOR__.invoke('get_sync_overview'))";
  EXPECT_EQ(script(invoke),
            support::write_json(support::Json(
                R"({"installed":false,"scheduled":false,"state":"never","startedAt":null,"completedAt":null,)"
                R"("stage":null,"reason":null,"owner":"none","runtimeId":null,"lastSuccessAt":null,"nextRunAt":null})")));
  home.write("client/current-run.json",
             R"({"version":1,"pid":7,"clientId":"c-1","startedAt":"2025-03-01 01:00:00.25+01:00"})");
  const auto overview_in = [](std::string_view state) {
    return support::write_json(support::Json(
        std::string(R"({"installed":false,"scheduled":false,"state":")") + std::string(state) +
        R"(","startedAt":"2025-03-01 01:00:00.25+01:00","completedAt":null,"stage":null,"reason":null,)"
        R"("owner":"none","runtimeId":null,"lastSuccessAt":null,"nextRunAt":null})"));
  };
  {
    // A terminal installation's client runs without the supervisor's flag but holds the lock.
    const auto held = runtime::hold_sync_lock(home.path());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(script(invoke), overview_in("running"));
  }
  // The same record with nobody holding the lock was left by a run that ended without its record.
  EXPECT_EQ(script(invoke), overview_in("interrupted"));
}

TEST_F(IpcBridgeTest, EveryApplicationCommandReachesItsBodyOrItsOwnRejection) {
  const std::map<std::string_view, std::string> args = {
      {"start_authorization", "{input: {displayName: 'PC', providers: ['codex'], activationScope: 'all_projects'}}"},
      {"grant_consent", "{key: 'consent-1'}"},
      {"set_notifications_on_this_computer", "{enabled: false}"},
      {"open_attention", "{id: 'outbound-1'}"},
      {"open_console_page", "{page: '/memory'}"},
      {"set_launch_at_login", "{enabled: false}"},
  };
  for (const auto& command : app::application_commands()) {
    const auto found = args.find(command.name);
    const auto outcome = call("window.__HALVENOR__.invoke('" + std::string(command.name) + "', " +
                              (found != args.end() ? found->second : "{}") + ")");
    ASSERT_TRUE(outcome.is_object()) << command.name;
    if (outcome["ok"] == true) continue;
    EXPECT_EQ(outcome["isError"], false) << command.name;
    const auto& error = outcome["error"];
    if (error.is_object()) {
      EXPECT_EQ(outcome["keys"], support::Json({"code", "message"})) << command.name;
    } else {
      EXPECT_EQ(error, app::not_available_text(command.name)) << command.name;
    }
  }
  EXPECT_EQ(dispatched_.load(), static_cast<int>(app::application_commands().size()));
}

TEST_F(IpcBridgeTest, FrameworkCommandsFollowTheGrant) {
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:app|version')"),
            support::Json({{"ok", true}, {"value", std::string(app::kVersion)}}));
  const struct {
    std::string name;
    std::string text;
  } rejected[] = {
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      // Granted, but not built: a text of its own, unlike the refusal.
      {"plugin:updater|check", "Halvenor: command plugin:updater|check is not available in this build yet"},
  };
  for (const auto& expected : rejected) {
    const auto outcome = call("window.__HALVENOR__.invoke('" + expected.name + "')");
    EXPECT_EQ(outcome["error"], expected.text) << expected.name;
    EXPECT_EQ(outcome["isError"], false) << expected.name;
  }
  // None of them reached the application's dispatcher.
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(IpcBridgeTest, OnlyTheProgramsOwnPagesReachTheProgram) {
  constexpr const char* kRawMessage =
      "return await Promise.race([window.webkit.messageHandlers.halvenor.postMessage(JSON.stringify("
      "{token: 'guessed', page: 'p', kind: 'invoke', cmd: 'open_console_page', args: {page: '/work'}}))"
      ".then((v) => v === undefined || v === null ? 'unanswered' : 'answered: ' + v, () => 'rejected'),"
      " new Promise(r => setTimeout(() => r('silent'), 20000))]);";
  // A local page's own script without the session token is not heard either. WebKit settles a message
  // that its receiver drops without a value ("silent" only ends a hang: the settling crosses to the
  // program's process and back, which a loaded machine can hold up for seconds).
  EXPECT_EQ(script(kRawMessage), "\"unanswered\"");

  halvenor::testing::HttpsServer server(halvenor::testing::HttpsServer::Transport::plain);
  server.on("GET", "/", halvenor::testing::HttpsServer::reply(200, "<!doctype html><title>remote</title>", "text/html"));
  load(server.url("/"));
  EXPECT_EQ(script("return typeof window.__HALVENOR__"), "\"undefined\"");
  EXPECT_EQ(script(kRawMessage), "\"unanswered\"");
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dispatched_.load(), 0);
  EXPECT_TRUE(harness_.opener->urls().empty());

  // Back on the local origin the bridge is there again.
  load(kLocalPage);
  EXPECT_EQ(script("return typeof window.__HALVENOR__"), "\"object\"");
}

// Page script that has learnt the token still cannot take the window's document away from it.
TEST_F(IpcBridgeTest, AMessageWithAnotherPageIdLeavesTheRealPageWorking) {
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('test-event', (p) => window.got.push(p));"
                   "return true;"),
            "true");
  const int before = dispatched_.load();
  const std::string forged =
      "return await window.webkit.messageHandlers.halvenor.postMessage(JSON.stringify({token: '" +
      std::string(bridge_->session_token_for_test()) +
      "', page: 'another', kind: 'invoke', cmd: 'open_console_page', args: {page: '/work'}}))"
      ".then((v) => v === undefined || v === null ? 'unanswered' : 'answered', () => 'rejected');";
  EXPECT_EQ(script(forged), "\"unanswered\"");
  EXPECT_EQ(dispatched_.load(), before);

  // The real page's calls and events go on as before.
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:app|name')")["ok"], true);
  bridge_->events()->emit("test-event", "3");
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == "1"; }));
  EXPECT_EQ(script("return window.got[0]"), "3");
}

TEST_F(IpcBridgeTest, AnInheritedToJsonNeverSeesTheToken) {
  const auto seen = json(std::string(kOutcome) +
                         "const seen = [];"
                         "Object.prototype.toJSON = function () { seen.push(Object.keys(this).join(',') + ':' +"
                         " String(this.token)); return this; };"
                         "const answer = await outcome(window.__HALVENOR__.invoke('plugin:app|name', {a: 1}));"
                         "delete Object.prototype.toJSON;"
                         "return {answer, seen};");
  EXPECT_EQ(seen["answer"]["ok"], true) << seen.dump();
  EXPECT_EQ(seen.dump().find(bridge_->session_token_for_test()), std::string::npos) << seen.dump();
  // It ran for the page's own argument, which is all it may see.
  EXPECT_EQ(seen["seen"], support::Json::array({"a:undefined"})) << seen.dump();
}

TEST_F(IpcBridgeTest, AnOversizeMessageIsRefusedBeforeItIsParsed) {
  const int before = dispatched_.load();
  const auto refused =
      call("window.__HALVENOR__.invoke('open_console_page', {page: 'x'.repeat(2 * 1024 * 1024)})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Halvenor: the message is too large");
  EXPECT_EQ(dispatched_.load(), before);
  // A large call under the cap is still served.
  EXPECT_EQ(call("window.__HALVENOR__.invoke('open_console_page', {page: 'x'.repeat(512 * 1024)})")["error"]["code"],
            "page_unknown");
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:app|name')")["ok"], true);
}

TEST_F(IpcBridgeTest, EventsFromManyThreadsArriveWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  ASSERT_EQ(script("window.got = []; window.testId = await window.__HALVENOR__.listen('test-event',"
                   " (p) => window.got.push(p)); return typeof window.testId"),
            "\"number\"");
  auto events = bridge_->events();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([events, t] {
      for (int i = 0; i < kPerThread; ++i) {
        events->emit("test-event", support::write_json(support::Json({{"t", t}, {"i", i}})));
        events->emit("unheard-event", "{}");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == std::to_string(kThreads * kPerThread); }))
      << script("return window.got.length");
  EXPECT_EQ(script("const next = new Array(8).fill(0); for (const p of window.got) {"
                   " if (p.i !== next[p.t]) return 'out of order'; next[p.t] += 1; } return 'ok';"),
            "\"ok\"");

  // A payload that is not valid UTF-8 still arrives, with U+FFFD in place of the bad byte.
  events->emit("test-event", "\"a\xff" "b\"");
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == std::to_string(kThreads * kPerThread + 1); }));
  EXPECT_EQ(script("return window.got[window.got.length - 1]"), "\"a\xEF\xBF\xBD" "b\"");
}

TEST_F(IpcBridgeTest, NothingArrivesAfterUnlisten) {
  ASSERT_EQ(script("window.first = []; window.second = [];"
                   "window.firstId = await window.__HALVENOR__.listen('test-event', (p) => window.first.push(p));"
                   "await window.__HALVENOR__.listen('marker', (p) => window.second.push(p)); return true;"),
            "true");
  auto events = bridge_->events();
  events->emit("test-event", "1");
  ASSERT_TRUE(spin_until([&] { return script("return window.first.length") == "1"; }));
  ASSERT_EQ(script("await window.__HALVENOR__.unlisten(window.firstId); return true;"), "true");
  for (int i = 0; i < 5; ++i) events->emit("test-event", "2");
  events->emit("marker", "3");
  ASSERT_TRUE(spin_until([&] { return script("return window.second.length") == "1"; }));
  EXPECT_EQ(script("return window.first.length"), "1");
}

TEST_F(IpcBridgeTest, EventsFromThePageReachItsListeners) {
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('local', (p) => window.got.push(p));"
                   "await window.__HALVENOR__.emit('local', {n: 1}); return true;"),
            "true");
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == "1"; }));
  EXPECT_EQ(script("return window.got[0].n"), "1");
}

TEST_F(IpcBridgeTest, AReloadDropsTheOldPagesListenersAndCallsWithoutHarm) {
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('test-event', (p) => window.got.push(p));"
                   "return true;"),
            "true");
  // A call that the program answers only after the page is gone.
  hold_calls_ = true;
  script("window.__HALVENOR__.invoke('get_companion_snapshot'); return true;");
  ASSERT_TRUE(spin_until([&] { return held_.size() == 1; }));
  hold_calls_ = false;

  webkit_web_view_reload(view_);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  ASSERT_TRUE(testing::wait_for_page(view_));
  auto events = bridge_->events();
  events->emit("test-event", "1");
  held_.front()->resolve(support::OrderedJson("late"));
  held_.clear();
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(script("return typeof window.got"), "\"undefined\"");

  // The new page subscribes afresh and is served.
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('test-event', (p) => window.got.push(p));"
                   "return true;"),
            "true");
  events->emit("test-event", "2");
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == "1"; }));
  EXPECT_EQ(script("return window.got[0]"), "2");
}

TEST_F(IpcBridgeTest, LaunchAtLoginFromThePageUsesTheRealAutostartEntry) {
  char pattern[] = "/tmp/halvenor-bridge-autostart-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path config = pattern;
  const std::string program = "/opt/Halvenor Test/bin/halvenor";
  auto autostart = std::make_shared<platform::linux_impl::XdgAutostart>(config, program);
  command_app_.connection.launch_at_login = autostart;

  EXPECT_EQ(call("window.__HALVENOR__.invoke('set_launch_at_login', {enabled: true})"),
            support::Json({{"ok", true}, {"value", true}}));
  std::ifstream entry(autostart->entry_path());
  const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nExec=\"" + program + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(script("return (await window.__HALVENOR__.invoke('get_companion_snapshot')).launchAtLogin"), "true");

  // Turned off, then the folder becomes unwritable: turning it on fails and leaves everything as it was.
  EXPECT_EQ(call("window.__HALVENOR__.invoke('set_launch_at_login', {enabled: false})"),
            support::Json({{"ok", true}, {"value", false}}));
  std::filesystem::remove_all(config / "autostart");
  std::ofstream(config / "autostart") << "in the way";
  const auto refused = call("window.__HALVENOR__.invoke('set_launch_at_login', {enabled: true})");
  EXPECT_EQ(refused["error"]["code"], "autostart_unavailable");
  EXPECT_TRUE(std::filesystem::is_regular_file(config / "autostart"));
  EXPECT_EQ(script("return (await window.__HALVENOR__.invoke('get_companion_snapshot')).launchAtLogin"), "false");
  std::filesystem::remove_all(config);
}

TEST_F(IpcBridgeTest, NotificationSettingsFromThePage) {
  char pattern[] = "/tmp/halvenor-bridge-notifications-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path profile = pattern;
  harness_.host->profile = profile;
  command_app_.connection.events = bridge_->events();
  command_app_.notifications = std::make_shared<notifications::NotificationState>();
  command_app_.toasts = std::make_shared<notifications::NoToastBackend>();
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('notification-settings',"
                   " (p) => window.got.push(p)); return true;"),
            "true");

  // A fresh profile, on a desktop whose notifications cannot be asked.
  EXPECT_EQ(script("return JSON.stringify(await window.__HALVENOR__.invoke('get_notification_settings'))"),
            R"("{\"onThisComputer\":false,\"enabled\":null,\"ownerKnown\":true,\"permitted\":false,)"
            R"(\"permission\":\"unavailable\",\"recent\":[]}")");

  // Turning on writes the switch and sends the settings, then fails: nothing may be shown here.
  const auto refused = call("window.__HALVENOR__.invoke('set_notifications_on_this_computer', {enabled: true})");
  EXPECT_EQ(refused["error"]["code"], "notifications_not_permitted");
  EXPECT_EQ(refused["error"]["message"], "Разрешите уведомления для Halvenor в настройках системы.");
  EXPECT_TRUE(notifications::read_on_this_computer(profile));
  ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == "1"; }));
  EXPECT_EQ(script("return JSON.stringify(window.got[0])"),
            R"("{\"onThisComputer\":true,\"enabled\":null,\"ownerKnown\":true,\"permitted\":false,)"
            R"(\"permission\":\"unavailable\",\"recent\":[]}")");
  std::filesystem::remove_all(profile);
}

// A background task may hold the event sink longer than the window's bridge lives: sending through it
// then must neither crash nor touch the freed bridge once the main loop runs the queued delivery.
TEST_F(IpcBridgeTest, EventsAfterTheBridgeIsGoneAreDropped) {
  auto events = bridge_->events();
  bridge_.reset();
  events->emit("test-event", "1");
  spin_for(std::chrono::milliseconds(50));
}

// The engine serialises a reply's value through its current shared script context and replaces that
// context after some seconds without messages. A page listening for events keeps one request open, and
// commands may be answered late; answers held across such a silence must still arrive whole, and the
// engine must stay intact when the contexts they were asked in go. WebKit's system allocator (Malloc=1)
// makes a read of memory the engine has freed crash at once, so the test runs in a process of its own
// started with it.
class IpcBridgeHeldAnswerTest : public IpcBridgeTest {
 protected:
  static constexpr const char* kChildVariable = "HALVENOR_HELD_ANSWER_CHILD";
  static bool in_child() { return std::getenv(kChildVariable) != nullptr; }

  // Runs the current test again in a new process under the system allocator.
  static void run_in_child() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    support::ProcessCommand command;
    command.program = std::filesystem::canonical("/proc/self/exe");
    command.arguments = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    command.environment = support::Environment::inherited();
    command.environment.set(kChildVariable, "1");
    command.environment.set("Malloc", "1");
    command.output = support::OutputMode::capture;
    command.error_output = support::OutputMode::capture;
    // Only a bound on a hung engine; the test takes about a minute.
    command.time_limit = std::chrono::minutes(10);
    const auto ran = support::run_process(command);
    ASSERT_TRUE(ran.has_value()) << "the test process did not start";
    const auto tail = [](const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; };
    EXPECT_TRUE(ran->succeeded()) << (ran->signal ? "the test process died of signal " + std::to_string(*ran->signal)
                                                  : "the test process failed")
                                  << "\n" << tail(ran->output) << tail(ran->error_output);
  }
};

TEST_F(IpcBridgeHeldAnswerTest, AnswersHeldPastTheEnginesIdleReleaseArriveAndTheEngineStaysWhole) {
  if (!in_child()) return run_in_child();
  // Each round's late answers are made while a newer context is current; the next round lets the
  // context they were asked in go. Many distinct answers make the engine meet any of them it kept.
  constexpr int kRounds = 2;
  constexpr int kLate = 200;
  constexpr int kBurst = 1000;
  ASSERT_EQ(script("window.got = []; await window.__HALVENOR__.listen('held-event', (p) => window.got.push(p));"
                   "return true;"),
            "true");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Commands that the program answers only after the silence.
    hold_calls_ = true;
    ASSERT_EQ(script("window.late = []; for (let i = 0; i < " + std::to_string(kLate) +
                     "; ++i) window.__HALVENOR__.invoke('get_companion_snapshot').then("
                     "(v) => window.late.push(v), (e) => window.late.push({failed: e})); return true;"),
              "true");
    ASSERT_TRUE(spin_until([&] { return held_.size() == static_cast<std::size_t>(kLate); }));
    hold_calls_ = false;

    // No message at all while the page listens: the engine lets its script context go. Its check runs
    // every ten seconds and lets go of a context unused for ten, so only a silence over twenty seconds
    // is sure to see it gone.
    spin_for(std::chrono::seconds(22));
    // The page speaks first, as a click would, and the engine makes its new context for that message;
    // then the late answers and an event go out.
    EXPECT_EQ(script("return await window.__HALVENOR__.invoke('plugin:app|version')"),
              "\"" + std::string(app::kVersion) + "\"");
    for (int i = 0; i < kLate; ++i) {
      held_[static_cast<std::size_t>(i)]->resolve(support::OrderedJson("late " + std::to_string(round) + "-" + std::to_string(i)));
    }
    held_.clear();
    bridge_->events()->emit("held-event", std::to_string(round));

    ASSERT_TRUE(spin_until([&] { return script("return window.got.length") == std::to_string(round); }));
    EXPECT_EQ(script("return window.got[window.got.length - 1]"), std::to_string(round));
    ASSERT_TRUE(spin_until([&] { return script("return window.late.length") == std::to_string(kLate); }));
    EXPECT_EQ(script("return window.late.every((v, i) => v === 'late " + std::to_string(round) + "-' + i)"), "true");
    // A burst of calls, answered on the spot and from other threads, each settling with its own value.
    const auto burst = json(std::string(kOutcome) + "const all = []; for (let i = 0; i < " + std::to_string(kBurst) +
                            "; ++i) { all.push(outcome(window.__HALVENOR__.invoke(i % 2 ? 'plugin:app|version'"
                            " : 'get_companion_snapshot'))); } const got = await Promise.all(all);"
                            " return {ok: got.filter((o) => o.ok).length, first: got[0], second: got[1]};");
    EXPECT_EQ(burst["ok"], kBurst) << burst.dump();
    EXPECT_EQ(burst["first"]["value"]["nativeRuntime"], true) << burst.dump();
    EXPECT_EQ(burst["second"]["value"], std::string(app::kVersion)) << burst.dump();
  }
}

// The real main window with the embedded interface under its security policy: the interface gets the
// bridge, asks for its first snapshot and shows the onboarding that the answer calls for.
TEST(IpcBridgeWindowTest, TheEmbeddedInterfaceTalksToTheProgramThroughTheBridge) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  char pattern[] = "/tmp/halvenor-bridge-window-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  {
    halvenor::testing::ConnectionHarness harness;
    app::CommandApp command_app;
    command_app.connection = harness.app;
    std::vector<std::string> names;
    const auto context = app::build_application_context(embedded_web_assets());
    MainWindow window(context, WindowOptions{folder / "data", folder / "cache"}, nullptr);
    IpcBridge bridge(window.content_manager(), [&](std::string_view name, const support::Json& args,
                                                   std::shared_ptr<app::Responder> responder) {
      names.emplace_back(name);
      return app::dispatch_command(command_app, name, args, std::move(responder));
    });
    window.create();
    bridge.attach(window.view());
    ASSERT_TRUE(testing::wait_for_page(window.view()));
    EXPECT_TRUE(spin_until([&] { return std::ranges::find(names, "get_companion_snapshot") != names.end(); }));
    // The interface speaks the browser's language, Russian or English.
    const auto shown = [&](const std::string& russian, const std::string& english) {
      return run_script(window.view(), "const text = document.body.innerText; return text.includes('" + russian +
                                           "') || text.includes('" + english + "')") == "true";
    };
    const auto shows = [&](const std::string& russian, const std::string& english) {
      return spin_until([&] { return shown(russian, english); });
    };
    EXPECT_TRUE(shows("Подключите этот компьютер", "Connect this computer"));
    // The interface subscribed to the status through the bridge: an event reaches it. The form above
    // may show before the first snapshot has answered, and that answer (no status: nothing changed in
    // the program) would replace an event given before it; the event is given again until it holds.
    EXPECT_TRUE(spin_until([&] {
      bridge.events()->emit("authorization-status",
                            R"({"version":1,"phase":"action_required","requestId":null,"expiresAt":null,)"
                            R"("clientId":null,"reason":"credential_access_required","action":"unlock_credentials",)"
                            R"("confirmationCode":null})");
      return shown("Восстановите подключение", "Restore the connection");
    }));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace halvenor::host

namespace halvenor::host {
namespace {

// The updater's framework commands against the loopback service, with a copy of a program in a
// temporary folder as the file they replace.
class IpcBridgeUpdaterTest : public IpcBridgeTest {
 protected:
  void SetUp() override {
    IpcBridgeTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() / ("halvenor-bridge-update-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    target_ = folder_ / "halvenor";
    std::ofstream(target_) << "old";
    const std::string feed = R"({"version":"9.9.9","notes":"n","packages":{")" + std::string(updater::kUpdatePlatform) +
                             R"(":{"url":")" + zentrik_.api_origin() + R"(/pkg","size":)" +
                             std::to_string(package_.size()) + R"(,"signature":")" + signer_.sign(package_) + R"("}}})";
    zentrik_.serve_download(updater::kUpdateFeedPath, {.bytes = feed});
    zentrik_.serve_download("/pkg", {.bytes = package_});

    updater::UpdaterSettings settings;
    settings.feed_url = zentrik_.api_origin() + std::string(updater::kUpdateFeedPath);
    settings.public_key = signer_.public_key_file_base64();
    settings.running_version = std::string(app::kVersion);
    settings.target = target_;
    const auto client = halvenor::testing::test_http_client(zentrik_);
    FrameworkServices services;
    services.updater = std::make_shared<updater::Updater>(std::move(settings), client, client);
    services.restart = [this]() -> std::expected<void, std::string> {
      ++restarts_;
      return std::unexpected("exec failed");
    };
    bridge_->set_framework_services(std::move(services));
  }
  void TearDown() override {
    IpcBridgeTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  std::string read_target() {
    std::ifstream in(target_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  halvenor::testing::ManualClock clock_;
  halvenor::testing::FakeZentrik zentrik_{clock_};
  halvenor::testing::UpdateSigningKey signer_;
  std::string package_ = halvenor::testing::fake_program("9.9.9");
  std::filesystem::path folder_;
  std::filesystem::path target_;
  int restarts_ = 0;
};

TEST_F(IpcBridgeUpdaterTest, CheckGivesAResourceThatDownloadAndInstallUses) {
  const auto found = call("window.__HALVENOR__.invoke('plugin:updater|check')");
  ASSERT_EQ(found["ok"], true) << found.dump();
  EXPECT_EQ(found["value"]["currentVersion"], std::string(app::kVersion));
  EXPECT_EQ(found["value"]["version"], "9.9.9");
  EXPECT_EQ(found["value"]["body"], "n");
  EXPECT_TRUE(found["value"]["date"].is_null());
  const std::string rid = found["value"]["rid"].dump();

  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: 999})")["ok"], false);
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|install', {rid: " + rid + "})")["ok"], false)
      << "nothing downloaded yet";
  EXPECT_EQ(read_target(), "old");
  const auto installed = call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: " + rid + "})");
  EXPECT_EQ(installed, support::Json({{"ok", true}, {"value", nullptr}})) << installed.dump();
  EXPECT_EQ(read_target(), package_);

  const auto restart = call("window.__HALVENOR__.invoke('plugin:process|restart')");
  EXPECT_EQ(restart["ok"], false);
  EXPECT_EQ(restart["error"], "exec failed");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(dispatched_.load(), 0);
}

TEST_F(IpcBridgeUpdaterTest, DownloadAndInstallAreTheTwoHalves) {
  const std::string rid = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download', {rid: " + rid + "})")["ok"], true);
  EXPECT_EQ(read_target(), "old");
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|install', {rid: " + rid + "})")["ok"], true);
  EXPECT_EQ(read_target(), package_);
}

TEST_F(IpcBridgeUpdaterTest, ResourcesEndWithTheirPageOrWhenClosed) {
  const std::string rid = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:resources|close', {rid: " + rid + "})")["ok"], true);
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: " + rid + "})")["ok"], false);

  const std::string second = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  load(kLocalPage + "?again");
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: " + second + "})")["ok"],
            false);
  EXPECT_EQ(read_target(), "old");
}

TEST_F(IpcBridgeUpdaterTest, ALaterCheckClosesWhatTheEarlierOneFound) {
  const std::string first = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download', {rid: " + first + "})")["ok"], true);
  const std::string second = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  EXPECT_NE(second, first);
  const auto closed = call("window.__HALVENOR__.invoke('plugin:updater|install', {rid: " + first + "})");
  EXPECT_EQ(closed["error"], "Halvenor: no such update resource") << closed.dump();

  // A check that finds nothing leaves the page no handle, and the program nothing of the update.
  zentrik_.serve_download(updater::kUpdateFeedPath, {.bytes = R"({"version":"0.0.1","packages":{}})"});
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"], nullptr);
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download', {rid: " + second + "})")["error"],
            "Halvenor: no such update resource");
  EXPECT_EQ(read_target(), "old");
}

TEST_F(IpcBridgeUpdaterTest, AFailedInstallDropsThePackage) {
  // Signed, but the build calls itself something other than the version offered.
  const std::string older = halvenor::testing::fake_program("older", std::string(app::kVersion));
  const std::string feed = R"({"version":"9.9.9","packages":{")" + std::string(updater::kUpdatePlatform) +
                           R"(":{"url":")" + zentrik_.api_origin() + R"(/pkg","size":)" + std::to_string(older.size()) +
                           R"(,"signature":")" + signer_.sign(older) + R"("}}})";
  zentrik_.serve_download(updater::kUpdateFeedPath, {.bytes = feed});
  zentrik_.serve_download("/pkg", {.bytes = older});
  const std::string rid = call("window.__HALVENOR__.invoke('plugin:updater|check')")["value"]["rid"].dump();
  const auto refused = call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: " + rid + "})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "the new program is version " + std::string(app::kVersion) + ", not the offered 9.9.9");
  EXPECT_EQ(read_target(), "old");
  // Nothing was kept for a retry: installing alone has nothing, and trying again downloads again.
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|install', {rid: " + rid + "})")["error"],
            "Halvenor: the update has not been downloaded");
  EXPECT_EQ(zentrik_.requests_for("/pkg").size(), 1u);
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|download_and_install', {rid: " + rid + "})")["ok"], false);
  EXPECT_EQ(zentrik_.requests_for("/pkg").size(), 2u);
}

TEST_F(IpcBridgeUpdaterTest, AFailedCheckRejects) {
  zentrik_.serve_download(updater::kUpdateFeedPath, {.status = 500});
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|check')")["ok"], false);
  zentrik_.serve_download(updater::kUpdateFeedPath, {.bytes = R"({"version":"0.0.1","packages":{}})"});
  EXPECT_EQ(call("window.__HALVENOR__.invoke('plugin:updater|check')"), support::Json({{"ok", true}, {"value", nullptr}}));
}

}  // namespace
}  // namespace halvenor::host
