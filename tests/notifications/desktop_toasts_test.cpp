/*
 * Tests the desktop toast backend, covering four areas. Permission is derived from three
 * environment readings. The identity entry must point at the running executable and carry an
 * activator. The toast document must come out byte-exact. show_toast polls server history for its
 * key while a failure channel may report a rejection. The Desktop fixture builds
 * DesktopToastBackend from recorders for the identity store, process, environment and toast
 * server, plus a manual clock and a sleeper tied to it, so every wait advances the clock instead
 * of sleeping. Tests set readings and replies on those recorders before calling the backend.
 */
#include "notifications/desktop_toasts.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"
#include "testing/temporary_folder.hpp"

namespace halvenor::notifications {
namespace {

using platform::DesktopError;
using platform::DesktopReading;
using platform::kErrorFileNotFound;
using platform::ToastKey;
using platform::ToastRequest;

// kId ends in 32 characters after "outbound-"; toast_key splits them into a 16-character tag and a
// 16-character group, as checked further down.
constexpr std::string_view kOrigin = "https://console.example.test";
constexpr std::string_view kId = "outbound-0123456789abcdef0123456789ABCDEF";
// A reading that failed with kErrorFailed, used wherever a setting, mode or session cannot be
// read.
const DesktopReading kUnreadable = std::unexpected(platform::kErrorFailed);

// Holds at most one entry: read_entry reports kErrorFileNotFound when there is none, and
// write_activator counts each call so tests can prove that nothing was stamped.
class FakeIdentity final : public platform::ToastIdentityStore {
 public:
  std::optional<platform::ToastEntry> entry;
  int writes = 0;
  std::expected<platform::ToastEntry, DesktopError> read_entry() override {
    if (!entry) return std::unexpected(DesktopError{kErrorFileNotFound, {}});
    return *entry;
  }
  std::expected<void, DesktopError> write_activator(std::string_view activator) override {
    ++writes;
    entry->activator = std::string(activator);
    return {};
  }
};

// Reports a chosen executable path and records the id passed to set_application_id, so tests can
// tell whether it was ever set.
class FakeProcess final : public platform::ProcessIdentity {
 public:
  std::filesystem::path executable;
  std::optional<std::string> id;
  std::filesystem::path running_executable() const override { return executable; }
  std::expected<void, DesktopError> set_application_id(std::string_view desktop_id) override {
    id = std::string(desktop_id);
    return {};
  }
};

class FakeEnvironment final : public platform::NotificationEnvironment {
 public:
  // The defaults 0, 0 and 5 give allowed in the permission table, so a fresh Desktop is permitted.
  DesktopReading setting_reading = 0, mode_reading = 0, session_reading = 5;
  // Setting readings taken before the fixed one, in order.
  std::deque<DesktopReading> setting_sequence;
  // Counts every call, including those served from setting_sequence.
  int setting_reads = 0;
  // Queued readings are returned first, in order, then the fixed one; with three queued misses,
  // the fourth call returns setting_reading.
  DesktopReading setting() override {
    ++setting_reads;
    if (!setting_sequence.empty()) {
      auto next = setting_sequence.front();
      setting_sequence.pop_front();
      return next;
    }
    return setting_reading;
  }
  DesktopReading mode() override { return mode_reading; }
  DesktopReading session() override { return session_reading; }
};

// Records shown toasts, probes and removed keys, and keeps the failure channel handed to show so
// tests can send rejections into it.
class FakeServer final : public platform::ToastServer {
 public:
  std::vector<ToastRequest> shown;
  std::vector<ToastRequest> probes;
  std::vector<ToastKey> removed;
  std::shared_ptr<platform::ToastFailures> failures;
  int history_reads = 0;
  // Called on every history read with its number (1-based); returns what the server holds.
  std::function<std::vector<ToastKey>(int)> held = [](int) { return std::vector<ToastKey>{}; };
  std::expected<void, DesktopError> show(const ToastRequest& toast,
                                         std::shared_ptr<platform::ToastFailures> channel) override {
    shown.push_back(toast);
    failures = std::move(channel);
    return {};
  }
  // The count is raised before held is called, so the first read passes 1.
  std::expected<std::vector<ToastKey>, DesktopError> history() override { return held(++history_reads); }
  void remove(std::string_view tag, std::string_view group) override {
    removed.push_back({std::string(tag), std::string(group)});
  }
  std::expected<void, DesktopError> show_probe(const ToastRequest& probe) override {
    probes.push_back(probe);
    return {};
  }
};

// The program's own, stamped entry pointing at a real file.
struct Desktop {
  testing::TemporaryFolder folder{"halvenor-toasts"};
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  // The sleeper is tied to the clock, so each requested sleep moves monotonic time forward.
  std::shared_ptr<testing::FakeSleeper> sleeper = std::make_shared<testing::FakeSleeper>(*clock);

