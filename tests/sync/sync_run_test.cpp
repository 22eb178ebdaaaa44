// The sync run against the fake service and in-memory stores: a recording legacy installation, a fake
// client runtime (Debian's python3 behind a recording wrapper, test scripts as the sync client; the real
// provisioning where a download's bound is what is tested), and a recording wscript.exe first on PATH.

#include "sync/sync_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stop_token>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_folders.hpp"
#include "runtime/runtime_provisioning.hpp"
#include "support/json.hpp"
#include "sync/connection_results.hpp"
#include "sync/disconnect_computer.hpp"
#include "sync/status_files.hpp"
#include "sync/sync_now.hpp"
#include "testing/connection_harness.hpp"
#include "testing/polling.hpp"
#include "testing/recording_programs.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/runtime_failures.hpp"
#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using connection::LegacyError;
using connection::LegacyInstallation;
using connection::MigrationPhase;
using connection::MigrationState;
using Endpoint = testing::FakeZentrik::Endpoint;
using Reply = testing::FakeZentrik::Reply;
using Strings = std::vector<std::string>;

constexpr runtime::PinnedReleaseKey kPin{.key_id = "test-release-key-01",
                                         .public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};

std::string stored_client_text(std::string_view trust) {
  return R"({"client":{"id":"client-1","clientToken":"token-1","displayName":"Stored PC","providers":["codex"],)"
         R"("updatePolicy":"manual"},"releaseTrust":)" +
         std::string(trust) + "}";
}
std::string pinned_trust() {
  return R"({"keys":{")" + std::string(kPin.key_id) + R"(":{"publicKey":")" + std::string(kPin.public_key) + R"("}}})";
}

// A legacy installation as each test sets it; records the operations in the order they were asked.
class RecordingLegacy final : public connection::LegacyProbe {
 public:
  explicit RecordingLegacy(std::filesystem::path client_folder) : client_folder_(std::move(client_folder)) {}

  bool legacy_takeover_needed(const std::filesystem::path&) override {
    note("legacy_takeover_needed");
    return waits;
  }
  void start_takeover_sync() override {}
  bool remove_legacy_launcher(const std::filesystem::path&) override {
    note("remove_legacy_launcher");
    return true;
  }
  std::expected<LegacyInstallation, LegacyError> detect_legacy_installation(const std::filesystem::path&) override {
    note("detect_legacy_installation");
    return installation;
  }
  std::expected<support::SecretString, LegacyError> read_legacy_client_token(const LegacyInstallation&) override {
    note("read_legacy_client_token");
    if (!token) return std::unexpected(LegacyError::credential());
    return support::SecretString::copy_of(*token);
  }
  bool terminal_config_names_client(const std::filesystem::path&, std::string_view,
                                    const std::optional<std::string>& other) override {
    note("terminal_config_names_client");
    seen_stored_id = other;
    return names_client;
  }
  bool sync_lock_available(const std::filesystem::path&) override {
    note("sync_lock_available");
    return lock_available;
  }
  std::expected<MigrationState, LegacyError> take_over_legacy_installation(const std::filesystem::path&,
                                                                           const LegacyInstallation&,
                                                                           const support::SecretString&,
                                                                           const connection::SecretStore&,
                                                                           std::string_view) override {
    note("take_over_legacy_installation");
    if (during_takeover) during_takeover();
    if (takeover_rolls_back) return std::unexpected(LegacyError::host("schtasks disable"));
    return MigrationState{.phase = takeover_phase};
  }
  std::expected<void, LegacyError> record_ended_terminal_connection(const std::filesystem::path&,
                                                                     const LegacyInstallation&,
                                                                     std::string_view) override {
    note("record_ended_terminal_connection");
    std::filesystem::remove(client_folder_ / "sync-client.vbs");
    return {};
  }
  std::expected<std::optional<MigrationState>, LegacyError> finalize_legacy_migration(
      const std::filesystem::path&) override {
    note("finalize_legacy_migration");
    return std::nullopt;
  }
  std::optional<std::string> resume_interrupted_takeover(const std::filesystem::path&,
                                                         const connection::SecretStore&) override {
    return std::exchange(restores, std::nullopt);
  }

