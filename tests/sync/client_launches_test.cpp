// Sync-client launches with a fake runtime: Debian's python3 behind a recording wrapper as the
// runtime's interpreter, test scripts as the sync client and its installer, and a recording
// wscript.exe first on PATH.

#include "sync/client_launches.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_capabilities.hpp"
#include "support/time.hpp"
#include "sync/connection_check.hpp"
#include "sync/consents.hpp"
#include "testing/polling.hpp"
#include "testing/recording_programs.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using support::Json;
using testing::RecordingPrograms;
using testing::TemporaryHome;
using Strings = std::vector<std::string>;

constexpr runtime::PinnedReleaseKey kPin{.key_id = "test-release-key-01",
                                         .public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
constexpr std::string_view kApi = "https://api.example.test";

// A sync client whose self-check prints `capabilities` (a JSON text) and exits `check_exit`, and whose
// other runs execute `run_body`.
std::string client_script(std::string_view capabilities, int check_exit = 0, std::string_view run_body = "") {
  std::string text = "import json, os, sys\nif '--self-check' in sys.argv:\n";
  text += "    sys.stdout.write('" + std::string(capabilities) + "')\n";
  text += "    sys.exit(" + std::to_string(check_exit) + ")\n";
  text += run_body;
  return text;
}

// Writes last-run.json of `client` completed now, as a sync client does at its end.
std::string record_run(std::string_view client, int exit_code) {
  return "import datetime\n"
         "now = datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')\n"
         "with open(os.path.join(os.path.expanduser('~'), '.zentrik', 'client', 'last-run.json'), 'w') as f:\n"
         "    f.write(json.dumps({'version': 1, 'clientId': '" +
         std::string(client) +
         "', 'status': 'failed', 'completedAt': now}))\n"
         "sys.exit(" +
         std::to_string(exit_code) + ")\n";
}

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    fakes_.add("python3");
    fakes_.answer("python3", {.forward_to = std::filesystem::path("/usr/bin/python3")});
    fakes_.add("wscript.exe");
    fakes_.put_first_on_path();
    pointer_.runtime_id = "rt-1";
    pointer_.executable = fakes_.folder() / "python3";
    pointer_.installer = home_.write("runtime/rt-1/install.py", "import sys\nsys.exit(0)\n");
    client_.id = "client-a";
    client_.client_token = "stored-token";
    client_.display_name = "Рабочий ПК";
    client_.providers = {"kimi", "codex", "cursor", "claude"};
    client_.update_policy = "automatic";
    // What Halvenor itself inherits; the home also serves as HOME for the scripts' expanduser.
    ::setenv("PYTHONPATH", "/nowhere", 1);
    ::setenv("PYTHON", "1", 1);
    ::setenv("pythonpath", "/lower", 1);
    ::setenv("ZENTRIK_CLIENT_TOKEN", "inherited-token", 1);
    saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  ~LaunchTest() override {
    for (const char* name : {"PYTHONPATH", "PYTHON", "pythonpath", "ZENTRIK_CLIENT_TOKEN"}) ::unsetenv(name);
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  SyncClientJob job() const {
    return {.home = home_.path(),
            .client = client_,
            .release_trust = Json{{"keys", {{std::string(kPin.key_id), {{"publicKey", std::string(kPin.public_key)}}}}}},
            .runtime = pointer_,
            .api_origin = std::string(kApi),
            .pin = kPin};
  }
  // The interpreter starts other than self-checks.
  std::vector<RecordingPrograms::Call> runs() const {
    std::vector<RecordingPrograms::Call> found;
    for (auto& call : fakes_.calls("python3")) {
      if (call.arguments.back() != "--self-check") found.push_back(std::move(call));
    }
    return found;
  }
  std::size_t self_checks() const { return fakes_.calls("python3").size() - runs().size(); }

  TemporaryHome home_;
  RecordingPrograms fakes_;
  runtime::RuntimePointer pointer_;
  connection::StoredManagedClient client_;
  std::string saved_home_;
};

TEST_F(LaunchTest, CommandLinesOfEveryRun) {
  const auto script = home_.client() / "sync_client.py";
  const auto trust = home_.client() / "release-trust.json";
  const Strings providers = {"codex", "claude"};
  EXPECT_EQ(sync_run_command(pointer_, script, client_, providers, kApi, trust),
            (LaunchCommand{pointer_.executable,
                           {"-E", "-s", script.string(), "--control-plane-url", std::string(kApi), "--client-id",
                            "client-a", "--display-name", "Рабочий ПК", "--update-policy", "automatic",
                            "--release-trust-file", trust.string(), "--scheduler", "companion", "--provider", "codex",
                            "--provider", "claude"}}));
  EXPECT_EQ(sync_run_command(pointer_, std::nullopt, client_, providers, kApi, trust).arguments,
            (Strings{"-E", "-s", pointer_.installer.string(), "--control-plane-url", std::string(kApi), "--client-id",
                     "client-a", "--display-name", "Рабочий ПК", "--update-policy", "automatic",
                     "--release-trust-file", trust.string(), "--provider", "codex", "--provider", "claude"}));
  EXPECT_EQ(grant_consent_command(script, "codex.history"),
            (Strings{"-E", "-s", script.string(), "--grant-consent", "codex.history"}));
  EXPECT_EQ(check_connection_command(script), (Strings{"-E", "-s", script.string(), "--check-connection"}));
  EXPECT_EQ(disconnect_command(script, "client-a", kApi),
            (Strings{"-E", "-s", script.string(), "--control-plane-url", std::string(kApi), "--client-id", "client-a",
                     "--disconnect"}));
}

TEST_F(LaunchTest, EnvironmentAndFolderOfEveryLaunch) {
  const auto script = home_.write("client/sync_client.py", client_script(R"({"capabilities":["disconnect"]})"));
  const auto run = [](const support::ProcessCommand& command) { ASSERT_TRUE(support::run_process(command)); };
  run(prepare_sync_client_process(pointer_.executable, grant_consent_command(script, "k"), home_.path()));
  run(prepare_sync_client_process(pointer_.executable, check_connection_command(script), home_.path()));
  EXPECT_TRUE(run_sync_client_disconnect(home_.path(), "client-a", kApi, pointer_));
  run(prepare_sync_run_process(pointer_.executable, {"-E", "-s", script.string()}, home_.path(), "stored-token"));
  EXPECT_EQ(runtime::read_runtime_capabilities(pointer_, script), Strings{"disconnect"});
  const LaunchCommand launcher{"wscript.exe", {"//B", "//Nologo", (home_.client() / "sync-client.vbs").string()}};
  EXPECT_EQ(launch_sync_client(launcher, home_.path()), std::nullopt);

  const auto calls = fakes_.calls();
  ASSERT_EQ(calls.size(), 7u);
  // grant, check, disconnect's self-check, disconnect, sync run, self-check, legacy launcher. The
  // self-check and the legacy launcher keep what Halvenor inherited.
  const std::vector<std::optional<std::string>> tokens = {std::nullopt, std::nullopt, "inherited-token",
                                                          std::nullopt, "stored-token", "inherited-token",
                                                          "inherited-token"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const bool python = call.program == "python3";
    EXPECT_EQ(call.variable("ZENTRIK_CLIENT_TOKEN"), tokens[i]) << i;
    EXPECT_EQ(call.variable("PYTHONPATH").has_value(), !python) << i;
    EXPECT_EQ(call.variable("PYTHON").has_value(), !python) << i;
    EXPECT_EQ(call.variable("pythonpath"), "/lower") << i;
    const bool self_check = call.arguments.back() == "--self-check";
    EXPECT_EQ(call.working_folder, self_check ? home_.client() : home_.path()) << i;
    // The token is never an argument.
    for (const auto& argument : call.arguments) EXPECT_EQ(argument.find("token"), std::string::npos);
  }
  EXPECT_EQ(calls[3].arguments.back(), "--disconnect");
  EXPECT_EQ(calls[6].program, "wscript.exe");
  EXPECT_EQ(calls[6].arguments, launcher.arguments);
}

TEST_F(LaunchTest, DisconnectNeedsTheCapabilityAScriptAndAPointer) {
  EXPECT_FALSE(run_sync_client_disconnect(home_.path(), "client-a", kApi, pointer_));
  const auto script = home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})"));
  EXPECT_FALSE(run_sync_client_disconnect(home_.path(), "client-a", kApi, std::nullopt));
  EXPECT_FALSE(run_sync_client_disconnect(home_.path(), "client-a", kApi, pointer_));
  EXPECT_EQ(runs().size(), 0u);
}

