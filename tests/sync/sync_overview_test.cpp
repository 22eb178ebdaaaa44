/*
 * Checks how build_sync_overview turns the files under a home folder into an overview: the current
 * run, last run, companion failure, last success, scheduled task, launcher script and runtime
 * pointer. It then checks how apply_supervisor_state lays a live SyncSupervisor's running flag,
 * failure and next run over that result. Small string builders write each record's JSON text, so a
 * case can vary one field or break one rule. FixedLegacy gives the legacy probe a fixed answer.
 * The remaining tests pin down the exact rules the build relies on: seconds arithmetic, id and
 * code validation, the small JSON reader, and the byte output of the record writers.
 */
#include "sync/sync_overview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sync_lock.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_supervisor.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using testing::TemporaryHome;

// The takeover answer is fixed at construction and the path is ignored, so owner becomes "legacy"
// only when waiting is true.
class FixedLegacy final : public connection::NoLegacyInstallation {
 public:
  explicit FixedLegacy(bool waiting) : waiting_(waiting) {}
  bool legacy_takeover_needed(const std::filesystem::path&) override { return waiting_; }

 private:
  bool waiting_;
};

// Every build uses this instant as now, so the ages in the cases below are measured from it.
const support::UtcInstant kNow = *support::parse_rfc3339("2025-03-01T12:00:00Z");

// pid 42 and version 1 are valid fixed values; only the client and the start vary.
std::string run_record(std::string_view client, std::string_view started_at) {
  return R"({"version":1,"pid":42,"clientId":")" + std::string(client) + R"(","startedAt":")" +
         std::string(started_at) + R"("})";
}
// extra is pasted raw after completedAt, so it must begin with a comma, as in the failed case
// below.
std::string last_run(std::string_view client, std::string_view status, std::string_view completed_at,
                     std::string_view extra = "") {
  return R"({"version":1,"clientId":")" + std::string(client) + R"(","status":")" + std::string(status) +
         R"(","completedAt":")" + std::string(completed_at) + "\"" + std::string(extra) + "}";
}
// A failure record without clientId, a form that counts for whichever client is expected.
std::string failure_record(std::string_view code, std::string_view at) {
  return R"({"at":")" + std::string(at) + R"(","code":")" + std::string(code) + R"(","version":1})";
}
std::string success_record(std::string_view client, std::string_view completed_at) {
  return R"({"clientId":")" + std::string(client) + R"(","completedAt":")" + std::string(completed_at) +
         R"(","version":1})";
}

// A runtime pointer whose interpreter and installer exist.
void install_runtime(const TemporaryHome& home, std::string_view id = "rt-1") {
  // Both files are empty; the pointer only needs them to exist.
  const auto executable = home.write("runtime/rt/python", "");
  const auto installer = home.write("runtime/rt/install.py", "");
  // root is the executable's folder, and runtimeId is what the overview reports as runtime_id.
  home.write("runtime/current.json", R"({"runtimeId":")" + std::string(id) + R"(","root":")" +
                                         executable.parent_path().string() + R"(","executable":")" +
                                         executable.string() + R"(","installer":")" + installer.string() +
                                         R"(","capabilities":[]})");
}

class OverviewTest : public ::testing::Test {
 protected:
  // By default the overview is built connected as client-a, with no legacy installation waiting.
  SyncOverview build(const std::optional<std::string>& connected = std::string("client-a"), bool legacy = false) {
    FixedLegacy probe(legacy);
    return build_sync_overview(home_.path(), kNow, connected, probe);
  }
  TemporaryHome home_;
};

TEST_F(OverviewTest, FreshHomeAnswersElevenKeysInOrder) {
  // OrderedJson keeps members in insertion order, so the text below shows the order in which the
  // overview emits its eleven keys.
  support::OrderedJson json = build(std::nullopt);
  EXPECT_EQ(support::write_json(json),
            R"({"installed":false,"scheduled":false,"state":"never","startedAt":null,"completedAt":null,)"
            R"("stage":null,"reason":null,"owner":"none","runtimeId":null,"lastSuccessAt":null,"nextRunAt":null})");
  // A waiting legacy installation makes the owner "legacy" even in an empty home.
  EXPECT_EQ(build(std::nullopt, /*legacy=*/true).owner, "legacy");
}

