// Taking over an installation made from a terminal, end to end: the real program in its own session
// with a legacy home (receipt, credential, trust, terminal and launcher files, a sync client that can be
// scheduled by Halvenor), the fake service with a client runtime it accepts, the real keyring, and
// recording fakes of schtasks.exe, powershell.exe and wscript.exe first on PATH. The first sync adopts
// the legacy client and switches its task off, a good run a second later removes the leftovers; a task
// that cannot be switched off leaves the earlier client and the legacy launcher in charge; a terminal
// connection that another client has replaced is ended and its notice stays until dismissed. A takeover
// cut short by a kill, at the scheduler or as the keyring receives the legacy client, never loses the
// client it replaced, nor leaves it active at the service once its copy goes, whatever its record says.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "platform/linux/credential_entry.hpp"
#include "runtime/sync_lock.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "testing/bus_monitor.hpp"
#include "testing/legacy_home.hpp"
#include "testing/recording_programs.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using support::Json;
using Endpoint = testing::FakeZentrik::Endpoint;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr auto kSyncBound = std::chrono::seconds(180);
constexpr char kLegacyClient[] = "legacy-a";
constexpr char kLegacyToken[] = "legacy-token";
constexpr char kTaskName[] = "Zentrik Sync (tester)";

// The files a finished migration or an ended terminal connection removes from the client folder.
const std::vector<std::string> kLegacyFiles{"credential",       "credential.dpapi",           "sync-client.sh",
                                            "sync-client.ps1",  "sync-client.vbs",            "scheduled-task.json",
                                            "sync-client.arguments.json", "terminal.json", "terminal.json.partial"};

// Ends a process the moment it asks the keyring to store the item of one account: a monitor on the
// session bus sees the call on its way to the keyring and sends the signal from the bus thread, so the
// process ends as the keyring receives what it stores, before it can go on to anything else.
class KillAtKeyringStore {
 public:
  KillAtKeyringStore(pid_t pid, std::string account)
      : pid_(pid),
        account_(std::move(account)),
        monitor_({"type='method_call',interface='org.freedesktop.Secret.Collection',member='CreateItem'"},
                 [this](GDBusMessage* message) {
                   if (names_account(g_dbus_message_get_body(message)) && !killed_.exchange(true)) {
                     ::kill(pid_, SIGKILL);
                   }
                 }) {}

  [[nodiscard]] bool monitoring() const { return monitor_.monitoring(); }
  [[nodiscard]] bool killed() const { return killed_.load(); }

 private:
  // CreateItem's properties hold the item's attributes.
  [[nodiscard]] bool names_account(GVariant* body) const {
    if (body == nullptr || !g_variant_is_container(body) || g_variant_n_children(body) < 1) return false;
    GVariant* properties = g_variant_get_child_value(body, 0);
    bool names = false;
    if (g_variant_is_of_type(properties, G_VARIANT_TYPE("a{sv}"))) {
      GVariant* attributes =
          g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
      const gchar* account = nullptr;
      if (attributes != nullptr && g_variant_lookup(attributes, "account", "&s", &account)) names = account_ == account;
      if (attributes != nullptr) g_variant_unref(attributes);
    }
    g_variant_unref(properties);
    return names;
  }

  pid_t pid_;
  std::string account_;
  std::atomic<bool> killed_{false};
  // Last: it watches until it is destroyed, before what it uses.
  testing::BusMonitor monitor_;
};

class LegacyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    // The client runtime comes from the fake, signed with its release key.
    runtime_.serve(fake_);
    testing::TestRuntime::use_feed_of(fake_);
    for (const char* name : {"schtasks.exe", "powershell.exe", "wscript.exe"}) programs_.add(name);
    // DPAPI's answer for the legacy credential file, as PowerShell prints it.
    programs_.answer("powershell.exe", {.output = std::string(kLegacyToken) + "\r\n"});
    programs_.put_first_on_path();
    // Each test starts from a computer with nothing of Halvenor's yet.
    std::error_code ignored;
    fs::remove_all(data_folder(), ignored);
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "managed-client"});
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "takeover-earlier-client"});
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "pending-revocations"});
  }

  static fs::path home() { return fs::path(std::getenv("HOME")); }
  static fs::path data_folder() { return home() / ".zentrik"; }
  static fs::path client_folder() { return data_folder() / "client"; }
  static fs::path migration_file() { return data_folder() / "companion" / "migration.json"; }

  static void put(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // The release trust the legacy installer left: the service's release key.
  [[nodiscard]] Json legacy_release_trust() const {
    return Json{{"keys", {{fake_.release_key_id(), {{"publicKey", fake_.release_public_key_base64()}}}}},
                {"version", 1}};
  }

  // A legacy installation started by wscript.exe through its scheduled task, pointed at the fake, with
  // every file a terminal installation leaves (the nine it owns, its trust, its sync client, the
  // installer's onboarding folder).
  void put_legacy_home() const {
    const auto client = client_folder();
    put(client / "scheduled-task.json",
        testing::LegacyHome::receipt("wscript.exe", kTaskName, kLegacyClient, fake_.api_origin() + "/"));
    put(client / "credential.dpapi", "AQAAANCMnd8BFdERjHoAwE/Cl+s=");
    put(client / "release-trust.json", legacy_release_trust().dump(2));
    put(client / "terminal.json", testing::LegacyHome::terminal_config(kLegacyClient));
    put(client / "terminal.json.partial", testing::LegacyHome::terminal_config(kLegacyClient));
    put(client / "sync-client.ps1", "& python sync_client.py --update-policy manual\r\n");
    put(client / "sync-client.vbs", "CreateObject(\"WScript.Shell\").Run \"powershell -File sync-client.ps1\", 0\r\n");
    put(client / "sync-client.arguments.json", R"({"updatePolicy":"manual"})");
    put(client / "sync-client.sh", "#!/bin/sh\n");
    put(client / "credential", "");
    // A sync client recent enough to be scheduled by Halvenor.
    runtime_.place_client(home());
    put(data_folder() / "onboarding" / "session.json", "{}");
    put(data_folder() / "onboarding" / "python" / "bin" / "python3", "");
  }

  // The status the sync client records for its next runs.
  void set_run_status(std::string_view status) const {
    runtime_.edit_state([&](Json& state) { state["sync"]["last_run"] = status; });
  }

  // The legacy files still in the client folder.
  static std::vector<std::string> legacy_files_left() {
    std::vector<std::string> left;
    for (const auto& name : kLegacyFiles) {
      std::error_code ignored;
      if (fs::exists(fs::symlink_status(client_folder() / name, ignored))) left.push_back(name);
    }
    return left;
  }

  static Json read_json(const fs::path& file) { return Json::parse(read_text(file), nullptr, false); }
  static std::string migration_phase() {
    const Json record = read_json(migration_file());
    return record.is_object() ? record.value("phase", "") : "";
  }

  // The stored identity, read from the keyring as another client of it would.
  static std::string stored_client() {
    return secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "managed-client"});
  }
  // The client a takeover replaced, kept beside it until the takeover's outcome is recorded.
  static std::string kept_client() {
    return secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "takeover-earlier-client"});
  }
  // The disconnect outbox.
  static std::string outbox() {
    return secret_tool({"lookup", "service", std::string(app::kIdentifier), "account", "pending-revocations"});
  }
  static std::string stored_client_id() {
    const Json stored = Json::parse(stored_client(), nullptr, false);
    return stored.is_object() ? stored.value("/client/id"_json_pointer, std::string()) : std::string();
  }

  // A client that this computer was connected as through the browser, stored as the program stores it.
  [[nodiscard]] std::string store_browser_client() const {
    const Json reply = {{"client",
                         {{"id", "client-b"},
                          {"clientToken", "token-b"},
                          {"displayName", "Desk B"},
                          {"providers", {"codex"}},
                          {"updatePolicy", "automatic"}}},
                        {"releaseTrust", legacy_release_trust()}};
    const std::string text = reply.dump();
    EXPECT_TRUE(platform::linux_impl::managed_client_entry()->write(text).has_value());
    return text;
  }

  [[nodiscard]] std::vector<std::vector<std::string>> schtasks_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : programs_.calls("schtasks.exe")) calls.push_back(call.arguments);
    return calls;
  }
  static std::vector<std::string> task_command(const char* verb, const char* flag) {
    return {verb, "/TN", kTaskName, flag};
  }

  static std::string sync_state(WebDriver& driver) {
    const Json overview = driver.invoke("get_sync_overview");
    return overview.value("ok", false) ? overview["value"].value("state", "") : "";
  }
  // Waits until no sync runs, so that the next sync_now starts one of its own.
  static bool wait_for_idle(WebDriver& driver) {
    return wait_until([&] { return sync_state(driver) != "running"; }, kSyncBound);
  }

  // The clients the service was told to disconnect, in order.
  [[nodiscard]] std::vector<std::string> revoked_clients() const {
    std::vector<std::string> ids;
    for (const auto& request : fake_.requests(Endpoint::disconnect)) {
      ids.push_back(Json::parse(request.body).value("clientId", ""));
    }
    return ids;
  }

  // Asks for a disconnection as the window does, once no sync runs: one the schedule starts meanwhile is
  // waited for, and the disconnection asked for again.

  static Json disconnect(WebDriver& driver) {
    Json answer;
    EXPECT_TRUE(wait_until([&] {
      if (!wait_for_idle(driver)) return true;
      answer = driver.invoke("disconnect_computer");
      return answer.value("ok", false) || answer.value("/error/code"_json_pointer, std::string()) != "sync_running";
    }, kSyncBound)) << answer.dump();
    return answer;
  }

  // Takes the installation over from the browser-connected client B, with the program killed while the
  // task is being switched off: the legacy client stored, B kept beside it, the record "adopted". B's text.
  std::string take_over_and_kill_at_the_scheduler() {
    put_legacy_home();
    // No terminal configuration: the stored client is not one that replaced the terminal's.
    for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
    const std::string earlier = store_browser_client();
    programs_.answer_in_turn("schtasks.exe", {{.hang = true}});
    Primary program;
    EXPECT_TRUE(program.wait_until_primary()) << program.log();
    EXPECT_TRUE(wait_until([&] { return !schtasks_calls().empty(); }, kSyncBound)) << program.log();
    ::kill(program.process().pid(), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !program.process().running(); }));
    EXPECT_EQ(kept_client(), earlier);
    EXPECT_EQ(migration_phase(), "adopted");
    return earlier;
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  testing::RecordingPrograms programs_;
  testing::TestRuntime runtime_;
};