  Strings calls() const {
    std::lock_guard held(mutex_);
    return calls_;
  }
  bool called(std::string_view name) const {
    const auto all = calls();
    return std::ranges::find(all, std::string(name)) != all.end();
  }

  bool waits = false;
  std::expected<LegacyInstallation, LegacyError> installation = std::unexpected(LegacyError::not_found());
  std::optional<std::string> token = "legacy-token";
  bool names_client = false;
  bool lock_available = true;
  MigrationPhase takeover_phase = MigrationPhase::disabled;
  // The scheduled task could not be switched off: the takeover rolled back.
  bool takeover_rolls_back = false;
  std::optional<std::string> seen_stored_id;
  std::function<void()> during_takeover;
  // The client a rollback of a takeover cut short puts back, once.
  std::optional<std::string> restores;

 private:
  void note(std::string name) {
    std::lock_guard held(mutex_);
    calls_.push_back(std::move(name));
  }
  std::filesystem::path client_folder_;
  mutable std::mutex mutex_;
  Strings calls_;
};

class FakeRuntime final : public runtime::ClientRuntime {
 public:
  std::expected<runtime::RuntimePointer, runtime::RuntimeError> ensure_client_runtime(
      const support::HttpClient&, const std::filesystem::path&) override {
    ++calls;
    return result;
  }
  void check_runtime_health(const std::filesystem::path&, bool) override {}

  std::expected<runtime::RuntimePointer, runtime::RuntimeError> result =
      std::unexpected(halvenor::testing::runtime_error_of(runtime::RuntimeFailureCode::runtime_installation_failed));
  int calls = 0;
};

class SyncRunTest : public ::testing::Test {
 protected:
  SyncRunTest() : legacy_(std::make_shared<RecordingLegacy>(home_.client())) {
    fakes_.add("python3");
    fakes_.answer("python3", {.forward_to = std::filesystem::path("/usr/bin/python3")});
    fakes_.add("wscript.exe");
    fakes_.put_first_on_path();
    saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);

    harness_.host->profile = home_.path();
    harness_.app.legacy = legacy_;
    supervisor_.run_client = std::make_shared<const support::HttpClient>(testing::test_http_client(harness_.zentrik));
    supervisor_.client_runtime = runtime_;
    supervisor_.pin = kPin;
    supervisor_.extra_ca_file = harness_.zentrik.ca_file();

    pointer_.runtime_id = "rt-1";
    pointer_.executable = fakes_.folder() / "python3";
    pointer_.installer = home_.write("runtime/rt-1/install.py", "import sys\nsys.exit(0)\n");
    runtime_->result = pointer_;
  }
  ~SyncRunTest() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  std::optional<CompanionFailureCode> run(bool launch_client = false) {
    return run_sync(harness_.app, supervisor_, home_.path(), launch_client);
  }
  // A sync client whose self-check reports `capabilities` and whose run exits 0 after recording it.
  void install_client(std::string_view capabilities = R"({"capabilities":["schedulerCompanion"]})") {
    home_.write("client/sync_client.py",
                "import sys\nif '--self-check' in sys.argv:\n    sys.stdout.write('" + std::string(capabilities) +
                    "')\n    sys.exit(0)\nsys.exit(0)\n");
  }
  void store_client(std::string_view trust) { harness_.clients->set(stored_client_text(trust)); }
  LegacyInstallation waiting_installation(std::string control_plane) {
    legacy_->waits = true;
    LegacyInstallation installation{.client_id = "legacy-1",
                                    .display_name = "Old PC",
                                    .providers = {"codex", "claude"},
                                    .update_policy = "manual",
                                    .control_plane_url = std::move(control_plane),
                                    .credential_file = {},
                                    .release_trust_file = {}};
    legacy_->installation = installation;
    return installation;
  }
  void install_launcher() {
    install_client();
    home_.write("client/sync-client.vbs", "' launcher");
  }
  // A waiting installation whose terminal configuration names its client while another is stored.
  void replaced_terminal_connection() {
    install_launcher();
    store_client(pinned_trust());
    waiting_installation(harness_.zentrik.api_origin());
    legacy_->names_client = true;
  }
  std::size_t client_runs() const {
    std::size_t runs = 0;
    for (const auto& call : fakes_.calls("python3")) runs += call.arguments.back() != "--self-check" ? 1 : 0;
    return runs;
  }

  testing::TemporaryHome home_;
  testing::RecordingPrograms fakes_;
  testing::ConnectionHarness harness_;
  std::shared_ptr<RecordingLegacy> legacy_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  SyncSupervisor supervisor_;
  runtime::RuntimePointer pointer_;
  std::string saved_home_;
};

