// Recognising a terminal-made installation from its files: the fault order, the terminal-only case,
// the terminal configuration's limits and the launcher script's update policy.

#include <gtest/gtest.h>

#include <string>

#include "legacy/legacy_detection.hpp"
#include "testing/legacy_home.hpp"

namespace halvenor::legacy {
namespace {

using testing::LegacyHome;

// Every test goes through this helper, so detection always reads the fake home's profile folder,
// the one the helper wrote the installation files under.
std::expected<LegacyInstallation, LegacyError> detect(const LegacyHome& home) {
  return detect_legacy_installation(home.profile());
}

// The home helper's wscript receipt yields the client, providers and control-plane URL, and the
// credential file is credential.dpapi beside release-trust.json. The scheduler becomes a
// ScheduledTask carrying the receipt's task name.
TEST(LegacyDetection, WscriptReceiptGivesTaskSchedulerInstallation) {
  LegacyHome home;
  home.wscript_installation();
  const auto found = detect(home);
  // ASSERT stops the test before `found` is dereferenced when detection failed, and the streamed
  // debug_form shows which error came back.
  ASSERT_TRUE(found) << debug_form(found.error());
  EXPECT_EQ(found->client_id, "legacy-a");
  EXPECT_EQ(found->display_name, "Desk");
  EXPECT_EQ(found->providers, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(found->update_policy, "manual");
  EXPECT_EQ(found->control_plane_url, "https://api.example");
  EXPECT_EQ(found->credential_file, home.client() / "credential.dpapi");
  EXPECT_EQ(found->release_trust_file, home.client() / "release-trust.json");
  EXPECT_EQ(found->scheduler, LegacyScheduler{ScheduledTask{"Zentrik Sync (tester)"}});
}

// A launchd label must begin with kLaunchdLabelPrefix, and the plist path is built from it as
// profile/Library/LaunchAgents/<label>.plist. For example, the prefix followed by "tester" ends in
// "<prefix>tester.plist".
TEST(LegacyDetection, LaunchdReceiptGivesPlistInLaunchAgents) {
  LegacyHome home;
  const std::string label = std::string(kLaunchdLabelPrefix) + "tester";
  home.put_client("scheduled-task.json", LegacyHome::receipt("launchd", label));
  // Under launchd the credential is the plain `credential` file, not credential.dpapi, which the
  // launchd_credential_missing case below also relies on.
  home.put_client("credential", "token");
  home.put_client("release-trust.json", "{}");
  const auto found = detect(home);
  ASSERT_TRUE(found) << debug_form(found.error());
  EXPECT_EQ(found->scheduler,
            LegacyScheduler(LaunchdJob{label, home.profile() / "Library" / "LaunchAgents" / (label + ".plist")}));
  EXPECT_EQ(found->credential_file, home.client() / "credential");
  EXPECT_EQ(found->update_policy, "automatic");  // no sync-client.sh
}

// One row per malformed receipt: `name` becomes the instantiated test's suffix, and `expected` is
// the single error that must come back.
struct ReceiptCase {
  const char* name;
  std::string receipt;
  LegacyError expected;
};

class ReceiptFaults : public ::testing::TestWithParam<ReceiptCase> {};

// Apart from the receipt, each home is a complete installation, so whichever check the receipt
// trips first is the one reported. The table therefore encodes check order: for example,
// {"version":2} lacks a clientId too, yet the version fault is what comes back.
TEST_P(ReceiptFaults, FirstFaultWins) {
  LegacyHome home;
  home.wscript_installation();
  // Even with a terminal config naming the same client, a receipt that parses but is malformed
  // fails outright instead of falling back to the terminal-only path. Unparsable text, by
  // contrast, is read as no receipt.
  home.put_client("terminal.json", LegacyHome::terminal_config("legacy-a"));
  home.put_client("scheduled-task.json", GetParam().receipt);
  const auto found = detect(home);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), GetParam().expected) << debug_form(found.error());
}

// kTail supplies the display name and URL, so the later rows fail only at the field they target.
const std::string kTail = R"("displayName":"Desk","controlPlaneUrl":"https://api.example")";
// 300 characters is within the limit and 301 exceeds it: the last row passes a 300-character
// controlPlaneUrl but fails on a 301-character displayName, as clientId does at 301.
const std::string k301(301, 'x');
const std::string k300(300, 'x');

// Among the orders shown, clientId is checked before providers, and providers before the launcher.
// A non-string launcher is a field error, but an unknown launcher string reports "launcher".
// Providers with no known entry fail as "providers". Labels are rejected without the prefix, with
// "/.." or with a backslash. The launchd credential is checked even when release trust is present.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiptFaults,
    ::testing::Values(
        ReceiptCase{"null", "null", LegacyError::invalid("receipt version")},
        ReceiptCase{"array", "[1]", LegacyError::invalid("receipt version")},
        ReceiptCase{"version_float", R"({"version":1.0,"clientId":"a"})", LegacyError::invalid("receipt version")},
        ReceiptCase{"version_two_and_no_client", R"({"version":2})", LegacyError::invalid("receipt version")},
        ReceiptCase{"no_client_id", R"({"version":1,"providers":[]})", LegacyError::invalid("receipt field")},
        ReceiptCase{"client_id_301", R"({"version":1,"clientId":")" + k301 + R"("})",
                    LegacyError::invalid("receipt field")},
        ReceiptCase{"unknown_providers", R"({"version":1,"clientId":"a","providers":["vim",7,{"x":1}]})",
                    LegacyError::invalid("providers")},
        ReceiptCase{"providers_not_array", R"({"version":1,"clientId":"a","providers":"codex","launcher":"x"})",
                    LegacyError::invalid("providers")},
        ReceiptCase{"launcher_number", R"({"version":1,"clientId":"a","providers":["codex"],"launcher":5})",
                    LegacyError::invalid("receipt field")},
        ReceiptCase{"launcher_other", R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"cron"})",
                    LegacyError::invalid("launcher")},
        ReceiptCase{"no_task_name",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"wscript.exe",)" + kTail + "}",
                    LegacyError::invalid("receipt field")},
        ReceiptCase{"label_without_prefix",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"launchd","taskName":"com.other.job",)" +
                        kTail + "}",
                    LegacyError::invalid("launchd label")},
        ReceiptCase{"label_leaving_folder",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"launchd","taskName":")" +
                        std::string(kLaunchdLabelPrefix) + R"(/../x",)" + kTail + "}",
                    LegacyError::invalid("launchd label")},
        ReceiptCase{"label_backslash",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"launchd","taskName":")" +
                        std::string(kLaunchdLabelPrefix) + R"(a\\b",)" + kTail + "}",
                    LegacyError::invalid("launchd label")},
        // launchd's credential file is `credential`, which this home lacks.
        ReceiptCase{"launchd_credential_missing",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"launchd","taskName":")" +
                        std::string(kLaunchdLabelPrefix) + R"(",)" + kTail + "}",
                    LegacyError::credential()},
        ReceiptCase{"display_name_empty",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"wscript.exe","taskName":"t","displayName":"","controlPlaneUrl":"u"})",
                    LegacyError::invalid("receipt field")},
        ReceiptCase{"url_300_passes_then_display_name_301",
                    R"({"version":1,"clientId":"a","providers":["codex"],"launcher":"wscript.exe","taskName":"t","displayName":")" +
                        k301 + R"(","controlPlaneUrl":")" + k300 + R"("})",
                    LegacyError::invalid("receipt field")}),
    [](const auto& test) { return std::string(test.param.name); });

