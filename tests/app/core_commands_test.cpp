// The core commands over an in-memory credential store and recording fakes: the first snapshot and its
// credential lock, console pages, launch at login, the authorization page and the ended-connection notice.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/core_commands.hpp"
#include "connection/start_authorization.hpp"
#include "connection/stored_records.hpp"
#include "connection/unlock_credentials.hpp"
#include "legacy/legacy_cleanup.hpp"
#include "testing/connection_harness.hpp"

namespace halvenor::app {
namespace {

using connection::AuthorizationPhase;
using connection::AuthorizationReason;
using connection::SecretStoreError;

// Stored record whose client id is client-7; every ready status these tests expect is built from
// that id.
constexpr std::string_view kStoredClient = R"({"client":{"id":"client-7"}})";

// Launch at login driven by three public fields: fail_query turns is_enabled into an error,
// fail_change turns enable and disable into errors, and enabled is the state both report and
// change.
class ScriptedLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() override {
    if (fail_query) return std::unexpected(std::string("no answer"));
    return enabled;
  }
  std::expected<void, std::string> enable() override {
    // A refused change returns before touching enabled, so the state stays as it was;
    // SetLaunchAtLoginAnswersTheStateInForce relies on this to see it still false.
    if (fail_change) return std::unexpected(std::string("refused"));
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    if (fail_change) return std::unexpected(std::string("refused"));
    enabled = false;
    return {};
  }
  bool enabled = false;
  bool fail_query = false;
  bool fail_change = false;
};

// Shares one ScriptedLaunchAtLogin with the harness application, so a test flips its flags and the
// next command sees them.
class CoreCommandsTest : public ::testing::Test {
 protected:
  // harness_ is declared before launch_, so both are constructed when the body runs and the
  // assignment hands over a built fake.
  CoreCommandsTest() { harness_.app.launch_at_login = launch_; }

  std::expected<CompanionSnapshot, CommandFailure> snapshot() {
    // Snapshots run their store work on the blocking pool, so a test can park a read on one thread
    // while another snapshot arrives.
    return get_companion_snapshot(harness_.app, support::blocking_pool());
  }
  // Writes a pending request straight into the authorization state under its lock, leaving
  // generation and status as they were; the code, state and verifier are fixed values no test here
  // reads back.
  void set_pending(std::string request_id, std::string expires_at) {
    (void)harness_.runtime->authorization.with([&](connection::AuthorizationState& state) {
      state.pending = connection::PendingAuthorization{std::move(request_id), std::move(expires_at), "123456", "state",
                                                       support::SecretString::copy_of("verifier")};
    });
  }
  // A zero timeout turns the wait into a poll: it reports whether a wake is waiting now and never
  // blocks the test.
  bool woken_once() { return harness_.wake->wait_for(std::chrono::milliseconds(0)); }