TEST_F(OverviewTest, CurrentRunAgeDecidesRunningOrInterrupted) {
  struct Case {
    std::string started_at;
    SyncState state;
  };
  // Age is now minus start. A start up to 300 s in the future still counts as running, as does one
  // up to 7,200 s old. 7,200.9 s also counts, because whole seconds truncate it to 7,200, while
  // 7,201 s reads as interrupted.
  const std::vector<Case> cases = {
      {"2025-03-01T12:05:01Z", SyncState::interrupted},      // -301 s
      {"2025-03-01T12:05:00Z", SyncState::running},          // -300 s
      {"2025-03-01T10:00:00Z", SyncState::running},          // 7,200 s
      {"2025-03-01T09:59:59.1Z", SyncState::running},        // 7,200.9 s
      {"2025-03-01T09:59:59Z", SyncState::interrupted},      // 7,201 s
      {"2025-03-01T12:59:59+01:00", SyncState::running},     // 1 s, another offset
  };
  // On their own these records would give succeeded or failed; the loop shows that a current run
  // hides both.
  home_.write("client/last-run.json", last_run("client-a", "succeeded", "2025-03-01T08:00:00Z"));
  home_.write("client/companion-failure.json", failure_record("trust_changed", "2025-03-01T11:00:00Z"));
  for (const auto& c : cases) {
    home_.write("client/current-run.json", run_record("client-a", c.started_at));
    const auto overview = build();
    EXPECT_EQ(overview.state, c.state) << c.started_at;
    // started_at keeps the text as written, offset included.
    EXPECT_EQ(overview.started_at, c.started_at);
    // A current run ends the build: neither the last run nor the failure record is read.
    EXPECT_EQ(overview.completed_at, std::nullopt);
    EXPECT_EQ(overview.stage, std::nullopt);
    EXPECT_EQ(overview.last_success_at, std::nullopt);
  }
}

TEST_F(OverviewTest, WholeSecondsTruncateTowardZeroOverTheWholeCalendar) {
  const auto at = [](const char* text) { return *support::parse_rfc3339(text); };
  // 0.5 s apart truncates to 0; there is no rounding.
  EXPECT_EQ(whole_seconds_between(at("2025-03-01T12:00:00.5Z"), at("2025-03-01T12:00:00Z")), 0);
  // -1.5 s truncates toward zero to -1, not down to -2.
  EXPECT_EQ(whole_seconds_between(at("2025-03-01T12:00:01.5Z"), at("2025-03-01T12:00:00Z")), -1);
  // The span from year 1 to year 9999 is 315,537,897,599 whole seconds once the .999 is dropped,
  // which needs a 64-bit result.
  EXPECT_EQ(whole_seconds_between(at("0001-01-01T00:00:00Z"), at("9999-12-31T23:59:59.999Z")), 315537897599);
  // The reversed span gives the same magnitude, negated, with its .5 fraction dropped toward zero.
  EXPECT_EQ(whole_seconds_between(at("9999-12-31T23:59:59.5Z"), at("0001-01-01T00:00:00Z")), -315537897599);
}