// Nothing is trimmed, so spaces around the id and display name survive. Non-string and unknown
// provider entries are dropped while repeats stay: ["codex",1,"vim","codex"] gives two "codex". A
// duplicated "version" key is accepted.
TEST(LegacyDetection, ReceiptFieldsAreKeptUntrimmedAndProvidersKeepRepeats) {
  LegacyHome home;
  home.wscript_installation();
  home.put_client("scheduled-task.json",
                  R"({"version":1,"clientId":" a ","providers":["codex",1,"vim","codex"],"launcher":"wscript.exe",)"
                  R"("taskName":"T","displayName":" Desk ","controlPlaneUrl":"u","version":1})");
  const auto found = detect(home);
  ASSERT_TRUE(found) << debug_form(found.error());
  EXPECT_EQ(found->client_id, " a ");
  EXPECT_EQ(found->display_name, " Desk ");
  EXPECT_EQ(found->providers, (std::vector<std::string>{"codex", "codex"}));
}

// With only release trust gone the error names it; with the credential gone as well, the
// credential error is the one reported.
TEST(LegacyDetection, MissingCredentialAndReleaseTrust) {
  LegacyHome home;
  home.wscript_installation();
  std::filesystem::remove(home.client() / "release-trust.json");
  EXPECT_EQ(detect(home).error(), LegacyError::invalid("release trust"));
  std::filesystem::remove(home.client() / "credential.dpapi");
  EXPECT_EQ(detect(home).error(), LegacyError::credential());  // the credential is checked first
}

