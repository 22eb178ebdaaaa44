// The test runtime that whole-program tests hand the program: it installs through the real provisioning
// from the fake's signed feed, and its sync client and installer record their runs and follow the state
// file.

#include "testing/test_runtime.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime_provisioning.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;
using support::Json;

// The members are built in declaration order, so clock_ exists before fake_ takes it. pointer_ is
// default-constructed, and each test must set it, by provisioning or by install_into, before run()
// uses its executable.
class TestRuntimeFixture : public ::testing::Test {
 protected:
  // Runs the pointer's interpreter as the program does: "-E", "-s", the script, the options.
  support::ProcessResult run(const fs::path& script, std::vector<std::string> options, bool with_token = false) {
    support::ProcessCommand command;
    command.program = pointer_.executable;
    command.arguments = {"-E", "-s", script.string()};
    command.arguments.insert(command.arguments.end(), options.begin(), options.end());
    command.environment = support::Environment::inherited();
    // The token is added only on request. The first test expects it in the sync run's tokens, and
    // the second expects the grant-consent run's tokens to be empty without it.
    if (with_token) command.environment.set("ZENTRIK_CLIENT_TOKEN", "token-123");
    command.working_folder = home_.path();
    command.output = support::OutputMode::capture;
    auto result = support::run_process(command);
    // A failed launch is reported as a test failure, but run() still returns a default
    // ProcessResult so the caller reaches its own checks.
    EXPECT_TRUE(result.has_value());
    return result.value_or(support::ProcessResult{});
  }

  fs::path script() const { return home_.client() / "sync_client.py"; }

  ManualClock clock_;
  FakeZentrik fake_{clock_};
  TemporaryHome home_;
  TestRuntime runtime_;
  runtime::RuntimePointer pointer_;
};

TEST_F(TestRuntimeFixture, InstallsFromTheFeedAndItsInstallerPlacesTheClientAndSyncs) {
  runtime_.serve(fake_);
  support::HttpClientOptions options;
  // The fake's CA file is added so the HTTP client accepts the fake's certificate.
  options.extra_ca_file = fake_.ca_file();
  auto client = support::HttpClient::create(options);
  ASSERT_TRUE(client);
  const runtime::ProvisioningSettings settings{
      .download_origin = fake_.download_origin(),
      .release_keys = {{fake_.release_key().key_id(), fake_.release_key().public_key()}},
      .target = std::string(kTestRuntimeTarget)};
  // ensure_client_runtime both downloads and installs, returning the pointer whose executable and
  // installer the test then runs.
  auto installed = runtime::RuntimeProvisioning(settings).ensure_client_runtime(*client, home_.path());
  ASSERT_TRUE(installed) << installed.error().detail;
  pointer_ = *installed;
  EXPECT_EQ(pointer_.runtime_id, kTestRuntimeId);

  // A single installer run is expected to leave two recorded runs: its own "install" run and then
  // the "sync" run it starts.
  EXPECT_EQ(run(pointer_.installer, {"--client-id", "client-1", "--provider", "codex"}, true).exit_code, 0);
  ASSERT_TRUE(fs::exists(script()));
  const auto runs = runtime_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].kind, "install");
  EXPECT_EQ(runs[0].interpreter, pointer_.executable.string());
  EXPECT_EQ(runs[1].kind, "sync");
  // The environment is inherited, yet only the token set by run() appears in the recorded tokens.
  EXPECT_EQ(runs[1].tokens, (std::map<std::string, std::string>{{"ZENTRIK_CLIENT_TOKEN", "token-123"}}));
  EXPECT_EQ(runs[1].working_folder, home_.path());
  const auto last_run = support::parse_json(home_.read("client/last-run.json"));
  ASSERT_TRUE(last_run);
  EXPECT_EQ((*last_run)["status"], "succeeded");
  EXPECT_EQ((*last_run)["clientId"], "client-1");
}

TEST_F(TestRuntimeFixture, TheStateFileDrivesEachCommand) {
  // install_into places the client directly into home, with no feed or HTTP client involved.
  pointer_ = runtime_.install_into(home_.path());
  ASSERT_TRUE(fs::exists(script()));

  EXPECT_EQ(run(script(), {"--self-check"}).output,
            R"({"capabilities":["appProviders","cursorApp","connectionCheck","disconnect","schedulerCompanion"]})");
  // These edits change only what later runs report: the next self-check exits 1 and lists only
  // "disconnect".
  runtime_.set_capabilities({"disconnect"});
  runtime_.edit_state([](Json& state) { state["self_check"]["exit_code"] = 1; });
  const auto check = run(script(), {"--self-check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.output, R"({"capabilities":["disconnect"]})");

  const Json item = {{"key", "mcp:files:0123456789abcdef"}, {"kind", "mcp"}, {"title", "Files"}, {"detail", "d"}};
  runtime_.set_pending_consents(home_.path(), Json::array({item}));
  // Granting removes the key from the pending-consents file, leaving an empty items list, and adds
  // it to the state's granted list.
  EXPECT_EQ(run(script(), {"--grant-consent", "mcp:files:0123456789abcdef"}).exit_code, 0);
  EXPECT_EQ(home_.read("client/pending-consents.json"), R"({"items":[]})");
  EXPECT_EQ(runtime_.state()["consents"]["granted"], Json::array({"mcp:files:0123456789abcdef"}));

  runtime_.edit_state([](Json& state) {
    // The script prints each log line, then the record as compact JSON, and exits with the given
    // code, so the output is "one\n{\"checkedAt\":\"x\"}\n" with exit code 3.
    state["connection_check"] = {{"log_lines", {"one"}}, {"record", {{"checkedAt", "x"}}}, {"exit_code", 3}};
  });
  const auto checked = run(script(), {"--check-connection"});
  EXPECT_EQ(checked.exit_code, 3);
  EXPECT_EQ(checked.output, "one\n{\"checkedAt\":\"x\"}\n");

  // With a null last_run, the failing sync writes neither the last-run nor the current-run file.
  runtime_.edit_state([](Json& state) { state["sync"] = {{"last_run", nullptr}, {"exit_code", 4}}; });
  EXPECT_EQ(run(script(), {"--client-id", "c"}, true).exit_code, 4);
  EXPECT_FALSE(home_.exists("client/last-run.json"));
  EXPECT_FALSE(home_.exists("client/current-run.json"));

  const auto kinds = [&] {
    std::vector<std::string> all;
    for (const auto& one : runtime_.runs()) all.push_back(one.kind);
    return all;
  }();
  // The runs are listed in call order, so both self-checks appear, followed by grant, connection
  // check and sync.
  EXPECT_EQ(kinds, (std::vector<std::string>{"self-check", "self-check", "grant-consent", "check-connection", "sync"}));
  const auto grant = runtime_.runs("grant-consent").at(0);
  EXPECT_EQ(grant.option("--grant-consent"), "mcp:files:0123456789abcdef");
  // The recorded arguments begin with the interpreter flags, so "-E" is first and the script path
  // comes after.
  EXPECT_EQ(grant.arguments.at(0), "-E");
  EXPECT_TRUE(grant.tokens.empty());
}

}  // namespace
}  // namespace halvenor::testing