TEST_F(OverviewTest, LastRunDecidesSucceededOrFailed) {
  home_.write("companion/last-success.json", success_record("client-a", "2025-03-01T11:00:00Z"));
  home_.write("client/last-run.json", last_run("client-a", "succeeded", "2025-03-01T10:00:00Z"));
  auto overview = build();
  EXPECT_EQ(overview.state, SyncState::succeeded);
  EXPECT_EQ(overview.completed_at, "2025-03-01T10:00:00Z");
  // The last run's success replaces the record, even an older one.
  EXPECT_EQ(overview.last_success_at, "2025-03-01T10:00:00Z");

  home_.write("client/last-run.json",
              last_run("client-a", "failed", "2025-03-01T10:00:00Z", R"(,"stage":"upload","reason":"bad reason!")"));
  overview = build();
  EXPECT_EQ(overview.state, SyncState::failed);
  EXPECT_EQ(overview.stage, "upload");
  EXPECT_EQ(overview.reason, std::nullopt);
  // With a failed last run, last_success_at falls back to the last-success record.
  EXPECT_EQ(overview.last_success_at, "2025-03-01T11:00:00Z");

  // Status matching is case-sensitive. "Succeeded" is no known status, so the whole record counts
  // as missing and state is never.
  home_.write("client/last-run.json", last_run("client-a", "Succeeded", "2025-03-01T10:00:00Z"));
  overview = build();
  EXPECT_EQ(overview.state, SyncState::never);
  EXPECT_EQ(overview.completed_at, std::nullopt);
}

TEST_F(OverviewTest, FailureRecordWinsOnlyWhenStrictlyLater) {
  struct Case {
    std::string at;
    bool wins;
  };
  // The last run succeeded two hours before kNow. A failure record wins only when it is strictly
  // later than that completion and at most 300 whole seconds ahead of kNow. 300.9 s ahead still
  // wins, while 301 s does not. The offset cases show that instants are compared, not text.
  const std::vector<Case> cases = {
      {"2025-03-01T10:00:00Z", false},       // equal
      {"2025-03-01T10:00:01Z", true},        // one second later
      {"2025-03-01T13:00:00+03:00", false},  // the same instant under another offset
      {"2025-03-01T13:00:01+03:00", true},   // later under another offset
      {"2025-03-01T09:59:59Z", false},
      // Ahead of the clock by up to the skew a run record may show, and beyond it (a clock once set
      // ahead): such a record would outweigh every run after it.
      {"2025-03-01T12:05:00.9Z", true},
      {"2025-03-01T12:05:01Z", false},
      {"2030-01-01T00:00:00Z", false},
  };
  home_.write("client/last-run.json", last_run("client-a", "succeeded", "2025-03-01T10:00:00Z"));
  for (const auto& c : cases) {
    home_.write("client/companion-failure.json", failure_record("install_failed", c.at));
    const auto overview = build();
    if (c.wins) {
      EXPECT_EQ(overview.state, SyncState::failed) << c.at;
      // A winning record reports stage "companion", its code as the reason, and its own time as
      // completed_at.
      EXPECT_EQ(overview.stage, "companion");
      EXPECT_EQ(overview.reason, "install_failed");
      EXPECT_EQ(overview.completed_at, c.at);
    } else {
      EXPECT_EQ(overview.state, SyncState::succeeded) << c.at;
      EXPECT_EQ(overview.completed_at, "2025-03-01T10:00:00Z");
    }
    // The failure record never touches last_success_at, which stays the last run's success.
    EXPECT_EQ(overview.last_success_at, "2025-03-01T10:00:00Z");
  }
  // Without a last run any valid failure record counts, even one dated ahead.
  std::filesystem::remove(home_.client() / "last-run.json");
  EXPECT_EQ(build().reason, "install_failed");
}