  halvenor::testing::ConnectionHarness harness_;
  std::shared_ptr<ScriptedLaunchAtLogin> launch_ = std::make_shared<ScriptedLaunchAtLogin>();
};

// Each case starts from a fresh harness, since the status is loaded once per runtime. The store is
// then rewritten to another client and its failure cleared. The second snapshot must still give
// the first answer with a single read, for the empty and failed cases as much as the ready one.
TEST_F(CoreCommandsTest, FirstSnapshotMapsWhatTheStoreHolds) {
  const struct {
    std::string_view label;
    std::optional<std::string_view> stored;
    std::optional<SecretStoreError> failure;
    std::optional<connection::AuthorizationStatus> expected;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
      {"a client id", kStoredClient, std::nullopt, connection::ready_status("client-7")},
      // A locked keyring, or no Secret Service at all: the window offers to unlock.
      {"access denied", kStoredClient, SecretStoreError::AccessDenied, connection::unlock_status()},
      {"store failed", kStoredClient, SecretStoreError::StoreFailed,
       connection::retry_status(AuthorizationReason::redemption_result_lost)},
      {"invalid record", "not a record", std::nullopt,
       connection::retry_status(AuthorizationReason::redemption_result_lost)},
  };
  for (const auto& c : cases) {
    halvenor::testing::ConnectionHarness harness;
    harness.app.launch_at_login = launch_;
    // With nothing stored the store is left untouched, which the first case expects to map to no
    // authorization at all.
    if (c.stored) harness.clients->set(*c.stored);
    harness.clients->fail_reads(c.failure);
    const auto first = get_companion_snapshot(harness.app, support::blocking_pool());
    ASSERT_TRUE(first) << c.label;
    EXPECT_EQ(first->authorization, c.expected) << c.label;
    EXPECT_TRUE(first->native_runtime);
    // Later snapshots answer from memory.
    harness.clients->set(R"({"client":{"id":"someone-else"}})");
    harness.clients->fail_reads(std::nullopt);
    const auto second = get_companion_snapshot(harness.app, support::blocking_pool());
    ASSERT_TRUE(second) << c.label;
    EXPECT_EQ(second->authorization, c.expected) << c.label;
    // One read across two snapshots: the cache keeps whatever the first load found, not only a
    // ready status.
    EXPECT_EQ(harness.clients->reads(), 1u) << c.label;
  }
}

// Access denied on the first read yields the unlock status, and start_authorization is then
// refused as already active.
TEST_F(CoreCommandsTest, ALockedKeyringAtTheFirstReadWaitsForTheUnlockInsteadOfANewConnection) {
  harness_.clients->set(kStoredClient);
  harness_.clients->fail_reads(SecretStoreError::AccessDenied);
  ASSERT_EQ(snapshot()->authorization, connection::unlock_status());
  // No new client is asked for while the stored one may be there.
  EXPECT_EQ(connection::start_authorization(harness_.app, {.display_name = "PC", .providers = {"codex"}}).error(),
            CommandFailure::authorization_active());
  // The create endpoint of the fake service counts connection requests; zero means the start
  // stopped before reaching it.
  EXPECT_EQ(harness_.zentrik.hits(halvenor::testing::FakeZentrik::Endpoint::create), 0u);

  // Still locked: the unlock answers with what it found, the same shape.
  EXPECT_EQ(connection::unlock_credentials(harness_.app), connection::unlock_status());
  // Unlocked at the prompt: the stored client is connected again, no new connection made.
  harness_.clients->unlock_clears_read_failure(true);
  EXPECT_EQ(connection::unlock_credentials(harness_.app), connection::ready_status("client-7"));
  EXPECT_EQ(snapshot()->authorization, connection::ready_status("client-7"));
  // Reconnecting from the stored record writes nothing back to the store.
  EXPECT_EQ(harness_.clients->writes(), 0u);
  EXPECT_EQ(harness_.zentrik.hits(halvenor::testing::FakeZentrik::Endpoint::create), 0u);
}

// The first load signals the notification loop once; a second snapshot answers from memory and
// signals nothing, and no event reaches the window either time.
TEST_F(CoreCommandsTest, FirstLoadWakesTheNotificationLoopOnceAndSendsNoEvent) {
  harness_.clients->set(kStoredClient);
  ASSERT_TRUE(snapshot());
  EXPECT_TRUE(woken_once());
  ASSERT_TRUE(snapshot());
  EXPECT_FALSE(woken_once());
  EXPECT_EQ(harness_.events->count(), 0u);
}

// hold_reads parks the store read; waiting for one read puts the first snapshot inside it before
// the second starts, so the second must join the running load instead of reading itself.
TEST_F(CoreCommandsTest, TwoSnapshotsAtOnceReadTheStoreOnce) {
  harness_.clients->set(kStoredClient);
  harness_.clients->hold_reads();
  auto first = std::async(std::launch::async, [&] { return snapshot(); });
  harness_.clients->wait_for_reads(1);
  auto second = std::async(std::launch::async, [&] { return snapshot(); });
  harness_.clients->release_reads();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->authorization, connection::ready_status("client-7"));
  EXPECT_EQ(b->authorization, a->authorization);
  EXPECT_EQ(harness_.clients->reads(), 1u);
}

TEST_F(CoreCommandsTest, TheSnapshotTakesOverThePreloadedIdentity) {
  // A preload whose read job fails leaves the read to the first snapshot.
  harness_.clients->set(kStoredClient);
  // Throwing inside the read job makes the preload fail with local_state_unavailable and keep no
  // status, leaving the next load to read again.
  harness_.clients->throw_on_read(true);
  EXPECT_EQ(preload_stored_status(harness_.app, support::blocking_pool()).error(),
            CommandFailure::local_state_unavailable());
  harness_.clients->throw_on_read(false);

  // A snapshot asked while the preload reads waits for it and reads nothing itself.
  harness_.clients->hold_reads();
  auto preload = std::async(std::launch::async, [&] { return preload_stored_status(harness_.app, support::blocking_pool()); });
  // The thrown read already counted as one, so two means the second preload is now inside its
  // read.
  harness_.clients->wait_for_reads(2);
  auto first = std::async(std::launch::async, [&] { return snapshot(); });
  harness_.clients->release_reads();
  EXPECT_TRUE(preload.get());
  ASSERT_TRUE(first.get());
  EXPECT_EQ(snapshot()->authorization, connection::ready_status("client-7"));
  // The wake comes from the load the preload finished, even though a snapshot is the first to
  // answer.
  EXPECT_TRUE(woken_once());
  // Two reads in all: the one that threw and the preload's; neither snapshot read the store.
  EXPECT_EQ(harness_.clients->reads(), 2u);
  // Once read, a later preload reads nothing.
  EXPECT_TRUE(preload_stored_status(harness_.app, support::blocking_pool()));
  EXPECT_EQ(harness_.clients->reads(), 2u);
}

