// The commands that hand work to the sync client, with a scripted client runtime, a recording start of
// the sync, and a test sync client under Debian's python3 behind a recording wrapper.

#include "sync/client_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/connection_results.hpp"
#include "testing/connection_harness.hpp"
#include "testing/polling.hpp"
#include "testing/recording_programs.hpp"
#include "testing/runtime_failures.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using app::CommandFailure;
using runtime::RuntimeFailureCode;
using testing::RecordingPrograms;
using testing::TemporaryHome;

class ScriptedRuntime final : public runtime::ClientRuntime {
 public:
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> ensure_client_runtime(
      const support::HttpClient&, const std::filesystem::path&) override {
    ++ensures;
    if (while_ensuring) while_ensuring();
    return answer;
  }
  void check_runtime_health(const std::filesystem::path&, bool takeover_needed) override {
    ++health_checks;
    takeover_seen = takeover_needed;
    if (during_health) during_health();
    if (health_fails) throw std::runtime_error("the health job ended abnormally");
  }

  std::expected<runtime::RuntimePointer, runtime::RuntimeError> answer;
  std::atomic<int> ensures{0};
  std::atomic<int> health_checks{0};
  std::atomic<bool> takeover_seen{false};
  bool health_fails = false;
  std::function<void()> during_health;
  // Runs while a command prepares the runtime.
  std::function<void()> while_ensuring;
};

constexpr std::string_view kKey = "mcp:files:0123456789abcdef";
constexpr std::string_view kOtherKey = "skill:notes:fedcba9876543210";

// The client's grant drops the item from the list, as the real client does once it has recorded it.
constexpr std::string_view kClient = R"(import json, os, sys, time
if '--self-check' in sys.argv:
    if os.environ.get('HALVENOR_TEST_SELF_CHECK_HANGS'):
        with open(os.environ['HALVENOR_TEST_SELF_CHECK_HANGS'], 'w') as f:
            f.write(str(os.getpid()))
        while True:
            time.sleep(3600)
    print('{"capabilities":["connectionCheck"]}')
    sys.exit(0)
if os.environ.get('HALVENOR_TEST_CLIENT_HANGS'):
    # Writes its record as a check does, then never ends.
    with open(os.path.join('.zentrik', 'client', 'connection-check.json'), 'w') as f:
        f.write('{"checkedAt":"2026-02-03T04:05:06Z","status":"ok","apps":[]}')
    with open(os.environ['HALVENOR_TEST_CLIENT_HANGS'], 'w') as f:
        f.write(str(os.getpid()))
    while True:
        time.sleep(3600)
if '--grant-consent' in sys.argv:
    key = sys.argv[-1]
    path = os.path.join('.zentrik', 'client', 'pending-consents.json')
    with open(path) as f:
        document = json.load(f)
    document['items'] = [item for item in document['items'] if item['key'] != key]
    with open(path, 'w') as f:
        json.dump(document, f)
    sys.exit(int(os.environ.get('GRANT_EXIT', '0')))
if '--check-connection' in sys.argv:
    print('checking codex')
    print('{"checkedAt":"2026-02-03T04:05:06Z","status":"ok","apps":[{"provider":"codex"}]}')
    sys.exit(3)
)";

class ClientCommandsTest : public ::testing::Test {
 protected:
  ClientCommandsTest() {
    fakes_.add("python3");
    fakes_.answer("python3", {.forward_to = std::filesystem::path("/usr/bin/python3")});
    harness_.host->profile = home_.path();
    home_.write("client/sync_client.py", kClient);
    list_consents();
    runtime_->answer = pointer();
    context_.app = harness_.app;
    context_.supervisor = supervisor_;
    context_.client_runtime = runtime_;
    context_.run_client = [this] { return &*run_client_; };
    context_.start_sync_now = [this](const connection::ConnectionApp&, const std::shared_ptr<SyncSupervisor>& supervisor,
                                     bool launch_client) -> std::expected<SyncOverview, CommandFailure> {
      launches_.push_back(launch_client);
      // A sync already running is left alone; the overview is the files' either way.
      if (!supervisor->running.exchange(true)) ++syncs_started_;
      return SyncOverview{.owner = "companion"};
    };
  }