// A failure record counts for the client it names; one that names none (an earlier version's) for
// whoever is expected, as before.
TEST_F(OverviewTest, AFailureRecordCountsOnlyForTheClientItNames) {
  struct Case {
    std::string name;
    std::string record;
    std::optional<std::string> connected;
    std::string scheduled;  // the client of a scheduled task record; empty: none
    bool counts;
  };
  const std::string at = "2025-03-01T11:00:00Z";
  // Same time and code as failure_record gives, but naming client-b.
  const std::string of_b = R"({"at":")" + at + R"(","clientId":"client-b","code":"trust_changed","version":1})";
  const std::string of_a = R"({"at":")" + at + R"(","clientId":"client-a","code":"trust_changed","version":1})";
  // The expected client is the connected one, or else the scheduled task's. A record naming a
  // different expected client does not count, one naming nobody does, and with nobody expected any
  // record counts. A non-string clientId never counts.
  const std::vector<Case> cases = {
      {"another client's, connected", of_b, "client-a", "", false},
      {"the connected client's", of_a, "client-a", "", true},
      {"no client named, connected", failure_record("trust_changed", at), "client-a", "", true},
      {"another client's, not connected, the scheduled client's expected", of_b, std::nullopt, "client-a", false},
      {"the scheduled client's, not connected", of_a, std::nullopt, "client-a", true},
      {"any client's, nobody expected", of_b, std::nullopt, "", true},
      {"a client id that is no text", R"({"at":")" + at + R"(","clientId":7,"code":"trust_changed","version":1})",
       "client-a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed each pass, so a case without a scheduled client starts without one.
    std::filesystem::remove(home_.client() / "scheduled-task.json");
    if (!c.scheduled.empty()) {
      home_.write("client/scheduled-task.json", R"({"version":1,"clientId":")" + c.scheduled + R"("})");
    }
    home_.write("client/companion-failure.json", c.record);
    const auto overview = build(c.connected);
    // No other records exist, so a record that does not count leaves the state never.
    EXPECT_EQ(overview.state, c.counts ? SyncState::failed : SyncState::never);
    EXPECT_EQ(overview.reason, c.counts ? std::optional<std::string>("trust_changed") : std::nullopt);
    EXPECT_EQ(overview.completed_at, c.counts ? std::optional<std::string>(at) : std::nullopt);
  }
}

TEST_F(OverviewTest, ARunRecordOfAClientThatDiedReadsAsInterrupted) {
  struct Case {
    std::string name;
    bool running_here;
    bool lock_held;
    std::optional<CompanionFailureCode> last_failure;
    SyncState state;
  };
  const std::vector<Case> cases = {
      {"no sync here, lock free", false, false, std::nullopt, SyncState::interrupted},
      {"a terminal installation's client holds the lock", false, true, std::nullopt, SyncState::running},
      {"our own sync runs", true, false, std::nullopt, SyncState::running},
      {"the run that died recorded its failure", false, false, CompanionFailureCode::sync_start_failed,
       SyncState::failed},
  };
  // Ten minutes old, with a newer failure record behind it, as a sync client killed mid-run leaves it.
  home_.write("client/current-run.json", run_record("client-a", "2025-03-01T11:50:00Z"));
  // A failure record one minute after the run's start.
  home_.write("client/companion-failure.json", failure_record("sync_start_failed", "2025-03-01T11:51:00Z"));
  for (const auto& c : cases) {
    // A fresh supervisor per case, so running and last_failure come only from that case.
    SyncSupervisor supervisor;
    supervisor.running = c.running_here;
    **supervisor.last_failure.lock() = c.last_failure;
    std::optional<runtime::SyncLockHold> held;
    // A held sync lock means a client outside this supervisor is running, so the record stays
    // running.
    if (c.lock_held) held = runtime::hold_sync_lock(home_.path());
    ASSERT_EQ(held.has_value(), c.lock_held) << c.name;
    auto overview = build();
    // The file-based build alone reads the ten-minute-old record as running; only
    // apply_supervisor_state decides the client died.
    ASSERT_EQ(overview.state, SyncState::running) << c.name;
    apply_supervisor_state(overview, supervisor, home_.path());
    // With neither our running flag nor the lock, the record reads interrupted. A failure held by
    // the supervisor makes it failed instead.
    EXPECT_EQ(overview.state, c.state) << c.name;
    // started_at is kept in every case, whatever state is chosen.
    EXPECT_EQ(overview.started_at, "2025-03-01T11:50:00Z") << c.name;
  }
  // Only a record that says "running" is read again: a last run stays as it is.
  std::filesystem::remove(home_.client() / "current-run.json");
  home_.write("client/last-run.json", last_run("client-a", "succeeded", "2025-03-01T11:55:00Z"));
  SyncSupervisor supervisor;
  auto overview = build();
  apply_supervisor_state(overview, supervisor, home_.path());
  // A succeeded last run is not re-read against the lock or the running flag.
  EXPECT_EQ(overview.state, SyncState::succeeded);
}

TEST_F(OverviewTest, ValuesThatBreakTheirRuleCountAsMissing) {
  struct Case {
    std::string file;
    std::string text;
    bool counts;
  };
  // Values are pasted raw, so a case must supply its own quotes, which lets it put a number where
  // a string belongs.
  const auto current = [](std::string_view version, std::string_view pid, std::string_view client,
                          std::string_view started) {
    return "{\"version\":" + std::string(version) + ",\"pid\":" + std::string(pid) + ",\"clientId\":" +
           std::string(client) + ",\"startedAt\":" + std::string(started) + "}";
  };
  const std::string ok_time = "\"2025-03-01T11:00:00Z\"";
  const std::string ok_id = "\"client-a\"";
  // version must be the integer 1, not 1.0, 1e0 or "1". pid must be a positive integer that fits
  // in int64, with 9223372036854775807 the largest. startedAt must be an RFC 3339 time: a
  // lower-case t or a space may separate date and time, and up to 19 fraction digits are allowed,
  // but not an impossible day or a bare date.
  const std::vector<Case> cases = {
      {"client/current-run.json", current("1", "42", ok_id, ok_time), true},
      {"client/current-run.json", current("1.0", "42", ok_id, ok_time), false},
      {"client/current-run.json", current("1e0", "42", ok_id, ok_time), false},
      {"client/current-run.json", current("\"1\"", "42", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "0", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "-5", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "1.5", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "\"42\"", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "9223372036854775807", ok_id, ok_time), true},
      {"client/current-run.json", current("1", "9223372036854775808", ok_id, ok_time), false},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-03-01T11:00:00.1234567890123456789Z\""), true},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-03-01T11:00:00.12345678901234567890Z\""),
       false},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-03-01t11:00:00Z\""), true},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-03-01 11:00:00+01:00\""), true},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-02-30T11:00:00Z\""), false},
      {"client/current-run.json", current("1", "42", ok_id, "\"2025-03-01\""), false},
  };
  // Each pass overwrites current-run.json, and a record that breaks a rule leaves the state
  // anything but running.
  for (const auto& c : cases) {
    home_.write(c.file, c.text);
    EXPECT_EQ(build().state == SyncState::running, c.counts) << c.text;
  }
}