TEST_F(SyncRunTest, RuntimeFailuresBecomeTheirCodes) {
  using Class = runtime::RuntimeFailureCode;
  const std::vector<std::pair<Class, CompanionFailureCode>> cases = {
      {Class::runtime_connection_unavailable, CompanionFailureCode::runtime_connection_unavailable},
      {Class::runtime_server_error, CompanionFailureCode::runtime_server_error},
      {Class::runtime_verification_failed, CompanionFailureCode::runtime_verification_failed},
      {Class::runtime_installation_failed, CompanionFailureCode::runtime_installation_failed},
  };
  for (const auto& [failure, code] : cases) {
    runtime_->result = std::unexpected(halvenor::testing::runtime_error_of(failure));
    EXPECT_EQ(run(), code);
  }
  supervisor_.run_client = nullptr;
  EXPECT_EQ(run(), CompanionFailureCode::runtime_installation_failed);
  EXPECT_EQ(legacy_->calls().front(), "remove_legacy_launcher");
}

TEST_F(SyncRunTest, NoUsableStoredClientIsCredentialUnavailable) {
  EXPECT_EQ(run(), CompanionFailureCode::credential_unavailable);  // nothing stored
  store_client(pinned_trust());
  harness_.clients->fail_reads(connection::SecretStoreError::StoreFailed);
  EXPECT_EQ(run(), CompanionFailureCode::credential_unavailable);
  harness_.clients->fail_reads(std::nullopt);
  harness_.clients->throw_on_read(true);
  EXPECT_EQ(run(), CompanionFailureCode::credential_unavailable);
  EXPECT_FALSE(legacy_->called("finalize_legacy_migration"));
}

TEST_F(SyncRunTest, AClientCodePassesThroughAndACleanRunFinalizesWithTheTokenInTheEnvironment) {
  install_client();
  store_client("null");
  EXPECT_EQ(run(), CompanionFailureCode::trust_unknown);
  EXPECT_FALSE(legacy_->called("finalize_legacy_migration"));

  store_client(pinned_trust());
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(legacy_->calls().back(), "finalize_legacy_migration");
  EXPECT_EQ(legacy_->calls().front(), "remove_legacy_launcher");
  const auto calls = fakes_.calls("python3");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().variable("ZENTRIK_CLIENT_TOKEN"), "token-1");
  for (const auto& call : calls) EXPECT_EQ(std::ranges::count(call.arguments, std::string("token-1")), 0);
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::desired), 0U);
}