  void list_consents() {
    home_.write("client/pending-consents.json",
                R"({"items":[{"key":")" + std::string(kKey) + R"(","kind":"mcp","title":"Файлы"},{"key":")" +
                    std::string(kOtherKey) + R"(","kind":"skill","title":"Заметки"}]})");
  }

  [[nodiscard]] runtime::RuntimePointer pointer() const {
    runtime::RuntimePointer pointer;
    pointer.runtime_id = "rt-1";
    pointer.executable = fakes_.folder() / "python3";
    return pointer;
  }

  void connect() {
    static_cast<void>(harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status = connection::AuthorizationStatus{};
      state.status->phase = connection::AuthorizationPhase::ready;
    }));
  }

  [[nodiscard]] std::vector<std::string> keys_listed() const {
    std::vector<std::string> keys;
    for (const auto& consent : read_pending_consents(home_.path())) keys.push_back(consent.key);
    return keys;
  }

  TemporaryHome home_;
  RecordingPrograms fakes_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<SyncSupervisor> supervisor_ = std::make_shared<SyncSupervisor>();
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
  std::expected<support::HttpClient, support::HttpError> run_client_ = support::HttpClient::create();
  std::vector<bool> launches_;
  int syncs_started_ = 0;
  ClientCommandContext context_;
};

TEST_F(ClientCommandsTest, AGrantRunsTheClientStartsOneSyncAndAnswersTheListAsItNowStands) {
  const auto granted = grant_consent(context_, std::string(kKey));
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->size(), 1U);
  EXPECT_EQ(granted->front().key, kOtherKey);
  const auto calls = fakes_.calls("python3");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-E", "-s", (home_.client() / "sync_client.py").string(),
                                                          "--grant-consent", std::string(kKey)}));
  EXPECT_EQ(calls[0].working_folder, home_.path());
  EXPECT_EQ(launches_, std::vector<bool>{true});
  EXPECT_EQ(syncs_started_, 1);
}

TEST_F(ClientCommandsTest, AGrantDuringASyncStartsNoSecondOne) {
  supervisor_->running = true;
  const auto granted = grant_consent(context_, std::string(kOtherKey));
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, read_pending_consents(home_.path()));
  EXPECT_EQ(keys_listed(), std::vector<std::string>{std::string(kKey)});
  EXPECT_EQ(launches_.size(), 1U);
  EXPECT_EQ(syncs_started_, 0);
}

TEST_F(ClientCommandsTest, AKeyNotListedNowIsUnknownAndNothingRuns) {
  for (const std::string key : {"skill:files:0123456789abcdef", "mcp:files:0123456789ABCDEF", ""}) {
    EXPECT_EQ(grant_consent(context_, key), std::unexpected(CommandFailure::consent_unknown())) << key;
  }
  EXPECT_EQ(runtime_->ensures, 0);
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_TRUE(launches_.empty());
}

TEST_F(ClientCommandsTest, AGrantWithoutARuntimeIsServiceUnavailable) {
  for (const auto failure : {RuntimeFailureCode::runtime_connection_unavailable, RuntimeFailureCode::runtime_server_error,
                             RuntimeFailureCode::runtime_verification_failed, RuntimeFailureCode::runtime_installation_failed}) {
    runtime_->answer = std::unexpected(halvenor::testing::runtime_error_of(failure));
    EXPECT_EQ(grant_consent(context_, std::string(kKey)), std::unexpected(CommandFailure::service_unavailable()));
  }
  runtime_->answer = pointer();
  context_.run_client = [] { return nullptr; };
  EXPECT_EQ(grant_consent(context_, std::string(kKey)), std::unexpected(CommandFailure::service_unavailable()));
  EXPECT_TRUE(fakes_.calls().empty());
  EXPECT_TRUE(launches_.empty());
}

