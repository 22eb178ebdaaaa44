// Finalisation, the orphaned launcher's removal and the ended terminal connection: when each acts,
// what it deletes and what it keeps.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "legacy/legacy_cleanup.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"
#include "testing/legacy_home.hpp"
#include "testing/recording_programs.hpp"

namespace halvenor::legacy {
namespace {

using testing::LegacyHome;
using testing::ScriptedSchedulerOps;

const LegacyScheduler kTask = ScheduledTask{"Zentrik Sync (tester)"};

// Only the presence of each legacy file matters to the tests, so each one gets the same
// placeholder content.
void put_all_legacy_files(const LegacyHome& home) {
  for (const auto name : kLegacyFiles) home.put_client(name, "x");
}

// The record names legacy-a as the client whose later run decides finalisation. A last run by
// client-b, the replacing client, does not count; the "other client" row shows this.
MigrationState record(MigrationPhase phase) {
  return MigrationState{.version = 1,
                        .phase = phase,
                        .legacy_client_id = "legacy-a",
                        .scheduler = kTask,
                        .replaced_client_id = "client-b",
                        .started_at = "2026-12-13T10:00:00Z",
                        .error = std::nullopt};
}

// The JSON is built by plain concatenation with no escaping, so every argument must be free of
// quotes and backslashes.
std::string last_run(std::string_view client, std::string_view status, std::string_view completed_at) {
  return std::string(R"({"clientId":")") + std::string(client) + R"(","status":")" + std::string(status) +
         R"(","completedAt":")" + std::string(completed_at) + R"("})";
}

// The fixture's last run is one second after the record's start, which is the smallest gap that
// finalises. Finalising deletes the scheduled task, every legacy file and the onboarding session
// and its python folder. Afterwards neither detection nor the takeover check sees an installation.
TEST(Finalize, DeletesTaskAndFilesAfterALaterGoodRun) {
  LegacyHome home;
  put_all_legacy_files(home);
  home.put_client("release-trust.json", "{}");
  home.put_client("last-run.json", last_run("legacy-a", "succeeded", "2026-12-13T10:00:01Z"));
  const auto onboarding = home.profile() / ".zentrik" / "onboarding";
  std::filesystem::create_directories(onboarding / "python" / "lib");
  std::ofstream(onboarding / "session.json") << "{}";
  ASSERT_TRUE(write_migration_state(home.profile(), record(MigrationPhase::disabled)));
  ScriptedSchedulerOps ops;
  // The result carries an error or an optional state, and only a finished finalisation fills that
  // optional. So both layers must be set here.
  const auto done = finalize_legacy_migration(home.profile(), ops);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->phase, MigrationPhase::finalized);
  EXPECT_EQ(read_migration_state(home.profile())->phase, MigrationPhase::finalized);
  EXPECT_EQ(ops.operations(), (std::vector<std::string>{"delete"}));
  for (const auto name : kLegacyFiles) EXPECT_FALSE(home.client_has(name)) << name;
  // release-trust.json survives, so it is not among kLegacyFiles. The deletion stays within that
  // list.
  EXPECT_TRUE(home.client_has("release-trust.json"));
  EXPECT_FALSE(std::filesystem::exists(onboarding / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(onboarding / "python"));
  EXPECT_FALSE(detect_legacy_installation(home.profile()));
  EXPECT_FALSE(legacy_takeover_needed(home.profile()));
}

