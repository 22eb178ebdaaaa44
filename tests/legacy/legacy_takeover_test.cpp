// The takeover with an in-memory credential store and scripted scheduler operations: what is stored,
// recorded and restored on each way it can end.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/stored_records.hpp"
#include "legacy/legacy_detection.hpp"
#include "legacy/legacy_probe.hpp"
#include "legacy/legacy_takeover.hpp"
#include "legacy/migration_state.hpp"
#include "runtime/sync_lock.hpp"
#include "testing/legacy_home.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::legacy {
namespace {

using testing::LegacyHome;
using testing::MemorySecretStore;
using testing::ScriptedSchedulerOps;
using Disconnection = connection::LegacyProbe::Disconnection;
constexpr auto kDecided = Disconnection::decided;

// A store that reports each write and removal just before and just after it takes effect, so that a
// test can end the process at any point between two writes.
class WatchedStore final : public connection::SecretStore {
 public:
  WatchedStore(const connection::SecretStore& inner, std::string name, std::function<void(std::string_view)> step)
      : inner_(inner), name_(std::move(name)), step_(std::move(step)) {}
  [[nodiscard]] connection::SecretStoreResult<std::optional<support::SecretString>> read() const override {
    return inner_.read();
  }
  [[nodiscard]] connection::SecretStoreResult<void> write(std::string_view text) const override {
    step_(name_ + " write");
    auto written = inner_.write(text);
    step_(name_ + " written");
    return written;
  }
  [[nodiscard]] connection::SecretStoreResult<void> remove() const override {
    step_(name_ + " remove");
    auto removed = inner_.remove();
    step_(name_ + " removed");
    return removed;
  }
  void request_unlock() const override { inner_.request_unlock(); }

 private:
  const connection::SecretStore& inner_;
  std::string name_;
  std::function<void(std::string_view)> step_;
};

// A credential store whose write, after `writes_before` that answer as usual, answers failure as one
// that ran out of its time bound does: the text lands or not, and from then on the store can be read back
// or not. The writes after it answer as usual.
class LateWriteStore final : public connection::SecretStore {
 public:
  // `leftover`: an item the failing write could not remove, beside the one it stored.
  LateWriteStore(MemorySecretStore& inner, std::size_t writes_before, bool lands, bool readable,
                 std::optional<std::string> leftover = std::nullopt)
      : inner_(inner), writes_before_(writes_before), lands_(lands), readable_(readable),
        leftover_(std::move(leftover)) {}
  [[nodiscard]] connection::SecretStoreResult<std::optional<support::SecretString>> read() const override {
    if (failed_ && !readable_) return std::unexpected(connection::SecretStoreError::AccessDenied);
    return inner_.read();
  }
  [[nodiscard]] connection::SecretStoreResult<void> write(std::string_view text) const override {
    if (failed_ || writes_++ < writes_before_) return inner_.write(text);
    failed_ = true;
    if (lands_) (void)inner_.write(text);
    if (leftover_) inner_.add_item(*leftover_);
    return std::unexpected(connection::SecretStoreError::StoreFailed);
  }
  [[nodiscard]] connection::SecretStoreResult<void> remove() const override { return inner_.remove(); }
  void request_unlock() const override {}

 private:
  MemorySecretStore& inner_;
  std::size_t writes_before_;
  bool lands_;
  bool readable_;
  std::optional<std::string> leftover_;
  mutable std::size_t writes_ = 0;
  mutable bool failed_ = false;
};

constexpr std::string_view kB = R"({"client":{"id":"client-b","clientToken":"tb"},"releaseTrust":null})";
constexpr std::string_view kStarted = "2026-12-13T10:00:00Z";
// The clients an outbox took, by id and token; B's entry.
using Queued = std::vector<std::pair<std::string, std::string>>;
const Queued kQueuedB{{"client-b", "tb"}};

class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.wscript_installation("legacy-a");
    auto found = detect_legacy_installation(home_.profile());
    ASSERT_TRUE(found);
    installation_ = *found;
  }
  std::expected<MigrationState, LegacyError> take_over(std::string_view started_at = kStarted) {
    return take_over_legacy_installation(home_.profile(), installation_, "tok-a", store_, &kept_, ops_, started_at);
  }
  [[nodiscard]] std::optional<MigrationState> record() const { return read_migration_state(home_.profile()); }
  // The process ends while the task is being switched off: the legacy client stored, B kept beside it.
  void take_over_cut_short() {
    store_.set(kB);
    ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
    EXPECT_THROW((void)take_over(), std::runtime_error);
    ops_.during_disable = nullptr;
  }

  LegacyHome home_;
  LegacyInstallation installation_;
  MemorySecretStore store_;
  MemorySecretStore earlier_;  // where the replaced client waits while the takeover runs
  ScriptedSchedulerOps ops_;
  // The clients the outbox took, by id and token; it takes none while `queue_refuses_`.
  Queued queued_;
  bool queue_refuses_ = false;
  connection::LegacyProbe::RevokeClient queue_ = [this](std::string_view id, const support::SecretString& token) {
    if (queue_refuses_) return false;
    queued_.emplace_back(id, token.view());
    return true;
  };
  KeptClient kept_{.store = earlier_, .queue = queue_};
};

TEST_F(TakeoverTest, NothingStoredAdoptsAndDisables) {
  const auto state = take_over();
  ASSERT_TRUE(state) << debug_form(state.error());
  EXPECT_EQ(state->phase, MigrationPhase::disabled);
  EXPECT_EQ(state->replaced_client_id, std::nullopt);
  EXPECT_EQ(state->started_at, kStarted);
  EXPECT_EQ(state->scheduler, LegacyScheduler{ScheduledTask{"Zentrik Sync (tester)"}});
  EXPECT_EQ(record(), state);
  EXPECT_EQ(ops_.operations(), (std::vector<std::string>{"disable"}));
  EXPECT_EQ(store_.stored(),
            R"({"client":{"clientToken":"tok-a","displayName":"Desk","id":"legacy-a","providers":["codex","claude"],)"
            R"("updatePolicy":"manual"},"credentials":{},"releaseTrust":{"channel":"stable","keys":[{"id":"k1"}]},)"
            R"("source":"legacy-takeover"})");
  const auto redemption = connection::parse_stored_redemption(store_.stored().value());
  ASSERT_TRUE(redemption);  // the connection reads it as its own stored client
  EXPECT_EQ(redemption->client.client_token, "tok-a");
}