TEST_F(OverviewTest, ClientIdAndCodeRules) {
  EXPECT_TRUE(is_valid_client_id(std::string_view("a")));
  EXPECT_TRUE(is_valid_client_id(std::string_view("client.a_b-9")));
  // 64 characters is the longest valid id; 65 fails below.
  EXPECT_TRUE(is_valid_client_id(std::string_view(std::string(64, 'a'))));
  // Ids allow lower-case letters, digits, ".", "_" and "-". Empty text, upper case, a leading or
  // trailing hyphen, a space and 65 characters are all rejected.
  for (const std::string& bad : std::vector<std::string>{"", "Client-a", "-client", "client-", "client a", std::string(65, 'a')}) {
    EXPECT_FALSE(is_valid_client_id(std::string_view(bad))) << bad;
  }
  // Not connected: a record whose client id breaks the rule is nobody's.
  home_.write("client/last-run.json", last_run("Client-a", "succeeded", "2025-03-01T10:00:00Z"));
  // Not connected, and the only record has an invalid id, so it selects nobody and the state is
  // never.
  EXPECT_EQ(build(std::nullopt).state, SyncState::never);

  // Codes match exactly, so a capitalized code makes the record count as missing.
  home_.write("client/companion-failure.json", failure_record("Trust_changed", "2025-03-01T10:00:00Z"));
  EXPECT_EQ(build().state, SyncState::never);
  home_.write("client/companion-failure.json", failure_record("trust_changed", "2025-03-01T10:00:00Z"));
  EXPECT_EQ(build().reason, "trust_changed");
  // A version of 1.0 also makes the whole failure record count as missing.
  home_.write("client/companion-failure.json", R"({"at":"2025-03-01T10:00:00Z","code":"trust_changed","version":1.0})");
  EXPECT_EQ(build().state, SyncState::never);
}