// The real provisioning against the fake service, with the run client's bound cut from 600 s to 5 s:
// an archive that keeps coming a few bytes at a time ends the sync as a download failure at that bound,
// which lets go of the running flag and of the runtime folder's lock; the client never runs.
TEST_F(SyncRunTest, AnArchiveTricklingPastTheRunClientsBoundEndsTheSyncAsADownloadFailure) {
  install_client();
  store_client(pinned_trust());
  auto& zentrik = harness_.zentrik;
  const std::string archive(4096, 'a');
  const auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250111-b", archive);
  zentrik.serve_runtime_index(zentrik.release_key().index(manifest, testing::kTestRuntimeTarget));
  zentrik.serve_download(testing::FakeZentrik::runtime_archive_path(manifest),
                         {.bytes = archive,
                          .trickle = testing::FakeZentrik::Download::Trickle{.bytes = 8,
                                                                             .pause = std::chrono::milliseconds(500)}});
  const auto supervisor = std::make_shared<SyncSupervisor>();
  supervisor->client_runtime = std::make_shared<runtime::RuntimeProvisioning>(runtime::ProvisioningSettings{
      .download_origin = zentrik.download_origin(),
      .release_keys = {{zentrik.release_key().key_id(), zentrik.release_key().public_key()}},
      .target = std::string(testing::kTestRuntimeTarget)});
  // Long enough for the index and the archive's first bytes on a loaded machine.
  auto client = build_run_client(zentrik.ca_file(), std::chrono::seconds(5));
  ASSERT_TRUE(client);
  supervisor->run_client = std::make_shared<const support::HttpClient>(std::move(*client));
  std::thread task;
  supervisor->spawn = [&task](std::move_only_function<void()> work) {
    task = std::thread(std::move(work));
    return true;
  };

  ASSERT_TRUE(start_sync_now(harness_.app, supervisor, false));
  ASSERT_TRUE(task.joinable());
  task.join();
  EXPECT_FALSE(supervisor->running.load());
  EXPECT_EQ(*supervisor->last_failure.with([](const auto& failure) { return failure; }),
            CompanionFailureCode::runtime_connection_unavailable);
  EXPECT_TRUE(runtime::RuntimeFolderLock::try_acquire(home_.data() / "runtime").has_value());
  EXPECT_EQ(zentrik.requests_for(testing::FakeZentrik::runtime_archive_path(manifest)).size(), 1U);
  EXPECT_EQ(client_runs(), 0U);
}

TEST(ControlPlane, TrailingSlashesOnlyAreCutAndBytesCompared) {
  EXPECT_TRUE(control_plane_matches("https://api.example.test//", "https://api.example.test"));
  EXPECT_TRUE(control_plane_matches("https://api.example.test", "https://api.example.test"));
  EXPECT_FALSE(control_plane_matches("https://API.example.test", "https://api.example.test"));
  EXPECT_FALSE(control_plane_matches("https://api.example.test/ ", "https://api.example.test"));
  EXPECT_FALSE(control_plane_matches("https://other.example.test", "https://api.example.test"));
}

TEST(DesiredState, BodyBytesAndHostName) {
  const LegacyInstallation installation{.client_id = "legacy-1",
                                        .display_name = "Old PC",
                                        .providers = {"codex", "claude"},
                                        .update_policy = "manual",
                                        .control_plane_url = "https://api.example.test",
                                        .credential_file = {},
                                        .release_trust_file = {}};
  EXPECT_EQ(support::write_json(connection::desired_request_body(desired_request(installation, "tok", "box"))),
            R"({"clientId":"legacy-1","clientToken":"tok","displayName":"Old PC","hostname":"box",)"
            R"("platform":"linux","providers":["codex","claude"],"updatePolicy":"manual"})");
  testing::ConnectionHarness harness;
  const std::vector<std::pair<std::optional<std::string>, std::string>> names = {
      {"box.example.org", "box"}, {"box", "box"}, {std::nullopt, ""}, {"bad\xff.name", ""}};
  for (const auto& [host, expected] : names) {
    harness.host->host = host;
    EXPECT_EQ(short_host_name(harness.app), expected);
  }
}

TEST_F(SyncRunTest, LegacyFallbacksLaunchOnlyOnDemand) {
  install_launcher();
  store_client(pinned_trust());
  waiting_installation("https://OTHER.example.test");
  EXPECT_EQ(run(false), std::nullopt);
  EXPECT_TRUE(fakes_.calls("wscript.exe").empty());
  EXPECT_EQ(run(true), std::nullopt);
  const auto launches = fakes_.calls("wscript.exe");
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].arguments, (Strings{"//B", "//Nologo", (home_.client() / "sync-client.vbs").string()}));
  EXPECT_EQ(client_runs(), 0U);
  EXPECT_EQ(runtime_->calls, 0);

  std::filesystem::remove(home_.client() / "sync-client.vbs");
  EXPECT_EQ(run(true), CompanionFailureCode::sync_start_failed);
}