TEST_F(LaunchTest, TheLegacyLauncherMissingFromPathFailsToStart) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(launch_sync_client({"wscript.exe", {"//B"}}, home_.path()), CompanionFailureCode::sync_start_failed);
}

TEST_F(LaunchTest, CapabilitiesAreEmptyForAnyOutputButOneJsonObject) {
  const auto script = home_.client() / "sync_client.py";
  struct Case {
    std::string script;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {client_script(R"({"capabilities":["appProviders","cursorApp"]} )"), {"appProviders", "cursorApp"}},
      {client_script(R"({"capabilities":["appProviders"]})", 1), {}},
      {client_script(R"({"capabilities":["appProviders"]} trailing)"), {}},
      {client_script(R"({"capabilities":["appProviders",1]})"), {}},
      {client_script(R"({"capabilities":"appProviders"})"), {}},
      {client_script(R"(["appProviders"])"), {}},
      {client_script("not json"), {}},
      // 2 MiB: drained past the runner's cap without a deadlock, and not taken as a document.
      {"import sys\nsys.stdout.write('{\"capabilities\":[\"appProviders\"]}' + ' ' * (2 * 1024 * 1024))\n", {}},
  };
  for (const auto& c : cases) {
    home_.write("client/sync_client.py", c.script);
    EXPECT_EQ(runtime::read_runtime_capabilities(pointer_, script), c.expected) << c.script.substr(0, 120);
  }
  pointer_.executable = "/nonexistent/python3";
  EXPECT_EQ(runtime::read_runtime_capabilities(pointer_, script), Strings{});
}