// Each row must succeed without finalising. The result holds no error, its optional state is
// empty, the scheduler sees no call and the legacy files stay.
TEST(Finalize, NothingToDoTable) {
  struct Row {
    const char* name;
    MigrationPhase phase;
    std::optional<std::string> last_run_text;
  };
  // The rows map the rules for finalising. The phase must be disabled, and last-run.json must
  // exist and parse. It must name legacy-a, report "succeeded" and be strictly later than
  // started_at. A run in the same second as the start, or one second before it, leaves everything
  // as it was.
  const std::vector<Row> rows = {
      {"adopted", MigrationPhase::adopted, last_run("legacy-a", "succeeded", "2027-01-01T00:00:00Z")},
      {"rolled_back", MigrationPhase::rolled_back, last_run("legacy-a", "succeeded", "2027-01-01T00:00:00Z")},
      {"finalized", MigrationPhase::finalized, last_run("legacy-a", "succeeded", "2027-01-01T00:00:00Z")},
      {"no last run", MigrationPhase::disabled, std::nullopt},
      {"not json", MigrationPhase::disabled, "{"},
      {"other client", MigrationPhase::disabled, last_run("client-b", "succeeded", "2027-01-01T00:00:00Z")},
      {"failed", MigrationPhase::disabled, last_run("legacy-a", "failed", "2027-01-01T00:00:00Z")},
      {"same second", MigrationPhase::disabled, last_run("legacy-a", "succeeded", "2026-12-13T10:00:00Z")},
      {"earlier", MigrationPhase::disabled, last_run("legacy-a", "succeeded", "2026-12-13T09:59:59Z")},
  };
  for (const auto& row : rows) {
    LegacyHome home;
    put_all_legacy_files(home);
    if (row.last_run_text) home.put_client("last-run.json", *row.last_run_text);
    ASSERT_TRUE(write_migration_state(home.profile(), record(row.phase)));
    ScriptedSchedulerOps ops;
    const auto done = finalize_legacy_migration(home.profile(), ops);
    ASSERT_TRUE(done) << row.name;
    EXPECT_FALSE(*done) << row.name;
    EXPECT_TRUE(ops.calls.empty()) << row.name;
    EXPECT_TRUE(home.client_has("terminal.json")) << row.name;
  }
}

// The scheduler's error is passed through unchanged and nothing is deleted. The phase stays
// disabled, so a later run can try again.
TEST(Finalize, FailedTaskDeletionKeepsEverything) {
  LegacyHome home;
  put_all_legacy_files(home);
  home.put_client("last-run.json", last_run("legacy-a", "succeeded", "2026-12-13T10:00:01Z"));
  ASSERT_TRUE(write_migration_state(home.profile(), record(MigrationPhase::disabled)));
  ScriptedSchedulerOps ops;
  ops.delete_error = LegacyError::host("schtasks delete: exit 1");
  EXPECT_EQ(finalize_legacy_migration(home.profile(), ops).error(), *ops.delete_error);
  for (const auto name : kLegacyFiles) EXPECT_TRUE(home.client_has(name)) << name;
  EXPECT_EQ(read_migration_state(home.profile())->phase, MigrationPhase::disabled);
}