  Desktop() {
    // The executable's folder contains a space, so the exec line below must quote the path.
    process->executable = folder.put("bin dir/halvenor", "program");
    // The exec line names this executable and the activator is kToastActivator, which makes the
    // entry both ours and stamped.
    identity->entry = platform::ToastEntry{std::string(kDesktopId), "\"" + process->executable.string() + "\" %u",
                                           std::string(kToastActivator)};
  }
  DesktopToastBackend backend() {
    // A new backend is made on each call, but it shares the recorders, so changes to them carry
    // over between calls.
    return DesktopToastBackend({identity, process, environment, server, clock, sleeper, std::string(kOrigin)});
  }
  // The path /work/abc shows up in the toast link percent-encoded as %2Fwork%2Fabc.
  RecentNotification item() const { return {std::string(kId), "Title", "Body", "", "/work/abc"}; }
};

// Rows are grouped by the row of the rule they exercise. An unreadable setting is always
// unavailable. A setting of 2 or 4 gives denied even when mode or session cannot be read. The
// unknown setting 7 is unavailable. With setting 0, mode 1 or 2 or session 2 or 6 suppresses, even
// when the other reading is unreadable. Mode 3 and sessions 0 and 8 are unavailable.
TEST(PermissionTable, FirstMatchingRow) {
  using enum NotificationPermission;
  struct Case {
    DesktopReading setting, mode, session;
    NotificationPermission expected;
  };
  const std::vector<Case> cases = {
      {kUnreadable, 0, 5, unavailable},  // 1
      {2, 1, 5, denied},                 // 2: disabled for the user wins over priority only
      {4, kUnreadable, kUnreadable, denied},
      {7, 0, 5, unavailable},            // 3
      {0, 0, 5, allowed},                // 4
      {0, 1, kUnreadable, suppressed},   // 5
      {0, 2, 5, suppressed},
      {0, 0, kUnreadable, unavailable},  // 6
      {0, kUnreadable, 2, suppressed},   // 7
      {0, 0, 6, suppressed},
      {0, kUnreadable, 5, unavailable},  // 8
      {0, 3, 5, unavailable},
      {0, 0, 0, unavailable},
      {0, 0, 8, unavailable},
  };
  for (const auto& c : cases) {
    // The message prints each reading, with -1 standing for an unreadable one.
    EXPECT_EQ(permission_from_readings(c.setting, c.mode, c.session), c.expected)
        << (c.setting ? *c.setting : -1) << "/" << (c.mode ? *c.mode : -1) << "/" << (c.session ? *c.session : -1);
  }
}

// Any activator counts as stamped, including a value other than kToastActivator, while no
// activator gives unavailable. Asking for permission never writes to the entry.
TEST(ToastIdentity, PermissionNeedsTheOwnStampedEntry) {
  Desktop desktop;
  EXPECT_EQ(desktop.backend().notification_permission(), NotificationPermission::allowed);
  desktop.identity->entry->activator = "{de32f318-60e9-471a-9e4b-b22a1f67c0d5}";
  EXPECT_EQ(desktop.backend().notification_permission(), NotificationPermission::allowed);
  desktop.identity->entry->activator.reset();
  EXPECT_EQ(desktop.backend().notification_permission(), NotificationPermission::unavailable);
  EXPECT_EQ(desktop.identity->writes, 0);
}

// A missing entry surfaces as the formatted file-not-found error, and the application id is left
// unset.
TEST(ToastIdentity, NoEntryFailsWithoutWritingOrSettingTheId) {
  Desktop desktop;
  desktop.identity->entry.reset();
  const auto registered = register_toast_activator(*desktop.identity, *desktop.process);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "The system cannot find the file specified. (0x80070002)");
  EXPECT_FALSE(desktop.process->id);
}

// An entry whose exec names another existing copy of the program is treated like no entry: same
// error, no write and no id.
TEST(ToastIdentity, EntryForAnotherCopyIsNotOurs) {
  Desktop desktop;
  const auto other = desktop.folder.put("other/halvenor", "program");
  desktop.identity->entry->exec = other.string() + " %u";
  desktop.identity->entry->activator.reset();
  EXPECT_EQ(register_toast_activator(*desktop.identity, *desktop.process),
            std::unexpected(std::string("The system cannot find the file specified. (0x80070002)")));
  EXPECT_EQ(desktop.identity->writes, 0);
  EXPECT_FALSE(desktop.process->id);
}

// The first call stamps and sets the id. The second sees the activator and does not write again. A
// different activator is also left as it is.
TEST(ToastIdentity, StampsOnceAndSetsTheId) {
  Desktop desktop;  // a quoted path with a space in it
  desktop.identity->entry->activator.reset();
  EXPECT_TRUE(register_toast_activator(*desktop.identity, *desktop.process));
  EXPECT_TRUE(register_toast_activator(*desktop.identity, *desktop.process));
  EXPECT_EQ(desktop.identity->writes, 1);
  EXPECT_EQ(desktop.process->id, std::string(kDesktopId));
  desktop.identity->entry->activator = "{de32f318-60e9-471a-9e4b-b22a1f67c0d5}";
  EXPECT_TRUE(register_toast_activator(*desktop.identity, *desktop.process));
  EXPECT_EQ(desktop.identity->writes, 1);
}

// Only the first token is taken. Inside quotes a backslash escapes ", \, $ and `, and %% becomes
// %. An unterminated quote, text directly after the closing quote, or an empty line gives nullopt.
TEST(ToastIdentity, ExecProgram) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/usr/bin/halvenor %u", "/usr/bin/halvenor"},
      {"/usr/bin/halvenor", "/usr/bin/halvenor"},
      {R"("/opt/my apps/halvenor" %u)", "/opt/my apps/halvenor"},
      {R"("/opt/a\"b\\c\$d\`e" %u)", "/opt/a\"b\\c$d`e"},
      {"/opt/100%%/halvenor %u", "/opt/100%/halvenor"},
      {R"("/opt/unterminated)", std::nullopt},
      {R"("/opt/x"y)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [exec, program] : cases) EXPECT_EQ(exec_program(exec), program) << exec;
}