// A sync client that never ends the run given by `argument` (any run that has it): it starts a
// grandchild that would outlive it, records the grandchild's id in ~/grandchild, and sleeps. Its other
// runs behave: the self-check lists what every run needs.
std::string hanging_client(std::string_view argument) {
  return "import os, subprocess, sys, time\n"
         "if '" + std::string(argument) + "' in sys.argv:\n"
         "    child = subprocess.Popen(['sleep', '1000'])\n"
         "    with open(os.path.join(os.path.expanduser('~'), 'grandchild'), 'w') as f:\n"
         "        f.write(str(child.pid))\n"
         "    time.sleep(1000)\n"
         "if '--self-check' in sys.argv:\n"
         "    sys.stdout.write('{\"capabilities\":[\"appProviders\",\"connectionCheck\",\"disconnect\"]}')\n"
         "sys.exit(0)\n";
}

// Every run of the sync client that Halvenor waits on ends at its bound: the child's whole process group
// is killed (its grandchild too) and the run gives the failure its caller knows.
TEST_F(LaunchTest, EveryRunThatNeverEndsIsCutAtItsBoundWithItsProcessGroup) {
  // The hanging run's bound (the others keep theirs): doubled until the run has started its grandchild
  // before it, which a loaded machine can delay past a few seconds.
  std::chrono::seconds bound{3};
  const auto script = home_.client() / "sync_client.py";
  const auto bounded = [&](std::chrono::milliseconds LaunchLimits::*which) {
    LaunchLimits limits;
    limits.*which = bound;
    return limits;
  };
  struct Case {
    std::string name;
    std::string hang_on;  // the argument of the run that hangs; empty: the installer hangs
    std::function<bool()> fails;  // runs it; whether the result is the failure its caller knows
  };
  const std::vector<Case> cases = {
      {"the self-check before a disconnection", "--self-check",
       [&] {
         const auto before = runs().size();
         return !run_sync_client_disconnect(home_.path(), "client-a", kApi, pointer_, bounded(&LaunchLimits::self_check)) &&
                runs().size() == before;
       }},
      {"the disconnection", "--disconnect",
       [&] {
         return !run_sync_client_disconnect(home_.path(), "client-a", kApi, pointer_, bounded(&LaunchLimits::disconnect));
       }},
      {"a grant", "--grant-consent",
       [&] { return !run_grant_consent(home_.path(), "codex.history", pointer_.executable, bound); }},
      {"the connection check", "--check-connection",
       [&] {
         return run_connection_check(home_.path(), pointer_, read_check_capabilities, bound) ==
                std::unexpected(app::CommandFailure::check_without_result());
       }},
      {"the sync run", "--scheduler",
       [&] {
         auto hung = job();
         hung.limits = bounded(&LaunchLimits::sync_run);
         return run_sync_client(hung) == CompanionFailureCode::sync_start_failed;
       }},
      // Failing its self-check, the client is deleted (no earlier copy) and the installer runs instead.
      {"the self-check before a sync run", "--self-check",
       [&] {
         auto hung = job();
         hung.limits = bounded(&LaunchLimits::self_check);
         return run_sync_client(hung) == CompanionFailureCode::install_failed &&
                home_.read("client/launcher-events.jsonl").find("self_check_failed") != std::string::npos;
       }},
      {"the installer", "",
       [&] {
         std::filesystem::remove(script);
         auto hung = job();
         hung.limits = bounded(&LaunchLimits::sync_run);
         return run_sync_client(hung) == CompanionFailureCode::install_failed;
       }},
      {"the older installation's launcher", "--legacy",
       [&] {
         const auto launcher = home_.write("launcher.sh", "#!/bin/sh\nsleep 1000 &\necho $! > \"$HOME/grandchild\"\nwait\n");
         ::chmod(launcher.c_str(), 0755);
         return launch_sync_client({launcher, {"//B", "//Nologo"}}, home_.path(), bound) ==
                CompanionFailureCode::sync_start_failed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grandchild_file = home_.path() / "grandchild";
    std::string printed;
    for (bound = std::chrono::seconds(3); printed.empty() && bound <= std::chrono::minutes(2); bound *= 2) {
      SCOPED_TRACE("bound " + std::to_string(bound.count()) + " s");
      std::filesystem::remove(grandchild_file);
      home_.write("client/sync_client.py", hanging_client(c.hang_on));
      pointer_.installer = home_.write("runtime/rt-1/install.py", hanging_client(c.hang_on.empty() ? "--control-plane-url" : "--none"));
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.fails());
      // Ended by the bound, not by the child.
      EXPECT_GE(std::chrono::steady_clock::now() - started, bound);
      std::getline(std::ifstream(grandchild_file), printed);
    }
    ASSERT_FALSE(printed.empty()) << "the hanging run never started its grandchild";
    const pid_t grandchild = std::stoi(printed);
    EXPECT_TRUE(testing::process_dies(grandchild)) << grandchild;
  }
}

TEST(FilterProviders, KeepsStoredOrderUnderBothCapabilities) {
  struct Case {
    Strings stored;
    bool app_providers;
    bool cursor_app;
    Strings kept;
  };
  const std::vector<Case> cases = {
      {{"kimi", "codex"}, false, false, {"codex"}},
      {{"cursor", "claude"}, true, false, {"claude"}},
      {{"cursor", "claude"}, false, false, {"claude"}},
      {{"cursor", "claude"}, true, true, {"cursor", "claude"}},
      {{"cursor", "claude"}, false, true, {"claude"}},
      {{"opencode", "kimi", "codex"}, true, false, {"opencode", "kimi", "codex"}},
      {{"kimi"}, false, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_providers(c.stored, c.app_providers, c.cursor_app), c.kept);
  }
}

TEST_F(LaunchTest, ASyncRunPinsTrustSelfChecksAndStartsTheClient) {
  const auto script = home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})"));
  EXPECT_EQ(run_sync_client(job()), std::nullopt);
  EXPECT_EQ(home_.read("client/release-trust.json"),
            R"({"keys":{"test-release-key-01":{"publicKey":")" + std::string(kPin.public_key) + R"("}},"version":1})");
  EXPECT_EQ(self_checks(), 2u);  // the health check before the restore, then the capability read
  const auto calls = runs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments,
            (Strings{"-E", "-s", script.string(), "--control-plane-url", std::string(kApi), "--client-id", "client-a",
                     "--display-name", "Рабочий ПК", "--update-policy", "automatic", "--release-trust-file",
                     (home_.client() / "release-trust.json").string(), "--scheduler", "companion", "--provider",
                     "kimi", "--provider", "codex", "--provider", "claude"}));
  EXPECT_EQ(calls[0].working_folder, home_.path());
  EXPECT_EQ(calls[0].variable("ZENTRIK_CLIENT_TOKEN"), "stored-token");
  EXPECT_FALSE(home_.exists("client/launcher-events.jsonl"));
}