TEST(LegacyDetection, TerminalOnlyInstallation) {
  LegacyHome home;
  EXPECT_EQ(detect(home).error(), LegacyError::not_found());
  home.put_client("terminal.json", LegacyHome::terminal_config("term-1", "automatic"));
  EXPECT_EQ(detect(home).error(), LegacyError::not_found());  // no credential.dpapi: not an installation
  home.put_client("credential.dpapi", "x");
  EXPECT_EQ(detect(home).error(), LegacyError::invalid("release trust"));
  home.put_client("release-trust.json", "{}");
  home.put_client("scheduled-task.json", "not json");  // read as no receipt
  const auto found = detect(home);
  ASSERT_TRUE(found) << debug_form(found.error());
  EXPECT_EQ(found->client_id, "term-1");
  EXPECT_EQ(found->providers, (std::vector<std::string>{"kimi"}));
  EXPECT_EQ(found->update_policy, "automatic");
  EXPECT_EQ(found->scheduler, LegacyScheduler{NoScheduler{}});
}

// The launcher script says automatic, and terminal.json overrides it only when its client id
// equals the receipt's.
TEST(LegacyDetection, TerminalPolicyCountsOnlyForTheReceiptsClient) {
  LegacyHome home;
  home.wscript_installation();
  home.put_client("sync-client.ps1", "run --update-policy automatic");
  home.put_client("terminal.json", LegacyHome::terminal_config("someone-else", "manual"));
  EXPECT_EQ(detect(home)->update_policy, "automatic");
  home.put_client("terminal.json", LegacyHome::terminal_config("legacy-a", "manual"));
  EXPECT_EQ(detect(home)->update_policy, "manual");
}

// `pad` appends spaces up to exactly `size` bytes, and it needs size >= text.size(). A file of
// exactly kMaxTerminalConfigBytes parses while one byte more fails, so the limit is inclusive.
TEST(TerminalConfig, SizeLimitIsInclusive) {
  LegacyHome home;
  std::string text = LegacyHome::terminal_config("t");
  const auto pad = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
  const auto file = home.put_client("terminal.json", pad(kMaxTerminalConfigBytes));
  EXPECT_TRUE(parse_terminal_config(file));
  home.put_client("terminal.json", pad(kMaxTerminalConfigBytes + 1));
  EXPECT_FALSE(parse_terminal_config(file));
}

// Each text is unusable: a 65-character id, the policy "Manual" with a capital, the unknown
// provider "vim", or a version given as the string "1". With no partial file the read yields
// nothing; once terminal.json.partial exists, it is used instead.
TEST(TerminalConfig, UnusableFileFallsBackToPartial) {
  const std::string id65(65, 'c');
  for (const std::string& bad : {LegacyHome::terminal_config(id65), LegacyHome::terminal_config("t", "Manual"),
                                 std::string(R"({"version":1,"clientId":"t","displayName":"D","providers":["vim"],)"
                                             R"("updatePolicy":"manual","controlPlaneUrl":"u"})"),
                                 std::string(R"({"version":"1","clientId":"t","displayName":"D","providers":["kimi"],)"
                                             R"("updatePolicy":"manual","controlPlaneUrl":"u"})")}) {
    // A fresh home each round, so the previous round's partial file cannot leak into the next
    // check.
    LegacyHome home;
    home.put_client("terminal.json", bad);
    EXPECT_FALSE(read_terminal_config(home.profile())) << bad;
    home.put_client("terminal.json.partial", LegacyHome::terminal_config("from-partial"));
    EXPECT_EQ(read_terminal_config(home.profile())->client_id, "from-partial") << bad;
  }
  // A 64-character id is still valid, and a usable terminal.json wins over the partial file.
  LegacyHome home;
  home.put_client("terminal.json", LegacyHome::terminal_config(std::string(64, 'c')));
  home.put_client("terminal.json.partial", LegacyHome::terminal_config("from-partial"));
  EXPECT_EQ(read_terminal_config(home.profile())->client_id, std::string(64, 'c'));
}