TEST_F(ClientCommandsTest, AFailedGrantStartsNoSync) {
  ::setenv("GRANT_EXIT", "1", 1);
  const auto granted = grant_consent(context_, std::string(kKey));
  ::unsetenv("GRANT_EXIT");
  EXPECT_EQ(granted, std::unexpected(CommandFailure::consent_failed()));
  EXPECT_TRUE(launches_.empty());
  std::filesystem::remove(home_.client() / "sync_client.py");
  home_.write("client/pending-consents.json", R"({"items":[{"key":")" + std::string(kKey) + R"("}]})");
  EXPECT_EQ(grant_consent(context_, std::string(kKey)), std::unexpected(CommandFailure::consent_failed()));
  EXPECT_TRUE(launches_.empty());
}

TEST_F(ClientCommandsTest, ACheckAnswersTheRecordPrintedAfterLogLines) {
  const auto result = check_connection(context_);
  ASSERT_TRUE(result);
  EXPECT_EQ(support::write_json(support::OrderedJson(*result)),
            R"({"supported":true,"check":{"checkedAt":"2026-02-03T04:05:06Z","status":"ok","apps":[{"provider":"codex",)"
            R"("status":"","reason":null,"workSessions":null,"services":[],"projects":[]}]}})");
  const auto calls = fakes_.calls("python3");
  ASSERT_EQ(calls.size(), 2U);  // the self-check, then the check
  EXPECT_EQ(calls[1].arguments.back(), "--check-connection");
  EXPECT_FALSE(calls[1].variable("ZENTRIK_CLIENT_TOKEN"));
}

// A check or a grant that outlasts its connection: the connection's end stops its run and waits for it,
// and the command shows nothing of it, not even the record it wrote meanwhile.
TEST_F(ClientCommandsTest, ARunThatOutlastsItsConnectionIsEndedAndShowsNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<CommandFailure>()> command;
    CommandFailure failure;
  };
  const std::vector<Case> cases = {
      {"check", [&]() -> std::optional<CommandFailure> {
         const auto result = check_connection(context_);
         return result ? std::nullopt : std::optional(result.error());
       }, CommandFailure::check_without_result()},
      {"grant", [&]() -> std::optional<CommandFailure> {
         const auto result = grant_consent(context_, std::string(kKey));
         return result ? std::nullopt : std::optional(result.error());
       }, CommandFailure::consent_failed()},
  };
  const auto started = home_.path() / "hung-client";
  ASSERT_EQ(::setenv("HALVENOR_TEST_CLIENT_HANGS", started.c_str(), 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(started);
    list_consents();
    auto answer = std::async(std::launch::async, c.command);
    ASSERT_TRUE(testing::wait_until([&] { return !testing::TemporaryFolder::contents(started).empty(); },
                                    std::chrono::seconds(60)))
        << (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? "answered" : "waiting") << " "
        << fakes_.calls("python3").size();
    const pid_t client = std::stoi(testing::TemporaryFolder::contents(started));
    forget_connection_results(*supervisor_, home_.path());
    EXPECT_TRUE(testing::process_dies(client));
    EXPECT_EQ(answer.get(), c.failure);
    EXPECT_FALSE(home_.exists("client/connection-check.json"));
    EXPECT_EQ(syncs_started_, 0);
  }
  ::unsetenv("HALVENOR_TEST_CLIENT_HANGS");
}

// The check's self-check is a run of the client like the check itself: the end of its connection stops
// it too, and does not wait for its bound; the check then never starts.
TEST_F(ClientCommandsTest, AnEndOfTheConnectionStopsTheChecksSelfCheck) {
  context_.read_capabilities = [](const runtime::RuntimePointer& pointer, const std::filesystem::path& script,
                                  std::stop_token stop) {
    // A bound that no wait of this test reaches: only the stop can end it in time.
    return runtime::read_runtime_capabilities_within(pointer, script, std::chrono::minutes(10), std::move(stop));
  };
  const auto started = home_.path() / "hung-self-check";
  ASSERT_EQ(::setenv("HALVENOR_TEST_SELF_CHECK_HANGS", started.c_str(), 1), 0);
  auto answer = std::async(std::launch::async, [&] { return check_connection(context_); });
  ASSERT_TRUE(testing::wait_until([&] { return !testing::TemporaryFolder::contents(started).empty(); }));
  ::unsetenv("HALVENOR_TEST_SELF_CHECK_HANGS");
  const pid_t self_check = std::stoi(testing::TemporaryFolder::contents(started));
  std::atomic<bool> ended{false};
  std::jthread ending([&] {
    forget_connection_results(*supervisor_, home_.path());
    ended = true;
  });
  EXPECT_TRUE(testing::wait_until([&] { return ended.load(); })) << "the end waited for the self-check's bound";
  if (!ended) ::kill(self_check, SIGKILL);
  EXPECT_TRUE(testing::process_dies(self_check));
  EXPECT_EQ(answer.get(), std::unexpected(CommandFailure::check_without_result()));
  const auto calls = fakes_.calls("python3");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].arguments.back(), "--self-check");
}

