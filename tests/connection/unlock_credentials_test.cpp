/*
 * Tests for unlock_credentials, the command that asks the secret store to unlock, reads the stored
 * client, and turns the result into an authorization status that is stored and then sent. Unlock
 * wires a MemorySecretStore, a credential permit and a RecordingSink into the lower-level overload
 * run on the blocking pool. ManagedUnlock builds a whole ConnectionApp so that the app-level
 * overload's effects can be checked on shared state, the event sink and the wake signals. The
 * tests pin the read-to-status table, the order of unlock prompt, permit and event, exclusion
 * against a concurrent snapshot read, and the handling of failures and an unfinished
 * disconnection.
 */
#include "connection/unlock_credentials.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "connection/stored_records.hpp"
#include "support/wake_signal.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::connection {
namespace {

using testing::MemorySecretStore;

// The authorization state as the command sees it: what was stored and what was sent.
class RecordingSink final : public AuthorizationStatusSink {
 public:
  // The permit pointer is optional; with null, emit_authorization_status skips the probe of
  // whether the permit is free.
  explicit RecordingSink(support::Permit* credential_lock = nullptr) : credential_lock_(credential_lock) {}

  bool store_loaded_status(const AuthorizationStatus& status) override {
    std::lock_guard held(mutex_);
    if (poisoned) return false;
    stored.push_back(status);
    return true;
  }
  void emit_authorization_status(const AuthorizationStatus& status) override {
    std::lock_guard held(mutex_);
    emitted.push_back(status);
    // The probe records whether the command was holding the permit when it sent the event: a
    // successful try_acquire means it was not.
    if (credential_lock_ != nullptr) permit_free_while_emitting = credential_lock_->try_acquire().has_value();
  }

  bool poisoned = false;
  std::vector<AuthorizationStatus> stored;
  std::vector<AuthorizationStatus> emitted;
  bool permit_free_while_emitting = false;

 private:
  // Guards the vectors, since the command may call the sink from a pool thread rather than the
  // test's thread.
  std::mutex mutex_;
  support::Permit* credential_lock_;
};

struct Unlock {
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  support::Permit credential_lock;
  // The sink probes this same struct's permit, which is how the permit-order tests observe it.
  RecordingSink sink{&credential_lock};

  std::expected<AuthorizationStatus, app::CommandFailure> run() {
    return unlock_credentials(store, credential_lock, support::blocking_pool(), sink);
  }
};

// 65 bytes. The table expects a client id this long to be treated like no stored client at all.
const std::string kId65 = std::string(65, 'i');

struct UnlockCase {
  const char* name;
  std::optional<std::string> stored;
  std::optional<SecretStoreError> read_error;
  AuthorizationStatus expected;
};

// GoogleTest calls this to print a parameter, so a failing case shows its name instead of a byte
// dump.
void PrintTo(const UnlockCase& c, std::ostream* out) { *out << c.name; }

class UnlockOutcomes : public ::testing::TestWithParam<UnlockCase> {};

// Whatever the store holds or fails with, the command sends one unlock request and one read,
// changes no secret, and stores and sends exactly the status it returns.
TEST_P(UnlockOutcomes, TheReadBecomesTheStatusStoredAndSent) {
  const UnlockCase& c = GetParam();
  Unlock unlock;
  if (c.stored) unlock.store->set(*c.stored);
  // nullopt means reads succeed; an error value makes every read fail with that error until it is
  // reset.
  unlock.store->fail_reads(c.read_error);

  const auto status = unlock.run();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.expected);
  EXPECT_EQ(unlock.sink.stored, std::vector{c.expected});
  EXPECT_EQ(unlock.sink.emitted, std::vector{c.expected});
  EXPECT_EQ(unlock.store->unlock_requests(), 1u);
  EXPECT_EQ(unlock.store->reads(), 1u);
  EXPECT_EQ(unlock.store->writes() + unlock.store->removes(), 0u) << "the stored secret is never changed";
  EXPECT_EQ(unlock.store->stored(), c.stored);
}