// True only when the config names this client and a stored client exists with a different id. No
// stored client, the same id, or a config naming someone else all give false.
TEST(TerminalConfig, NamesClientOnlyWhenAnotherIsStored) {
  LegacyHome home;
  home.put_client("terminal.json", LegacyHome::terminal_config("legacy-a"));
  EXPECT_TRUE(terminal_config_names_client(home.profile(), "legacy-a", std::string("b")));
  EXPECT_FALSE(terminal_config_names_client(home.profile(), "legacy-a", std::nullopt));
  EXPECT_FALSE(terminal_config_names_client(home.profile(), "legacy-a", std::string("legacy-a")));
  EXPECT_FALSE(terminal_config_names_client(home.profile(), "legacy-x", std::string("b")));
}

// `script` is the launcher file's whole text, and `policy` is the value launcher_update_policy
// must return for it.
struct PolicyCase {
  std::string script;
  const char* policy;
};

// Tokens split on whitespace, including U+00A0, U+2028, CR, LF and tab, and on quotes. Only a
// token exactly "manual" right after "--update-policy" yields manual. A later manual does not
// override an earlier automatic. The "=manual" form, a missing value, wrong case, empty text and a
// missing file all give automatic. Text that is not UTF-8 is read as empty, losing even a valid
// flag.
TEST(LauncherUpdatePolicy, Table) {
  const std::vector<PolicyCase> cases = {
      {"--update-policy manual", "manual"},
      {"x \"--update-policy\" \"manual\"", "manual"},
      {"x '--update-policy' 'manual'", "manual"},
      {"x --update-policy\"manual\"", "manual"},  // a quote separates tokens too
      {"x --update-policy=manual", "automatic"},
      {"--update-policy automatic --update-policy manual", "automatic"},
      {"--update-policy", "automatic"},
      {"--update-policy Manual", "automatic"},
      {"--update-policy\xC2\xA0manual", "manual"},      // U+00A0
      {"--update-policy\xE2\x80\xA8manual", "manual"},  // U+2028
      {"--update-policy\r\n\tmanual\r\n", "manual"},
      {"--update-policy manual\xFF", "automatic"},  // not UTF-8: read as empty
      {"", "automatic"},
  };
  // One home is reused: each put_client overwrites sync-client.ps1 and returns its path.
  LegacyHome home;
  for (const auto& [script, policy] : cases) {
    const auto file = home.put_client("sync-client.ps1", script);
    EXPECT_EQ(launcher_update_policy(file), policy) << script;
  }
  EXPECT_EQ(launcher_update_policy(home.client() / "missing.ps1"), "automatic");
}

TEST(LegacyError, DebugForm) {
  EXPECT_EQ(debug_form(LegacyError::not_found()), "NotFound");
  EXPECT_EQ(debug_form(LegacyError::credential()), "Credential");
  EXPECT_EQ(debug_form(LegacyError::invalid("release trust")), R"(Invalid("release trust"))");
  EXPECT_EQ(debug_form(LegacyError::host("schtasks disable: exit 1")), R"(Host("schtasks disable: exit 1"))");
  EXPECT_EQ(debug_form(LegacyError::io("a\\b\"c\nd\re\tf\x1bg\x7fh ё")),
            R"(Io("a\\b\"c\nd\re\tf\u{1b}g\u{7f}h ё"))");
}

}  // namespace
}  // namespace halvenor::legacy
