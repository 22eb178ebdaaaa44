// Every buffer that held a stored text is zero when it is released, on the success and the failure paths.
// This program replaces the global operator delete: while a test watches, each released block is searched
// for a marker that only the whole text contains (a key, its colon and the start of its value: no single
// parsed value holds it).

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "connection/stored_records.hpp"
#include "testing/memory_secret_store.hpp"

namespace {

constexpr std::string_view kMarker = R"("clientToken":"zz-marker)";

std::atomic<bool> g_watching{false};
std::atomic<int> g_marked_blocks{0};

void inspect(void* block) noexcept {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
  if (bytes.find(kMarker) != std::string_view::npos) g_marked_blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Replaced in pairs so that every block comes from malloc and goes back to free. Kept out of line: the
// compiler must not match the free() below against the new-expressions of the tests.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }

namespace halvenor::connection {
namespace {

using testing::MemorySecretStore;

// Runs `action` while released blocks are searched; returns how many still held the marker.
template <class Action>
int marked_blocks_released_by(Action action) {
  g_marked_blocks = 0;
  g_watching = true;
  action();
  g_watching = false;
  return g_marked_blocks.load();
}

const std::string kValidClient =
    R"({"client":{"id":"c1","clientToken":"zz-marker-token","displayName":"PC","providers":["codex"],)"
    R"("updatePolicy":"manual","padding":"the text is long enough to live on the heap"},"releaseTrust":null})";
const std::string kInvalidClient =
    R"({"client":{"id":"c1","clientToken":"zz-marker-token","displayName":"   ","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
const std::string kOutbox = R"([{"clientId":"a","clientToken":"zz-marker-a"},{"clientId":"b","clientToken":"t"}])";
const std::string kBadOutbox = R"([{"clientId":"a","clientToken":"zz-marker-a","third":1}])";

TEST(SecretZeroing, TheWatchSeesAnUnzeroedRelease) {
  EXPECT_EQ(marked_blocks_released_by([] { std::string copy = kValidClient; }), 1);
}

TEST(SecretZeroing, ReadersZeroTheStoredTextOnEveryPath) {
  const MemorySecretStore valid(kValidClient);
  const MemorySecretStore invalid(kInvalidClient);
  const MemorySecretStore bad_id(R"({"client":{"id":"","clientToken":"zz-marker-token"}})");
  const MemorySecretStore outbox(kOutbox);
  const MemorySecretStore bad_outbox(kBadOutbox);

  bool full_read = false;
  EXPECT_EQ(marked_blocks_released_by([&] { full_read = read_stored_client(valid).has_value(); }), 0);
  EXPECT_TRUE(full_read);
  bool id_read = false;
  EXPECT_EQ(marked_blocks_released_by([&] { id_read = read_stored_client_id(valid).has_value(); }), 0);
  EXPECT_TRUE(id_read);
  SecretStoreError refused{};
  EXPECT_EQ(marked_blocks_released_by([&] { refused = read_stored_client(invalid).error(); }), 0);
  EXPECT_EQ(refused, SecretStoreError::Invalid);
  EXPECT_EQ(marked_blocks_released_by([&] { refused = read_stored_client_id(bad_id).error(); }), 0);
  EXPECT_EQ(refused, SecretStoreError::Invalid);
  std::size_t entries = 0;
  EXPECT_EQ(marked_blocks_released_by([&] { entries = read_pending_revocations(outbox).value().size(); }), 0);
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(marked_blocks_released_by([&] { refused = read_pending_revocations(bad_outbox).error(); }), 0);
  EXPECT_EQ(refused, SecretStoreError::Invalid);
}

TEST(SecretZeroing, WritersZeroTheTextTheyWrote) {
  MemorySecretStore client;
  SecretStoreResult<void> written;
  EXPECT_EQ(marked_blocks_released_by(
                [&] { written = write_stored_client(client, support::SecretString::copy_of(kValidClient)); }),
            0);
  EXPECT_TRUE(written.has_value());

  MemorySecretStore outbox(kOutbox);
  SecretStoreResult<void> added;
  SecretStoreResult<void> replaced;
  EXPECT_EQ(marked_blocks_released_by([&] {
              added = add_pending_revocation(outbox, "c", "zz-marker-c");
              replaced = write_pending_revocations(outbox, {{"d", "zz-marker-d"}});
            }),
            0);
  EXPECT_TRUE(added.has_value() && replaced.has_value());
  EXPECT_EQ(outbox.stored(), R"([{"clientId":"d","clientToken":"zz-marker-d"}])");

  MemorySecretStore failing(kOutbox);
  failing.fail_writes(SecretStoreError::StoreFailed);
  EXPECT_EQ(marked_blocks_released_by([&] { added = add_pending_revocation(failing, "c", "t"); }), 0);
  EXPECT_EQ(added, std::unexpected(SecretStoreError::StoreFailed));
}

}  // namespace
}  // namespace halvenor::connection
