// The client runtime's folder when the real program ends in the middle of an installation: killed, or
// quit from the tray, while the archive downloads and while each of the two self-tests runs. After the
// next start and sync nothing of the interrupted installation is left (no downloaded archive, no staging
// folder) and the runtime is installed whole. A new archive that is not the signed one fails the sync
// as a failed verification. And the time bounds of the runtime's two requests: an archive that trickles
// in for longer than the shared client's 20 s still installs in a connection check, disconnecting from a
// service that accepts connections but never answers ends within the two 20 s request bounds, a newer
// runtime trickling in keeps neither a disconnection nor the start that finishes one past the shared
// client's 20 s (the installed runtime serves, and no sync runs meanwhile), and a sync whose archive
// trickles for ever ends as a download failure at the run client's bound (shortened for the test).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "connection/test_settings.hpp"
#include "host/connected_computer.hpp"
#include "host/program_session.hpp"
#include "host/webdriver_client.hpp"
#include "testing/runtime_feed_signing.hpp"
#include "testing/temporary_folder.hpp"
#include "testing/test_runtime.hpp"

namespace halvenor::host {
namespace {

using namespace program_session;
using Endpoint = testing::FakeZentrik::Endpoint;
using Script = testing::FakeZentrik::Script;
using testing::TestRuntime;

[[maybe_unused]] const auto* const kSession = ::testing::AddGlobalTestEnvironment(new Session);

constexpr auto kBound = std::chrono::seconds(180);
// What a disconnection below may take in all, its two cuts at the shared client's 20 s and the rest: far
// above the 40 s those allow, on a loaded machine too, and far below the 600 s of the run's client or the
// archive's trickle for ever, which a request left unbounded would wait.
constexpr auto kDisconnectionBound = std::chrono::seconds(120);

fs::path runtime_folder() { return support::DataFolder(home_folder()).runtime(); }

std::vector<std::string> runtime_listing() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(runtime_folder(), ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool any_entry_starting_with(std::string_view prefix) {
  for (const auto& name : runtime_listing()) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// A command of the page and how long its answer took, awaited outside the page (the driver gives a
// script only 30 s); the time is printed as the figure it is.
struct TimedAnswer {
  Json answer;
  std::chrono::seconds took{};
};
// Starts the command; await_command() waits for its answer.
std::chrono::steady_clock::time_point start_command(WebDriver& driver, const std::string& name) {
  const auto started = std::chrono::steady_clock::now();
  driver.run(R"js(
    const [name, done] = arguments;
    window.__answer = null;
    window.__HALVENOR__.invoke(name, {}).then((value) => { window.__answer = {ok: true, value}; },
                                              (error) => { window.__answer = {ok: false, error}; });
    done(true);
  )js", Json::array({name}));
  return started;
}
TimedAnswer await_command(WebDriver& driver, const std::string& name, std::chrono::steady_clock::time_point started) {
  TimedAnswer timed;
  EXPECT_TRUE(wait_until([&] { return !(timed.answer = driver.run("arguments[0](window.__answer)")).is_null(); },
                         kBound));
  timed.took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << name << " answered after " << timed.took.count() << " s\n";
  return timed;
}
TimedAnswer timed_command(WebDriver& driver, const std::string& name) {
  return await_command(driver, name, start_command(driver, name));
}

// A newer runtime than the installed one, its archive coming 8 bytes every 4 s: for ever, as far as
// any bound here goes. Returns the archive's path.
std::string trickle_newer_runtime(testing::FakeZentrik& fake, const TestRuntime& runtime) {
  const std::string archive = runtime.archive();
  const auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250201-newer", archive);
  fake.serve_runtime_index(fake.release_key().index(manifest, testing::kTestRuntimeTarget));
  std::string path = testing::FakeZentrik::runtime_archive_path(manifest);
  fake.serve_download(path, {.bytes = archive,
                             .trickle = testing::FakeZentrik::Download::Trickle{.bytes = 8,
                                                                                .pause = std::chrono::seconds(4)}});
  return path;
}

class RuntimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    use_service(fake_);
    TestRuntime::use_feed_of(fake_);
    forget_everything();
    client_ = connect_computer(fake_, "client-with-runtime");
  }

  void TearDown() override {
    // Self-tests and client runs of a program that is gone must not wait for ever.
    release_self_tests();
    runtime_.release_syncs();
    unsetenv(std::string(connection::kTestRunRequestTimeoutVariable).c_str());
  }

  // The runtime's interpreter, which holds a self-test (the "-c" run) while its hold file exists:
  // "staging" for the run in "<id>.partial", "final" for the run in the runtime's own folder. It
  // notes each self-test it holds.
  [[nodiscard]] std::string gated_interpreter() const {
    const std::string folder = gates_.path().string();
    return "#!/bin/sh\n"
           "case \"$0\" in *.partial/*) kind=staging ;; *) kind=final ;; esac\n"
           "if [ \"$3\" = \"-c\" ] && [ -e '" + folder + "/hold-'\"$kind\" ]; then\n"
           "  echo \"$kind\" >> '" + folder + "/held'\n"
           "  while [ -e '" + folder + "/hold-'\"$kind\" ]; do sleep 0.05; done\n"
           "fi\n"
           "HALVENOR_TEST_INTERPRETER=\"$0\" exec /usr/bin/python3 \"$@\"\n";
  }
  void hold_self_test(const std::string& kind) const { gates_.put("hold-" + kind, "hold"); }
  [[nodiscard]] bool self_test_held(const std::string& kind) const {
    return read_text(gates_.path() / "held").find(kind) != std::string::npos;
  }
  void release_self_tests() const {
    std::error_code ignored;
    fs::remove(gates_.path() / "hold-staging", ignored);
    fs::remove(gates_.path() / "hold-final", ignored);
    fs::remove(gates_.path() / "held", ignored);
  }

  // The tray's item `index` ("show", "sync", "quit"), clicked as a tray host does once the menu is there.
  static void click_tray(std::size_t index) {
    const std::string owner = name_owner(std::string(app::kIdentifier));
    ASSERT_FALSE(owner.empty());
    std::vector<std::pair<std::string, gint32>> menu;
    ASSERT_TRUE(wait_until([&] { return (menu = read_menu(owner)).size() == 3; }));
    click(owner, menu[index].second);
  }

  // What the fake was asked and the program said, for a failure message.
  std::string what_happened(Primary& program) const {
    std::string text = "runtime folder:";
    for (const auto& name : runtime_listing()) text += " " + name;
    text += "\n";
    for (const auto& request : fake_.requests()) text += request.method + " " + request.path + "\n";
    return text + program.log();
  }

  support::SystemClock clock_;
  testing::FakeZentrik fake_{clock_};
  TestRuntime runtime_;
  ConnectedClient client_;
  testing::TemporaryFolder gates_{"halvenor-gates"};
};

enum class CutPoint { download, staging_self_test, final_self_test };
struct CutShort {
  const char* name;
  CutPoint point;
  bool quit;  // from the tray; else killed
};
void PrintTo(const CutShort& cut, std::ostream* out) { *out << cut.name; }

// Each point on its own, so that one slow start on a loaded machine does not add up with the others.
class RuntimeCutShortEndToEnd : public RuntimeEndToEnd, public ::testing::WithParamInterface<CutShort> {};

TEST_P(RuntimeCutShortEndToEnd, AnInstallationCutShortByAKillOrAQuitLeavesNothingAfterTheNextStartAndSync) {
  const CutShort& c = GetParam();
  const std::string archive = runtime_.archive(gated_interpreter());
  runtime_.clear_runs();
  release_self_tests();
  const auto manifest = runtime_.serve(fake_, testing::kTestRuntimeId, archive);
  const std::string archive_path = testing::FakeZentrik::runtime_archive_path(manifest);
  if (c.point == CutPoint::download) {
    fake_.serve_download(archive_path, {.bytes = archive, .stall_after = archive.size() / 2});
  } else {
    hold_self_test(c.point == CutPoint::staging_self_test ? "staging" : "final");
  }

  {
    Primary program;
    ASSERT_TRUE(program.wait_until_primary()) << program.log();
    click_tray(1);
    const bool reached = wait_until([&] {
      switch (c.point) {
        case CutPoint::download:
          return !fake_.requests_for(archive_path).empty() && any_entry_starting_with(".download-");
        case CutPoint::staging_self_test:
          return self_test_held("staging");
        case CutPoint::final_self_test:
          return self_test_held("final");
      }
      return false;
    }, kBound);
    ASSERT_TRUE(reached) << what_happened(program);
    if (c.quit) {
      click_tray(2);
    } else {
      ::kill(program.process().pid(), SIGKILL);
    }
    ASSERT_TRUE(wait_until([&] { return !program.process().running(); }, kBound));
    ASSERT_FALSE(fs::exists(runtime_folder() / "current.json")) << "cut short before the switch";
  }

  // The service is whole again and no self-test is held; the next start syncs once the tray asks.
  release_self_tests();
  fake_.serve_download(archive_path, {.bytes = archive});
  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  click_tray(1);
  ASSERT_TRUE(wait_until([&] { return !runtime_.runs("sync").empty() && fs::exists(client_folder() / "last-run.json"); },
                         kBound))
      << what_happened(program);
  EXPECT_EQ(runtime_listing(), (std::vector<std::string>{std::string(testing::kTestRuntimeId), "current.json"}))
      << what_happened(program);
  EXPECT_TRUE(fs::exists(runtime_folder() / testing::kTestRuntimeId / ".halvenor-complete"));
}

INSTANTIATE_TEST_SUITE_P(Points, RuntimeCutShortEndToEnd,
                         ::testing::Values(CutShort{"KilledWhileDownloading", CutPoint::download, false},
                                           CutShort{"QuitWhileDownloading", CutPoint::download, true},
                                           CutShort{"KilledInTheStagingSelfTest", CutPoint::staging_self_test, false},
                                           CutShort{"QuitInTheStagingSelfTest", CutPoint::staging_self_test, true},
                                           CutShort{"KilledInTheFinalSelfTest", CutPoint::final_self_test, false},
                                           CutShort{"QuitInTheFinalSelfTest", CutPoint::final_self_test, true}),
                         [](const auto& point) { return std::string(point.param.name); });

// With a runtime installed, a new release whose archive is not the signed one fails the sync as a failed
// verification, which the user learns of; the installed runtime stays.
TEST_F(RuntimeEndToEnd, ANewArchiveWithAnotherDigestFailsTheSyncAsAVerificationFailure) {
  runtime_.serve(fake_);
  runtime_.install_into(home_folder());
  const std::string archive = runtime_.archive();
  const auto manifest = testing::runtime_manifest_for(testing::kTestRuntimeTarget, "20250201-new", archive);
  fake_.serve_runtime_index(fake_.release_key().index(manifest, testing::kTestRuntimeTarget));
  std::string other = archive;
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
  fake_.serve_download(testing::FakeZentrik::runtime_archive_path(manifest), {.bytes = other});

  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  click_tray(1);
  const fs::path failure = client_folder() / "companion-failure.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(failure); }, kBound)) << what_happened(program);
  EXPECT_EQ(Json::parse(read_text(failure), nullptr, false).value("code", ""), "runtime_verification_failed")
      << read_text(failure);
  EXPECT_TRUE(runtime_.runs("sync").empty());
  EXPECT_EQ(runtime_listing(), (std::vector<std::string>{std::string(testing::kTestRuntimeId), "current.json"}));
}

// An archive that keeps coming over a slow link installs, however long it takes past the shared
// client's 20 s, when the connection check needs the runtime.
TEST_F(RuntimeEndToEnd, AnArchiveTricklingInForLongerThanTwentySecondsInstallsInTheConnectionCheck) {
  // The sync client is in place already; only its runtime is missing.
  runtime_.place_client(home_folder());
  const std::string archive = runtime_.archive();
  const auto manifest = runtime_.serve(fake_);
  // About 25 s on the way: 50 pieces, half a second apart.
  fake_.serve_download(testing::FakeZentrik::runtime_archive_path(manifest),
                       {.bytes = archive,
                        .trickle = testing::FakeZentrik::Download::Trickle{
                            .bytes = archive.size() / 50 + 1, .pause = std::chrono::milliseconds(500)}});
  WebDriver driver;
  const auto [answer, took] = timed_command(driver, "check_connection");
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("/value/supported"_json_pointer, Json()), Json(true)) << answer.dump();
  EXPECT_GT(took, std::chrono::seconds(20)) << "the archive came slower than the shared client's bound";
  EXPECT_TRUE(fs::exists(runtime_folder() / "current.json"));
}

// A service that accepts connections and never answers: the disconnection's request and the runtime's
// index are each cut at the shared client's 20 s, so the answer comes within the disconnection's bound.
TEST_F(RuntimeEndToEnd, DisconnectingFromAServiceThatNeverAnswersEndsWithinTheRequestBounds) {
  fake_.script(Endpoint::disconnect, Script::hold);
  fake_.serve_download("/downloads/client-runtime/latest.json", {.stall = true});
  WebDriver driver;
  const auto [answer, took] = timed_command(driver, "disconnect_computer");
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("/value/revocationPending"_json_pointer, Json()), Json(true)) << answer.dump();
  EXPECT_EQ(fake_.hits(Endpoint::disconnect), 1u);
  EXPECT_EQ(fake_.requests_for("/downloads/client-runtime/latest.json").size(), 1u);
  EXPECT_LT(took, kDisconnectionBound);
}

