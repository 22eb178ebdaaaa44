// migration.json: its exact text, the lenient reader and whether a takeover is needed.

#include <gtest/gtest.h>

#include <fstream>

#include "legacy/migration_state.hpp"
#include "testing/legacy_home.hpp"

namespace halvenor::legacy {
namespace {

using testing::LegacyHome;

// Gives a version-1 record with a Task Scheduler entry and no replaced client or error; tests
// change fields afterwards, and the fixed started_at text keeps the written bytes comparable.
MigrationState task_record(MigrationPhase phase, std::string client = "legacy-a") {
  return MigrationState{.version = 1,
                        .phase = phase,
                        .legacy_client_id = std::move(client),
                        .scheduler = ScheduledTask{"Zentrik Sync (tester)"},
                        .replaced_client_id = std::nullopt,
                        .started_at = "2026-12-13T10:00:00Z",
                        .error = std::nullopt};
}

// Pins the written form: two-space indent, camelCase keys in a fixed order, the scheduler as a
// nested object with kind first, embedded quotes escaped, and no trailing newline.
TEST(MigrationState, ExactBytes) {
  LegacyHome home;
  auto record = task_record(MigrationPhase::rolled_back);
  record.replaced_client_id = "b";
  record.error = R"(Host("schtasks disable: exit 1"))";
  ASSERT_TRUE(write_migration_state(home.profile(), record));
  EXPECT_EQ(LegacyHome::contents(migration_state_path(home.profile())),
            "{\n"
            "  \"version\": 1,\n"
            "  \"phase\": \"rolled_back\",\n"
            "  \"legacyClientId\": \"legacy-a\",\n"
            "  \"scheduler\": {\n"
            "    \"kind\": \"task_scheduler\",\n"
            "    \"name\": \"Zentrik Sync (tester)\"\n"
            "  },\n"
            "  \"replacedClientId\": \"b\",\n"
            "  \"startedAt\": \"2026-12-13T10:00:00Z\",\n"
            "  \"error\": \"Host(\\\"schtasks disable: exit 1\\\")\"\n"
            "}");
  // A successful write leaves neither its .partial file in the companion folder nor a legacy
  // backup folder.
  EXPECT_FALSE(std::filesystem::exists(home.companion() / "migration.json.partial"));
  EXPECT_FALSE(std::filesystem::exists(legacy_backup_dir(home.profile())));
  // Reading back gives an equal record, including the replaced client and the error that were set
  // above.
  EXPECT_EQ(read_migration_state(home.profile()), record);
}

TEST(MigrationState, SchedulerFormsRoundTrip) {
  LegacyHome home;
  const auto plist = home.profile() / "Library" / "LaunchAgents" / "com.zentrik.zentrik-sync.x.plist";
  // Each pass overwrites the same file, so the text searched below is that of the launchd record,
  // the last one written.
  for (const LegacyScheduler& scheduler :
       {LegacyScheduler{NoScheduler{}}, LegacyScheduler{LaunchdJob{"com.zentrik.zentrik-sync.x", plist}}}) {
    auto record = task_record(MigrationPhase::disabled);
    record.scheduler = scheduler;
    ASSERT_TRUE(write_migration_state(home.profile(), record));
    EXPECT_EQ(read_migration_state(home.profile()), record);
  }
  EXPECT_NE(LegacyHome::contents(migration_state_path(home.profile()))
                .find("\"scheduler\": {\n    \"kind\": \"launchd\",\n    \"label\""),
            std::string::npos);
  // The not_installed form carries only its kind, so the scheduler object closes right after it.
  auto record = task_record(MigrationPhase::adopted);
  record.scheduler = NoScheduler{};
  ASSERT_TRUE(write_migration_state(home.profile(), record));
  EXPECT_NE(LegacyHome::contents(migration_state_path(home.profile())).find("\"kind\": \"not_installed\"\n  }"),
            std::string::npos);
}

TEST(MigrationState, UnusableRecordsReadAsNone) {
  const std::string scheduler = R"("scheduler":{"kind":"task_scheduler","name":"T"})";
  // Each text breaks exactly one rule: version 2, the unknown phase "paused", the unknown kind
  // "cron", a task entry with no name, no startedAt, a version written as 1.0 rather than the
  // integer 1, and text that is not JSON.
  const std::vector<std::string> texts = {
      R"({"version":2,"phase":"adopted","legacyClientId":"a",)" + scheduler + R"(,"startedAt":"t"})",
      R"({"version":1,"phase":"paused","legacyClientId":"a",)" + scheduler + R"(,"startedAt":"t"})",
      R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"cron"},"startedAt":"t"})",
      R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"task_scheduler"},"startedAt":"t"})",
      R"({"version":1,"phase":"adopted","legacyClientId":"a",)" + scheduler + "}",
      R"({"version":1.0,"phase":"adopted","legacyClientId":"a",)" + scheduler + R"(,"startedAt":"t"})",
      "not json",
  };
  for (const auto& text : texts) EXPECT_FALSE(parse_migration_state(text)) << text;
}