// Whatever holds `credential_lock` (a start finishing a disconnection, a takeover), a status already
// loaded is answered without it; only the first load waits for the permit.
TEST_F(CoreCommandsTest, ALoadedStatusIsAnsweredWhileThePermitIsHeld) {
  harness_.clients->set(kStoredClient);
  ASSERT_TRUE(snapshot());
  // The test itself holds the credential permit, as another flow would.
  auto permit = harness_.runtime->credential_lock.acquire();
  auto answered = std::async(std::launch::async, [&] { return snapshot(); });
  // Readiness is sampled before the permit goes, so a snapshot that only finishes after the
  // release still fails the check.
  const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  { auto released = std::move(permit); }
  EXPECT_TRUE(in_time);
  const auto answer = answered.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->authorization, connection::ready_status("client-7"));
  // Still one read: the held permit never sent the snapshot back to the store.
  EXPECT_EQ(harness_.clients->reads(), 1u);
}

TEST_F(CoreCommandsTest, AFailedReadJobReleasesThePermitAndLoadsNothing) {
  harness_.clients->set(kStoredClient);
  harness_.clients->throw_on_read(true);
  EXPECT_EQ(snapshot().error(), CommandFailure::local_state_unavailable());
  // Taking the permit at once shows the thrown read job did not leave credential_lock held.
  EXPECT_TRUE(harness_.runtime->credential_lock.try_acquire().has_value());
  // No load finished, so the notification loop was not woken.
  EXPECT_FALSE(woken_once());
  // The next call loads for real.
  harness_.clients->throw_on_read(false);
  ASSERT_TRUE(snapshot());
  EXPECT_EQ(snapshot()->authorization, connection::ready_status("client-7"));
}

TEST_F(CoreCommandsTest, APoisonedLockFailsAndLeavesTheStoreUnread) {
  // Poisoning the authorization lock makes each command below fail before doing any work.
  harness_.runtime->authorization.poison_for_test();
  EXPECT_EQ(snapshot().error(), CommandFailure::local_state_unavailable());
  // The store was never read: the lock failure comes first.
  EXPECT_EQ(harness_.clients->reads(), 0u);
  EXPECT_EQ(connected_client_id(*harness_.runtime), std::nullopt);
  EXPECT_EQ(open_authorization_page(harness_.app).error(), CommandFailure::local_state_unavailable());
}

// Another flow writes a status while the first load is parked in its read; the load must keep that
// newer status instead of what the store held, which here is nothing.
TEST_F(CoreCommandsTest, ANewerStatusFromAnotherFlowIsKeptOverTheFirstLoad) {
  harness_.clients->hold_reads();
  auto first = std::async(std::launch::async, [&] { return snapshot(); });
  harness_.clients->wait_for_reads(1);
  // A redemption completes while the store is being read.
  (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
    (void)connection::mark_authorization_ready(state, "client-new");
  });
  harness_.clients->release_reads();
  const auto result = first.get();
  ASSERT_TRUE(result);
  // client-new comes from the redemption, not the store.
  EXPECT_EQ(result->authorization, connection::ready_status("client-new"));
}

TEST_F(CoreCommandsTest, ARequestStoredByAStartWhileTheStoreIsReadKeepsItsStatus) {
  // The start was admitted before the first snapshot looked: the generation is already its own.
  (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
    // Pre-increment stores the new generation in both fields, so if generation was 0 both become 1
    // and the state already carries the start's generation when the snapshot first looks.
    state.starting = ++state.generation;
  });
  harness_.clients->hold_reads();
  auto first = std::async(std::launch::async, [&] { return snapshot(); });
  harness_.clients->wait_for_reads(1);
  // The service answered: the start stores its request, as it does, without a new generation.
  set_pending("request-1", "2099-01-01T00:00:00Z");
  // with hands back the lambda's value wrapped in a result, checked by the assertion below before
  // it is dereferenced.
  const auto awaiting = harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
    state.starting.reset();
    state.status = connection::awaiting_status(*state.pending);
    return *state.status;
  });
  ASSERT_TRUE(awaiting);
  harness_.clients->release_reads();
  const auto result = first.get();
  ASSERT_TRUE(result);
  // Overwritten, the status would stop the poller that watches the request.
  EXPECT_EQ(result->authorization, *awaiting);
}

