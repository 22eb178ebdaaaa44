// The Secret Service entry against a real gnome-keyring daemon. Each test process starts its own
// session bus (without service activation, so no unlock prompt can appear and no second, locked daemon
// can be started behind our back) and its own unlocked keyring in a temporary home: locking the
// collection here touches no other test.

#include "platform/linux/credential_entry.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/keyring_items.hpp"
#include "testing/private_session.hpp"

namespace halvenor::platform::linux_impl {
namespace {

using connection::SecretStoreError;

[[maybe_unused]] ::testing::Environment* const kKeyring =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateSession(testing::PrivateSession::Keyring::unlocked));

// libsecret handles for the tests' own steps behind the entry's back.
struct Session {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, nullptr);
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    g_object_unref(collection);
    g_object_unref(service);
  }

  static void lock() { testing::lock_login_collection(); }
  // Unlocks with the keyring's password, as the desktop's prompt would after the user typed it.
  static void unlock_with_password() { testing::unlock_login_collection(); }
};

const CredentialEntry kClient{"com.halvenor.zentrik", "managed-client"};
const CredentialEntry kOutbox{"com.halvenor.zentrik", "pending-revocations"};

// The keyring lives as long as the process; each test starts from empty entries.
class CredentialEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kClient.remove().has_value());
    ASSERT_TRUE(kOutbox.remove().has_value());
  }
};

std::optional<std::string> read_text(const CredentialEntry& entry) {
  auto read = entry.read();
  EXPECT_TRUE(read.has_value());
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

TEST_F(CredentialEntryTest, RoundTripsBothAccountsIndependently) {
  EXPECT_EQ(read_text(kClient), std::nullopt);
  using namespace std::string_literals;
  const std::string unusual = "{\"name\":\"Ёлка — ключ ✓ 𝄞\",\"q\":\"\\\"\\n\"}\t\0 "s;
  ASSERT_TRUE(kClient.write(unusual).has_value());
  ASSERT_TRUE(kOutbox.write("[{\"clientId\":\"a\",\"clientToken\":\"t\"}]").has_value());
  EXPECT_EQ(read_text(kClient), unusual);
  EXPECT_EQ(read_text(kOutbox), "[{\"clientId\":\"a\",\"clientToken\":\"t\"}]");

  ASSERT_TRUE(kClient.write("second").has_value());
  EXPECT_EQ(read_text(kClient), "second");

  ASSERT_TRUE(kClient.remove().has_value());
  EXPECT_EQ(read_text(kClient), std::nullopt);
  EXPECT_EQ(read_text(kOutbox), "[{\"clientId\":\"a\",\"clientToken\":\"t\"}]");
  EXPECT_TRUE(kClient.remove().has_value()) << "removing nothing succeeds";

  // Another service name is another item.
  const CredentialEntry other{"com.halvenor.other", "managed-client"};
  ASSERT_TRUE(other.write("other").has_value());
  EXPECT_EQ(read_text(kClient), std::nullopt);
  EXPECT_EQ(read_text(other), "other");
}

TEST_F(CredentialEntryTest, RefusesTextsOverTheSizeLimitAndKeepsTheEarlierSecret) {
  const std::string clef = "𝄞";  // two UTF-16 code units
  const std::string at_limit = std::string(1278, 'a') + clef;
  ASSERT_TRUE(kClient.write(at_limit).has_value());
  EXPECT_EQ(read_text(kClient), at_limit);

  std::string cyrillic;
  for (int i = 0; i < 1281; ++i) cyrillic += "я";
  for (const std::string& too_large : {std::string(1279, 'a') + clef, cyrillic, std::string(4000, 'x')}) {
    EXPECT_EQ(kClient.write(too_large), std::unexpected(SecretStoreError::StoreFailed));
    EXPECT_EQ(read_text(kClient), at_limit);
  }
  EXPECT_EQ(kClient.write("\xff"), std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(read_text(kClient), at_limit);
}

TEST_F(CredentialEntryTest, LockedCollectionIsAccessDeniedNeverNothingStored) {
  ASSERT_TRUE(kClient.write("kept").has_value());
  const Session session;
  session.lock();

  EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::AccessDenied));
  EXPECT_EQ(kOutbox.read(), std::unexpected(SecretStoreError::AccessDenied)) << "nothing stored, but locked";
  EXPECT_EQ(kOutbox.write("x"), std::unexpected(SecretStoreError::StoreFailed));

  // No prompt can be shown in this session: the request returns and the entry stays locked.
  kClient.request_unlock();
  EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::AccessDenied));

  session.unlock_with_password();
  EXPECT_EQ(read_text(kClient), "kept");
  EXPECT_EQ(read_text(kOutbox), std::nullopt);
}