// A grant asked for while the end of its connection waits for that connection's runs would grant an item
// that connection listed (its list is only removed once they are over): it begins no run and grants
// nothing; no sync follows.
TEST_F(ClientCommandsTest, AGrantAskedForWhileItsConnectionEndsGrantsNothing) {
  auto& runs = supervisor_->client_runs;
  auto check = runs.begin(runs.connection());
  ASSERT_TRUE(check.has_value());
  std::optional<std::expected<std::vector<PendingConsent>, CommandFailure>> granted;
  std::stop_callback stopped(check->stop(), [&] {
    granted = grant_consent(context_, std::string(kKey));
    check.reset();
  });
  forget_connection_results(*supervisor_, home_.path());
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(*granted, std::unexpected(CommandFailure::consent_failed()));
  EXPECT_TRUE(fakes_.calls("python3").empty());
  EXPECT_EQ(syncs_started_, 0);
  // Once the end is over, the next connection's own items are granted.
  list_consents();
  EXPECT_TRUE(grant_consent(context_, std::string(kKey)));
}

// A check refused before it starts, because its connection ended while the runtime was prepared or an
// end of it is under way, runs nothing and says that it could not be started.
TEST_F(ClientCommandsTest, ACheckRefusedBeforeItStartsSaysItCouldNotBeStarted) {
  using Answer = std::expected<ConnectionCheckResult, CommandFailure>;
  auto& runs = supervisor_->client_runs;
  const std::vector<std::pair<const char*, std::function<std::optional<Answer>()>>> cases = {
      {"its connection ended while the runtime was prepared",
       [&] {
         runtime_->while_ensuring = [&] { forget_connection_results(*supervisor_, home_.path()); };
         std::optional<Answer> answer = check_connection(context_);
         runtime_->while_ensuring = nullptr;
         return answer;
       }},
      {"asked for while an end is under way",
       [&] {
         std::optional<Answer> answer;
         auto grant = runs.begin(runs.connection());
         if (!grant) return answer;
         std::stop_callback stopped(grant->stop(), [&] {
           answer = check_connection(context_);
           grant.reset();
         });
         forget_connection_results(*supervisor_, home_.path());
         return answer;
       }},
  };
  for (const auto& [name, ask] : cases) {
    SCOPED_TRACE(name);
    const auto answer = ask();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::unexpected(CommandFailure::check_not_started()));
  }
  EXPECT_TRUE(fakes_.calls("python3").empty());
  // The next connection's check runs.
  EXPECT_TRUE(check_connection(context_));
}