TEST_F(TakeoverTest, FailedDisableRollsBackToTheEarlierClient) {
  store_.set(kB);
  ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
  const auto state = take_over();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), LegacyError::host("schtasks disable: exit 1"));
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_EQ(ops_.operations(), (std::vector<std::string>{"disable", "enable"}));
  const auto written = record();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->phase, MigrationPhase::rolled_back);
  EXPECT_EQ(written->replaced_client_id, "client-b");
  EXPECT_EQ(written->error, R"(Host("schtasks disable: exit 1"))");
}

TEST_F(TakeoverTest, FailedDisableWithNothingStoredKeepsTheLegacyClient) {
  ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
  ASSERT_FALSE(take_over());
  EXPECT_EQ(parse_stored_client_id(store_.stored().value()), "legacy-a");
  EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
}

TEST_F(TakeoverTest, LegacyClientAlreadyStoredIsNotWrittenAgain) {
  store_.set(R"({"client":{"id":"legacy-a"}})");
  const auto state = take_over();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, MigrationPhase::disabled);
  EXPECT_EQ(state->replaced_client_id, std::nullopt);
  EXPECT_EQ(store_.writes(), 0u);
}

TEST_F(TakeoverTest, RunningLegacyClientWaitsAtAdoptedAndTheRetryKeepsItsStart) {
  store_.set(kB);
  {
    const auto held = runtime::hold_sync_lock(home_.profile());
    ASSERT_TRUE(held);
    const auto state = take_over();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->phase, MigrationPhase::adopted);
    EXPECT_TRUE(ops_.calls.empty());
    EXPECT_EQ(store_.stored(), kB);  // the earlier client is back until the takeover completes
  }
  ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
  ASSERT_FALSE(take_over("2026-12-13T11:00:00Z"));
  const auto written = record();
  EXPECT_EQ(written->started_at, kStarted);
  EXPECT_EQ(written->replaced_client_id, "client-b");
  EXPECT_EQ(written->phase, MigrationPhase::rolled_back);
  EXPECT_EQ(store_.stored(), kB);
}

TEST_F(TakeoverTest, RolledBackRecordStartsOver) {
  ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
  ASSERT_FALSE(take_over());
  ops_.disable_error.reset();
  const auto state = take_over("2026-12-13T12:00:00Z");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->started_at, "2026-12-13T12:00:00Z");
  EXPECT_EQ(state->error, std::nullopt);
}

TEST_F(TakeoverTest, TerminalOnlyInstallationRunsNoCommand) {
  installation_.scheduler = NoScheduler{};
  WindowsSchedulerOps windows;  // would fail on a desktop if it ran anything
  const auto state =
      take_over_legacy_installation(home_.profile(), installation_, "tok-a", store_, &kept_, windows, kStarted);
  ASSERT_TRUE(state) << debug_form(state.error());
  EXPECT_EQ(state->phase, MigrationPhase::disabled);
}

TEST_F(TakeoverTest, LaunchdAlwaysRollsBack) {
  installation_.scheduler = LaunchdJob{"com.zentrik.zentrik-sync.x",
                                       home_.profile() / "Library/LaunchAgents/com.zentrik.zentrik-sync.x.plist"};
  WindowsSchedulerOps windows;
  const auto state =
      take_over_legacy_installation(home_.profile(), installation_, "tok-a", store_, &kept_, windows, kStarted);
  EXPECT_EQ(state.error(), LegacyError::host("unsupported scheduler"));
  EXPECT_EQ(record()->error, R"(Host("unsupported scheduler"))");
}

TEST_F(TakeoverTest, FirstRecordWriteFailureRestoresTheEarlierClient) {
  store_.set(kB);
  std::filesystem::create_directories(home_.companion().parent_path());
  std::ofstream(home_.companion()) << "a file where the folder belongs";
  const auto state = take_over();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, LegacyErrorKind::Io);
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_TRUE(ops_.calls.empty());
}

TEST_F(TakeoverTest, StoreAndReleaseTrustFailuresChangeNothing) {
  store_.set(kB);
  store_.fail_reads(MemorySecretStore::Error::AccessDenied);
  EXPECT_EQ(take_over().error(), LegacyError::credential());
  store_.fail_reads(std::nullopt);
  home_.put_client("release-trust.json", "{not json");
  EXPECT_EQ(take_over().error(), LegacyError::invalid("release trust"));
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_FALSE(record());
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_EQ(earlier_.writes(), 0u);
}

TEST_F(TakeoverTest, ClientTheStoredReaderWouldRefuseIsNotAdopted) {
  for (const auto& [id, name] : {std::pair{std::string(65, 'a'), std::string("Desk")},
                                 std::pair{std::string("legacy-a"), std::string(" \t\xC2\xA0")}}) {
    installation_.client_id = id;
    installation_.display_name = name;
    EXPECT_EQ(take_over().error(), LegacyError::invalid("receipt field"));
  }
  EXPECT_EQ(store_.writes(), 0u);
  EXPECT_FALSE(record());
  EXPECT_TRUE(ops_.calls.empty());
}

// Until its outcome is recorded, the takeover keeps the client it replaced in a store of its own:
// there while the task is switched off, gone once the takeover completed or rolled back.
TEST_F(TakeoverTest, TheReplacedClientIsKeptDurablyUntilTheOutcomeIsRecorded) {
  for (const bool disable_fails : {false, true}) {
    SCOPED_TRACE(disable_fails ? "rolled back" : "completed");
    store_.set(kB);
    std::optional<std::string> kept_meanwhile;
    std::optional<std::string> stored_meanwhile;
    ops_.during_disable = [&] {
      kept_meanwhile = earlier_.stored();
      stored_meanwhile = store_.stored();
    };
    if (disable_fails) ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
    (void)take_over();
    EXPECT_EQ(kept_meanwhile, kB);
    EXPECT_EQ(parse_stored_client_id(stored_meanwhile.value_or("")), "legacy-a");
    EXPECT_EQ(earlier_.stored(), std::nullopt);
    EXPECT_EQ(record()->phase, disable_fails ? MigrationPhase::rolled_back : MigrationPhase::disabled);
    EXPECT_EQ(parse_stored_client_id(store_.stored().value()), disable_fails ? "client-b" : "legacy-a");
  }
}

TEST_F(TakeoverTest, AClientThatCannotBeKeptIsNotReplaced) {
  store_.set(kB);
  earlier_.fail_writes(MemorySecretStore::Error::StoreFailed);
  EXPECT_EQ(take_over().error(), LegacyError::credential());
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_FALSE(record());
  EXPECT_TRUE(ops_.calls.empty());
}