// Runtime A installed, a newer B trickling in: the disconnection gives B the shared client's 20 s in
// all, then A's sync client lets go of the connection; the stored client is deleted, and no sync starts
// or runs meanwhile.
TEST_F(RuntimeEndToEnd, ANewerRuntimeTricklingInKeepsADisconnectionNoLongerThanTheSharedBound) {
  runtime_.install_into(home_folder());
  const std::string archive_path = trickle_newer_runtime(fake_, runtime_);
  WebDriver driver;
  const auto started = start_command(driver, "disconnect_computer");
  ASSERT_TRUE(wait_until([&] { return !fake_.requests_for(archive_path).empty(); }, kBound));
  const Json during = driver.invoke("sync_now");
  EXPECT_EQ(during.value("/value/state"_json_pointer, Json()), Json("running")) << during.dump();
  const auto [answer, took] = await_command(driver, "disconnect_computer", started);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("/value/revocationPending"_json_pointer, Json()), Json(false)) << answer.dump();
  EXPECT_EQ(answer.value("/value/localAccessRemoved"_json_pointer, Json()), Json(true)) << answer.dump();
  EXPECT_LT(took, kDisconnectionBound);
  EXPECT_EQ(keyring_text(managed_client()), "");
  EXPECT_EQ(keyring_text(pending_revocations()), "");
  EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
  EXPECT_TRUE(runtime_.runs("sync").empty());
  EXPECT_EQ(fake_.requests_for(archive_path).size(), 1u);
  EXPECT_FALSE(fs::exists(runtime_folder() / "previous.json")) << "A stays the runtime in use";
}

