// The scheduler and credential operations against recording fakes of schtasks.exe and powershell.exe
// first on PATH, and the checks on the legacy client token.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "legacy/scheduler_ops.hpp"
#include "testing/legacy_home.hpp"
#include "testing/recording_programs.hpp"

namespace halvenor::legacy {
namespace {

using testing::LegacyHome;
using testing::RecordingPrograms;
using Args = std::vector<std::string>;

// The name has spaces and parentheses, which shows whether it reaches schtasks as a single
// argument.
const LegacyScheduler kTask = ScheduledTask{"Zentrik Sync (tester) x"};

// The client id is left at its default; the operations here use only the credential file and the
// scheduler.
LegacyInstallation installation_of(std::filesystem::path credential_file, LegacyScheduler scheduler) {
  LegacyInstallation installation;
  installation.credential_file = std::move(credential_file);
  installation.scheduler = std::move(scheduler);
  return installation;
}

// Recording fakes of both programs go first on PATH, so the commands ops_ runs during a test reach
// them and their arguments are kept per program.
class SchedulerOpsTest : public ::testing::Test {
 protected:
  SchedulerOpsTest() {
    fakes_.add("schtasks.exe");
    fakes_.add("powershell.exe");
    fakes_.put_first_on_path();
  }
  RecordingPrograms fakes_;
  WindowsSchedulerOps ops_;
  LegacyHome home_;
};

// Each operation makes one call, in order: /Change with /DISABLE or /ENABLE, then /Delete with /F.
TEST_F(SchedulerOpsTest, TaskCommandsPassTheNameAsOneArgument) {
  ASSERT_TRUE(ops_.disable_scheduler_entry(kTask, home_.companion()));
  ASSERT_TRUE(ops_.enable_scheduler_entry(kTask, home_.companion()));
  ASSERT_TRUE(ops_.delete_scheduler_entry(kTask, home_.companion()));
  const auto calls = fakes_.calls("schtasks.exe");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments, (Args{"/Change", "/TN", "Zentrik Sync (tester) x", "/DISABLE"}));
  EXPECT_EQ(calls[1].arguments, (Args{"/Change", "/TN", "Zentrik Sync (tester) x", "/ENABLE"}));
  EXPECT_EQ(calls[2].arguments, (Args{"/Delete", "/TN", "Zentrik Sync (tester) x", "/F"}));
}

// The one answer serves all three calls; a nonzero exit becomes a Host error naming the operation
// and the code.
TEST_F(SchedulerOpsTest, ExitCodesBecomeHostTexts) {
  fakes_.answer("schtasks.exe", {.exit_code = 1});
  EXPECT_EQ(ops_.disable_scheduler_entry(kTask, home_.companion()).error(),
            LegacyError::host("schtasks disable: exit 1"));
  EXPECT_EQ(ops_.enable_scheduler_entry(kTask, home_.companion()).error(),
            LegacyError::host("schtasks enable: exit 1"));
  EXPECT_EQ(ops_.delete_scheduler_entry(kTask, home_.companion()).error(),
            LegacyError::host("schtasks delete: exit 1"));
}

// A program that cannot be started gives "<operation>: not found"; for decryption the operation is
// "credential decrypt start".
TEST(SchedulerOps, MissingProgramsFailAsNotFound) {
  RecordingPrograms fakes;  // none added: neither program exists on a desktop
  fakes.put_first_on_path();
  WindowsSchedulerOps ops;
  EXPECT_EQ(ops.disable_scheduler_entry(kTask, "/nowhere").error(), LegacyError::host("schtasks disable: not found"));
  EXPECT_EQ(ops.decrypt_credential_file("/nowhere/credential.dpapi").error(),
            LegacyError::host("credential decrypt start: not found"));
}

TEST_F(SchedulerOpsTest, LaunchdAndNoScheduler) {
  const auto plist = home_.profile() / "Library" / "LaunchAgents" / "com.zentrik.zentrik-sync.x.plist";
  const LegacyScheduler job = LaunchdJob{"com.zentrik.zentrik-sync.x", plist};
  const auto backup = home_.companion() / "legacy-backup";
  // Launchd jobs cannot be disabled or enabled here, but deleting one removes the plist and its
  // copy of the same file name in the backup folder, and succeeds when either is absent.
  EXPECT_EQ(ops_.disable_scheduler_entry(job, backup).error(), LegacyError::host("unsupported scheduler"));
  EXPECT_EQ(ops_.enable_scheduler_entry(job, backup).error(), LegacyError::host("unsupported scheduler"));
  EXPECT_TRUE(ops_.delete_scheduler_entry(job, backup));  // neither file exists
  std::filesystem::create_directories(plist.parent_path());
  std::filesystem::create_directories(backup);
  std::ofstream(plist) << "x";
  std::ofstream(backup / plist.filename()) << "x";
  EXPECT_TRUE(ops_.delete_scheduler_entry(job, backup));
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_FALSE(std::filesystem::exists(backup / plist.filename()));
  // Every operation on NoScheduler succeeds without doing anything.
  for (const auto& result : {ops_.disable_scheduler_entry(NoScheduler{}, backup),
                             ops_.enable_scheduler_entry(NoScheduler{}, backup),
                             ops_.delete_scheduler_entry(NoScheduler{}, backup)}) {
    EXPECT_TRUE(result);
  }
  // No fake program ran for either form.
  EXPECT_TRUE(fakes_.calls().empty());
}

// The script is fixed text with the path as a single-quoted literal, and the output's trailing
// CRLF is trimmed from the token.
TEST_F(SchedulerOpsTest, DecryptScriptIsExactWithQuotesDoubled) {
  fakes_.answer("powershell.exe", {.output = "tok-1\r\n"});
  const std::filesystem::path file = "/home/o'neil/it\xE2\x80\x99s/credential.dpapi";
  const auto token = ops_.decrypt_credential_file(file);
  ASSERT_TRUE(token) << debug_form(token.error());
  EXPECT_EQ(token->view(), "tok-1");
  const auto calls = fakes_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 1u);
  // The ASCII apostrophe and the three-byte sequence after "it" each appear twice, the doubling a
  // single-quoted PowerShell string requires.
  const std::string script =
      "$ErrorActionPreference='Stop'; Import-Module (Join-Path $PSHOME "
      "'Modules\\Microsoft.PowerShell.Security\\Microsoft.PowerShell.Security.psd1') -Force; $s = Get-Content "
      "-LiteralPath '/home/o''neil/it\xE2\x80\x99\xE2\x80\x99s/credential.dpapi' | "
      "Microsoft.PowerShell.Security\\ConvertTo-SecureString; $p = "
      "[Runtime.InteropServices.Marshal]::SecureStringToBSTR($s); try { "
      "[Runtime.InteropServices.Marshal]::PtrToStringBSTR($p) } finally { "
      "[Runtime.InteropServices.Marshal]::ZeroFreeBSTR($p) }";
  EXPECT_EQ(calls[0].arguments, (Args{"-NoProfile", "-NonInteractive", "-Command", script}));
}