// The reader that a takeover's copy waits on tells a missing record from one that is there but gives
// none: only the first is none; a file with anything else in it may be a takeover under way.
TEST(MigrationState, OnlyAMissingRecordIsLookedUpAsNone) {
  LegacyHome home;
  const auto path = migration_state_path(home.profile());
  EXPECT_EQ(look_up_migration_state(home.profile()), std::nullopt);
  const auto record = task_record(MigrationPhase::adopted);
  ASSERT_TRUE(write_migration_state(home.profile(), record));
  EXPECT_EQ(look_up_migration_state(home.profile()), record);
  const std::string plist_elsewhere =
      R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"launchd",)"
      R"("label":"com.zentrik.zentrik-sync.x","plist":"/tmp/com.zentrik.zentrik-sync.x.plist"},"startedAt":"t"})";
  // Cases are an empty file, non-JSON, a record cut off mid-key, a bare version 2, a launchd
  // record whose plist lies outside the profile though every field is present, and 2 << 20 =
  // 2,097,152 spaces.
  for (const std::string& text : {std::string(), std::string("not json"), std::string("{\"version\": 1, \"pha"),
                                 std::string(R"({"version":2})"), plist_elsewhere, std::string(2 << 20, ' ')}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The temporary stream truncates and is closed at the end of the statement, so each text is
    // fully on disk before the lookups.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(look_up_migration_state(home.profile()).has_value());
    // The plain reader gives nullopt for every one of these texts.
    EXPECT_EQ(read_migration_state(home.profile()), std::nullopt);
  }
}

// The duplicate phase resolves to the later "disabled"; the unknown "extra" key and a name under
// not_installed are ignored, and the absent replacedClientId and error become nullopt.
TEST(MigrationState, OptionalKeysMayBeMissingAndRepeatedKeysKeepTheLast) {
  const auto record = parse_migration_state(
      R"({"version":1,"phase":"adopted","phase":"disabled","legacyClientId":"a","extra":true,)"
      R"("scheduler":{"kind":"not_installed","name":"ignored"},"startedAt":"t"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, MigrationPhase::disabled);
  EXPECT_EQ(record->replaced_client_id, std::nullopt);
  EXPECT_EQ(record->error, std::nullopt);
  // An absent optional is still written, as an explicit null, and error stays the last key.
  const auto text = migration_state_text(*record);
  EXPECT_NE(text->find("\"replacedClientId\": null"), std::string::npos);
  EXPECT_NE(text->find("\"error\": null\n}"), std::string::npos);
}

TEST(MigrationState, WriteFailsAsIoWhenTheFolderCannotBeMade) {
  LegacyHome home;
  std::filesystem::create_directories(home.profile() / ".zentrik");
  // A regular file takes the companion folder's place, so making the folder fails and the write
  // reports an Io error rather than throwing.
  std::ofstream(home.companion()) << "a file where the folder belongs";
  const auto written = write_migration_state(home.profile(), task_record(MigrationPhase::adopted));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, LegacyErrorKind::Io);
}

// A takeover is needed only when a legacy installation is detected and no record marks that same
// client as disabled or finalized.
TEST(LegacyTakeoverNeeded, Matrix) {
  LegacyHome home;
  EXPECT_FALSE(legacy_takeover_needed(home.profile()));
  ASSERT_TRUE(write_migration_state(home.profile(), task_record(MigrationPhase::adopted)));
  EXPECT_FALSE(legacy_takeover_needed(home.profile()));  // a record alone needs nothing

  home.wscript_installation("legacy-a");
  struct Row {
    std::optional<MigrationPhase> phase;
    const char* client;
    bool needed;
  };
  // Adopted and rolled_back still need a takeover; disabled or finalized settle it only for the
  // client they name, so the same phases for legacy-b do not.
  const std::vector<Row> rows = {
      {std::nullopt, "legacy-a", true},
      {MigrationPhase::adopted, "legacy-a", true},
      {MigrationPhase::rolled_back, "legacy-a", true},
      {MigrationPhase::disabled, "legacy-a", false},
      {MigrationPhase::finalized, "legacy-a", false},
      {MigrationPhase::disabled, "legacy-b", true},
      {MigrationPhase::finalized, "legacy-b", true},
  };
  for (const auto& row : rows) {
    // The record is removed first so no row inherits the previous one; a row without a phase tests
    // the missing record.
    std::filesystem::remove(migration_state_path(home.profile()));
    if (row.phase) {
      ASSERT_TRUE(write_migration_state(home.profile(), task_record(*row.phase, row.client)));
    }
    EXPECT_EQ(legacy_takeover_needed(home.profile()), row.needed)
        << (row.phase ? phase_name(*row.phase) : "none") << " " << row.client;
  }
  // An unreadable record does not settle anything, so the detected installation still needs a
  // takeover.
  home.put_companion("migration.json", "{broken");
  EXPECT_TRUE(legacy_takeover_needed(home.profile()));
  std::filesystem::remove(home.client() / "release-trust.json");  // detection fails: nothing to take over
  EXPECT_FALSE(legacy_takeover_needed(home.profile()));
}

}  // namespace
}  // namespace halvenor::legacy