TEST_F(LegacyEndToEnd, TheFirstSyncTakesTheInstallationOverAndAGoodRunASecondLaterRemovesItsLeftovers) {
  put_legacy_home();
  // The first run's sync client fails: only a good run may finish the migration.
  set_run_status("failed");
  // Held at the service, so that the page listens before the takeover can end.
  fake_.script(Endpoint::desired, testing::FakeZentrik::Script::hold);
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) == 1; }, kSyncBound))
      << "no desired state; schtasks " << Json(schtasks_calls()).dump();
  // Nothing is switched off or stored before the service has accepted the legacy client.
  EXPECT_TRUE(schtasks_calls().empty()) << Json(schtasks_calls()).dump();
  EXPECT_EQ(stored_client(), "");
  fake_.release_held();

  ASSERT_TRUE(wait_until([&] {
    const auto heard = driver.run("arguments[0](window.__phases)").get<std::vector<std::string>>();
    return !heard.empty() && heard.back() == "ready";
  }, kSyncBound)) << driver.run("arguments[0](window.__phases)").dump() << " migration " << read_text(migration_file());

  // The service was asked to accept the legacy client as this computer's, with its token from DPAPI.
  const Json desired = Json::parse(fake_.requests(Endpoint::desired).at(0).body);
  EXPECT_EQ(desired.value("clientId", ""), kLegacyClient);
  EXPECT_EQ(desired.value("clientToken", ""), kLegacyToken);
  EXPECT_EQ(desired.value("displayName", ""), "Desk");
  EXPECT_EQ(desired.value("platform", ""), "linux");
  EXPECT_EQ(desired.value("providers", Json()), Json({"codex", "claude"}));
  EXPECT_EQ(desired.value("updatePolicy", ""), "manual");
  const auto decrypts = programs_.calls("powershell.exe");
  ASSERT_FALSE(decrypts.empty());
  EXPECT_NE(decrypts.at(0).arguments.back().find((client_folder() / "credential.dpapi").string()), std::string::npos)
      << decrypts.at(0).arguments.back();

  // The task is switched off, the legacy client is Halvenor's own, and the migration waits for a good run.
  ASSERT_FALSE(schtasks_calls().empty());
  EXPECT_EQ(schtasks_calls().front(), task_command("/Change", "/DISABLE"));
  const std::string expected_client =
      R"({"client":{"clientToken":"legacy-token","displayName":"Desk","id":"legacy-a","providers":["codex","claude"],)"
      R"("updatePolicy":"manual"},"credentials":{},"releaseTrust":)" + support::write_json(legacy_release_trust()) +
      R"(,"source":"legacy-takeover"})";
  EXPECT_EQ(stored_client(), expected_client);
  const Json adopted = read_json(migration_file());
  ASSERT_TRUE(adopted.is_object()) << read_text(migration_file());
  EXPECT_EQ(adopted.value("legacyClientId", ""), kLegacyClient);
  EXPECT_EQ(adopted.value("replacedClientId", Json("unset")), Json());
  EXPECT_EQ(adopted.value("scheduler", Json()), Json({{"kind", "task_scheduler"}, {"name", kTaskName}}));
  const std::string started_at = adopted.value("startedAt", "");
  const Json snapshot = driver.invoke("get_companion_snapshot");
  EXPECT_EQ(snapshot["value"]["authorization"].value("clientId", ""), kLegacyClient) << snapshot.dump();

  // The takeover went on to an ordinary sync of the legacy client, which failed: nothing is removed yet.
  ASSERT_TRUE(wait_for_idle(driver));
  EXPECT_EQ(migration_phase(), "disabled") << read_text(migration_file());
  const auto runs = runtime_.runs("sync");
  ASSERT_EQ(runs.size(), 1u) << driver.invoke("get_sync_overview").dump() << "\n" << read_text(runtime_.record_file());
  EXPECT_EQ(runs[0].option("--client-id"), kLegacyClient);
  EXPECT_EQ(runs[0].option("--scheduler"), "companion");
  // The legacy token reaches the sync client through its environment only.
  const auto token = runs[0].tokens.find("ZENTRIK_CLIENT_TOKEN");
  ASSERT_NE(token, runs[0].tokens.end());
  EXPECT_EQ(token->second, kLegacyToken);
  EXPECT_FALSE(runs[0].has(kLegacyToken));
  EXPECT_EQ(legacy_files_left(), kLegacyFiles);
  EXPECT_EQ(schtasks_calls().size(), 1u) << Json(schtasks_calls()).dump();

  // A good run that completes in a later second than the takeover began finishes the migration.
  set_run_status("succeeded");
  ASSERT_TRUE(wait_until([&] { return support::format_utc(std::chrono::system_clock::now()) > started_at; }));
  const Json started = driver.invoke("sync_now");
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(wait_until([&] { return migration_phase() == "finalized"; }, kSyncBound))
      << read_text(migration_file()) << "\nlast run " << read_text(client_folder() / "last-run.json");
  EXPECT_EQ(schtasks_calls().back(), (std::vector<std::string>{"/Delete", "/TN", kTaskName, "/F"}));
  EXPECT_EQ(legacy_files_left(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data_folder() / "onboarding" / "session.json"));
  EXPECT_FALSE(fs::exists(data_folder() / "onboarding" / "python"));
  // What the sync client needs stays.
  EXPECT_TRUE(fs::exists(client_folder() / "release-trust.json"));
  EXPECT_TRUE(fs::exists(client_folder() / "sync_client.py"));
  EXPECT_EQ(stored_client(), expected_client);
  ASSERT_TRUE(wait_for_idle(driver));
  const Json overview = driver.invoke("get_sync_overview");
  EXPECT_EQ(overview["value"].value("owner", ""), "companion") << overview.dump();
  EXPECT_EQ(overview["value"].value("state", ""), "succeeded") << overview.dump();
}