const std::string kFullClient =
    R"({"client":{"id":"c-1","clientToken":"t","displayName":"PC","providers":["codex"],"updatePolicy":"manual"},)"
    R"("releaseTrust":null})";

// Only AccessDenied gives the unlock action. A failing store, a missing record, text that is not
// JSON, or an id that is too long all become retry with redemption_result_lost. A client holding
// only an id is enough for ready.
INSTANTIATE_TEST_SUITE_P(
    Reads, UnlockOutcomes,
    ::testing::Values(
        UnlockCase{"stored_client", kFullClient, std::nullopt, ready_status("c-1")},
        UnlockCase{"client_holding_only_an_id", R"({"client":{"id":"abc"}})", std::nullopt, ready_status("abc")},
        UnlockCase{"id_of_65_bytes", R"({"client":{"id":")" + kId65 + R"("}})", std::nullopt,
                   retry_status(AuthorizationReason::redemption_result_lost)},
        UnlockCase{"nothing_stored", std::nullopt, std::nullopt,
                   retry_status(AuthorizationReason::redemption_result_lost)},
        UnlockCase{"not_json", "garbage", std::nullopt, retry_status(AuthorizationReason::redemption_result_lost)},
        UnlockCase{"store_refuses", kFullClient, SecretStoreError::AccessDenied, unlock_status()},
        UnlockCase{"store_fails", kFullClient, SecretStoreError::StoreFailed,
                   retry_status(AuthorizationReason::redemption_result_lost)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UnlockCredentials, StatusShapesAreTheOnesOfTheTable) {
  const auto unlock = unlock_status();
  EXPECT_EQ(unlock.phase, AuthorizationPhase::action_required);
  EXPECT_EQ(unlock.action, AuthorizationAction::unlock_credentials);
  EXPECT_EQ(unlock.reason, AuthorizationReason::credential_access_denied);
  const auto ready = ready_status("c");
  EXPECT_EQ(ready.phase, AuthorizationPhase::ready);
  EXPECT_EQ(ready.action, std::nullopt);
  EXPECT_EQ(ready.reason, std::nullopt);
  EXPECT_EQ(ready.client_id, "c");
  for (const auto& status : {unlock, ready}) {
    EXPECT_EQ(status.version, 1);
    EXPECT_EQ(status.request_id, std::nullopt);
    EXPECT_EQ(status.expires_at, std::nullopt);
    EXPECT_EQ(status.confirmation_code, std::nullopt);
  }
}

// A denial is not remembered: once reads succeed, the next run reads again and reports ready, and
// both statuses are sent in order.
TEST(UnlockCredentials, ReadsAgainAfterTheStoreBecomesReadable) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  unlock.store->fail_reads(SecretStoreError::AccessDenied);
  EXPECT_EQ(unlock.run(), unlock_status());

  unlock.store->fail_reads(std::nullopt);
  EXPECT_EQ(unlock.run(), ready_status("c-1"));
  EXPECT_EQ(unlock.sink.emitted, (std::vector{unlock_status(), ready_status("c-1")}));
}

// unlock_clears_read_failure makes the unlock request clear the read failure. Ready therefore
// proves the unlock request came before the read.
TEST(UnlockCredentials, AsksTheStoreToUnlockBeforeReading) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  unlock.store->fail_reads(SecretStoreError::AccessDenied);
  unlock.store->unlock_clears_read_failure(true);  // the user unlocks at the prompt
  EXPECT_EQ(unlock.run(), ready_status("c-1"));
}

// Each call reads the store again and sends again; nothing is cached between runs.
TEST(UnlockCredentials, CalledTwiceReadsAndSendsTwice) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  const auto first = unlock.run();
  const auto second = unlock.run();
  EXPECT_EQ(first, second);
  EXPECT_EQ(unlock.store->reads(), 2u);
  EXPECT_EQ(unlock.sink.emitted.size(), 2u);
}

TEST(UnlockCredentials, HoldsThePermitUntilAfterTheEvent) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  ASSERT_TRUE(unlock.run().has_value());
  // The command holds the permit through the event, so a snapshot cannot slip in between storing
  // the status and sending it.
  EXPECT_FALSE(unlock.sink.permit_free_while_emitting);
  EXPECT_TRUE(unlock.credential_lock.try_acquire().has_value()) << "released afterwards";
}