// What the finalisation deletes comes from the record, so the record read back is held to the rules
// detection applied: one naming a file outside the launch agents' folder, another program's label, a
// climbing label or a task name detection never gives is refused as no record at all, and nothing is
// deleted; the record a takeover writes finalises as before.
TEST(Finalize, ARecordNamingWhatDetectionWouldNotHaveGivenIsRefusedAndNothingIsDeleted) {
  LegacyHome home;
  // Launchd plists are held to this folder of the test profile; a row below places a plist outside
  // it.
  const auto agents = home.profile() / "Library" / "LaunchAgents";
  const auto launchd = [&](std::string label, std::filesystem::path plist) -> LegacyScheduler {
    return LaunchdJob{std::move(label), std::move(plist)};
  };
  const std::string label = "com.zentrik.zentrik-sync.tester";
  // Where a climbing label would lead from.
  std::filesystem::create_directories(agents / label);
  const struct {
    std::string name;
    LegacyScheduler scheduler;
    std::filesystem::path victim;  // what a wrongly trusted record would delete
    bool refused;
  } rows[] = {
      {"a plist outside the launch agents", launchd(label, home.profile() / "Documents" / (label + ".plist")),
       home.profile() / "Documents" / (label + ".plist"), true},
      {"a plist that is not the label's", launchd(label, agents / "com.other.agent.plist"),
       agents / "com.other.agent.plist", true},
      {"another program's label", launchd("com.other.agent", agents / "com.other.agent.plist"),
       agents / "com.other.agent.plist", true},
      {"a climbing label", launchd(label + "/../../../victim", agents / (label + "/../../../victim.plist")),
       home.profile() / "victim.plist", true},
      {"an empty task name", ScheduledTask{""}, {}, true},
      {"an over-long task name", ScheduledTask{std::string(301, 't')}, {}, true},
      {"the takeover's own record", launchd(label, agents / (label + ".plist")), agents / (label + ".plist"), false},
  };
  // All rows share one home. Each row rewrites the legacy files, the last run, the victim and the
  // record before its own run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put_all_legacy_files(home);
    home.put_client("last-run.json", last_run("legacy-a", "succeeded", "2026-12-13T10:00:01Z"));
    if (!row.victim.empty()) {
      std::filesystem::create_directories(row.victim.parent_path());
      std::ofstream(row.victim) << "kept";
    }
    auto state = record(MigrationPhase::disabled);
    state.scheduler = row.scheduler;
    ASSERT_TRUE(write_migration_state(home.profile(), state));
    // The raw bytes are kept so that a refusal can be shown to leave the record file exactly as
    // written, neither removed nor rewritten.
    const std::string written = LegacyHome::contents(migration_state_path(home.profile()));

    ScriptedSchedulerOps scripted;
    WindowsSchedulerOps windows;  // deletes a launchd job's files itself; runs no command for one
    const auto done = std::holds_alternative<LaunchdJob>(row.scheduler)
                          ? finalize_legacy_migration(home.profile(), windows)
                          : finalize_legacy_migration(home.profile(), scripted);
    ASSERT_TRUE(done.has_value());
    // A refusal is a success with no state, and reading the record back also yields nothing. The
    // file itself is untouched, and the victim and the legacy files remain.
    if (row.refused) {
      EXPECT_EQ(*done, std::nullopt);
      EXPECT_EQ(read_migration_state(home.profile()), std::nullopt);
      EXPECT_EQ(LegacyHome::contents(migration_state_path(home.profile())), written);
      EXPECT_TRUE(scripted.calls.empty());
      if (!row.victim.empty()) {
        EXPECT_TRUE(std::filesystem::exists(row.victim));
      }
      for (const auto name : kLegacyFiles) EXPECT_TRUE(home.client_has(name)) << name;
    } else {
      // Only the takeover's own plist, the label's file directly in the agents folder, is accepted
      // and deleted.
      ASSERT_TRUE(*done);
      EXPECT_EQ((*done)->phase, MigrationPhase::finalized);
      EXPECT_FALSE(std::filesystem::exists(row.victim));
    }
  }
}

// An orphaned launcher: a wscript.exe receipt with neither credential nor terminal configuration.
void put_orphan(const LegacyHome& home, std::string_view task_name = "Halvenor Sync (tester)") {
  // The launcher files get put_client's default content. Orphan status comes from the wscript.exe
  // receipt plus the absence of any credential or terminal configuration.
  home.put_client("scheduled-task.json", LegacyHome::receipt("wscript.exe", task_name));
  for (const auto name : {"sync-client.ps1", "sync-client.vbs", "sync-client.arguments.json"}) home.put_client(name);
}

// A recording schtasks.exe placed first on PATH stands in for the real one. That lets the test
// read the exact command line that WindowsSchedulerOps runs.
TEST(RemoveLauncher, DeletesTheTaskWithExactArgumentsThenItsFiles) {
  testing::RecordingPrograms fakes;
  fakes.add("schtasks.exe");
  fakes.put_first_on_path();
  LegacyHome home;
  put_orphan(home);
  home.put_client("release-trust.json", "{}");
  WindowsSchedulerOps ops;
  EXPECT_TRUE(remove_legacy_launcher(home.profile(), ops));
  ASSERT_EQ(fakes.calls("schtasks.exe").size(), 1u);
  EXPECT_EQ(fakes.calls("schtasks.exe")[0].arguments,
            (std::vector<std::string>{"/Delete", "/TN", "Halvenor Sync (tester)", "/F"}));
  for (const auto name : {"scheduled-task.json", "sync-client.ps1", "sync-client.vbs", "sync-client.arguments.json"}) {
    EXPECT_FALSE(home.client_has(name)) << name;
  }
  EXPECT_TRUE(home.client_has("release-trust.json"));
  // The receipt is gone after the first call, so the second call finds no orphan. It reports
  // success without running schtasks again.
  EXPECT_TRUE(remove_legacy_launcher(home.profile(), ops));  // nothing left to do
  EXPECT_EQ(fakes.calls("schtasks.exe").size(), 1u);
}