// The process ends while the task is being switched off (the throw stands for it: nothing after it
// runs). At the next start the replaced client goes back byte for byte, the task is switched on again
// and the record says why; or, where the record shows the takeover completed, only the copy goes.
TEST_F(TakeoverTest, ATakeoverCutShortIsRolledBackAtTheNextStart) {
  store_.set(kB);
  ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
  EXPECT_THROW((void)take_over(), std::runtime_error);
  ops_.during_disable = nullptr;
  ASSERT_EQ(parse_stored_client_id(store_.stored().value()), "legacy-a");
  ASSERT_EQ(earlier_.stored(), kB);
  ASSERT_EQ(record()->phase, MigrationPhase::adopted);

  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), "client-b");
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_EQ(earlier_.stored(), std::nullopt);
  EXPECT_EQ(ops_.operations(), (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
  EXPECT_EQ(record()->error, R"(Host("takeover interrupted"))");
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt) << "once only";

  // Cut short again, and this time taken over straight away: the copy names the client replaced.
  ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
  EXPECT_THROW((void)take_over(), std::runtime_error);
  ops_.during_disable = nullptr;
  const auto state = take_over("2026-12-13T11:00:00Z");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, MigrationPhase::disabled);
  EXPECT_EQ(state->replaced_client_id, "client-b");
  EXPECT_EQ(earlier_.stored(), std::nullopt);

  // Ended after the record said `disabled`, before the copy went: the takeover stands.
  earlier_.set(kB);
  const auto legacy_text = store_.stored();
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
  EXPECT_EQ(store_.stored(), legacy_text);
  EXPECT_EQ(earlier_.stored(), std::nullopt);
  EXPECT_EQ(record()->phase, MigrationPhase::disabled);
}

TEST_F(TakeoverTest, AClientThatCannotBePutBackStaysKeptForTheNextTry) {
  store_.set(kB);
  ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
  EXPECT_THROW((void)take_over(), std::runtime_error);
  ops_.during_disable = nullptr;
  store_.fail_writes(MemorySecretStore::Error::StoreFailed);
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
  EXPECT_EQ(earlier_.stored(), kB);
  // Nor does a new takeover start over it: its own copy would take the place of this one.
  ops_.calls.clear();
  EXPECT_EQ(take_over().error(), LegacyError::credential());
  EXPECT_EQ(ops_.operations(), std::vector<std::string>{"enable"});
  EXPECT_EQ(earlier_.stored(), kB);
  EXPECT_EQ(record()->phase, MigrationPhase::adopted);
  store_.fail_writes(std::nullopt);
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), "client-b");
  EXPECT_EQ(store_.stored(), kB);
}

// A rollback that cannot put the earlier client back leaves the record under way, so that the next
// start puts it back from the copy.
TEST_F(TakeoverTest, ARollbackThatCannotPutTheClientBackLeavesItToTheNextStart) {
  store_.set(kB);
  ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
  ops_.during_disable = [&] { store_.fail_writes(MemorySecretStore::Error::StoreFailed); };
  EXPECT_EQ(take_over().error(), LegacyError::host("schtasks disable: exit 1"));
  EXPECT_EQ(parse_stored_client_id(store_.stored().value()), "legacy-a");
  EXPECT_EQ(earlier_.stored(), kB);
  EXPECT_EQ(record()->phase, MigrationPhase::adopted);

  store_.fail_writes(std::nullopt);
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), "client-b");
  EXPECT_EQ(store_.stored(), kB);
  EXPECT_EQ(earlier_.stored(), std::nullopt);
  EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
}

// A kept copy goes back only while the record shows its takeover under way (`adopted`), names the copy's
// client as the one replaced, and the store holds the record's legacy client. Where the store still
// holds the copy's client the takeover ended before it wrote: that client stays and the takeover is
// rolled back. An emptied store (a disconnection) or another client is never written over. Any other
// copy goes unused, its client queued first unless that client is the one stored: while the outbox does
// not take it, or the store cannot be read, the copy stays.
TEST_F(TakeoverTest, AKeptCopyComesBackOnlyOverItsOwnTakeover) {
  constexpr std::string_view kY = R"({"client":{"id":"client-y","clientToken":"ty"},"releaseTrust":null})";
  const std::string legacy_text(stored_client_text(installation_, "tok-a", support::Json::object()).view());
  enum class Stored { takeovers_client, copys_client, another_client, nothing, read_fails };
  const auto name_of = [](Stored stored) {
    constexpr std::array<std::string_view, 5> kNames{"the takeover's client", "the copy's client", "another client",
                                                     "nothing", "a read that fails"};
    return kNames.at(static_cast<std::size_t>(stored));
  };
  struct Record {
    std::optional<MigrationPhase> phase;
    std::optional<std::string> replaced = "client-b";
  };
  for (const bool refused : {false, true}) {
    for (const auto& [phase, replaced] :
         {Record{}, Record{MigrationPhase::adopted}, Record{MigrationPhase::adopted, "client-x"},
          Record{MigrationPhase::adopted, std::nullopt}, Record{MigrationPhase::disabled},
          Record{MigrationPhase::finalized}, Record{MigrationPhase::rolled_back}}) {
      for (const auto stored : {Stored::takeovers_client, Stored::copys_client, Stored::another_client, Stored::nothing,
                                Stored::read_fails}) {
        SCOPED_TRACE(::testing::Message() << "record " << (phase ? phase_name(*phase) : "none") << " replacing "
                                          << replaced.value_or("none") << ", store holds " << name_of(stored)
                                          << (refused ? ", the outbox refuses" : ""));
        std::filesystem::remove(migration_state_path(home_.profile()));
        std::optional<MigrationState> state;
        if (phase) {
          state = MigrationState{.version = 1,
                                 .phase = *phase,
                                 .legacy_client_id = "legacy-a",
                                 .scheduler = installation_.scheduler,
                                 .replaced_client_id = replaced,
                                 .started_at = std::string(kStarted),
                                 .error = std::nullopt};
          ASSERT_TRUE(write_migration_state(home_.profile(), *state));
        }
        store_.fail_reads(std::nullopt);
        store_.clear();
        if (stored == Stored::takeovers_client || stored == Stored::read_fails) store_.set(legacy_text);
        if (stored == Stored::copys_client) store_.set(kB);
        if (stored == Stored::another_client) store_.set(kY);
        if (stored == Stored::read_fails) store_.fail_reads(MemorySecretStore::Error::AccessDenied);
        const auto stored_before = store_.stored();
        earlier_.set(kB);
        ops_.calls.clear();
        queued_.clear();
        queue_refuses_ = refused;

        const auto restored = resume_interrupted_takeover(home_.profile(), store_, kept_, ops_);

        const bool under_way = phase == MigrationPhase::adopted && replaced == "client-b";
        if (under_way && (stored == Stored::takeovers_client || stored == Stored::copys_client)) {
          const bool put_back = stored == Stored::takeovers_client;
          EXPECT_EQ(restored, put_back ? std::optional<std::string>("client-b") : std::nullopt);
          EXPECT_EQ(store_.stored(), kB);
          EXPECT_EQ(earlier_.stored(), std::nullopt);
          EXPECT_EQ(ops_.operations(), std::vector<std::string>{"enable"});
          EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
          EXPECT_EQ(record()->error, R"(Host("takeover interrupted"))");
          EXPECT_TRUE(queued_.empty());
          continue;
        }
        EXPECT_EQ(restored, std::nullopt);
        EXPECT_EQ(store_.stored(), stored_before);
        EXPECT_TRUE(ops_.calls.empty());
        EXPECT_EQ(record(), state);
        const bool queues = stored != Stored::copys_client && stored != Stored::read_fails;
        EXPECT_EQ(queued_, queues && !refused ? kQueuedB : Queued{});
        // Tried again at the next run where it could not tell or its client was not queued.
        const bool stays = stored == Stored::read_fails || (queues && refused);
        EXPECT_EQ(earlier_.stored(), stays ? std::optional<std::string>(kB) : std::nullopt);
      }
    }
  }
}