// What is stored there does not read as one text, however often it is asked: no valid record of the
// entry, as a text that does not parse. Only a lock keeps it from being looked at.
TEST_F(CredentialEntryTest, SecretsThatDoNotReadAsOneTextAreInvalidAndLockedStillDenied) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a secret that is not UTF-8",
       [] { testing::plant_keyring_item("managed-client", "\xff\xfe", SECRET_COLLECTION_DEFAULT, false); }},
      {"identical copies of a secret that is not UTF-8",
       [] {
         testing::plant_keyring_item("managed-client", "\xff\xfe", SECRET_COLLECTION_DEFAULT, false);
         testing::plant_keyring_item("managed-client", "\xff\xfe", SECRET_COLLECTION_SESSION, true);
       }},
      {"another text in another collection",
       [] {
         ASSERT_TRUE(kClient.write("text").has_value());
         testing::plant_keyring_item("managed-client", "other", SECRET_COLLECTION_SESSION, false);
       }},
      {"two items in one collection",
       [] {
         ASSERT_TRUE(kClient.write("text").has_value());
         testing::plant_keyring_item("managed-client", "other", SECRET_COLLECTION_DEFAULT, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kOutbox.write("outbox").has_value());
    c.plant();
    EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::Invalid));
    EXPECT_EQ(read_text(kOutbox), "outbox");

    Session::lock();
    EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::AccessDenied));
    Session::unlock_with_password();
    EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::Invalid));

    // Removing clears every copy.
    ASSERT_TRUE(kClient.remove().has_value());
    EXPECT_EQ(read_text(kClient), std::nullopt);
  }
}

std::vector<std::string> item_texts(const CredentialEntry& entry) {
  auto items = entry.read_items();
  EXPECT_TRUE(items.has_value());
  std::vector<std::string> texts;
  if (items) {
    for (const auto& item : *items) texts.emplace_back(item.view());
  }
  std::ranges::sort(texts);
  return texts;
}