// Each step of the takeover that ends it, in the order they come; the service is asked only once the
// replaced client's mark is written, and an attempt that ends leaves no mark behind.
TEST_F(SyncRunTest, TakeoverStepsThatFallBack) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool desired_asked;
  };
  const auto mark = home_.path() / ".zentrik" / "companion" / "replaced-connection.json";
  const std::vector<Case> cases = {
      {"no schedulerCompanion", [&] { install_client(R"({"capabilities":[]})"); }, false},
      {"script missing with a scheduled task",
       [&] {
         std::filesystem::remove(home_.client() / "sync_client.py");
         auto installation = *legacy_->installation;
         installation.scheduler = connection::ScheduledTask{"Zentrik Sync"};
         legacy_->installation = installation;
       },
       false},
      {"token unreadable", [&] { legacy_->token.reset(); }, false},
      {"the replaced client's mark unwritable", [&] { std::filesystem::create_directories(mark / "in-the-way"); },
       false},
      {"409", [&] { harness_.zentrik.reply_in_turn(Endpoint::desired, {Reply::exactly(409)}); }, true},
      {"adopted", [&] { legacy_->takeover_phase = MigrationPhase::adopted; }, true},
  };
  for (const auto& c : cases) {
    install_client();
    store_client(pinned_trust());
    waiting_installation(harness_.zentrik.api_origin() + "//");
    legacy_->token = "legacy-token";
    legacy_->takeover_phase = MigrationPhase::disabled;
    const auto asked_before = harness_.zentrik.hits(Endpoint::desired);
    const auto events_before = harness_.events->statuses().size();
    c.arrange();
    EXPECT_EQ(run(false), std::nullopt) << c.name;
    EXPECT_EQ(harness_.zentrik.hits(Endpoint::desired) - asked_before, c.desired_asked ? 1U : 0U) << c.name;
    EXPECT_EQ(harness_.events->statuses().size(), events_before) << c.name;
    EXPECT_EQ(client_runs(), 0U) << c.name;
    EXPECT_FALSE(std::filesystem::is_regular_file(mark)) << c.name;
    std::filesystem::remove_all(mark);
  }
}

TEST_F(SyncRunTest, ACompletedTakeoverReportsTheDesiredStateEmitsReadyAndSyncs) {
  install_client();
  store_client(pinned_trust());
  waiting_installation(harness_.zentrik.api_origin() + "/");
  harness_.zentrik.reply_in_turn(Endpoint::desired, {Reply::exactly(204)});
  harness_.host->host = "box.example.org";
  EXPECT_EQ(run(false), std::nullopt);

  const auto desired = harness_.zentrik.requests(Endpoint::desired);
  ASSERT_EQ(desired.size(), 1U);
  EXPECT_EQ(desired[0].body,
            R"({"clientId":"legacy-1","clientToken":"legacy-token","displayName":"Old PC","hostname":"box",)"
            R"("platform":"linux","providers":["codex","claude"],"updatePolicy":"manual"})");
  EXPECT_EQ(legacy_->seen_stored_id, "client-1");
  const auto statuses = harness_.events->statuses();
  ASSERT_EQ(statuses.size(), 1U);
  EXPECT_EQ(statuses[0]["phase"], "ready");
  EXPECT_EQ(statuses[0]["clientId"], "legacy-1");
  EXPECT_TRUE(statuses[0]["requestId"].is_null());
  const auto snapshot = harness_.snapshot();
  EXPECT_TRUE(snapshot.status_loaded);
  EXPECT_EQ(snapshot.generation, 0U);
  EXPECT_EQ(runtime_->calls, 2);  // the takeover's check, then the normal path's with the run client
  EXPECT_EQ(client_runs(), 1U);
  EXPECT_EQ(legacy_->calls().back(), "finalize_legacy_migration");
}