// A failed query is shown as off rather than failing the whole snapshot.
TEST_F(CoreCommandsTest, LaunchAtLoginIsFalseWhenItCannotBeAsked) {
  launch_->enabled = true;
  EXPECT_TRUE(snapshot()->launch_at_login);
  launch_->fail_query = true;
  EXPECT_FALSE(snapshot()->launch_at_login);
  // With nothing stored, the snapshot serializes authorization as null, and its keys come in the
  // order shown.
  EXPECT_EQ(support::write_json(support::OrderedJson(*snapshot())),
            R"({"authorization":null,"launchAtLogin":false,"nativeRuntime":true})");
}

TEST_F(CoreCommandsTest, OpensOnlyTheFiveConsolePagesUnderTheOriginsPath) {
  // The console origin here carries a path, /tenant, so the test can check pages are joined under
  // it instead of replacing it.
  auto runtime = std::make_shared<connection::RuntimeState>(
      "https://api.example", "https://console.example/tenant", harness_.clients, harness_.revocations,
      halvenor::testing::test_http_client(harness_.zentrik));
  auto app = harness_.app;
  app.runtime = runtime;
  // Each listed page opens; the first resolves to the origin plus /work, with the origin's path
  // kept.
  for (const auto page : kConsolePages) EXPECT_TRUE(open_console_page(app, page)) << page;
  EXPECT_EQ(harness_.opener->urls().front(), "https://console.example/tenant/work");
  EXPECT_EQ(harness_.opener->urls().size(), kConsolePages.size());
  // Near misses are refused: a trailing slash, other case, no leading slash, an unlisted page, the
  // empty string, a query and a fragment.
  for (const auto* page : {"/work/", "/WORK", "work", "/activity", "", "/work?x", "/work#"}) {
    EXPECT_EQ(open_console_page(app, page).error(), CommandFailure::page_unknown()) << page;
  }
  // Refused pages open nothing: the opener still holds only the listed pages.
  EXPECT_EQ(harness_.opener->urls().size(), kConsolePages.size());
  harness_.opener->fail(true);
  // A listed page with a browser that cannot start reports browser_unavailable.
  EXPECT_EQ(open_console_page(app, "/memory").error(), CommandFailure::browser_unavailable());
}

TEST_F(CoreCommandsTest, SetLaunchAtLoginAnswersTheStateInForce) {
  // Each call answers the state in force after the change, here true then false.
  EXPECT_EQ(set_launch_at_login(harness_.app, true), true);
  EXPECT_EQ(set_launch_at_login(harness_.app, false), false);
  launch_->fail_change = true;
  EXPECT_EQ(set_launch_at_login(harness_.app, true).error(), CommandFailure::autostart_unavailable());
  // The refused enable left launch at login off.
  EXPECT_FALSE(launch_->enabled);
  launch_->fail_change = false;
  launch_->fail_query = true;
  // With changes allowed but the query failing, the result is local_state_unavailable, not
  // autostart_unavailable.
  EXPECT_EQ(set_launch_at_login(harness_.app, true).error(), CommandFailure::local_state_unavailable());
}

TEST_F(CoreCommandsTest, AuthorizationPageNeedsAPendingRequestOnly) {
  // Connected, but nothing pending.
  (void)harness_.runtime->authorization.with(
      [](connection::AuthorizationState& state) { state.status = connection::ready_status("client-7"); });
  // A ready status with no pending request has no page to open, and the opener is never called.
  EXPECT_EQ(open_authorization_page(harness_.app).error(), CommandFailure::authorization_unavailable());
  EXPECT_TRUE(harness_.opener->urls().empty());

  // Long expired: still opened, and nothing changes.
  const std::string id(43, 'A');
  set_pending(id, "2000-01-01T00:00:00Z");
  // The state is captured first so the test can show that opening an expired request leaves
  // generation and status alone and sends no event.
  const auto before = harness_.snapshot();
  EXPECT_TRUE(open_authorization_page(harness_.app));
  EXPECT_EQ(harness_.opener->urls(), std::vector<std::string>{harness_.runtime->console_origin + "/connect/" + id});
  EXPECT_EQ(harness_.snapshot().generation, before.generation);
  EXPECT_EQ(harness_.snapshot().status, before.status);
  EXPECT_EQ(harness_.events->count(), 0u);

  harness_.opener->fail(true);
  // With a pending request but a browser that cannot start, the answer is browser_unavailable.
  EXPECT_EQ(open_authorization_page(harness_.app).error(), CommandFailure::browser_unavailable());
}