// The same trickle at a start that finishes a disconnection the last process left: the window's first
// status waits for none of it, so the setup form comes while the sync client's run is still held, long
// before the archive would have come; the runtime's preparation ends by the shared client's 20 s, the
// installed sync client lets go, and the outbox reaches the service.
TEST_F(RuntimeEndToEnd, ANewerRuntimeTricklingInKeepsTheStartThatFinishesADisconnectionNoLongerThanTheSharedBound) {
  runtime_.install_into(home_folder());
  const std::string archive_path = trickle_newer_runtime(fake_, runtime_);
  ASSERT_TRUE(pending_revocations().write(outbox_of(client_)).has_value());
  // The sync client's run, the disconnection's last step, waits until the form has come.
  runtime_.hold_disconnects();
  WebDriver driver;
  ASSERT_TRUE(wait_until([&] { return !fake_.requests_for(archive_path).empty(); }, kBound));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return page_value(driver, "!!document.querySelector('.setup-form')") == Json(true); },
                         kBound))
      << page_value(driver, "document.body.innerText").dump();
  std::cout << "the setup form came "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s after the archive's request\n";
  EXPECT_EQ(keyring_text(managed_client()), "");
  EXPECT_NE(keyring_text(pending_revocations()), "") << "the disconnection had ended before the form";
  runtime_.release_syncs();
  // Flushed only once the client has let go.
  ASSERT_TRUE(wait_until([&] { return keyring_text(pending_revocations()).empty(); }, kBound))
      << keyring_text(pending_revocations());
  EXPECT_EQ(runtime_.runs("disconnect").size(), 1u);
  EXPECT_EQ(clients_sent(fake_.requests(Endpoint::disconnect)), std::vector{client_});
  EXPECT_TRUE(runtime_.runs("sync").empty());
  EXPECT_EQ(fake_.requests_for(archive_path).size(), 1u);
}