// The takeover of the legacy client over a stored client B, with the process ending just before or
// just after each of its writes (a throw stands for the end: nothing after it runs), each time from a
// computer with no record and from one where a takeover waited for a running legacy client. The next
// start finds B in the store, put back from its copy if need be, unless the record shows the takeover
// completed; then B has gone to the outbox, nothing is left to put back, and a second start changes
// nothing.
TEST_F(TakeoverTest, ATakeoverEndedBeforeOrAfterAnyOfItsWritesNeverLosesTheClientItReplaced) {
  struct Death {
    std::string_view at;
    std::optional<std::string> restored;  // with no record before
    std::optional<MigrationPhase> phase;  // with no record before
  };
  const std::array<Death, 7> deaths{{
      {"copy write", std::nullopt, std::nullopt},
      {"copy written", std::nullopt, std::nullopt},
      {"store write", std::nullopt, MigrationPhase::rolled_back},
      {"store written", "client-b", MigrationPhase::rolled_back},
      {"disable", "client-b", MigrationPhase::rolled_back},
      {"copy remove", std::nullopt, MigrationPhase::disabled},
      {"copy removed", std::nullopt, MigrationPhase::disabled},
  }};
  struct Died {};
  std::string_view dies_at;
  const auto step = [&](std::string_view at) {
    if (at == dies_at) throw Died{};
  };
  WatchedStore store(store_, "store", step);
  WatchedStore earlier_copy(earlier_, "copy", step);
  const KeptClient earlier{.store = earlier_copy, .queue = queue_};
  for (const bool waited : {false, true}) {
    for (const auto& death : deaths) {
      SCOPED_TRACE(::testing::Message() << "ended at " << death.at << (waited ? ", after a wait" : ""));
      std::filesystem::remove(migration_state_path(home_.profile()));
      store_.set(kB);
      earlier_.clear();
      queued_.clear();
      if (waited) {
        const auto held = runtime::hold_sync_lock(home_.profile());
        ASSERT_TRUE(held);
        ASSERT_EQ(take_over_legacy_installation(home_.profile(), installation_, "tok-a", store, &earlier, ops_,
                                                kStarted)->phase,
                  MigrationPhase::adopted);
        ASSERT_EQ(store_.stored(), kB);
      }
      ops_.calls.clear();
      ops_.during_disable = [&] { step("disable"); };
      dies_at = death.at;
      EXPECT_THROW((void)take_over_legacy_installation(home_.profile(), installation_, "tok-a", store, &earlier, ops_,
                                                       "2026-12-13T11:00:00Z"),
                   Died);
      dies_at = {};
      ops_.during_disable = nullptr;

      const auto restored = resume_interrupted_takeover(home_.profile(), store, earlier, ops_);
      const auto after = record();
      // B is stored, or it left the keyring queued: never dropped while active at the service.
      if (after && after->phase == MigrationPhase::disabled) {
        EXPECT_EQ(parse_stored_client_id(store_.stored().value_or("")), "legacy-a");
        EXPECT_EQ(after->replaced_client_id, "client-b");
        EXPECT_NE(std::ranges::find(queued_, kQueuedB.front()), queued_.end());
      } else {
        EXPECT_EQ(store_.stored(), kB);
        EXPECT_TRUE(queued_.empty());
      }
      EXPECT_EQ(earlier_.stored(), std::nullopt);
      if (!waited) {
        EXPECT_EQ(restored, death.restored);
        EXPECT_EQ(after ? std::optional(after->phase) : std::nullopt, death.phase);
      }
      const auto stored = store_.stored();
      EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store, earlier, ops_), std::nullopt) << "once only";
      EXPECT_EQ(store_.stored(), stored);
    }
  }
}

// Each write of the takeover failing in turn: the earlier client B is in the store when the takeover
// returns, and its copy is gone by the next start at the latest, never put back over anything.
TEST_F(TakeoverTest, AFailedWriteAtAnyStepLeavesTheEarlierClientStored) {
  const auto unwritable_record = [&] {
    std::filesystem::remove(migration_state_path(home_.profile()));
    std::filesystem::create_directories(migration_state_path(home_.profile()) / "in-the-way");
  };
  struct Failure {
    std::string_view name;
    std::function<void()> arrange;
    std::optional<MigrationPhase> phase;
    std::vector<std::string> operations{};
  };
  const std::vector<Failure> failures{
      {"the copy", [&] { earlier_.fail_writes(MemorySecretStore::Error::StoreFailed); }, std::nullopt},
      {"the record", [&] {
         std::filesystem::create_directories(home_.companion().parent_path());
         std::ofstream(home_.companion()) << "a file where the folder belongs";
       }, std::nullopt},
      {"the store", [&] { store_.fail_writes(MemorySecretStore::Error::StoreFailed); }, MigrationPhase::rolled_back},
      // Not recorded as switched off: the legacy task is switched on again beside the earlier client.
      {"the record of the task switched off", [&] { ops_.during_disable = unwritable_record; }, std::nullopt,
       {"disable", "enable"}},
      {"the copy's removal", [&] { earlier_.fail_removes(MemorySecretStore::Error::StoreFailed); },
       MigrationPhase::disabled, {"disable"}},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    std::error_code ignored;
    std::filesystem::remove_all(home_.companion(), ignored);
    std::filesystem::remove(home_.companion(), ignored);
    store_.set(kB);
    earlier_.clear();
    ops_.calls.clear();
    failure.arrange();
    const auto result = take_over();
    store_.fail_writes(std::nullopt);
    earlier_.fail_writes(std::nullopt);
    earlier_.fail_removes(std::nullopt);
    ops_.during_disable = nullptr;
    if (std::filesystem::is_regular_file(home_.companion())) std::filesystem::remove(home_.companion());
    if (std::filesystem::is_directory(migration_state_path(home_.profile()))) {
      std::filesystem::remove_all(migration_state_path(home_.profile()));
    }
    const auto after = record();
    EXPECT_EQ(after ? std::optional(after->phase) : std::nullopt, failure.phase);
    EXPECT_EQ(ops_.operations(), failure.operations);
    if (failure.phase == MigrationPhase::disabled) {
      ASSERT_TRUE(result);
      EXPECT_EQ(parse_stored_client_id(store_.stored().value_or("")), "legacy-a");
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(store_.stored(), kB);
    }
    EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
  }
}