TEST_F(SchedulerOpsTest, DecryptFailures) {
  // The fake answers only UTF-8 itself; a script of our own prints the byte that is not.
  const auto not_utf8 = home_.put_client("not-utf8.sh", "#!/bin/sh\nprintf 'tok\\377\\n'\n");
  // owner_all makes the script executable so that the fake can forward to it.
  std::filesystem::permissions(not_utf8, std::filesystem::perms::owner_all);
  // Answers are used one per call, in order.
  fakes_.answer_in_turn("powershell.exe", {{.exit_code = 3, .output = "tok", .error_output = "boom"},
                                           {.forward_to = not_utf8},
                                           {.output = "\xC2\xA0 tok\xE2\x80\xA8"}});
  // A nonzero exit fails even though "tok" was printed.
  EXPECT_EQ(ops_.decrypt_credential_file("c").error(), LegacyError::host("credential decrypt: exit 3"));
  // The byte printed by the script is not valid UTF-8, so the output is refused before any
  // trimming.
  EXPECT_EQ(ops_.decrypt_credential_file("c").error(), LegacyError::host("credential decrypt: output encoding"));
  EXPECT_EQ(ops_.decrypt_credential_file("c")->view(), "tok");  // Unicode white space trimmed too
}

// A decrypted token must be 1 to 512 bytes of valid UTF-8 with no white space inside, ASCII or
// not: 512 passes, 513 fails, and every refusal is a credential error.
TEST(LegacyClientToken, LengthAndWhiteSpace) {
  const auto installation = installation_of("/x/credential.dpapi", ScheduledTask{"T"});
  struct Row {
    std::string decrypted;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {std::string(512, 't'), true}, {std::string(513, 't'), false}, {"", false},
      {"a\tb", false},               {"a b", false},                 {"a\xC2\xA0" "b", false},
      {"a\xFF" "b", false},          {"ok.token-1", true},
  };
  for (const auto& row : rows) {
    testing::ScriptedSchedulerOps ops;
    ops.decrypted = row.decrypted;
    const auto token = read_legacy_client_token(installation, ops);
    EXPECT_EQ(token.has_value(), row.accepted) << row.decrypted.size();
    if (!row.accepted) {
      EXPECT_EQ(token.error(), LegacyError::credential());
    }
  }
  // When decryption itself fails, its error is passed on unchanged rather than turned into a
  // credential error.
  testing::ScriptedSchedulerOps failing;
  failing.decrypted.reset();
  EXPECT_EQ(read_legacy_client_token(installation, failing).error(), failing.decrypt_error);
}

// Launchd installations read the plain file and trim it without calling the operations; a missing
// file is an Io error.
TEST(LegacyClientToken, LaunchdReadsThePlainFileTrimmed) {
  LegacyHome home;
  const auto file = home.put_client("credential", "  plain-token\r\n");
  const auto installation = installation_of(file, LaunchdJob{"com.zentrik.zentrik-sync.x", "/p"});
  testing::ScriptedSchedulerOps ops;
  EXPECT_EQ(read_legacy_client_token(installation, ops)->view(), "plain-token");
  EXPECT_TRUE(ops.calls.empty());
  std::filesystem::remove(file);
  EXPECT_EQ(read_legacy_client_token(installation, ops).error().kind, LegacyErrorKind::Io);
}

}  // namespace
}  // namespace halvenor::legacy