// What one connection left for the window, as each end of a connection finds it, and a check of the
// client under way; every end forgets all of it and ends the check, once it has completed: a takeover of
// the client already stored, or one that ends adopted or rolled back, ends no connection and the client
// that stays keeps its results. A run asked for while an end waits for the check does not begin (it would
// be prepared from what the ended connection left), so the end waits for none but the check; the next
// connection's runs begin once it is over.
TEST_F(SyncRunTest, EachEndOfAConnectionForgetsWhatItLeftAndEndsItsClientsRuns) {
  const auto results = [&] {
    return std::vector<std::filesystem::path>{companion_failure_path(home_.path()), last_success_path(home_.path()),
                                              connection_check_path(home_.path()),
                                              pending_consents_path(home_.path())};
  };
  // As main wires it for the redemption of a new connection, the notifications' part counted.
  int forgotten = 0;
  harness_.app.forget_connection_results = [&] {
    ++forgotten;
    forget_connection_results(supervisor_, home_.path());
  };
  const auto takeover_over_another = [&] {
    store_client(pinned_trust());
    waiting_installation(harness_.zentrik.api_origin());
    harness_.zentrik.reply_in_turn(Endpoint::desired, {Reply::exactly(204)});
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> end;
    bool forgets;
  };
  const std::vector<Case> cases = {
      {"disconnection", [&] { store_client(pinned_trust()); },
       [&] { EXPECT_TRUE(disconnect_computer(harness_.app, supervisor_)); }, true},
      {"new connection", [] {}, [&] { harness_.app.forget_connection_results(); }, true},
      {"takeover over another stored client", takeover_over_another, [&] { (void)run(false); }, true},
      {"rollback of a takeover cut short", [&] { legacy_->restores = "client-b"; }, [&] { (void)run(false); }, true},
      {"takeover of the client already stored",
       [&] {
         harness_.clients->set(R"({"client":{"id":"legacy-1","clientToken":"t"},"releaseTrust":null})");
         waiting_installation(harness_.zentrik.api_origin());
         harness_.zentrik.reply_in_turn(Endpoint::desired, {Reply::exactly(204)});
       },
       [&] { (void)run(false); }, false},
      {"takeover that ends adopted",
       [&] {
         takeover_over_another();
         legacy_->takeover_phase = MigrationPhase::adopted;
       },
       [&] { (void)run(false); }, false},
      {"takeover that rolls back",
       [&] {
         takeover_over_another();
         legacy_->takeover_rolls_back = true;
       },
       [&] { (void)run(false); }, false},
  };
  install_client();
  auto& runs = supervisor_.client_runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy_->waits = false;
    legacy_->takeover_phase = MigrationPhase::disabled;
    legacy_->takeover_rolls_back = false;
    harness_.clients->clear();
    forgotten = 0;
    c.prepare();
    for (const auto& file : results()) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "{}";
    }
    ASSERT_TRUE(supervisor_.last_failure.with([](auto& failure) { failure = CompanionFailureCode::trust_changed; }));
    // A check of the client under way, which ends only when stopped; while the end waits for it, the
    // window asks for another run.
    auto check = runs.begin(runs.connection());
    ASSERT_TRUE(check.has_value());
    std::optional<ClientRuns::Run> asked_meanwhile;
    std::stop_callback stopped(check->stop(), [&] {
      if (auto run = runs.begin(runs.connection())) asked_meanwhile.emplace(std::move(*run));
      check.reset();
    });
    std::atomic<bool> ended{false};
    std::thread ending([&] {
      c.end();
      ended = true;
    });
    // Had the run asked for meanwhile begun, the end would wait for it too: it ends while the test holds it.
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); })) << "the end waited for a run it did not end";
    EXPECT_FALSE(asked_meanwhile.has_value()) << "a run began while the end was under way";
    asked_meanwhile.reset();
    ending.join();
    EXPECT_EQ(check.has_value(), !c.forgets) << "the check was ended and waited for";
    check.reset();
    for (const auto& file : results()) EXPECT_EQ(std::filesystem::exists(file), !c.forgets) << file;
    EXPECT_EQ(read_replaced_connection_mark(home_.path()), std::nullopt) << "the takeover's mark is left";
    EXPECT_EQ(supervisor_.last_failure.with([](auto& failure) { return failure.has_value(); }).value(), !c.forgets);
    EXPECT_EQ(forgotten, c.forgets && std::string_view(c.name) != "disconnection" ? 1 : 0);
    // The next connection's runs begin, and no end waits for them.
    auto next = runs.begin(runs.connection());
    EXPECT_TRUE(next.has_value());
  }
}