// A sync whose archive trickles in for ever ends at the run client's bound (600 s; 15 s in this test
// build, time enough for the index and the archive's request on a loaded machine) as a download failure,
// and lets go of the running flag and the runtime folder: the next sync, with the archive whole, installs
// the runtime and runs the client.
TEST_F(RuntimeEndToEnd, ASyncWhoseArchiveTricklesForEverEndsAsADownloadFailureAtTheRunClientsBound) {
  setenv(std::string(connection::kTestRunRequestTimeoutVariable).c_str(), "15", 1);
  const std::string archive = runtime_.archive();
  const auto manifest = runtime_.serve(fake_, testing::kTestRuntimeId, archive);
  const std::string archive_path = testing::FakeZentrik::runtime_archive_path(manifest);
  fake_.serve_download(archive_path, {.bytes = archive,
                                      .trickle = testing::FakeZentrik::Download::Trickle{
                                          .bytes = 8, .pause = std::chrono::seconds(4)}});
  Primary program;
  ASSERT_TRUE(program.wait_until_primary()) << program.log();
  const auto started = std::chrono::steady_clock::now();
  click_tray(1);
  const fs::path failure = client_folder() / "companion-failure.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(failure); }, kBound)) << what_happened(program);
  std::cout << "the sync failed after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
  EXPECT_EQ(Json::parse(read_text(failure), nullptr, false).value("code", ""), "runtime_connection_unavailable")
      << read_text(failure);
  EXPECT_EQ(fake_.requests_for(archive_path).size(), 1u);
  EXPECT_FALSE(any_entry_starting_with(".download-")) << what_happened(program);

  fake_.serve_download(archive_path, {.bytes = archive});
  // The tray's sync is dropped while one runs: ask until one starts.
  ASSERT_TRUE(wait_until([&] {
    if (fake_.requests_for(archive_path).size() < 2) click_tray(1);
    return !runtime_.runs("sync").empty();
  }, kBound)) << what_happened(program);
  EXPECT_TRUE(fs::exists(runtime_folder() / "current.json"));
}

}  // namespace
}  // namespace halvenor::host