// Two paths that both fail to resolve compare equal, but an unresolvable path never equals the
// resolvable "/".
TEST(ToastIdentity, UnresolvablePathsCountAsEqual) {
  EXPECT_TRUE(same_executable("/nonexistent/a", "/nonexistent/b"));
  EXPECT_FALSE(same_executable("/nonexistent/a", "/"));
}

// The link is escaped inside the launch attribute, with & becoming &amp;, and both texts escape <,
// >, &, " and '. Existing entities are escaped again, so "&amp;" becomes "&amp;amp;".
// rejection_text prints the signed 32-bit code, which for 0x80070005 is -2147024891.
TEST(ToastDocument, ByteExact) {
  EXPECT_EQ(toast_document("zentrik://attention/open?id=x&path=%2Fa", "a<b>&c", "say \"hi\" it's"),
            "<toast activationType=\"protocol\" launch=\"zentrik://attention/open?id=x&amp;path=%2Fa\"><visual>"
            "<binding template=\"ToastGeneric\"><text>a&lt;b&gt;&amp;c</text><text>say &quot;hi&quot; "
            "it&apos;s</text></binding></visual></toast>");
  EXPECT_EQ(escape_xml_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(rejection_text(static_cast<std::int32_t>(0x80070005)),
            "Windows rejected the notification: Some(-2147024891)");
  EXPECT_EQ(rejection_text(std::nullopt), "Windows rejected the notification: None");
  EXPECT_EQ(toast_key(kId), (ToastKey{"0123456789abcdef", "0123456789ABCDEF"}));
}

// Mode 1 makes the permission suppressed, so show_toast returns kNotAllowedNow. A short id or a
// path of /elsewhere returns kActivationInvalid. None of these reach the server.
TEST(ShowToast, NotAllowedOrInvalidShowsNothing) {
  Desktop desktop;
  desktop.environment->mode_reading = 1;
  EXPECT_EQ(desktop.backend().show_toast(desktop.item()), std::unexpected(std::string(kNotAllowedNow)));
  desktop.environment->mode_reading = 0;
  auto bad_id = desktop.item();
  bad_id.id = "outbound-0123";
  EXPECT_EQ(desktop.backend().show_toast(bad_id), std::unexpected(std::string(kActivationInvalid)));
  auto bad_path = desktop.item();
  bad_path.path = "/elsewhere";
  EXPECT_EQ(desktop.backend().show_toast(bad_path), std::unexpected(std::string(kActivationInvalid)));
  EXPECT_TRUE(desktop.server->shown.empty());
}

// The matching key appears only on the third history read, and a key with the right tag but
// another group does not count. That means two kConfirmPoll sleeps: after read 1 and after read 2.
TEST(ShowToast, ConfirmedWhenTheServerHoldsIt) {
  Desktop desktop;
  desktop.server->held = [](int pass) {
    std::vector<ToastKey> keys{{"0123456789abcdef", "other"}};
    if (pass == 3) keys.push_back({"0123456789abcdef", "0123456789ABCDEF"});
    return keys;
  };
  EXPECT_TRUE(desktop.backend().show_toast(desktop.item()));
  ASSERT_EQ(desktop.server->shown.size(), 1U);
  EXPECT_EQ(desktop.server->shown[0].tag, "0123456789abcdef");
  EXPECT_EQ(desktop.server->shown[0].group, "0123456789ABCDEF");
  EXPECT_EQ(desktop.server->shown[0].link,
            "zentrik://attention/open?id=" + std::string(kId) + "&path=%2Fwork%2Fabc");
  EXPECT_EQ(desktop.sleeper->requested(), (std::vector<std::chrono::nanoseconds>(2, kConfirmPoll)));
}

// With nothing ever held, the wait runs past kConfirmWait but by no more than one extra poll.
TEST(ShowToast, NotRetainedAfterFiveSeconds) {
  Desktop desktop;
  const auto start = desktop.clock->monotonic_now();
  EXPECT_EQ(desktop.backend().show_toast(desktop.item()), std::unexpected(std::string(kNotRetained)));
  const auto waited = desktop.clock->monotonic_now() - start;
  EXPECT_GT(waited, kConfirmWait);
  EXPECT_LE(waited, kConfirmWait + kConfirmPoll);
}

// A rejection sent from another thread during the second history read ends the wait with Some(-5).
TEST(ShowToast, RejectionFromAnotherThread) {
  Desktop desktop;
  desktop.server->held = [&](int pass) {
    if (pass == 2) std::thread([channel = desktop.server->failures] { channel->send({-5}); }).join();
    return std::vector<ToastKey>{};
  };
  EXPECT_EQ(desktop.backend().show_toast(desktop.item()),
            std::unexpected(std::string("Windows rejected the notification: Some(-5)")));
}

// Each read both holds the key and queues a rejection with no code. The rejection wins over the
// match, so the channel is checked again after a match is found.
TEST(ShowToast, RejectionBetweenMatchAndLastLookWins) {
  Desktop desktop;
  desktop.server->held = [&](int) {
    desktop.server->failures->send({});
    return std::vector<ToastKey>{{"0123456789abcdef", "0123456789ABCDEF"}};
  };
  EXPECT_EQ(desktop.backend().show_toast(desktop.item()),
            std::unexpected(std::string("Windows rejected the notification: None")));
}

// Once show_toast has succeeded, a later rejection is not delivered: try_receive on the kept
// channel yields nothing.
TEST(ShowToast, RejectionAfterReturnIsDropped) {
  Desktop desktop;
  desktop.server->held = [](int) { return std::vector<ToastKey>{{"0123456789abcdef", "0123456789ABCDEF"}}; };
  EXPECT_TRUE(desktop.backend().show_toast(desktop.item()));
  std::thread([channel = desktop.server->failures] { channel->send({1}); }).join();
  EXPECT_FALSE(desktop.server->failures->try_receive());
}

// The setting is missing for four reads before the fixed reading 0. Only mode 0 with session 5
// sends a probe, after which the setting reads allowed. Every other row settles from mode and
// session alone, without a probe. Each probe is removed once.
TEST(RegistrationProbe, Rows) {
  using enum NotificationPermission;
  const DesktopReading missing = std::unexpected(platform::kErrorElementNotFound);
  struct Case {
    DesktopReading mode, session;
    NotificationPermission expected;
    bool probed;
  };
  const std::vector<Case> cases = {
      {1, kUnreadable, suppressed, false},           // 1
      {0, kUnreadable, unavailable, false},          // 2
      {0, 5, allowed, true},                         // 3: readable after the probe
      {2, 5, suppressed, false},                     // 4
      {kUnreadable, 3, suppressed, false},           // 5
      {kUnreadable, 5, unavailable, false},          // 6
      {0, 0, unavailable, false},
  };
  for (const auto& c : cases) {
    Desktop desktop;
    desktop.environment->mode_reading = c.mode;
    desktop.environment->session_reading = c.session;
    desktop.environment->setting_sequence = {missing, missing, missing, missing};
    EXPECT_EQ(desktop.backend().ensure_toast_registration(), c.expected);
    EXPECT_EQ(desktop.server->probes.size(), c.probed ? 1U : 0U);
    EXPECT_EQ(desktop.server->removed.size(), c.probed ? 1U : 0U);
  }
}

// Three missing readings take two sleeps before the fourth read returns 0. The probe is silent,
// uses the tag "setup" and the group "registration", and is removed afterwards.
TEST(RegistrationProbe, ReadableAfterThreePollsThenRemoved) {
  Desktop desktop;
  const DesktopReading missing = std::unexpected(platform::kErrorElementNotFound);
  desktop.environment->setting_sequence = {missing, missing, missing};
  EXPECT_EQ(desktop.backend().ensure_toast_registration(), NotificationPermission::allowed);
  ASSERT_EQ(desktop.server->probes.size(), 1U);
  const auto& probe = desktop.server->probes[0];
  EXPECT_EQ(probe.document, kProbeDocument);
  EXPECT_TRUE(probe.silent);
  EXPECT_EQ(probe.tag, "setup");
  EXPECT_EQ(probe.group, "registration");
  EXPECT_EQ(desktop.sleeper->requested().size(), 2U);
  EXPECT_EQ(desktop.server->removed, (std::vector<ToastKey>{{"setup", "registration"}}));
}

// With the setting never readable, the wait runs past kConfirmWait, the result is unavailable, and
// the probe is still removed.
TEST(RegistrationProbe, NeverReadableIsUnavailableAfterFiveSeconds) {
  Desktop desktop;
  desktop.environment->setting_reading = std::unexpected(platform::kErrorElementNotFound);
  const auto start = desktop.clock->monotonic_now();
  EXPECT_EQ(desktop.backend().ensure_toast_registration(), NotificationPermission::unavailable);
  EXPECT_GT(desktop.clock->monotonic_now() - start, kConfirmWait);
  EXPECT_EQ(desktop.server->removed.size(), 1U);
}

// Any error other than element-not-found gives unavailable without a probe. Without an entry, the
// setting is not even read, so the read count stays at 1 across both calls.
TEST(RegistrationProbe, NoProbeForAnotherCodeOrWithoutEntry) {
  Desktop desktop;
  desktop.environment->setting_reading = std::unexpected(platform::kErrorFailed);
  EXPECT_EQ(desktop.backend().ensure_toast_registration(), NotificationPermission::unavailable);
  desktop.identity->entry.reset();
  desktop.environment->setting_reading = std::unexpected(platform::kErrorElementNotFound);
  EXPECT_EQ(desktop.backend().ensure_toast_registration(), NotificationPermission::unavailable);
  EXPECT_EQ(desktop.environment->setting_reads, 1);
  EXPECT_TRUE(desktop.server->probes.empty());
}

// A time before the clock's zero point gives the same value as the zero point. 1999 ms after it
// gives a value 10,000,000 higher, so part seconds round up.
TEST(RegistrationProbe, Expiration) {
  using namespace std::chrono;
  EXPECT_EQ(probe_expiration(system_clock::time_point{}), 116'444'736'150'000'000);
  EXPECT_EQ(probe_expiration(system_clock::time_point{} - hours(1)), 116'444'736'150'000'000);
  EXPECT_EQ(probe_expiration(system_clock::time_point{} + milliseconds(1999)), 116'444'736'160'000'000);
}

// Keys come out in alphabetical order, and unreadable readings are written as null.
TEST(NotificationDiagnostics, LineWithNulls) {
  Desktop desktop;
  desktop.environment->setting_reading = kUnreadable;
  desktop.environment->session_reading = kUnreadable;
  EXPECT_EQ(notification_diagnostics(*desktop.identity, *desktop.process, *desktop.environment, "0.7.1"),
            R"({"appId":"com.halvenor.zentrik","installedShortcut":true,"notificationMode":0,)"
            R"("permission":"unavailable","session":null,"setting":null,"version":"0.7.1"})");
}

// An unstamped entry still counts as an installed shortcut but is unavailable, and diagnostics
// never stamp it. Without an entry, installedShortcut is false.
TEST(NotificationDiagnostics, UnstampedEntryIsInstalledButUnavailableAndUntouched) {
  Desktop desktop;
  desktop.identity->entry->activator.reset();
  EXPECT_EQ(notification_diagnostics(*desktop.identity, *desktop.process, *desktop.environment, "1"),
            R"({"appId":"com.halvenor.zentrik","installedShortcut":true,"notificationMode":0,)"
            R"("permission":"unavailable","session":5,"setting":0,"version":"1"})");
  EXPECT_EQ(desktop.identity->writes, 0);
  desktop.identity->entry.reset();
  EXPECT_NE(notification_diagnostics(*desktop.identity, *desktop.process, *desktop.environment, "1")
                .find(R"("installedShortcut":false)"),
            std::string::npos);
}

}  // namespace
}  // namespace halvenor::notifications