// The store's write of the legacy client answers failure after its time bound, and may land later. What
// the store reads back decides: the legacy client there, the takeover goes on as if the write had
// answered; the earlier client B there, it is rolled back as any failed write; nothing read back, the
// takeover stays under way with B kept, as one cut short, and the next start puts B back or finds it still
// stored. B ends stored, or queued beside a completed takeover, never dropped. A store that reads back the
// legacy client beside a leftover it could not remove tells nothing either: B stays kept, and so it does
// at a next start while the store still reads so.
TEST_F(TakeoverTest, AStoreWriteThatAnswersFailureIsReadBackBeforeAnythingGoes) {
  struct Case {
    std::string_view name;
    bool lands;
    bool readable;
    MigrationPhase phase;                    // the record the takeover leaves
    std::optional<std::string> put_back;     // by the next start
    std::optional<std::string> leftover = std::nullopt;
  };
  constexpr std::string_view kY = R"({"client":{"id":"client-y","clientToken":"ty"},"releaseTrust":null})";
  for (const auto& c : {Case{"landed", true, true, MigrationPhase::disabled, std::nullopt},
                        Case{"not landed", false, true, MigrationPhase::rolled_back, std::nullopt},
                        Case{"landed, not read back", true, false, MigrationPhase::adopted, "client-b"},
                        Case{"not landed, not read back", false, false, MigrationPhase::adopted, std::nullopt},
                        Case{"landed beside a leftover", true, true, MigrationPhase::adopted, std::nullopt,
                             std::string(kY)}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(migration_state_path(home_.profile()));
    store_.set(kB);
    earlier_.clear();
    queued_.clear();
    ops_.calls.clear();
    const LateWriteStore late(store_, 0, c.lands, c.readable, c.leftover);

    const auto result =
        take_over_legacy_installation(home_.profile(), installation_, "tok-a", late, &kept_, ops_, kStarted);

    EXPECT_EQ(result.has_value(), c.phase == MigrationPhase::disabled);
    EXPECT_EQ(record()->phase, c.phase);
    EXPECT_EQ(earlier_.stored(), c.phase == MigrationPhase::adopted ? std::optional<std::string>(kB) : std::nullopt);
    if (c.leftover) {
      EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
      EXPECT_EQ(earlier_.stored(), kB) << "dropped on a read-back that cannot tell";
      EXPECT_EQ(record()->phase, MigrationPhase::adopted);
      EXPECT_TRUE(queued_.empty());
      continue;
    }
    EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), c.put_back);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
    if (c.phase == MigrationPhase::disabled) {
      EXPECT_EQ(parse_stored_client_id(store_.stored().value_or("")), "legacy-a");
      EXPECT_EQ(queued_, kQueuedB);
    } else {
      EXPECT_EQ(store_.stored(), kB);
      EXPECT_TRUE(queued_.empty());
      EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
    }
  }
}