TEST_F(ClientCommandsTest, ACheckDuringASyncTouchesNothing) {
  supervisor_->running = true;
  EXPECT_EQ(check_connection(context_), std::unexpected(CommandFailure::sync_running_check()));
  EXPECT_EQ(runtime_->ensures, 0);
  EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(ClientCommandsTest, ACheckWithoutARuntimeAnswersItsClass) {
  const std::pair<RuntimeFailureCode, CommandFailure> cases[] = {
      {RuntimeFailureCode::runtime_connection_unavailable, CommandFailure::runtime_connection_unavailable()},
      {RuntimeFailureCode::runtime_server_error, CommandFailure::runtime_server_error()},
      {RuntimeFailureCode::runtime_verification_failed, CommandFailure::runtime_verification_failed()},
      {RuntimeFailureCode::runtime_installation_failed, CommandFailure::runtime_installation_failed()},
  };
  for (const auto& [failure, expected] : cases) {
    runtime_->answer = std::unexpected(halvenor::testing::runtime_error_of(failure));
    EXPECT_EQ(check_connection(context_), std::unexpected(expected)) << expected.code;
  }
  runtime_->answer = pointer();
  context_.run_client = [] { return nullptr; };
  EXPECT_EQ(check_connection(context_), std::unexpected(CommandFailure::runtime_installation_failed()));
  EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(ClientCommandsTest, ACheckWhoseJobFailsIsLocalStateUnavailable) {
  context_.read_capabilities = [](const runtime::RuntimePointer&, const std::filesystem::path&,
                                  std::stop_token) -> std::vector<std::string> {
    throw std::runtime_error("the job ended abnormally");
  };
  EXPECT_EQ(check_connection(context_), std::unexpected(CommandFailure::local_state_unavailable()));
}

TEST_F(ClientCommandsTest, RestoringNeedsAConnectionOrAWaitingTakeover) {
  EXPECT_EQ(restore_sync(context_), std::unexpected(CommandFailure::enrollment_required()));
  // A ready status behind a poisoned lock proves nothing.
  connect();
  harness_.runtime->authorization.poison_for_test();
  EXPECT_EQ(restore_sync(context_), std::unexpected(CommandFailure::enrollment_required()));
  EXPECT_EQ(runtime_->health_checks, 0);
  EXPECT_EQ(harness_.launch_at_login->enables, 0);
  EXPECT_TRUE(launches_.empty());

  harness_.legacy->waits = true;
  const auto restored = restore_sync(context_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->owner, "companion");
  EXPECT_EQ(runtime_->health_checks, 1);
  EXPECT_TRUE(runtime_->takeover_seen);
  EXPECT_EQ(harness_.launch_at_login->enables, 1);
  EXPECT_EQ(launches_, std::vector<bool>{true});
}

TEST_F(ClientCommandsTest, RestoringWhileASyncRunsLeavesItsRuntimeAloneAndStartsNoSecondOne) {
  connect();
  supervisor_->running = true;
  const auto restored = restore_sync(context_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, SyncOverview{.owner = "companion"});
  // The repair could remove the runtime or the script under the running client.
  EXPECT_EQ(runtime_->health_checks, 0);
  EXPECT_EQ(harness_.launch_at_login->enables, 1);
  EXPECT_EQ(syncs_started_, 0);
  EXPECT_TRUE(supervisor_->running.load());
}

TEST_F(ClientCommandsTest, NoSyncStartsWhileTheRepairRunsAndOneStartsAfterIt) {
  connect();
  std::optional<SyncOverview> asked_meanwhile;
  runtime_->during_health = [&] {
    EXPECT_TRUE(supervisor_->running.load());
    asked_meanwhile = *context_.start_sync_now(context_.app, supervisor_, true);
  };
  ASSERT_TRUE(restore_sync(context_));
  EXPECT_TRUE(asked_meanwhile.has_value());
  EXPECT_EQ(runtime_->health_checks, 1);
  // Only the restore's own start, after the repair, won the flag.
  EXPECT_EQ(launches_, (std::vector<bool>{true, true}));
  EXPECT_EQ(syncs_started_, 1);
}

TEST_F(ClientCommandsTest, AFailedHealthJobEndsTheRestore) {
  connect();
  runtime_->health_fails = true;
  EXPECT_EQ(restore_sync(context_), std::unexpected(CommandFailure::local_state_unavailable()));
  EXPECT_EQ(harness_.launch_at_login->enables, 0);
  EXPECT_TRUE(launches_.empty());
  EXPECT_FALSE(supervisor_->running.load());
}

TEST_F(ClientCommandsTest, WithoutAProfileFolderEveryCommandIsLocalStateUnavailable) {
  harness_.host->profile.reset();
  connect();
  const auto failure = std::unexpected(CommandFailure::local_state_unavailable());
  EXPECT_EQ(pending_consents(context_.app), failure);
  EXPECT_EQ(last_connection_check(context_.app), failure);
  EXPECT_EQ(grant_consent(context_, std::string(kKey)), failure);
  EXPECT_EQ(check_connection(context_), failure);
  EXPECT_EQ(restore_sync(context_), failure);
  EXPECT_TRUE(launches_.empty());
}

}  // namespace
}  // namespace halvenor::sync
