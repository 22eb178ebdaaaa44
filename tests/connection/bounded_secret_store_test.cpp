// Keyring calls with a time bound: a store that never answers ends as a refused read or a failed
// write; one that answers in time is passed through unchanged; the unlock prompt is never cut.

#include "connection/bounded_secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/memory_secret_store.hpp"

namespace halvenor::connection {
namespace {

using testing::MemorySecretStore;

// The bound is what the test waits for when the store hangs; the store itself never answers in it.
constexpr auto kShortBound = std::chrono::milliseconds(50);

TEST(BoundedSecretStore, AStoreThatAnswersIsPassedThrough) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  // Far beyond any answer under load: a store that answers is never cut.
  const auto store = bounded_secret_store(inner, std::chrono::minutes(10));
  EXPECT_EQ(store->read().value()->view(), "text");
  EXPECT_TRUE(store->write("other").has_value());
  EXPECT_EQ(inner->stored(), "other");
  EXPECT_TRUE(store->remove().has_value());
  EXPECT_EQ(inner->stored(), std::nullopt);
  inner->fail_reads(SecretStoreError::StoreFailed);
  EXPECT_EQ(store->read().error(), SecretStoreError::StoreFailed);
}

TEST(BoundedSecretStore, AHungReadCountsAsRefusedAccess) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  inner->hold_reads();
  const auto store = bounded_secret_store(inner, kShortBound);
  EXPECT_EQ(store->read().error(), SecretStoreError::AccessDenied);
  inner->release_reads();  // the late answer is dropped
}

TEST(BoundedSecretStore, AReadThatThrowsStillDoesNotComplete) {
  auto inner = std::make_shared<MemorySecretStore>("text");
  inner->throw_on_read(true);
  const auto store = bounded_secret_store(inner, std::chrono::minutes(10));
  EXPECT_ANY_THROW((void)store->read());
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