// A client id is returned whenever the status carries one, even a retry status, and nothing when
// there is no status.
TEST_F(CoreCommandsTest, ConnectedClientIdIgnoresThePhase) {
  EXPECT_EQ(connected_client_id(*harness_.runtime), std::nullopt);
  (void)harness_.runtime->authorization.with([](connection::AuthorizationState& state) {
    state.status = connection::retry_status(AuthorizationReason::redemption_failed);
    state.status->client_id = "client-9";
  });
  EXPECT_EQ(connected_client_id(*harness_.runtime), "client-9");
}

class EndedConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; the folder it
    // creates becomes the profile the harness reports.
    char pattern[] = "/tmp/halvenor-ended-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    harness_.host->profile = home_;
  }
  // remove_all deletes the profile folder and every notice written into it.
  void TearDown() override { std::filesystem::remove_all(home_); }
  void write_notice(std::string_view text) {
    // The notice's parent folder does not exist in a fresh profile, so it is created first.
    std::filesystem::create_directories(legacy::ended_terminal_connection_path(home_).parent_path());
    // Opening the stream truncates any earlier notice, so each case reads only its own text;
    // binary mode keeps the bytes as written.
    std::ofstream(legacy::ended_terminal_connection_path(home_), std::ios::binary) << text;
  }

  std::filesystem::path home_;
  halvenor::testing::ConnectionHarness harness_;
};

// The cases set the edges: 64 characters pass and 65 fail; an empty id, a space, a slash, a
// number, a missing key or text that is not JSON give no id; letters, digits, underscore, dot and
// hyphen pass; of two clientId keys the last counts.
TEST_F(EndedConnectionTest, ReadsOnlyAWellFormedClientId) {
  // No notice file is success with no id.
  EXPECT_EQ(ended_terminal_connection(harness_.app).value(), std::optional<std::string>());
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"at":"2026-01-01T00:00:00Z","clientId":"client_1.a-B","version":1})", "client_1.a-B"},
      {R"({"clientId":")" + std::string(64, 'x') + R"("})", std::string(64, 'x')},
      {R"({"clientId":")" + std::string(65, 'x') + R"("})", std::nullopt},
      {R"({"clientId":""})", std::nullopt},
      {R"({"clientId":"a b"})", std::nullopt},
      {R"({"clientId":"a/b"})", std::nullopt},
      {R"({"clientId":7})", std::nullopt},
      {R"({"id":"x"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"clientId":"first","clientId":"last"})", "last"},
  };
  for (const auto& c : cases) {
    write_notice(c.text);
    // value() is taken directly: an unreadable notice is expected to give no id, not a failure.
    EXPECT_EQ(ended_terminal_connection(harness_.app).value(), c.id) << c.text;
  }
}

TEST_F(EndedConnectionTest, DismissSucceedsWithOrWithoutANotice) {
  write_notice(R"({"clientId":"c"})");
  // Dismissing deletes the notice file.
  EXPECT_TRUE(dismiss_ended_terminal_connection(harness_.app));
  EXPECT_FALSE(std::filesystem::exists(legacy::ended_terminal_connection_path(home_)));
  // A second dismiss with no file left still succeeds.
  EXPECT_TRUE(dismiss_ended_terminal_connection(harness_.app));
}

TEST_F(EndedConnectionTest, AnUnknownProfileFolderIsLocalStateUnavailable) {
  // Without a known profile folder there is nowhere to look for the notice.
  harness_.host->profile.reset();
  EXPECT_EQ(ended_terminal_connection(harness_.app).error(), CommandFailure::local_state_unavailable());
  EXPECT_EQ(dismiss_ended_terminal_connection(harness_.app).error(), CommandFailure::local_state_unavailable());
}

TEST(NotificationSettingsCommandTest, AFailedOrMissingLauncherIsSettingsUnavailable) {
  // A missing launcher and one that reports an error map to the same failure.
  EXPECT_EQ(open_notification_settings(nullptr).error(), CommandFailure::settings_unavailable());
  EXPECT_EQ(open_notification_settings([] { return std::expected<void, std::string>(std::unexpected("no program")); })
                .error(),
            CommandFailure::settings_unavailable());
  EXPECT_TRUE(open_notification_settings([] { return std::expected<void, std::string>(); }));
}

}  // namespace
}  // namespace halvenor::app