// A process ended between a takeover's completion and its forgetting of what the replaced client left
// leaves the mark naming that client: the next run forgets it once the store holds another client, and
// drops only the mark while the store still holds that one (a takeover that did not complete).
TEST_F(SyncRunTest, TheNextRunSettlesTheMarkOfAReplacedConnection) {
  install_client();
  store_client(pinned_trust());
  // Files that a sync run itself does not write.
  const std::vector<std::filesystem::path> results{connection_check_path(home_.path()), pending_consents_path(home_.path())};
  for (const auto& [marked, forgets] : {std::pair{"client-0", true}, std::pair{"client-1", false}}) {
    SCOPED_TRACE(marked);
    for (const auto& file : results) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "{}";
    }
    ASSERT_TRUE(mark_replaced_connection(home_.path(), marked));
    (void)run(false);
    for (const auto& file : results) EXPECT_EQ(std::filesystem::exists(file), !forgets) << file;
    EXPECT_EQ(read_replaced_connection_mark(home_.path()), std::nullopt);
  }
}

// The takeover's scheduler tools may take up to their bound: the window's status is loaded from the
// client this computer keeps before the store may change, and no permit that a snapshot or an unlock
// waits for is held across the takeover. Until its end the status names the earlier client.
TEST_F(SyncRunTest, TheStatusIsLoadedBeforeATakeoverWhichHoldsNoPermitTheWindowWaitsFor) {
  install_client();
  store_client(pinned_trust());
  waiting_installation(harness_.zentrik.api_origin());
  for (const auto phase : {MigrationPhase::disabled, MigrationPhase::adopted}) {
    (void)harness_.app.runtime->authorization.with([](connection::AuthorizationState& state) {
      state.status.reset();
      state.status_loaded = false;
    });
    legacy_->takeover_phase = phase;
    std::optional<bool> free;
    std::optional<connection::AuthorizationState> seen;
    legacy_->during_takeover = [&] {
      free = harness_.app.runtime->credential_lock.try_acquire().has_value();
      seen = harness_.snapshot();
    };
    (void)run(false);
    EXPECT_EQ(free, true) << static_cast<int>(phase);
    ASSERT_TRUE(seen) << static_cast<int>(phase);
    EXPECT_TRUE(seen->status_loaded);
    EXPECT_EQ(seen->status, connection::ready_status("client-1"));
    EXPECT_TRUE(harness_.app.runtime->credential_lock.try_acquire().has_value()) << static_cast<int>(phase);
  }
}

// A status that cannot be loaded (a poisoned authorization lock) leaves the permit held across the
// takeover, as the last resort against a snapshot reading between; the run still ends.
TEST_F(SyncRunTest, AStatusThatCannotBeLoadedKeepsThePermitAcrossTheTakeover) {
  install_client();
  store_client(pinned_trust());
  waiting_installation(harness_.zentrik.api_origin());
  harness_.app.runtime->authorization.poison_for_test();
  for (const auto phase : {MigrationPhase::disabled, MigrationPhase::adopted}) {
    legacy_->takeover_phase = phase;
    std::optional<bool> held;
    legacy_->during_takeover = [&] { held = !harness_.app.runtime->credential_lock.try_acquire().has_value(); };
    (void)run(false);
    EXPECT_EQ(held, true) << static_cast<int>(phase);
    EXPECT_TRUE(harness_.app.runtime->credential_lock.try_acquire().has_value()) << static_cast<int>(phase);
  }
}