TEST_F(LaunchTest, ABrokenClientIsRestoredOrReplacedByTheInstallerBeforeTheRun) {
  const auto script = home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})", 1));
  home_.write("client/previous/sync_client.py", client_script(R"({"capabilities":["appProviders"]})"));
  EXPECT_EQ(run_sync_client(job()), std::nullopt);
  EXPECT_NE(home_.read("client/launcher-events.jsonl").find("\"runtime_restored\""), std::string::npos);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].arguments.at(2), script.string());
  EXPECT_EQ(runs()[0].arguments.at(13), "--scheduler");

  // Neither copy passes: the script is deleted and the installer runs in its place.
  home_.write("client/sync_client.py", client_script("{}", 1));
  home_.write("client/previous/sync_client.py", client_script("{}", 1));
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::install_failed);
  EXPECT_NE(home_.read("client/launcher-events.jsonl").find("\"restore_unavailable\""), std::string::npos);
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].arguments.at(2), pointer_.installer.string());
}

TEST_F(LaunchTest, OnlyKimiWithoutAppProvidersStartsNothing) {
  client_.providers = {"kimi"};
  home_.write("client/sync_client.py", client_script(R"({"capabilities":["cursorApp"]})"));
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::apps_need_update);
  EXPECT_EQ(runs().size(), 0u);
}