TEST_F(LegacyEndToEnd, ATaskThatCannotBeSwitchedOffKeepsTheEarlierClientAndAnOnDemandSyncStartsTheLegacyLauncher) {
  put_legacy_home();
  // An installer that kept no terminal configuration: the stored client is not the one that replaced it.
  for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
  const std::string earlier = store_browser_client();
  programs_.answer("schtasks.exe", {.exit_code = 1, .error_output = "ERROR: Access is denied.\r\n"});
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));

  // The sync at start tries, rolls back and, being scheduled, launches nothing.
  ASSERT_TRUE(wait_until([&] { return migration_phase() == "rolled_back"; }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
  ASSERT_TRUE(wait_for_idle(driver));
  EXPECT_TRUE(programs_.calls("wscript.exe").empty());
  ASSERT_GE(schtasks_calls().size(), 2u);
  EXPECT_EQ(schtasks_calls().at(0), task_command("/Change", "/DISABLE"));
  EXPECT_EQ(schtasks_calls().at(1), task_command("/Change", "/ENABLE"));

  const std::size_t tries = schtasks_calls().size();
  const Json started = driver.invoke("sync_now");
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  ASSERT_TRUE(wait_until([&] { return !programs_.calls("wscript.exe").empty(); }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
  // The on-demand sync tried again before it handed over to the legacy launcher.
  EXPECT_EQ(schtasks_calls().size(), tries + 2) << Json(schtasks_calls()).dump();
  const auto launch = programs_.calls("wscript.exe").at(0);
  EXPECT_EQ(launch.arguments,
            (std::vector<std::string>{"//B", "//Nologo", (client_folder() / "sync-client.vbs").string()}));
  EXPECT_EQ(launch.working_folder, home());

  const Json record = read_json(migration_file());
  EXPECT_EQ(record.value("phase", ""), "rolled_back");
  EXPECT_EQ(record.value("error", ""), R"(Host("schtasks disable: exit 1"))");
  EXPECT_EQ(record.value("replacedClientId", ""), "client-b");
  EXPECT_EQ(stored_client(), earlier);
  EXPECT_EQ(legacy_files_left().size(), kLegacyFiles.size() - 2);
  EXPECT_TRUE(runtime_.runs("sync").empty());
  EXPECT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("clientId", ""), "client-b");
}

// A takeover over the browser-connected client B that does not complete, because a legacy sync client
// holds the sync lock (it ends adopted) or the task cannot be switched off (it rolls back): B stays
// connected, and what B's connection left is still there: its consents and its last connection check.
TEST_F(LegacyEndToEnd, ATakeoverThatDoesNotCompleteLeavesTheEarlierClientItsResults) {
  const Json items = Json::array(
      {{{"key", "mcp:files:0123456789abcdef"}, {"kind", "mcp"}, {"title", "Файлы"}, {"detail", ""}}});
  const Json check = {{"checkedAt", "2026-02-03T04:05:06Z"}, {"status", "ok"}, {"apps", Json::array()}};
  for (const bool adopted : {true, false}) {
    SCOPED_TRACE(adopted ? "adopted" : "rolled back");
    std::error_code ignored;
    fs::remove_all(data_folder(), ignored);
    put_legacy_home();
    for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
    (void)store_browser_client();
    runtime_.set_pending_consents(home(), items);
    put(client_folder() / "connection-check.json", check.dump());
    // A legacy sync client running.
    auto legacy_sync = adopted ? runtime::hold_sync_lock(home()) : std::optional<runtime::SyncLockHold>();
    ASSERT_EQ(legacy_sync.has_value(), adopted);
    if (!adopted) {
      programs_.answer("schtasks.exe", {.exit_code = 1, .error_output = "ERROR: Access is denied.\r\n"});
    }
    {
      WebDriver driver;
      ASSERT_TRUE(wait_until([&] { return migration_phase() == (adopted ? "adopted" : "rolled_back"); }, kSyncBound))
          << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
      ASSERT_TRUE(wait_for_idle(driver));
      EXPECT_EQ(driver.invoke("get_companion_snapshot")["value"]["authorization"].value("clientId", ""), "client-b");
      EXPECT_EQ(driver.invoke("pending_consents")["value"], items);
      EXPECT_EQ(driver.invoke("last_connection_check")["value"].value("checkedAt", ""), "2026-02-03T04:05:06Z");
    }
    legacy_sync.reset();
    programs_.answer("schtasks.exe", {});
  }
}

// A takeover over the browser-connected client B while B's consent waits: under the legacy client
// nothing of B shows, before the legacy client's first sync has written anything of its own.
TEST_F(LegacyEndToEnd, ATakeoverOverAnotherClientShowsNothingOfIt) {
  put_legacy_home();
  for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
  (void)store_browser_client();
  const Json items = Json::array(
      {{{"key", "mcp:files:0123456789abcdef"}, {"kind", "mcp"}, {"title", "Файлы"}, {"detail", ""}}});
  runtime_.set_pending_consents(home(), items);
  // The legacy client's own sync writes no list of consents, and waits before it ends.
  runtime_.edit_state([](Json& state) { state.erase("consents"); });
  runtime_.hold_syncs();
  struct Release {
    const testing::TestRuntime& runtime;
    ~Release() { runtime.release_syncs(); }
  } release{runtime_};
  // Held at the service, so that the page looks while B is still connected.
  fake_.script(Endpoint::desired, testing::FakeZentrik::Script::hold);
  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) == 1; }, kSyncBound));
  ASSERT_EQ(driver.invoke("pending_consents")["value"], items) << "B's consent shows while B is connected";
  fake_.release_held();
  ASSERT_TRUE(wait_until([&] { return runtime_.runs("sync").size() == 1; }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
  EXPECT_EQ(stored_client_id(), kLegacyClient);
  EXPECT_EQ(driver.invoke("pending_consents")["value"], Json::array());
}

// The program is killed while the task is being switched off (the scheduler command hangs), the legacy
// client stored and the one it replaced kept beside it. At the next start the earlier client is back
// byte for byte and the task switched on again; where the service accepts the legacy client again, the
// takeover that follows completes.
TEST_F(LegacyEndToEnd, ATakeoverKilledWhileTheSchedulerHangsEndsRolledBackOrCompletedAfterTheNextStart) {
  for (const bool service_accepts : {false, true}) {
    SCOPED_TRACE(service_accepts ? "the service accepts the legacy client again" : "the service answers 503 now");
    std::error_code ignored;
    fs::remove_all(data_folder(), ignored);
    secret_tool({"clear", "service", std::string(app::kIdentifier), "account", "takeover-earlier-client"});
    put_legacy_home();
    // No terminal configuration: the stored client is not one that replaced the terminal's.
    for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
    const std::string earlier = store_browser_client();
    fake_.script(Endpoint::desired, testing::FakeZentrik::Script::normal);
    const std::size_t before = schtasks_calls().size();
    programs_.answer_in_turn("schtasks.exe", {{.hang = true}});
    {
      Primary program;
      ASSERT_TRUE(program.wait_until_primary()) << program.log();
      // The sync at start takes the installation over and hangs switching the task off.
      ASSERT_TRUE(wait_until([&] { return schtasks_calls().size() > before; }, kSyncBound)) << program.log();
      EXPECT_EQ(stored_client_id(), kLegacyClient);
      EXPECT_EQ(kept_client(), earlier);
      ::kill(program.process().pid(), SIGKILL);
      ASSERT_TRUE(wait_until([&] { return !program.process().running(); }));
    }
    const auto hung = programs_.calls("schtasks.exe").back();
    EXPECT_EQ(hung.arguments, task_command("/Change", "/DISABLE"));
    // The switching off ended with the program, with what it started: it cannot finish after the next
    // start has switched the task on again.
    EXPECT_TRUE(testing::process_dies(hung.pid)) << hung.pid;
    EXPECT_TRUE(testing::group_ends(hung.group)) << hung.group;
    EXPECT_EQ(migration_phase(), "adopted");

    if (!service_accepts) fake_.reply_with(Endpoint::desired, 503, "");
    Primary program;
    ASSERT_TRUE(program.wait_until_primary()) << program.log();
    if (service_accepts) {
      // A good run a second later may finish the migration as well.
      ASSERT_TRUE(wait_until([&] { return migration_phase() == "disabled" || migration_phase() == "finalized"; },
                             kSyncBound))
          << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump() << "\n" << program.log();
      EXPECT_EQ(stored_client_id(), kLegacyClient);
      EXPECT_EQ(read_json(migration_file()).value("replacedClientId", ""), "client-b");
      const auto calls = schtasks_calls();
      ASSERT_GE(calls.size(), before + 3);
      EXPECT_EQ(calls.at(before + 1), task_command("/Change", "/ENABLE"));
      EXPECT_EQ(calls.at(before + 2), task_command("/Change", "/DISABLE"));
    } else {
      ASSERT_TRUE(wait_until([&] { return stored_client() == earlier && migration_phase() == "rolled_back"; }, kSyncBound))
          << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump() << "\n" << program.log();
      EXPECT_EQ(read_json(migration_file()).value("error", ""), R"(Host("takeover interrupted"))");
      ASSERT_GT(schtasks_calls().size(), before + 1);
      EXPECT_EQ(schtasks_calls().at(before + 1), task_command("/Change", "/ENABLE"));
    }
    EXPECT_EQ(kept_client(), "");
  }
}

// The program is killed as the keyring receives the legacy client that a takeover stores over the
// browser-connected client B (the scheduler command would hang, so that no outcome of the takeover can
// come first). Whether the keyring got to store it or not, B is stored or kept beside a record that
// names it as the client replaced; after the next start B is stored byte for byte, the task switched on
// again and the record rolled back.
TEST_F(LegacyEndToEnd, AProgramKilledAsTheKeyringReceivesTheLegacyClientKeepsTheClientItReplaced) {
  put_legacy_home();
  // No terminal configuration: the stored client is not one that replaced the terminal's.
  for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
  const std::string earlier = store_browser_client();
  programs_.answer("schtasks.exe", {.hang = true});
  // Held at the service, so that the monitor watches before the takeover can store anything.
  fake_.script(Endpoint::desired, testing::FakeZentrik::Script::hold);
  {
    Primary program;
    ASSERT_TRUE(program.wait_until_primary()) << program.log();
    ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) == 1; }, kSyncBound)) << program.log();
    const KillAtKeyringStore killer(program.process().pid(), "managed-client");
    ASSERT_TRUE(killer.monitoring());
    fake_.release_held();
    ASSERT_TRUE(wait_until([&] { return killer.killed(); }, kSyncBound))
        << read_text(migration_file()) << "\n" << program.log();
    ASSERT_TRUE(wait_until([&] { return !program.process().running(); }));
  }
  for (const auto& call : programs_.calls("schtasks.exe")) {
    EXPECT_TRUE(testing::process_dies(call.pid)) << call.pid;
    EXPECT_TRUE(testing::group_ends(call.group)) << call.group;
  }
  programs_.answer("schtasks.exe", {});
  if (stored_client() != earlier) {
    const Json record = read_json(migration_file());
    EXPECT_EQ(stored_client_id(), kLegacyClient);
    EXPECT_EQ(kept_client(), earlier);
    ASSERT_TRUE(record.is_object()) << "no record names the client kept";
    EXPECT_EQ(record.value("phase", ""), "adopted") << record.dump();
    EXPECT_EQ(record.value("replacedClientId", ""), "client-b") << record.dump();
  }

  fake_.script(Endpoint::desired, testing::FakeZentrik::Script::normal);
  fake_.reply_with(Endpoint::desired, 503, "");
  const std::size_t before = schtasks_calls().size();
  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  ASSERT_TRUE(wait_until([&] { return stored_client() == earlier && migration_phase() == "rolled_back"; }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump() << "\n" << program.log();
  EXPECT_EQ(read_json(migration_file()).value("error", ""), R"(Host("takeover interrupted"))");
  EXPECT_EQ(read_json(migration_file()).value("replacedClientId", ""), "client-b");
  ASSERT_GT(schtasks_calls().size(), before);
  EXPECT_EQ(schtasks_calls().at(before), task_command("/Change", "/ENABLE"));
  EXPECT_EQ(kept_client(), "");
}

// A takeover cut short leaves the legacy client stored and B kept beside it; at the next start its record
// cannot be read (a folder in its place), so nothing puts B back. A disconnection is the user's way out all
// the same: B is known from its copy, so it is queued with the stored client and its copy removed. Only
// what needs the record is left out: the legacy task is not switched on, and the record stays as it is.
// The service hears of both clients, and nothing of either is left in the keyring.
TEST_F(LegacyEndToEnd, ADisconnectionCompletesWhenTheMigrationRecordCannotBeRead) {
  (void)take_over_and_kill_at_the_scheduler();
  ASSERT_FALSE(HasFailure());
  fs::remove(migration_file());
  fs::create_directory(migration_file());
  fake_.reply_with(Endpoint::desired, 503, "");
  const std::size_t asked = fake_.hits(Endpoint::desired);
  const std::size_t switched = schtasks_calls().size();

  WebDriver driver;
  // The start's sync has looked at the copy (and left it) once it asks the service.
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) > asked; }, kSyncBound));
  ASSERT_EQ(stored_client_id(), kLegacyClient);
  const Json answer = disconnect(driver);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(stored_client(), "");
  EXPECT_EQ(kept_client(), "");
  EXPECT_TRUE(fs::is_directory(migration_file()));
  EXPECT_EQ(schtasks_calls().size(), switched) << Json(schtasks_calls()).dump();
  EXPECT_TRUE(wait_until([&] { return revoked_clients().size() == 2 && outbox().empty(); }, kSyncBound))
      << Json(revoked_clients()).dump() << " outbox " << outbox();
  EXPECT_EQ(revoked_clients(), (std::vector<std::string>{kLegacyClient, "client-b"}));
  EXPECT_EQ(stored_client(), "");
  EXPECT_EQ(kept_client(), "");
}