// An unlock while the takeover runs may read the legacy client that the store holds for now; when the
// takeover does not complete and the earlier client stays, the status follows the store back to it.
TEST_F(SyncRunTest, AStatusReadWhileATakeoverRanFollowsTheStoreWhenItDoesNotComplete) {
  install_client();
  store_client(pinned_trust());
  waiting_installation(harness_.zentrik.api_origin());
  legacy_->takeover_phase = MigrationPhase::adopted;
  legacy_->during_takeover = [&] {
    (void)harness_.app.runtime->authorization.with(
        [](connection::AuthorizationState& state) { state.status = connection::ready_status("legacy-1"); });
  };
  (void)run(false);
  EXPECT_EQ(harness_.snapshot().status, connection::ready_status("client-1"));
  const auto statuses = harness_.events->statuses();
  ASSERT_EQ(statuses.size(), 1U);
  EXPECT_EQ(statuses[0]["clientId"], "client-1");
  EXPECT_TRUE(harness_.app.runtime->credential_lock.try_acquire().has_value());
}

TEST_F(SyncRunTest, AReplacedTerminalConnectionIsEndedOnlyWhenNoClientHoldsTheLock) {
  replaced_terminal_connection();
  legacy_->lock_available = false;
  EXPECT_EQ(run(true), std::nullopt);
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::disconnect), 0U);
  EXPECT_EQ(fakes_.calls("wscript.exe").size(), 1U);
  EXPECT_FALSE(legacy_->called("record_ended_terminal_connection"));
}

TEST_F(SyncRunTest, AnEndedTerminalConnectionWithItsLauncherGoneSyncsTheStoredClient) {
  replaced_terminal_connection();
  harness_.zentrik.reply_in_turn(Endpoint::disconnect, {Reply::exactly(401)});
  harness_.revocations->fail_reads(connection::SecretStoreError::StoreFailed);  // must not be touched
  EXPECT_EQ(run(true), std::nullopt);
  const auto sent = harness_.zentrik.requests(Endpoint::disconnect);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"clientId":"legacy-1","clientToken":"legacy-token"})");
  EXPECT_EQ(harness_.revocations->reads(), 0U);
  EXPECT_TRUE(legacy_->called("record_ended_terminal_connection"));
  EXPECT_TRUE(fakes_.calls("wscript.exe").empty());
  EXPECT_EQ(client_runs(), 1U);
  EXPECT_EQ(harness_.zentrik.hits(Endpoint::desired), 0U);
}

TEST_F(SyncRunTest, AnUnrecordedDisconnectIsQueuedBeforeTheLegacyFilesGo) {
  replaced_terminal_connection();
  harness_.runtime->revocations_pending.store(false);
  harness_.zentrik.reply_with(Endpoint::disconnect, 503, "");
  EXPECT_EQ(run(true), std::nullopt);
  EXPECT_EQ(harness_.revocations->stored(), R"([{"clientId":"legacy-1","clientToken":"legacy-token"}])");
  EXPECT_TRUE(harness_.runtime->revocations_pending.load());
  EXPECT_TRUE(harness_.runtime->revocation_lock.try_acquire().has_value());
  EXPECT_TRUE(legacy_->called("record_ended_terminal_connection"));
}

TEST_F(SyncRunTest, AnOutboxThatCannotBeWrittenKeepsTheLegacyFilesAndFallsBack) {
  replaced_terminal_connection();
  harness_.runtime->revocations_pending.store(false);
  harness_.zentrik.reply_with(Endpoint::disconnect, 503, "");
  harness_.revocations->fail_writes(connection::SecretStoreError::StoreFailed);
  EXPECT_EQ(run(true), std::nullopt);
  EXPECT_FALSE(legacy_->called("record_ended_terminal_connection"));
  EXPECT_FALSE(harness_.runtime->revocations_pending.load());
  EXPECT_TRUE(harness_.runtime->revocation_lock.try_acquire().has_value());
  EXPECT_EQ(fakes_.calls("wscript.exe").size(), 1U);
  EXPECT_EQ(client_runs(), 0U);
}

}  // namespace
}  // namespace halvenor::sync