TEST_F(OverviewTest, ReadSmallJsonTakesOneObjectOfAtMost65536Bytes) {
  // Pads a one-member object with trailing spaces to exactly size bytes.
  const auto padded = [](std::size_t size) {
    std::string text = R"({"a":1})";
    text.append(size - text.size(), ' ');
    return text;
  };
  // Exactly 65,536 bytes is accepted; one byte more is refused.
  const auto file = home_.write("x.json", padded(65536));
  EXPECT_TRUE(read_small_json(file).has_value());
  home_.write("x.json", padded(65537));
  EXPECT_FALSE(read_small_json(file).has_value());
  // Refused: trailing text, a second value, a duplicate member, a top value that is no object, and
  // empty text.
  for (const std::string bad : {R"({"a":1} x)", R"({"a":1}{})", R"({"a":1,"a":2})", "[1]", "\"text\"", "null", ""}) {
    home_.write("x.json", bad);
    EXPECT_FALSE(read_small_json(file).has_value()) << bad;
  }
  // A missing file and a directory both give no value.
  EXPECT_FALSE(read_small_json(home_.data() / "missing.json").has_value());
  EXPECT_FALSE(read_small_json(home_.data()).has_value());
}

TEST_F(OverviewTest, SelectsConnectedThenScheduledThenAnyClient) {
  home_.write("client/last-run.json", last_run("client-b", "succeeded", "2025-03-01T10:00:00Z"));
  // Connected as another client: its records do not count.
  EXPECT_EQ(build("client-a").state, SyncState::never);
  // Connected as the client that owns the record, its success shows.
  EXPECT_EQ(build("client-b").state, SyncState::succeeded);
  // Not connected and nothing scheduled: any valid client.
  EXPECT_EQ(build(std::nullopt).state, SyncState::succeeded);
  // A scheduled record without a launcher still selects its client, but is not "scheduled".
  home_.write("client/scheduled-task.json", R"({"version":1,"clientId":"client-a"})");
  auto overview = build(std::nullopt);
  // The scheduled client-a is expected and has no records of its own, so client-b's success is
  // ignored.
  EXPECT_EQ(overview.state, SyncState::never);
  EXPECT_FALSE(overview.scheduled);
  // A scheduled record of another client with a launcher counts as scheduled while connected.
  home_.write("client/scheduled-task.json", R"({"version":1,"clientId":"client-a","launcher":"wscript.exe"})");
  overview = build("client-b");
  EXPECT_TRUE(overview.scheduled);
  // While connected, the connected client still selects the records; scheduled comes from the task
  // record alone.
  EXPECT_EQ(overview.state, SyncState::succeeded);
  // A launcher of 81 characters breaks its length rule, so the task no longer counts as scheduled.
  home_.write("client/scheduled-task.json",
              R"({"version":1,"clientId":"client-a","launcher":")" + std::string(81, 'x') + "\"}");
  EXPECT_FALSE(build("client-b").scheduled);
  // An invalid scheduled record selects nobody.
  home_.write("client/scheduled-task.json", R"({"version":1.0,"clientId":"client-a","launcher":"w"})");
  // With the task record invalid, the build falls back to any client, so client-b's success shows
  // again.
  EXPECT_EQ(build(std::nullopt).state, SyncState::succeeded);
  // The current run and last success of another client are ignored too.
  home_.write("client/current-run.json", run_record("client-b", "2025-03-01T11:00:00Z"));
  home_.write("companion/last-success.json", success_record("client-b", "2025-03-01T10:00:00Z"));
  overview = build("client-a");
  // Connected as client-a, client-b's current run is ignored, so nothing reports running and the
  // state is never.
  EXPECT_EQ(overview.state, SyncState::never);
  EXPECT_EQ(overview.last_success_at, std::nullopt);
}