// An outbox that no reader here understands, as the keyring may hold it, item by item.
struct UnreadableOutbox {
  const char* name;
  std::vector<std::string> items;
  friend void PrintTo(const UnreadableOutbox& outbox, std::ostream* out) { *out << outbox.name; }
};

class ADisconnectionBesideAnUnreadableOutbox : public LegacyEndToEnd,
                                               public ::testing::WithParamInterface<UnreadableOutbox> {};

// A takeover cut short leaves the legacy client stored and B kept beside it, its record unreadable (a folder
// in its place) so that nothing puts B back, while the outbox holds what no reader here understands. The
// user's «Отключить» in the window completes all the same: the outbox cannot take B, so the command tells
// the service of B itself once the service has recorded the stored client. Both are revoked by the time the window
// shows the setup form, with no flush to wait for (none could deliver from that outbox), and nothing of
// either is left in the keyring.
TEST_P(ADisconnectionBesideAnUnreadableOutbox, RevokesTheKeptClientInTheCommandAndReachesTheSetupForm) {
  (void)take_over_and_kill_at_the_scheduler();
  ASSERT_FALSE(HasFailure());
  fs::remove(migration_file());
  fs::create_directory(migration_file());
  bool beside = false;
  for (const auto& item : GetParam().items) {
    testing::plant_keyring_item("pending-revocations", item, SECRET_COLLECTION_DEFAULT, beside);
    beside = true;
  }
  ASSERT_FALSE(HasFailure());
  fake_.reply_with(Endpoint::desired, 503, "");
  const std::size_t asked = fake_.hits(Endpoint::desired);

  WebDriver driver;
  // The start's sync has looked at the copy (and left it) once it asks the service.
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) > asked; }, kSyncBound));
  ASSERT_TRUE(wait_for_idle(driver));
  ASSERT_EQ(stored_client_id(), kLegacyClient);
  ASSERT_NE(kept_client(), "");
  ASSERT_TRUE(revoked_clients().empty()) << Json(revoked_clients()).dump();
  open_connected_in_russian(driver);
  ASSERT_FALSE(HasFatalFailure());
  press(driver, "Отключить этот компьютер");
  press(driver, "Отключить");
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".setup-form"); }, kSyncBound))
      << page_value(driver, "document.body.innerText").dump();
  // Told in the command itself, B once the stored client's end is recorded: before, the command might still
  // fail, leaving B as valid as the takeover left it.
  EXPECT_EQ(revoked_clients(), (std::vector<std::string>{kLegacyClient, "client-b"}));
  EXPECT_EQ(stored_client(), "");
  EXPECT_EQ(kept_client(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outboxes, ADisconnectionBesideAnUnreadableOutbox,
    ::testing::Values(UnreadableOutbox{"AnotherVersionsText", {R"({"version":2,"revocations":[]})"}},
                      UnreadableOutbox{"ADamagedText", {R"([{"clientId":"client-0","clientTo)"}},
                      UnreadableOutbox{"TwoItemsThatDiffer",
                                       {R"([{"clientId":"client-0","clientToken":"token-0"}])", "[]"}}),
    [](const ::testing::TestParamInfo<UnreadableOutbox>& outbox) { return std::string(outbox.param.name); });

// The same takeover cut short, its record damaged; the user's way out is to remove the damaged file. The
// next start finds B's copy with no record beside it: B is no longer a client to put back, so it goes to
// the outbox before its copy goes, and reaches the service, rather than staying active with nothing
// holding it. A disconnection then ends the stored client: both clients are revoked, nothing of either is
// left in the keyring.
TEST_F(LegacyEndToEnd, AKeptCopyWhoseRecordWasRemovedLeavesTheKeyringRevoked) {
  (void)take_over_and_kill_at_the_scheduler();
  ASSERT_FALSE(HasFailure());
  fs::remove(migration_file());
  fake_.reply_with(Endpoint::desired, 503, "");

  WebDriver driver;
  EXPECT_TRUE(wait_until([&] { return revoked_clients().size() == 1 && outbox().empty(); }, kSyncBound))
      << Json(revoked_clients()).dump() << " outbox " << outbox();
  EXPECT_EQ(revoked_clients(), std::vector<std::string>{"client-b"});
  EXPECT_EQ(kept_client(), "");
  EXPECT_EQ(stored_client_id(), kLegacyClient);

  const Json answer = disconnect(driver);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_TRUE(wait_until([&] { return revoked_clients().size() == 2 && outbox().empty(); }, kSyncBound))
      << Json(revoked_clients()).dump() << " outbox " << outbox();
  EXPECT_EQ(revoked_clients(), (std::vector<std::string>{"client-b", kLegacyClient}));
  EXPECT_EQ(stored_client(), "");
  EXPECT_EQ(kept_client(), "");
}

// A takeover cut short leaves the legacy client stored and B kept beside it; then its record is damaged:
// text, but no record. The next start cannot tell whether it names B: the copy stays, B is neither queued
// nor told to the service, the store and the record are left as they are, and no takeover runs over them.
// Once the record reads again, the next sync puts B back.
TEST_F(LegacyEndToEnd, ADamagedRecordOfATakeoverCutShortKeepsTheReplacedClientUntilItReadsAgain) {
  const std::string earlier = take_over_and_kill_at_the_scheduler();
  ASSERT_FALSE(HasFailure());
  const std::string record = read_text(migration_file());
  const std::string damaged = record.substr(0, record.size() / 2);
  put(migration_file(), damaged);
  fake_.reply_with(Endpoint::desired, 503, "");
  const std::size_t asked = fake_.hits(Endpoint::desired);
  const std::size_t switched = schtasks_calls().size();

  WebDriver driver;
  // The start's sync looks at the copy before it asks the service to accept the legacy client again.
  ASSERT_TRUE(wait_until([&] { return fake_.hits(Endpoint::desired) > asked; }, kSyncBound));
  ASSERT_TRUE(wait_for_idle(driver));
  EXPECT_EQ(kept_client(), earlier) << "the replaced client is still kept";
  EXPECT_EQ(stored_client_id(), kLegacyClient);
  EXPECT_EQ(read_text(migration_file()), damaged);
  EXPECT_EQ(schtasks_calls().size(), switched) << Json(schtasks_calls()).dump();
  EXPECT_EQ(outbox(), "");
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 0u);

  put(migration_file(), record);
  // A sync that began before the record was mended would find nothing to do.
  ASSERT_TRUE(wait_for_idle(driver));
  const Json started = driver.invoke("sync_now");
  EXPECT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(wait_until([&] { return stored_client() == earlier && migration_phase() == "rolled_back"; }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
  EXPECT_EQ(kept_client(), "");
  EXPECT_EQ(schtasks_calls().at(switched), task_command("/Change", "/ENABLE"));
}

// A scheduler tool that takes long (held here until the test has seen what it needs) keeps neither the
// window's status nor a snapshot waiting, when a takeover switches the task off or when the next start
// switches it on again after a kill; until the takeover's end the status names the client this computer
// keeps.
TEST_F(LegacyEndToEnd, ASlowSchedulerToolKeepsNeitherTheFirstStatusNorASnapshotWaiting) {
  put_legacy_home();
  // No terminal configuration: the stored client is not one that replaced the terminal's.
  for (const char* name : {"terminal.json", "terminal.json.partial"}) fs::remove(client_folder() / name);
  const std::string earlier = store_browser_client();
  programs_.answer("schtasks.exe", {.held = true});
  const auto snapshot_client = [](WebDriver& driver) {
    const Json snapshot = driver.invoke("get_companion_snapshot");
    return snapshot.value("ok", false) ? snapshot["value"]["authorization"].value("clientId", "") : snapshot.dump();
  };
  {
    WebDriver driver;
    ASSERT_TRUE(wait_until([&] { return !schtasks_calls().empty(); }, kSyncBound)) << read_text(migration_file());
    ASSERT_EQ(schtasks_calls().back(), task_command("/Change", "/DISABLE"));
    EXPECT_EQ(stored_client_id(), kLegacyClient);
    EXPECT_EQ(snapshot_client(driver), "client-b");
    ASSERT_TRUE(kill_program());
  }
  // The kill takes the tool with it, as the end of the session would.
  for (const auto& call : programs_.calls("schtasks.exe")) {
    if (call.pid > 0) ::kill(call.pid, SIGKILL);
  }
  fake_.reply_with(Endpoint::desired, 503, "");
  const std::size_t before = schtasks_calls().size();
  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return schtasks_calls().size() > before; }, kSyncBound)) << read_text(migration_file());
  ASSERT_EQ(schtasks_calls().at(before), task_command("/Change", "/ENABLE"));
  // The tool is still held: the window has left its loader and a snapshot answers.
  ASSERT_TRUE(wait_until([&] { return shows(driver, ".connected-account"); }))
      << driver.run("arguments[0](document.body.innerText)").dump();
  EXPECT_FALSE(snapshot_client(driver).empty());
  programs_.release_held();
  ASSERT_TRUE(wait_until([&] { return stored_client() == earlier && migration_phase() == "rolled_back"; }, kSyncBound))
      << read_text(migration_file()) << "\nschtasks " << Json(schtasks_calls()).dump();
  EXPECT_TRUE(wait_until([&] { return snapshot_client(driver) == "client-b"; }, kSyncBound)) << snapshot_client(driver);
  EXPECT_EQ(kept_client(), "");
}