// In every row the function reports success and makes no scheduler call. A launcher it does not
// own counts as nothing to do rather than as an error.
TEST(RemoveLauncher, LeavesAloneWhatItDoesNotOwn) {
  struct Row {
    const char* name;
    std::function<void(const LegacyHome&)> arrange;
  };
  // The prefix is 14 bytes, so the 301-byte row adds 287 x's. The matching 300-byte name below is
  // still accepted.
  const std::string prefix = "Zentrik Sync (";
  const std::vector<Row> rows = {
      {"other prefix", [](const LegacyHome& h) { put_orphan(h, "Backup Sync (tester)"); }},
      {"301 bytes", [&](const LegacyHome& h) { put_orphan(h, prefix + std::string(301 - prefix.size(), 'x')); }},
      {"launchd",
       [](const LegacyHome& h) {
         h.put_client("scheduled-task.json", LegacyHome::receipt("launchd", "Zentrik Sync (tester)"));
       }},
      {"credential folder",
       [](const LegacyHome& h) {
         // A credential counts even as a folder, and the next row shows it counts even as a
         // dangling link. Its mere presence means the launcher is not orphaned.
         put_orphan(h);
         std::filesystem::create_directories(h.client() / "credential.dpapi");
       }},
      {"dangling credential link",
       [](const LegacyHome& h) {
         put_orphan(h);
         std::filesystem::create_symlink(h.client() / "gone", h.client() / "credential.dpapi");
       }},
      {"terminal config",
       [](const LegacyHome& h) {
         put_orphan(h);
         h.put_client("terminal.json", LegacyHome::terminal_config("t"));
       }},
      {"usable partial",
       [](const LegacyHome& h) {
         // A broken terminal.json still counts as configuration when a usable partial file sits
         // next to it.
         put_orphan(h);
         h.put_client("terminal.json", "{broken");
         h.put_client("terminal.json.partial", LegacyHome::terminal_config("t"));
       }},
      {"no receipt", [](const LegacyHome&) {}},
  };
  for (const auto& row : rows) {
    LegacyHome home;
    row.arrange(home);
    ScriptedSchedulerOps ops;
    EXPECT_TRUE(remove_legacy_launcher(home.profile(), ops)) << row.name;
    EXPECT_TRUE(ops.calls.empty()) << row.name;
  }
  const std::string name300 = prefix + std::string(300 - prefix.size(), 'x');
  LegacyHome home;
  put_orphan(home, name300);
  ScriptedSchedulerOps ops;
  ops.delete_error = LegacyError::host("schtasks delete: exit 1");
  // On failure the receipt and the launcher files stay, so the next run can retry the deletion.
  EXPECT_FALSE(remove_legacy_launcher(home.profile(), ops));  // 300 bytes is a name, and its deletion failed
  EXPECT_TRUE(home.client_has("scheduled-task.json"));
  EXPECT_TRUE(home.client_has("sync-client.vbs"));
}

LegacyInstallation ended_installation(const LegacyHome& home) {
  home.wscript_installation("legacy-a");
  // value() fails the test here if detection does not recognise the installation that
  // wscript_installation set up.
  return detect_legacy_installation(home.profile()).value();
}