TEST(UnlockCredentials, AnUnfinishedReadOrAPoisonedLockChangesAndSendsNothing) {
  Unlock interrupted;
  interrupted.store->set(kFullClient);
  // A read that throws gives local_state_unavailable with nothing stored or sent, and the permit
  // is still released afterwards.
  interrupted.store->throw_on_read(true);
  EXPECT_EQ(interrupted.run(), std::unexpected(app::CommandFailure::local_state_unavailable()));
  EXPECT_TRUE(interrupted.sink.stored.empty());
  EXPECT_TRUE(interrupted.sink.emitted.empty());
  EXPECT_TRUE(interrupted.credential_lock.try_acquire().has_value());

  Unlock poisoned;
  poisoned.store->set(kFullClient);
  poisoned.sink.poisoned = true;
  EXPECT_EQ(poisoned.run(), std::unexpected(app::CommandFailure::local_state_unavailable()));
  EXPECT_TRUE(poisoned.sink.emitted.empty());
  EXPECT_TRUE(poisoned.credential_lock.try_acquire().has_value());
}

TEST(UnlockCredentials, ThePermitIsFreeWhileTheUnlockPromptIsOpen) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  bool permit_free_at_prompt = false;
  // Runs inside the store's unlock prompt. Taking the permit there proves the command asks for the
  // unlock before it takes the permit.
  unlock.store->at_unlock_prompt([&] { permit_free_at_prompt = unlock.credential_lock.try_acquire().has_value(); });
  EXPECT_EQ(unlock.run(), ready_status("c-1"));
  EXPECT_TRUE(permit_free_at_prompt) << "a snapshot must not wait behind the user at the prompt";
}

// The first snapshot's load takes the same permit around its own read of the store.
TEST(UnlockCredentials, NeverReadsTheStoreTogetherWithTheFirstSnapshot) {
  Unlock unlock;
  unlock.store->set(kFullClient);
  // hold_reads parks each read inside the store until release_reads, so the test can see whether a
  // second read gets in while the first is still open.
  unlock.store->hold_reads();

  std::thread command([&] { EXPECT_TRUE(unlock.run().has_value()); });
  std::thread snapshot([&] {
    // Holds the permit around its read, as the first snapshot's load does.
    const auto permit = unlock.credential_lock.acquire();
    EXPECT_TRUE(read_stored_client_id(*unlock.store).has_value());
  });
  // Once one side is inside the store, the other should be blocked on the permit. Either thread
  // may be the one that got in first.
  unlock.store->wait_for_reads(1);
  // Give the other side every chance to enter the store too, were it not kept out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(unlock.store->reads(), 1u);
  unlock.store->release_reads();
  command.join();
  snapshot.join();

  EXPECT_EQ(unlock.store->reads(), 2u);
  // The two reads happened one after the other, never at the same time.
  EXPECT_EQ(unlock.store->max_concurrent_reads(), 1u);
}

class RecordingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string json_payload) override {
    std::lock_guard held(mutex_);
    sent.emplace_back(event, std::move(json_payload));
  }
  std::vector<std::pair<std::string, std::string>> sent;

 private:
  // Events may come from another thread than the test's, so sent is guarded.
  std::mutex mutex_;
};

struct ManagedUnlock {
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> outbox = std::make_shared<MemorySecretStore>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<support::WakeSignal> wake = std::make_shared<support::WakeSignal>();
  // app is declared last and built from the members above it, which are therefore already
  // constructed. The .invalid hosts make sure no request reaches a real service.
  ConnectionApp app = [this] {
    ConnectionApp built;
    built.runtime = std::make_shared<RuntimeState>("https://api.invalid", "https://console.invalid", store, outbox,
                                                   support::HttpClient::create().value());
    built.events = events;
    built.notification_wake = wake;
    return built;
  }();
};