TEST_F(LaunchTest, ATrustFailureStartsNoProcess) {
  home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})"));
  auto unknown = job();
  unknown.release_trust = Json{{"keys", Json::object()}};
  EXPECT_EQ(run_sync_client(unknown), CompanionFailureCode::trust_unknown);
  home_.write("client/release-trust.json", R"({"keys":{},"version":1})");
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::trust_changed);
  std::filesystem::remove(home_.client() / "release-trust.json");
  std::filesystem::create_directories(home_.client() / "release-trust.json");
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::sync_start_failed);
  EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(LaunchTest, TheInstallerRunsInPlaceOfAMissingScript) {
  const auto installs = [&](std::string_view body) {
    pointer_.installer = home_.write("runtime/rt-1/install.py", std::string("import os, sys\n# \"opencode\"\n") +
                                                                    std::string(body));
    return run_sync_client(job());
  };
  const std::string create = "open(os.path.join(os.path.expanduser('~'), '.zentrik', 'client', 'sync_client.py'), "
                             "'w').write('import sys\\nsys.exit(0)\\n')\n";
  EXPECT_EQ(installs(create + "sys.exit(0)\n"), std::nullopt);
  // Installed just now: gone again for the next cases.
  std::filesystem::remove(home_.client() / "sync_client.py");
  EXPECT_EQ(installs("sys.exit(0)\n"), CompanionFailureCode::install_failed);
  EXPECT_EQ(installs(create + "sys.exit(2)\n"), CompanionFailureCode::install_failed);
  std::filesystem::remove(home_.client() / "sync_client.py");

  const auto calls = runs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(self_checks(), 0u);
  // The installer's text stands in for capabilities: "opencode" quoted, "cursor" not.
  EXPECT_EQ(calls[0].arguments,
            (Strings{"-E", "-s", pointer_.installer.string(), "--control-plane-url", std::string(kApi), "--client-id",
                     "client-a", "--display-name", "Рабочий ПК", "--update-policy", "automatic",
                     "--release-trust-file", (home_.client() / "release-trust.json").string(), "--provider", "kimi",
                     "--provider", "codex", "--provider", "claude"}));
}

