// Keyring calls with a time bound: a store that never answers ends as a refused read or a failed
// write; one that answers in time is passed through unchanged; the unlock prompt is never cut. The calls
// on one store run in the order they were made, so that a write that ran out of time is read back as
// what it left, or as unknown; a call given up before its turn never runs, and calls waiting behind one
// that hangs hold no thread.

#include "connection/bounded_secret_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "connection/stored_records.hpp"
#include "support/task_pool.hpp"
#include "testing/memory_secret_store.hpp"

namespace halvenor::connection {
namespace {

using testing::MemorySecretStore;

// The bound is what the test waits for when the store hangs; the store itself never answers in it.
constexpr auto kShortBound = std::chrono::milliseconds(50);
// Far beyond any answer under load: a store that answers is never cut.
constexpr auto kPatientBound = std::chrono::minutes(10);

template <class Result>
std::optional<SecretStoreError> error_of(const Result& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A keyring whose writes hang until the test lets them go, and then land; meanwhile reads answer at once
// with what the entry held before, as separate calls to a Secret Service do.
class LateWriteStore final : public SecretStore {
 public:
  explicit LateWriteStore(std::shared_ptr<MemorySecretStore> memory) : memory_(std::move(memory)) {}
  SecretStoreResult<std::optional<support::SecretString>> read() const override { return memory_->read(); }
  SecretStoreResult<std::vector<support::SecretString>> read_items() const override { return memory_->read_items(); }
  SecretStoreResult<void> write(std::string_view text) const override {
    {
      std::unique_lock held(mutex_);
      released_.wait(held, [&] { return !holding_; });
    }
    return memory_->write(text);
  }
  SecretStoreResult<void> remove() const override { return memory_->remove(); }
  void request_unlock() const override {}

  void release() const {
    {
      std::lock_guard held(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }

 private:
  std::shared_ptr<MemorySecretStore> memory_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable bool holding_ = true;
};

// An entry whose first write, of "after" over "before", hangs until the test lets it go and lands then;
// its caller gave up at the short bound. The write is let go when the test ends.
struct BehindAHungWrite {
  BehindAHungWrite() { EXPECT_EQ(error_of(store->write("after")), SecretStoreError::StoreFailed); }
  ~BehindAHungWrite() { inner->release(); }
  BehindAHungWrite(const BehindAHungWrite&) = delete;
  BehindAHungWrite& operator=(const BehindAHungWrite&) = delete;

  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>("before");
  std::shared_ptr<LateWriteStore> inner = std::make_shared<LateWriteStore>(memory);
  std::shared_ptr<const SecretStore> store = bounded_secret_store(inner, kShortBound);
  std::shared_ptr<const SecretStore> patient = bounded_secret_store(inner, kPatientBound);
};

TEST(BoundedSecretStore, AStoreThatAnswersIsPassedThrough) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  const auto store = bounded_secret_store(inner, kPatientBound);
  EXPECT_EQ(store->read().value()->view(), "text");
  inner->add_item("other item");
  EXPECT_EQ(store->read_items().value().size(), 2u);
  EXPECT_TRUE(store->write("other").has_value());
  EXPECT_EQ(inner->stored(), "other");
  EXPECT_TRUE(store->remove().has_value());
  EXPECT_EQ(inner->stored(), std::nullopt);
  inner->fail_reads(SecretStoreError::StoreFailed);
  EXPECT_EQ(store->read().error(), SecretStoreError::StoreFailed);
}

TEST(BoundedSecretStore, AHungReadAnswersThatTheStoreDidNotAnswer) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  inner->hold_reads();
  const auto store = bounded_secret_store(inner, kShortBound);
  EXPECT_EQ(store->read().error(), SecretStoreError::TimedOut);
  inner->release_reads();  // the late answer is dropped
}

TEST(BoundedSecretStore, AReadThatThrowsStillDoesNotComplete) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  inner->throw_on_read(true);
  const auto store = bounded_secret_store(inner, kPatientBound);
  EXPECT_ANY_THROW((void)store->read());
  // Its turn ended with it: the calls after it still run.
  inner->throw_on_read(false);
  EXPECT_EQ(store->read().value()->view(), "text");
}

// A write runs out of time and goes on in the background. A read made after it, through the same bounded
// store or another one over the same entry, waits for it: it runs out of time as well (the write's
// outcome is unknown) rather than answer with what the write replaces, and once the write has landed it
// reads what the write left.
TEST(BoundedSecretStore, ACallRunsOnlyAfterTheCallsMadeBeforeIt) {
  const BehindAHungWrite entry;
  EXPECT_EQ(error_of(entry.store->read()), SecretStoreError::TimedOut);
  EXPECT_EQ(error_of(entry.store->read_items()), SecretStoreError::TimedOut);
  EXPECT_EQ(write_landed(*entry.store, "after"), WriteLanded::unknown);
  entry.inner->release();
  EXPECT_EQ(write_landed(*entry.patient, "after"), WriteLanded::yes);
  EXPECT_EQ(entry.memory->items(), std::vector<std::string>{"after"});
}

// The outbox's read-modify-write over a keyring whose write answers failure after its bound and then
// lands: the read-back sees the entry queued, so the client counts as queued (a caller that thinks it was
// not would keep, or send again, what the outbox already holds).
TEST(BoundedSecretStore, AnOutboxWriteThatRanOutOfTimeButLandedCountsAsQueued) {
  auto memory = std::make_shared<MemorySecretStore>();
  const auto inner = std::make_shared<LateWriteStore>(memory);
  // Writes through the short bound, which the held write outlives; everything else through the patient
  // one. The held write lands as soon as its caller was told it failed.
  class Outbox final : public SecretStore {
   public:
    explicit Outbox(std::shared_ptr<const LateWriteStore> inner)
        : inner_(inner),
          hasty_(bounded_secret_store(inner, kShortBound)),
          patient_(bounded_secret_store(inner, kPatientBound)) {}
    SecretStoreResult<std::optional<support::SecretString>> read() const override { return patient_->read(); }
    SecretStoreResult<void> write(std::string_view text) const override {
      auto written = hasty_->write(text);
      inner_->release();
      return written;
    }
    SecretStoreResult<void> remove() const override { return patient_->remove(); }
    void request_unlock() const override {}

   private:
    std::shared_ptr<const LateWriteStore> inner_;
    std::shared_ptr<const SecretStore> hasty_;
    std::shared_ptr<const SecretStore> patient_;
  };
  const Outbox outbox(inner);
  const PendingRevocation client{.client_id = "client-b", .client_token = "tb"};

  EXPECT_TRUE(add_pending_revocations(outbox, std::span(&client, 1)).has_value());
  const auto queued = parse_pending_revocations(memory->stored().value_or(""));
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ(queued->front().client_id, "client-b");
}

// Calls made behind a write that hangs, each given up at its bound while the write still runs: when the
// write has landed, none of them reaches the store (a given-up write would overwrite what its caller was
// told failed, a given-up removal would delete it), and a call made afterwards still runs after the write.
TEST(BoundedSecretStore, ACallGivenUpBeforeItsTurnNeverRuns) {
  const BehindAHungWrite entry;
  const auto& store = entry.store;
  const struct {
    const char* call;
    std::function<std::optional<SecretStoreError>()> make;
    SecretStoreError answer;
  } given_up[] = {
      {"read", [&] { return error_of(store->read()); }, SecretStoreError::TimedOut},
      {"read_items", [&] { return error_of(store->read_items()); }, SecretStoreError::TimedOut},
      {"write", [&] { return error_of(store->write("given up")); }, SecretStoreError::StoreFailed},
      {"remove", [&] { return error_of(store->remove()); }, SecretStoreError::StoreFailed},
  };
  for (const auto& call : given_up) EXPECT_EQ(call.make(), call.answer) << call.call;

  entry.inner->release();
  EXPECT_EQ(write_landed(*entry.patient, "after"), WriteLanded::yes);
  EXPECT_EQ(entry.memory->items(), std::vector<std::string>{"after"});
  // The held write and the read-back alone.
  EXPECT_EQ(entry.memory->writes(), 1u);
  EXPECT_EQ(entry.memory->reads(), 1u);
  EXPECT_EQ(entry.memory->removes(), 0u);
}

// A keyring that stopped answering while the window keeps asking: hundreds of reads from callers side by
// side, more than the blocking pool has threads, queue behind one write that never answers. Each is
// refused at its bound; none of them keeps a thread of the pool, which goes on running other jobs.
TEST(BoundedSecretStore, CallsBehindAHungCallHoldNoThread) {
  auto& pool = support::blocking_pool();
  const std::size_t threads_before = pool.thread_count();
  const BehindAHungWrite entry;
  const auto& store = entry.store;

  constexpr std::size_t kCallers = 10;
  constexpr std::size_t kReadsEach = 53;
  std::atomic<std::size_t> refused = 0;
  {
    std::vector<std::jthread> callers;
    for (std::size_t caller = 0; caller < kCallers; ++caller) {
      callers.emplace_back([&] {
        for (std::size_t read = 0; read < kReadsEach; ++read) {
          if (error_of(store->read()) == SecretStoreError::TimedOut) ++refused;
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), kCallers * kReadsEach);
  // The worker held by the write, and a few for other jobs of this process that may start meanwhile.
  EXPECT_LE(pool.thread_count(), threads_before + 4);
  // The bound only ends a hang: on a pool that every refused read left a thread in, it never runs.
  auto unrelated = pool.run_blocking([] { return 1; });
  EXPECT_TRUE(unrelated.wait_for(std::chrono::seconds(60)));
}

TEST(BoundedSecretStore, TheUnlockPromptIsNotCut) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  inner->fail_reads(SecretStoreError::AccessDenied);
  inner->unlock_clears_read_failure(true);
  bool prompt_outlived_the_bound = false;
  inner->at_unlock_prompt([&] {
    std::this_thread::sleep_for(kShortBound * 4);  // the user takes longer than any call may
    prompt_outlived_the_bound = true;
  });
  const auto store = bounded_secret_store(inner, kShortBound);
  store->request_unlock();
  EXPECT_TRUE(prompt_outlived_the_bound);
  // Unlocked: read from the store itself, since a read through the short bound is cut whenever a busy
  // machine keeps its job from running for that long.
  EXPECT_EQ(inner->read().value()->view(), "text");
}

}  // namespace
}  // namespace halvenor::connection
