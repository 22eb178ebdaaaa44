// Every buffer that held a stored text is zero when it is released, on the success and the failure paths.
// Released blocks are searched for a marker that only the whole text contains (a key, its colon and the
// start of its value: no single parsed value holds it).

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "connection/stored_records.hpp"
#include "testing/memory_secret_store.hpp"
#include "testing/released_blocks.hpp"

namespace halvenor::connection {
namespace {

using testing::MemorySecretStore;

// The key, its colon and the start of the token appear together only in the whole stored text,
// never in one parsed value, so a released block holding the marker was a copy of the whole text.
constexpr std::string_view kMarker = R"("clientToken":"zz-marker)";

// Counts the blocks released during the action that still held the marker when they were freed.
template <class Action>
int marked_blocks_released_by(Action action) {
  return testing::marked_blocks_released_by({kMarker}, action);
}

// The padding keeps the text beyond any short-string buffer, so every copy is a heap block the
// watch can see.
const std::string kValidClient =
    R"({"client":{"id":"c1","clientToken":"zz-marker-token","displayName":"PC","providers":["codex"],)"
    R"("updatePolicy":"manual","padding":"the text is long enough to live on the heap"},"releaseTrust":null})";
// The blank display name makes the full reader refuse this text, to exercise the failure path.
const std::string kInvalidClient =
    R"({"client":{"id":"c1","clientToken":"zz-marker-token","displayName":"   ","providers":["codex"],)"
    R"("updatePolicy":"manual"},"releaseTrust":null})";
const std::string kOutbox = R"([{"clientId":"a","clientToken":"zz-marker-a"},{"clientId":"b","clientToken":"t"}])";
// The third key makes this outbox Invalid.
const std::string kBadOutbox = R"([{"clientId":"a","clientToken":"zz-marker-a","third":1}])";

// Checks the watch itself: an ordinary string copy released without zeroing is counted once.
TEST(SecretZeroing, TheWatchSeesAnUnzeroedRelease) {
  EXPECT_EQ(marked_blocks_released_by([] { std::string copy = kValidClient; }), 1);
}

// Each reader must release no block still holding the marker, whether it succeeds or refuses.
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

// The writers must zero what they serialised or copied, including the old outbox text read before
// a change and the text of a write the store refused.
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