TEST_F(LaunchTest, AMissingInterpreterFailsToStart) {
  pointer_.executable = "/nonexistent/python3";
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::sync_start_failed);
  home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})"));
  EXPECT_EQ(run_sync_client(job()), CompanionFailureCode::sync_start_failed);
}

TEST_F(LaunchTest, AClientThatDiesWithoutRecordingItsRunFailsToStart) {
  struct Case {
    std::string run_body;
    std::string earlier_record;  // last-run.json before the run
    std::optional<CompanionFailureCode> result;
  };
  const std::string old_success =
      R"({"version":1,"clientId":"client-a","status":"succeeded","completedAt":"2025-03-01T10:00:00Z"})";
  // An earlier run that ended in the second of the launch, or at a time after it (a clock set back):
  // a crash now must not read as that run's outcome.
  const auto earlier_at = [](std::string_view completed_at) {
    return R"({"version":1,"clientId":"client-a","status":"succeeded","completedAt":")" + std::string(completed_at) +
           "\"}";
  };
  const std::vector<Case> cases = {
      {"sys.exit(0)\n", "", std::nullopt},
      {"sys.exit(1)\n", "", CompanionFailureCode::sync_start_failed},
      {"sys.exit(1)\n", old_success, CompanionFailureCode::sync_start_failed},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", old_success,
       CompanionFailureCode::sync_start_failed},
      {record_run("client-a", 1), old_success, std::nullopt},
      {record_run("client-b", 1), "", CompanionFailureCode::sync_start_failed},
      {"sys.exit(1)\n", earlier_at(support::format_utc(std::chrono::system_clock::now())),
       CompanionFailureCode::sync_start_failed},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", earlier_at("2099-01-01T00:00:00Z"),
       CompanionFailureCode::sync_start_failed},
      {record_run("client-a", 1), earlier_at("2099-01-01T00:00:00Z"), std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.client() / "last-run.json");
    if (!c.earlier_record.empty()) home_.write("client/last-run.json", c.earlier_record);
    home_.write("client/sync_client.py", client_script(R"({"capabilities":["appProviders"]})", 0, c.run_body));
    EXPECT_EQ(run_sync_client(job()), c.result) << c.run_body;
  }
}

TEST_F(LaunchTest, ClearedConnectionFileAndLauncherEvents) {
  ASSERT_TRUE(write_cleared_connection_file(home_.path()));
  EXPECT_EQ(home_.read("client/connection.json"), R"({"clientId":null,"version":1})");
  EXPECT_EQ(home_.read("client/connection.json").size(), 29u);

  const auto missing = home_.path() / "no-such-folder";
  append_launcher_event(missing, "self_check_failed");
  EXPECT_FALSE(std::filesystem::exists(missing));

  append_launcher_event(home_.client(), "runtime_restored");
  append_launcher_event(home_.client(), "restore_unavailable");
  const auto text = home_.read("client/launcher-events.jsonl");
  const auto first_end = text.find('\n');
  const auto line = text.substr(0, first_end);
  EXPECT_EQ(line.rfind(R"({"event":"runtime_restored","at":")", 0), 0u) << line;
  EXPECT_TRUE(support::parse_rfc3339(support::parse_json(line)->at("at").get<std::string>()));
  EXPECT_EQ(text.substr(first_end + 1).rfind(R"({"event":"restore_unavailable","at":")", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace halvenor::sync