TEST_F(OverviewTest, InstalledOwnerAndRuntimeId) {
  // Both the VBS launcher and the Python script are present.
  home_.write("client/sync-client.vbs", "");
  home_.write("client/sync_client.py", "");
  auto overview = build();
  EXPECT_TRUE(overview.installed);
  // Installed but with no runtime pointer, so the owner stays none.
  EXPECT_EQ(overview.owner, "none");
  EXPECT_EQ(overview.runtime_id, std::nullopt);
  // The command runs the VBS through wscript.exe with //B and //Nologo before the script's full
  // path.
  ASSERT_EQ(sync_client_launch_command(home_.path()),
            (LaunchCommand{"wscript.exe", {"//B", "//Nologo", (home_.client() / "sync-client.vbs").string()}}));

  install_runtime(home_);
  overview = build();
  EXPECT_EQ(overview.owner, "companion");
  EXPECT_EQ(overview.runtime_id, "rt-1");
  // A waiting legacy installation outranks the companion.
  EXPECT_EQ(build("client-a", /*legacy=*/true).owner, "legacy");

  std::filesystem::remove(home_.client() / "sync_client.py");
  overview = build();
  // Removing the script makes installed false and owner none, while runtime_id still comes from
  // the pointer.
  EXPECT_FALSE(overview.installed);
  EXPECT_EQ(overview.owner, "none");
  EXPECT_EQ(overview.runtime_id, "rt-1");
  // No launch command without the Python script, even though the VBS remains.
  EXPECT_FALSE(sync_client_launch_command(home_.path()));

  // A folder in place of the script is no script.
  std::filesystem::create_directories(home_.client() / "sync_client.py");
  EXPECT_FALSE(build().installed);
}

TEST_F(OverviewTest, WritersWriteExactBytes) {
  // The time is written exactly as given, offset included.
  write_last_success(home_.path(), "client-a", "2025-03-01T10:00:00+01:00");
  EXPECT_EQ(home_.read("companion/last-success.json"),
            R"({"clientId":"client-a","completedAt":"2025-03-01T10:00:00+01:00","version":1})");
  // Without a client id the record has no clientId member; with one, clientId sits in sorted order
  // between at and code.
  write_companion_failure(home_.path(), CompanionFailureCode::apps_need_update, "2025-03-01T10:00:00Z");
  EXPECT_EQ(home_.read("client/companion-failure.json"),
            R"({"at":"2025-03-01T10:00:00Z","code":"apps_need_update","version":1})");
  write_companion_failure(home_.path(), CompanionFailureCode::trust_unknown, "2025-03-01T10:00:00Z", "client-a");
  EXPECT_EQ(home_.read("client/companion-failure.json"),
            R"({"at":"2025-03-01T10:00:00Z","clientId":"client-a","code":"trust_unknown","version":1})");
  // No ".partial" file remains after either writer.
  EXPECT_FALSE(home_.exists("client/companion-failure.json.partial"));
  EXPECT_FALSE(home_.exists("companion/last-success.json.partial"));
}

TEST_F(OverviewTest, OldRecordsSurviveAnUnwritablePartial) {
  write_companion_failure(home_.path(), CompanionFailureCode::trust_changed, "2025-03-01T10:00:00Z");
  write_last_success(home_.path(), "client-a", "2025-03-01T10:00:00Z");
  // A directory at each ".partial" path makes the next write of that record fail.
  std::filesystem::create_directories(home_.client() / "companion-failure.json.partial");
  std::filesystem::create_directories(home_.data() / "companion/last-success.json.partial");
  write_companion_failure(home_.path(), CompanionFailureCode::install_failed, "2025-03-01T11:00:00Z");
  write_last_success(home_.path(), "client-a", "2025-03-01T11:00:00Z");
  // Both records keep their older content: the failed writes neither replace nor truncate them.
  EXPECT_EQ(home_.read("client/companion-failure.json"),
            R"({"at":"2025-03-01T10:00:00Z","code":"trust_changed","version":1})");
  EXPECT_EQ(home_.read("companion/last-success.json"),
            R"({"clientId":"client-a","completedAt":"2025-03-01T10:00:00Z","version":1})");
}