// A write that puts B back answers failure after its bound but lands: the rollback is done there and
// then (the record rolled back, the copy gone), not left to the next start.
TEST_F(TakeoverTest, APutBackThatAnswersFailureButLandedCountsAsDone) {
  struct Case {
    std::string_view name;
    std::function<void()> roll_back;
  };
  const std::vector<Case> cases = {
      {"the takeover's own rollback",
       [&] {
         store_.set(kB);
         ops_.disable_error = LegacyError::host("schtasks disable: exit 1");
         const LateWriteStore late(store_, 1, true, true);
         EXPECT_EQ(take_over_legacy_installation(home_.profile(), installation_, "tok-a", late, &kept_, ops_, kStarted)
                       .error(),
                   LegacyError::host("schtasks disable: exit 1"));
         ops_.disable_error.reset();
       }},
      {"the next start's",
       [&] {
         take_over_cut_short();
         const LateWriteStore late(store_, 0, true, true);
         EXPECT_EQ(resume_interrupted_takeover(home_.profile(), late, kept_, ops_), "client-b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(migration_state_path(home_.profile()));
    earlier_.clear();
    c.roll_back();
    EXPECT_EQ(store_.stored(), kB);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
    EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
  }
}

// A takeover that waited for a running legacy client goes on after the computer was connected anew as
// client C: it keeps its start, but names C as the client it replaces, so that C comes back from its
// copy when this attempt is cut short.
TEST_F(TakeoverTest, ATakeoverThatWaitedNamesTheClientStoredWhenItGoesOn) {
  constexpr std::string_view kC = R"({"client":{"id":"client-c","clientToken":"tc"},"releaseTrust":null})";
  store_.set(kB);
  {
    const auto held = runtime::hold_sync_lock(home_.profile());
    ASSERT_TRUE(held);
    ASSERT_EQ(take_over()->phase, MigrationPhase::adopted);
  }
  ASSERT_EQ(record()->replaced_client_id, "client-b");
  store_.set(kC);
  ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
  EXPECT_THROW((void)take_over("2026-12-13T11:00:00Z"), std::runtime_error);
  ops_.during_disable = nullptr;
  EXPECT_EQ(record()->started_at, kStarted);
  EXPECT_EQ(record()->replaced_client_id, "client-c");
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), "client-c");
  EXPECT_EQ(store_.stored(), kC);
}

// A takeover cut short whose record is there but gives no record (an I/O error, no permission, no
// descriptor left, not a plain file; text that is no record, or a record of another version) changes
// nothing at the next start, as a store that cannot be read does: the copy of the replaced client stays,
// and no takeover runs over it, until the record can be read; then the client comes back.
TEST_F(TakeoverTest, ARecordThatCannotBeReadChangesNothing) {
  const auto path = migration_state_path(home_.profile());
  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: not possible here
    std::function<void()> mend;
  };
  std::string saved;
  rlimit descriptors{};
  // Replaces the record's text by `damaged(text)`; the mend puts the text back.
  const auto damaging = [&](const char* name, std::function<std::string(std::string)> damaged) {
    return Case{name,
                [&, damaged] {
                  saved = LegacyHome::contents(path);
                  std::ofstream(path, std::ios::trunc) << damaged(saved);
                  return true;
                },
                [&] { std::ofstream(path, std::ios::trunc) << saved; }};
  };
  const std::vector<Case> cases = {
      damaging("text that is no record", [](const std::string& text) { return text.substr(0, text.size() / 2); }),
      damaging("a record of another version",
               [](std::string text) { return text.replace(text.find("\"version\": 1"), 12, "\"version\": 2"); }),
      {"a folder in its place",
       [&] {
         std::filesystem::rename(path, path.string() + ".aside");
         return std::filesystem::create_directory(path);
       },
       [&] {
         std::filesystem::remove(path);
         std::filesystem::rename(path.string() + ".aside", path);
       }},
      {"no permission",
       [&] {
         if (::geteuid() == 0) return false;  // the superuser reads it anyway
         std::filesystem::permissions(path, std::filesystem::perms::none);
         return true;
       },
       [&] { std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write); }},
      {"no descriptor left",
       [&] {
         // The lowest free descriptor becomes the limit, so that the next open fails with EMFILE.
         const int lowest = ::dup(0);
         ::close(lowest);
         ::getrlimit(RLIMIT_NOFILE, &descriptors);
         rlimit lowered = descriptors;
         lowered.rlim_cur = static_cast<rlim_t>(lowest);
         return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
       },
       [&] { ::setrlimit(RLIMIT_NOFILE, &descriptors); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlier_.clear();
    take_over_cut_short();
    ASSERT_EQ(earlier_.stored(), kB);
    ASSERT_EQ(record()->phase, MigrationPhase::adopted);
    const auto legacy_text = store_.stored();
    ops_.calls.clear();

    ::testing::internal::CaptureStderr();
    if (!c.spoil()) {
      (void)::testing::internal::GetCapturedStderr();
      continue;
    }
    const auto restored = resume_interrupted_takeover(home_.profile(), store_, kept_, ops_);
    // Nor does a takeover run over it.
    const auto taken_over = take_over("2026-12-13T11:00:00Z");
    c.mend();
    // The log says why nothing goes on.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(path.string()), std::string::npos);
    EXPECT_EQ(restored, std::nullopt);
    EXPECT_EQ(taken_over, std::unexpected(LegacyError::credential()));
    EXPECT_EQ(earlier_.stored(), kB) << "the replaced client is still kept";
    EXPECT_EQ(store_.stored(), legacy_text);
    EXPECT_TRUE(ops_.calls.empty());
    EXPECT_EQ(record()->phase, MigrationPhase::adopted);
    EXPECT_EQ(record()->started_at, kStarted);

    // Readable again: the client comes back from its copy.
    EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), "client-b");
    EXPECT_EQ(store_.stored(), kB);
  }
}

// A disconnection comes before a takeover cut short could be rolled back (the store would not take the
// earlier client back): the client it replaced, which leaves the keyring with its copy, goes to the
// outbox; the task is switched on again and the record rolled back. A copy its record does not name goes
// to the outbox as well, with nothing else done; a copy of the client being disconnected goes without more.
TEST_F(TakeoverTest, ADisconnectionSettlesATakeoverCutShortAndRevokesTheClientItReplaced) {
  take_over_cut_short();
  store_.fail_writes(MemorySecretStore::Error::StoreFailed);
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
  store_.fail_writes(std::nullopt);
  ASSERT_EQ(earlier_.stored(), kB);
  ASSERT_EQ(record()->phase, MigrationPhase::adopted);
  ops_.calls.clear();

  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  LegacyInstallationProbe probe(nullptr, operations, kept);
  std::vector<std::pair<std::string, std::string>> revoked;
  const auto revoke = [&](std::string_view id, const support::SecretString& token) {
    revoked.emplace_back(id, token.view());
    return true;
  };
  EXPECT_TRUE(probe.end_replaced_client(home_.profile(), "legacy-a", kDecided, revoke));
  EXPECT_EQ(revoked, (std::vector<std::pair<std::string, std::string>>{{"client-b", "tb"}}));
  EXPECT_EQ(ops_.operations(), std::vector<std::string>{"enable"});
  EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
  EXPECT_EQ(earlier_.stored(), std::nullopt);

  for (const auto& [disconnected, queued] :
       {std::pair<std::string_view, bool>{"legacy-a", true}, std::pair<std::string_view, bool>{"client-b", false}}) {
    SCOPED_TRACE(disconnected);
    revoked.clear();
    ops_.calls.clear();
    earlier_.set(kB);
    EXPECT_TRUE(probe.end_replaced_client(home_.profile(), disconnected, kDecided, revoke));
    EXPECT_EQ(revoked, queued ? kQueuedB : Queued{});
    EXPECT_TRUE(ops_.calls.empty());
    EXPECT_EQ(record()->phase, MigrationPhase::rolled_back);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
  }
}