// A second item under the entry's attributes, beside the one the program wrote: a copy of its text or
// another client's record, in the same collection or in the session collection (gone at logout). The
// store replaces only one item of the default collection, so a write deletes the rest itself.
TEST_F(CredentialEntryTest, AnEntryOfTwoItemsReadsAsOneTextWhenTheyAgreeAndAWriteOrRemovalLeavesNoOther) {
  struct Case {
    std::string name;
    const char* collection;
    std::string second;
  };
  const std::string written = R"({"client":{"id":"X"}})";
  const std::vector<Case> cases = {
      {"a copy in the same collection", SECRET_COLLECTION_DEFAULT, written},
      {"another text in the same collection", SECRET_COLLECTION_DEFAULT, R"({"client":{"id":"Y"}})"},
      {"a copy in the session collection", SECRET_COLLECTION_SESSION, written},
      {"another text in the session collection", SECRET_COLLECTION_SESSION, R"({"client":{"id":"Y"}})"},
  };
  const std::string replacing = R"({"client":{"id":"W"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plant = [&] {
      ASSERT_TRUE(kClient.remove().has_value());
      ASSERT_TRUE(kClient.write(written).has_value());
      testing::plant_keyring_item("managed-client", c.second, c.collection, true);
      ASSERT_EQ(testing::keyring_items("managed-client").size(), 2U);
    };
    plant();
    if (c.second == written) {
      EXPECT_EQ(read_text(kClient), written);
    } else {
      EXPECT_EQ(kClient.read(), std::unexpected(SecretStoreError::Invalid));
    }
    std::vector<std::string> both = {written, c.second};
    std::ranges::sort(both);
    EXPECT_EQ(item_texts(kClient), both);

    ASSERT_TRUE(kClient.write(replacing).has_value());
    EXPECT_EQ(read_text(kClient), replacing);
    EXPECT_EQ(testing::keyring_items("managed-client"),
              (std::vector<testing::KeyringItem>{{.collection = "default", .bytes = replacing}}));

    // Written again with the second item's own text: that item may stay, as it reads the same.
    plant();
    ASSERT_TRUE(kClient.write(c.second).has_value());
    EXPECT_EQ(read_text(kClient), c.second);
    for (const auto& item : testing::keyring_items("managed-client")) EXPECT_EQ(item.bytes, c.second);

    ASSERT_TRUE(kOutbox.write("outbox").has_value());
    plant();
    ASSERT_TRUE(kClient.remove().has_value());
    EXPECT_EQ(read_text(kClient), std::nullopt);
    EXPECT_EQ(item_texts(kClient), std::vector<std::string>{});
    EXPECT_EQ(testing::keyring_items("managed-client"), std::vector<testing::KeyringItem>{});
    EXPECT_EQ(read_text(kOutbox), "outbox") << "another entry is not touched";
  }
}

// A locked item can be neither read, compared nor deleted: a removal or a write that leaves one answers
// failure, not success over an entry that will read again once the keyring is unlocked.
TEST_F(CredentialEntryTest, ALockedItemIsNeverListedNorTakenAsRemoved) {
  ASSERT_TRUE(kClient.write("kept").has_value());
  testing::plant_keyring_item("managed-client", "other", SECRET_COLLECTION_SESSION, true);
  Session::lock();
  EXPECT_EQ(kClient.read_items(), std::unexpected(SecretStoreError::AccessDenied));
  EXPECT_EQ(kOutbox.read_items(), std::unexpected(SecretStoreError::AccessDenied)) << "nothing stored, but locked";
  EXPECT_EQ(kClient.write("new"), std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(kClient.remove(), std::unexpected(SecretStoreError::StoreFailed));
  Session::unlock_with_password();
  EXPECT_EQ(testing::keyring_items("managed-client"),
            (std::vector<testing::KeyringItem>{{.collection = "default", .bytes = "kept"}}))
      << "the unlocked item went";
  EXPECT_EQ(read_text(kClient), "kept");
  EXPECT_EQ(item_texts(kClient), std::vector<std::string>{"kept"});
}

// The program reads and writes both entries from several pool threads at once.
TEST_F(CredentialEntryTest, ConcurrentCallsOnBothEntriesStayConsistent) {
  ASSERT_TRUE(kClient.write("client").has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (read_text(kClient) != "client") ++wrong;
        const std::string mine = "outbox-" + std::to_string(t);
        if (!kOutbox.write(mine).has_value()) ++wrong;
        if (!kOutbox.read().has_value()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(read_text(kOutbox)->starts_with("outbox-"));
}

TEST_F(CredentialEntryTest, ProgramEntriesUseTheApplicationService) {
  ASSERT_TRUE(managed_client_entry()->write("client").has_value());
  ASSERT_TRUE(pending_revocations_entry()->write("outbox").has_value());
  EXPECT_EQ(read_text(kClient), "client");
  EXPECT_EQ(read_text(kOutbox), "outbox");
}

}  // namespace
}  // namespace halvenor::platform::linux_impl