TEST(EndedConnection, RemovesTheInstallationAndLeavesTheNotice) {
  LegacyHome home;
  const auto installation = ended_installation(home);
  put_all_legacy_files(home);
  ScriptedSchedulerOps ops;
  // The given timestamp becomes the notice's "at" field. The notice is written with identical
  // bytes in two places: the companion's ended-connection path and terminal-revoked.json in the
  // client folder.
  ASSERT_TRUE(record_ended_terminal_connection(home.profile(), installation, ops, "2026-12-13T10:00:00Z"));
  for (const auto name : kLegacyFiles) EXPECT_FALSE(home.client_has(name)) << name;
  const std::string text = R"({"at":"2026-12-13T10:00:00Z","clientId":"legacy-a","version":1})";
  EXPECT_EQ(LegacyHome::contents(ended_terminal_connection_path(home.profile())), text);
  EXPECT_EQ(LegacyHome::contents(home.client() / "terminal-revoked.json"), text);
  EXPECT_EQ(read_ended_terminal_connection(home.profile()), "legacy-a");
  remove_ended_terminal_connection(home.profile());
  EXPECT_EQ(read_ended_terminal_connection(home.profile()), std::nullopt);
  // Removing a notice that is already gone must pass quietly, with nothing to report.
  remove_ended_terminal_connection(home.profile());  // nothing left: passed over
}

TEST(EndedConnection, FailedTaskDeletionKeepsTheReceipt) {
  LegacyHome home;
  const auto installation = ended_installation(home);
  put_all_legacy_files(home);
  home.put_client("scheduled-task.json", LegacyHome::receipt("wscript.exe", "Zentrik Sync (tester)"));
  ScriptedSchedulerOps ops;
  ops.delete_error = LegacyError::host("schtasks delete: exit 1");
  // The credential and the terminal configuration are already deleted and the notice is already
  // written when the task deletion fails. Only the receipt is kept, which leaves exactly an
  // orphaned launcher.
  EXPECT_EQ(record_ended_terminal_connection(home.profile(), installation, ops, "t").error(), *ops.delete_error);
  EXPECT_TRUE(home.client_has("scheduled-task.json"));
  EXPECT_FALSE(home.client_has("credential.dpapi"));
  EXPECT_FALSE(home.client_has("terminal.json"));
  EXPECT_EQ(read_ended_terminal_connection(home.profile()), "legacy-a");
  // The next run's launcher removal then finds an orphan and deletes the task.
  ops.delete_error.reset();
  EXPECT_TRUE(remove_legacy_launcher(home.profile(), ops));
  EXPECT_FALSE(home.client_has("scheduled-task.json"));
}

TEST(EndedConnection, RunningSyncClientChangesNothing) {
  LegacyHome home;
  const auto installation = ended_installation(home);
  // While this lock is held, a synchronization counts as running. Recording must then refuse
  // before it touches the scheduler, the credential or the notice.
  const auto held = runtime::hold_sync_lock(home.profile());
  ASSERT_TRUE(held);
  ScriptedSchedulerOps ops;
  EXPECT_EQ(record_ended_terminal_connection(home.profile(), installation, ops, "t").error(),
            LegacyError::host("a synchronization is running"));
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_TRUE(home.client_has("credential.dpapi"));
  EXPECT_FALSE(std::filesystem::exists(ended_terminal_connection_path(home.profile())));
}

TEST(EndedConnection, ReaderTable) {
  // Only clientId is required; "at" and "version" may be missing. The accepted ids here are 1 to
  // 64 bytes of letters, digits, '-', '.' and '_'. An id of 65 bytes, an empty one, one with a
  // space, non-ASCII or a number is refused. So are a missing clientId, a non-object and broken
  // JSON.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"at":"t","clientId":"abc-1.x_Y","version":1})", "abc-1.x_Y"},
      {R"({"clientId":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
      {R"({"clientId":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {R"({"clientId":""})", std::nullopt},
      {R"({"clientId":"a b"})", std::nullopt},
      {R"({"clientId":"ё"})", std::nullopt},
      {R"({"clientId":7})", std::nullopt},
      {R"({"at":"t"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    LegacyHome home;
    home.put_companion("terminal-connection-ended.json", text);
    EXPECT_EQ(read_ended_terminal_connection(home.profile()), expected) << text;
  }
  // With no notice file at all, the reader returns nothing rather than an error.
  LegacyHome empty;
  EXPECT_EQ(read_ended_terminal_connection(empty.profile()), std::nullopt);
}

}  // namespace
}  // namespace halvenor::legacy