// The kept copy is the only trace of the client the takeover replaced. While the copy cannot be read, the
// disconnection's end of the takeover changes nothing. Once it can, the takeover ends: its record is rolled
// back and its task switched on again whether or not the outbox takes the client, and the copy goes only
// once it has (otherwise the next start's resumption queues it, never putting it back).
TEST_F(TakeoverTest, ADisconnectionKeepsTheCopyUntilItsClientIsQueued) {
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  LegacyInstallationProbe probe(nullptr, operations, kept);
  std::vector<std::string> revoked;
  bool queues = false;
  const auto revoke = [&](std::string_view id, const support::SecretString&) {
    revoked.emplace_back(id);
    return queues;
  };
  struct Case {
    const char* name;
    bool readable;
    bool queues;
    std::vector<std::string> revoked;
    bool copy_goes;
    std::vector<std::string> operations;
    MigrationPhase phase;
  };
  const std::vector<Case> cases = {
      {"the copy not read", false, true, {}, false, {}, MigrationPhase::adopted},
      {"the outbox not written", true, false, {"client-b"}, false, {"enable"}, MigrationPhase::rolled_back},
      {"the client queued", true, true, {"client-b"}, true, {"enable"}, MigrationPhase::rolled_back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(migration_state_path(home_.profile()));
    earlier_.clear();
    take_over_cut_short();
    ASSERT_EQ(earlier_.stored(), kB);
    ops_.calls.clear();
    revoked.clear();
    queues = c.queues;
    if (!c.readable) earlier_.fail_reads(MemorySecretStore::Error::StoreFailed);
    EXPECT_EQ(probe.end_replaced_client(home_.profile(), "legacy-a", kDecided, revoke), c.copy_goes);
    earlier_.fail_reads(std::nullopt);
    EXPECT_EQ(revoked, c.revoked);
    EXPECT_EQ(earlier_.stored(), c.copy_goes ? std::nullopt : std::optional<std::string>(kB));
    EXPECT_EQ(ops_.operations(), c.operations);
    EXPECT_EQ(record()->phase, c.phase);
    if (c.phase != MigrationPhase::rolled_back || c.copy_goes) continue;
    // The next start: a copy whose takeover has ended is queued, never put back over the stored client.
    queued_.clear();
    const std::string stored = store_.stored().value();
    EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
    EXPECT_EQ(store_.stored(), stored);
    EXPECT_EQ(queued_, kQueuedB);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
  }
}

// Once the service may have recorded the copy's client, nothing puts that client back: the process ends
// (a throw stands in for the kill) right after the client reached the service, or while the scheduler tool
// that switches the task on again hangs, and the next start finds the takeover ended and keeps the stored
// client. The copy is gone before the tool runs.
TEST_F(TakeoverTest, AClientToldToTheServiceAtADisconnectionNeverComesBack) {
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  LegacyInstallationProbe probe(nullptr, operations, kept);
  for (const bool in_the_tool : {false, true}) {
    SCOPED_TRACE(in_the_tool ? "killed while the scheduler tool hangs" : "killed once the service recorded it");
    std::filesystem::remove(migration_state_path(home_.profile()));
    earlier_.clear();
    take_over_cut_short();
    const std::string legacy_text = store_.stored().value();
    std::optional<MigrationPhase> phase_when_told;
    const auto told_to_service = [&](std::string_view, const support::SecretString&) -> bool {
      phase_when_told = record()->phase;
      if (!in_the_tool) throw std::runtime_error("the process ended");
      return true;
    };
    ops_.during_enable = [&] {
      EXPECT_EQ(earlier_.stored(), std::nullopt) << "the copy goes before the tool";
      throw std::runtime_error("the process ended");
    };
    EXPECT_THROW((void)probe.end_replaced_client(home_.profile(), "legacy-a", kDecided, told_to_service), std::runtime_error);
    ops_.during_enable = nullptr;
    EXPECT_EQ(phase_when_told, MigrationPhase::rolled_back);

    queued_.clear();
    EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
    EXPECT_EQ(store_.stored(), legacy_text);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
  }
}

// A disconnection is the user's way out, whatever the takeover's record says: with a record that is there
// but gives no record (not a file, damaged text, another version), the copy's client is known from the
// copy itself, so it is queued and the copy removed. Only what needs the record is left out (the task
// stays as it is, the record as it was), and the log says so.
TEST_F(TakeoverTest, ADisconnectionQueuesTheKeptClientWhateverTheRecordSays) {
  const auto path = migration_state_path(home_.profile());
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  LegacyInstallationProbe probe(nullptr, operations, kept);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"a folder in its place",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
      {"text that is no record", [&] { std::ofstream(path, std::ios::trunc) << "{\"version\": 1, \"phase\": \"ado"; }},
      {"a record of another version",
       [&] {
         std::string text = LegacyHome::contents(path);
         std::ofstream(path, std::ios::trunc) << text.replace(text.find("\"version\": 1"), 12, "\"version\": 2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    earlier_.clear();
    take_over_cut_short();
    ASSERT_EQ(earlier_.stored(), kB);
    c.spoil();
    const auto spoiled = std::filesystem::is_regular_file(path) ? LegacyHome::contents(path) : std::string();
    ops_.calls.clear();
    Queued revoked;
    ::testing::internal::CaptureStderr();
    const bool ended = probe.end_replaced_client(home_.profile(), "legacy-a", kDecided, [&](std::string_view id,
                                                                                  const support::SecretString& token) {
      revoked.emplace_back(id, token.view());
      return true;
    });
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(path.string()), std::string::npos);
    EXPECT_TRUE(ended);
    EXPECT_EQ(revoked, kQueuedB);
    EXPECT_EQ(earlier_.stored(), std::nullopt);
    EXPECT_TRUE(ops_.calls.empty());
    EXPECT_EQ(std::filesystem::is_regular_file(path) ? LegacyHome::contents(path) : std::string(), spoiled);
  }
}

// A kept copy whose items hold different texts (another tool's item, a restored keyring, a session
// collection) names a client per item, and none of them is the one to put back. Whichever way the copy
// goes (a disconnection, a new connection, a start, a takeover that resumes first), each item's client is
// queued first, but for the client still stored and a text that names none. While the outbox has not
// taken them all, or the copy is locked, the copy stays as it is for the next try.
TEST_F(TakeoverTest, ACopyOfSeveralItemsGoesOnlyOnceEachOfItsClientsIsQueued) {
  constexpr std::string_view kY = R"({"client":{"id":"client-y","clientToken":"ty"},"releaseTrust":null})";
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  std::size_t room = 0;  // how many more clients the outbox takes
  const connection::LegacyProbe::RevokeClient queue = [&](std::string_view id, const support::SecretString& token) {
    if (room == 0) return false;
    --room;
    queued_.emplace_back(id, token.view());
    return true;
  };
  const KeptClient kept_client{.store = earlier_, .queue = queue};
  LegacyInstallationProbe probe(nullptr, operations, kept, queue);

  struct Path {
    std::string_view name;
    std::function<bool()> went;  // the path's answer: whether the copy went
    std::vector<std::string> operations;
    MigrationPhase phase;
    bool ends_takeover = false;  // whether it ends the takeover even while the copy stays
  };
  const std::vector<Path> paths = {
      {"a disconnection", [&] { return probe.end_replaced_client(home_.profile(), "legacy-a", kDecided, queue); },
       {"enable"}, MigrationPhase::rolled_back, true},
      {"a new connection", [&] { return forget_kept_client(kept_client, "legacy-a"); }, {}, MigrationPhase::adopted},
      {"a start",
       [&] {
         EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_client, ops_), std::nullopt);
         return earlier_.items().empty();
       },
       {}, MigrationPhase::adopted},
      {"a takeover",
       [&] {
         return take_over_legacy_installation(home_.profile(), installation_, "tok-a", store_, &kept_client, ops_,
                                              "2026-12-13T11:00:00Z")
             .has_value();
       },
       {"disable"}, MigrationPhase::disabled},
  };
  struct Copy {
    std::string_view name;
    std::string second_item;
    Queued queued;
    bool locked = false;
  };
  store_.set(kB);
  (void)take_over_legacy_installation(home_.profile(), installation_, "tok-a", store_, nullptr, ops_, kStarted);
  const std::string legacy_text = store_.stored().value();
  const std::vector<Copy> copies = {
      {"another client's", std::string(kY), {{"client-b", "tb"}, {"client-y", "ty"}}},
      {"the stored client's", legacy_text, kQueuedB},
      {"one that names no client", "not a client", kQueuedB},
      {"another client's, locked", std::string(kY), {}, true},
  };
  for (const Path& path : paths) {
    for (const Copy& copy : copies) {
      for (const std::size_t taken : {0u, 1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << path.name << ", a second item " << copy.name << ", the outbox takes "
                                          << taken);
        std::filesystem::remove(migration_state_path(home_.profile()));
        earlier_.fail_reads(std::nullopt);
        earlier_.clear();
        take_over_cut_short();
        ASSERT_EQ(store_.stored(), legacy_text);
        earlier_.add_item(copy.second_item);
        if (copy.locked) earlier_.fail_reads(MemorySecretStore::Error::AccessDenied);
        ops_.calls.clear();
        queued_.clear();
        room = taken;

        const bool went = path.went();

        const bool goes = !copy.locked && taken >= copy.queued.size();
        EXPECT_EQ(went, goes);
        EXPECT_EQ(queued_, copy.locked ? Queued{} : Queued(copy.queued.begin(), copy.queued.begin() +
                                                                      std::min(taken, copy.queued.size())));
        const std::vector<std::string> whole_copy{std::string(kB), copy.second_item};
        EXPECT_EQ(earlier_.items(), goes ? std::vector<std::string>() : whole_copy);
        // A disconnection ends the takeover once it can read the copy, whether or not the copy goes.
        const bool ended = goes || (path.ends_takeover && !copy.locked);
        EXPECT_EQ(ops_.operations(), ended ? path.operations : std::vector<std::string>{});
        EXPECT_EQ(record()->phase, ended ? path.phase : MigrationPhase::adopted);
        EXPECT_EQ(store_.stored(), legacy_text);
      }
    }
  }
}