// --- The supervisor's state over an overview ------------------------------------------------------

TEST(FailureCodes, ParseIsExact) {
  EXPECT_EQ(parse_failure_code("trust_changed"), CompanionFailureCode::trust_changed);
  // trust_changed has the underlying value 5, so the enumerator values are fixed as well as the
  // names.
  EXPECT_EQ(static_cast<int>(*parse_failure_code("trust_changed")), 5);
  // No trimming or case folding: only the exact name parses.
  for (const auto* text : {"Trust_changed", " trust_changed", "trust_changed ", "", "unknown"}) {
    EXPECT_EQ(parse_failure_code(text), std::nullopt) << text;
  }
  // Each value below kFailureCodeNames.size() round-trips through its name and back.
  for (std::size_t value = 0; value < kFailureCodeNames.size(); ++value) {
    const auto code = static_cast<CompanionFailureCode>(value);
    EXPECT_EQ(parse_failure_code(failure_code_name(code)), code);
  }
}

TEST(SupervisorState, FreshSupervisorHoldsNothing) {
  SyncSupervisor supervisor;
  // A fresh supervisor has no next run, is not running and holds no failure.
  EXPECT_EQ(**supervisor.next_run.lock(), std::nullopt);
  EXPECT_FALSE(supervisor.running.load());
  EXPECT_EQ(**supervisor.last_failure.lock(), std::nullopt);
}

TEST(SupervisorState, NextRunOnlyForCompanionThenRunningThenFailure) {
  const TemporaryHome home;
  SyncSupervisor supervisor;
  **supervisor.next_run.lock() =
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{13} + std::chrono::milliseconds{999};
  **supervisor.last_failure.lock() = CompanionFailureCode::sync_start_failed;

  // next_run_at starts as "stale" to show it gets overwritten from the supervisor.
  SyncOverview overview{.state = SyncState::succeeded, .owner = "companion", .next_run_at = "stale"};
  apply_supervisor_state(overview, supervisor, home.path());
  // The next run's 999 ms are dropped: the time is written in whole seconds with a Z suffix.
  EXPECT_EQ(overview.next_run_at, "2025-03-01T13:00:00Z");
  // For a companion-owned overview, the supervisor's failure turns succeeded into failed with
  // stage "companion".
  EXPECT_EQ(overview.state, SyncState::failed);
  EXPECT_EQ(overview.stage, "companion");
  EXPECT_EQ(overview.reason, "sync_start_failed");

  SyncOverview legacy{.state = SyncState::failed, .stage = "upload", .owner = "legacy", .next_run_at = "kept"};
  supervisor.running = true;
  apply_supervisor_state(legacy, supervisor, home.path());
  // For a legacy-owned overview, next_run_at is left as found.
  EXPECT_EQ(legacy.next_run_at, "kept");
  // running outranks the failure still held by the supervisor and sets the state, while the file's
  // stage stays.
  EXPECT_EQ(legacy.state, SyncState::running);
  EXPECT_EQ(legacy.stage, "upload");
}

TEST(SupervisorState, PoisonedLocksCountAsAbsent) {
  const TemporaryHome home;
  SyncSupervisor supervisor;
  **supervisor.next_run.lock() = std::chrono::system_clock::now();
  **supervisor.last_failure.lock() = CompanionFailureCode::trust_unknown;
  // Poisoned locks are read as holding nothing.
  supervisor.next_run.poison_for_test();
  supervisor.last_failure.poison_for_test();
  SyncOverview overview{.state = SyncState::succeeded, .owner = "companion", .next_run_at = "stale"};
  apply_supervisor_state(overview, supervisor, home.path());
  // next_run_at is cleared rather than kept as "stale", and the unreadable failure leaves the
  // state as it was.
  EXPECT_EQ(overview.next_run_at, std::nullopt);
  EXPECT_EQ(overview.state, SyncState::succeeded);
}

}  // namespace
}  // namespace halvenor::sync