TEST_F(LegacyEndToEnd, AReplacedTerminalConnectionIsEndedAndItsNoticeStaysUntilDismissed) {
  put_legacy_home();
  const std::string earlier = store_browser_client();
  WebDriver driver;
  ASSERT_EQ(driver.run(kWatchPage), Json(true));

  const fs::path notice = data_folder() / "companion" / "terminal-connection-ended.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(notice); }, kSyncBound))
      << "disconnects " << fake_.hits(Endpoint::disconnect) << ", schtasks " << Json(schtasks_calls()).dump();
  // The service recorded the end of the terminal's client, with its own credentials.
  ASSERT_EQ(fake_.hits(Endpoint::disconnect), 1u);
  const Json disconnect = Json::parse(fake_.requests(Endpoint::disconnect).at(0).body);
  EXPECT_EQ(disconnect, Json({{"clientId", kLegacyClient}, {"clientToken", kLegacyToken}}));
  EXPECT_EQ(fake_.hits(Endpoint::desired), 0u);
  // Its task and files are gone; the notice names it in both places.
  EXPECT_EQ(schtasks_calls(), (std::vector<std::vector<std::string>>{{"/Delete", "/TN", kTaskName, "/F"}}));
  EXPECT_EQ(legacy_files_left(), std::vector<std::string>{});
  const Json ended = read_json(notice);
  EXPECT_EQ(ended.value("clientId", ""), kLegacyClient);
  EXPECT_EQ(read_text(client_folder() / "terminal-revoked.json"), read_text(notice));
  EXPECT_EQ(stored_client(), earlier);
  EXPECT_FALSE(fs::exists(migration_file()));

  // The window's notice: there until dismissed, however often it is asked.
  for (int ask = 0; ask < 2; ++ask) {
    EXPECT_EQ(driver.invoke("ended_terminal_connection"), Json({{"ok", true}, {"value", kLegacyClient}}));
  }
  EXPECT_EQ(driver.invoke("dismiss_ended_terminal_connection").value("ok", false), true);
  EXPECT_EQ(driver.invoke("ended_terminal_connection"), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(fs::exists(notice));
  EXPECT_TRUE(programs_.calls("wscript.exe").empty());
}

}  // namespace
}  // namespace halvenor::host