// A new connection replaces whatever a takeover kept: the kept client goes to the outbox before its copy
// goes, unless it is the new one, and its copy stays while the outbox does not take it.
TEST_F(TakeoverTest, ANewConnectionQueuesTheKeptClientBeforeItsCopyGoes) {
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  LegacyInstallationProbe probe(nullptr, std::make_shared<ScriptedSchedulerOps>(), kept, queue_);
  struct Case {
    std::string_view connected;
    bool refuses;
    bool queued;
  };
  for (const auto& [connected, refuses, queued] :
       {Case{"client-c", false, true}, Case{"client-c", true, false}, Case{"client-b", false, false}}) {
    SCOPED_TRACE(::testing::Message() << connected << (refuses ? ", the outbox refuses" : ""));
    earlier_.set(kB);
    queued_.clear();
    queue_refuses_ = refuses;
    probe.forget_replaced_client(connected);
    EXPECT_EQ(queued_, queued ? kQueuedB : Queued{});
    EXPECT_EQ(earlier_.stored(), refuses ? std::optional<std::string>(kB) : std::nullopt);
  }
}

// A disconnection ends while a takeover cut short still keeps B's copy, and the copy's removal fails:
// the emptied store stays empty, and neither a new takeover nor a new connection ever gets B back.
TEST_F(TakeoverTest, ACopyWhoseRemovalFailedAtADisconnectionNeverComesBack) {
  store_.set(kB);
  ops_.during_disable = [] { throw std::runtime_error("the process ended"); };
  EXPECT_THROW((void)take_over(), std::runtime_error);
  ops_.during_disable = nullptr;
  ASSERT_EQ(earlier_.stored(), kB);
  ASSERT_EQ(record()->phase, MigrationPhase::adopted);

  // The disconnection's two steps: the copy is forgotten, but its removal fails; the stored client goes.
  const std::shared_ptr<const connection::SecretStore> kept(&earlier_, [](const connection::SecretStore*) {});
  const std::shared_ptr<LegacySchedulerOps> operations(&ops_, [](LegacySchedulerOps*) {});
  LegacyInstallationProbe probe(nullptr, operations, kept, queue_);
  earlier_.fail_removes(MemorySecretStore::Error::StoreFailed);
  probe.forget_replaced_client("legacy-a");
  ASSERT_TRUE(connection::delete_stored_client(store_));

  EXPECT_EQ(probe.resume_interrupted_takeover(home_.profile(), store_), std::nullopt);
  EXPECT_EQ(store_.stored(), std::nullopt);
  EXPECT_EQ(earlier_.stored(), kB) << "still there: its removal keeps failing";
  // A takeover that follows adopts the legacy client over nothing and keeps no copy of its own.
  const auto state = take_over("2026-12-13T11:00:00Z");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->replaced_client_id, std::nullopt);
  EXPECT_EQ(parse_stored_client_id(store_.stored().value()), "legacy-a");
  // Nor does a copy come back once a cut-short takeover's store is emptied and connected anew.
  earlier_.fail_removes(std::nullopt);
  EXPECT_EQ(resume_interrupted_takeover(home_.profile(), store_, kept_, ops_), std::nullopt);
  EXPECT_EQ(earlier_.stored(), std::nullopt);
  EXPECT_EQ(parse_stored_client_id(store_.stored().value()), "legacy-a");
}

TEST(StoredClientId, ReadsClientIdOnly) {
  EXPECT_EQ(parse_stored_client_id(R"({"client":{"id":"x"}})"), "x");
  EXPECT_EQ(parse_stored_client_id(R"({"client":{"id":7}})"), std::nullopt);
  EXPECT_EQ(parse_stored_client_id(R"({"id":"x"})"), std::nullopt);
  EXPECT_EQ(parse_stored_client_id("nope"), std::nullopt);
}

}  // namespace
}  // namespace halvenor::legacy