TEST(UnlockCredentialsOverManagedState, ReplacesOnlyTheStatusAndEmitsWithAWakeUp) {
  ManagedUnlock unlock;
  unlock.store->set(R"({"client":{"id":"abc"}})");
  // with() returns an empty result when the state's lock is poisoned, so the setup itself is
  // asserted.
  ASSERT_TRUE(unlock.app.runtime->authorization
                  .with([](AuthorizationState& state) {
                    state.pending = PendingAuthorization{.request_id = "r", .expires_at = "e", .confirmation_code = "1",
                                                         .state = "s", .code_verifier = {}};
                    state.status = unlock_status();
                    state.generation = 5;
                    state.starting = 5;
                  })
                  .has_value());

  EXPECT_EQ(unlock_credentials(unlock.app), ready_status("abc"));
  const auto state = unlock.app.runtime->authorization.with([](AuthorizationState& held) {
    return std::tuple(held.status, held.status_loaded, held.pending.has_value(), held.generation, held.starting);
  });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, std::tuple(std::optional(ready_status("abc")), true, true, std::uint64_t{5},
                               std::optional<std::uint64_t>(5)));
  ASSERT_EQ(unlock.events->sent.size(), 1u);
  EXPECT_EQ(unlock.events->sent[0].first, "authorization-status");
  EXPECT_EQ(unlock.events->sent[0].second, support::write_json(support::OrderedJson(ready_status("abc"))));
  // wait_for with zero seconds only checks whether the wake was already signalled, without
  // waiting.
  EXPECT_TRUE(unlock.wake->wait_for(std::chrono::seconds(0))) << "the notification loop was woken";
}

TEST(UnlockCredentialsOverManagedState, APoisonedLockAnswersLocalStateUnavailable) {
  ManagedUnlock unlock;
  unlock.store->set(R"({"client":{"id":"abc"}})");
  unlock.app.runtime->authorization.poison_for_test();
  EXPECT_EQ(unlock_credentials(unlock.app), std::unexpected(app::CommandFailure::local_state_unavailable()));
  EXPECT_TRUE(unlock.events->sent.empty());
  // The permit is released even when the authorization state cannot be reached.
  EXPECT_TRUE(unlock.app.runtime->credential_lock.try_acquire().has_value());
}

// After a disconnection that the last process did not live to finish, until the start's finish has ended
// it, the service may already have revoked the stored client: neither the first look nor an unlock calls
// it connected, and the window hears that leaving has not finished. The unlock also wakes the supervisor,
// whose finish the locked keyring held back. Once the finish has told, the same reads call it connected.
TEST(UnlockCredentialsOverManagedState, AClientWhoseDisconnectionIsUnfinishedIsNeverShownConnected) {
  const auto unfinished = retry_status(AuthorizationReason::disconnect_unfinished);
  for (const bool unlock_first : {false, true}) {
    SCOPED_TRACE(unlock_first ? "an unlock" : "the first look");
    ManagedUnlock unlock;
    unlock.store->set(R"({"client":{"id":"abc"}})");
    // An outbox entry for the stored client "abc" stands for a disconnection that was not
    // finished.
    unlock.outbox->set(R"([{"clientId":"abc","clientToken":"t"}])");
    const auto status = [&] {
      return unlock.app.runtime->authorization.with([](const AuthorizationState& state) { return state.status; });
    };
    if (unlock_first) {
      EXPECT_EQ(unlock_credentials(unlock.app), unfinished);
      EXPECT_TRUE(unlock.app.runtime->revocation_wake.wait_for(std::chrono::seconds(0))) << "the supervisor was woken";
    } else {
      // Holds the permit around load_stored_status, as the first snapshot's caller does around its
      // own read.
      const auto held = unlock.app.runtime->credential_lock.acquire();
      ASSERT_TRUE(load_stored_status(unlock.app, support::blocking_pool()));
    }
    EXPECT_EQ(status().value(), std::optional(unfinished));

    // The outbox entry is still there, yet clearing this flag alone turns the same read into
    // ready.
    unlock.app.runtime->disconnection_to_finish.store(false);
    EXPECT_EQ(unlock_credentials(unlock.app), ready_status("abc"));
  }
}

}  // namespace
}  // namespace halvenor::connection
