/*
 * Exercises the stored-record helpers against an in-memory secret store: the stored client, read
 * either as its id alone or in full, its writing and removal, the outbox of pending revocations,
 * and the naming of credentials in an entry that may not be valid text. The parameterised reader
 * cases feed one text to both readers, showing that the id view accepts texts the full view
 * refuses, while both refuse anything that is not a well-formed object. Every test builds its own
 * store, and several check the store's write and remove counters to prove that a refused call
 * wrote nothing.
 */
#include "connection/stored_records.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/memory_secret_store.hpp"

namespace halvenor::connection {
namespace {

using support::OrderedJson;
using testing::MemorySecretStore;

// A valid redemption reply, with extra keys the program does not name at every level.
OrderedJson valid_reply() {
  // Unknown keys sit at the top level, inside client and inside releaseTrust, so every case built
  // from this reply also shows they are ignored.
  return OrderedJson::parse(R"({
    "client": {"id": "client-1", "clientToken": "token-1", "displayName": "Workstation",
               "providers": ["codex", "claude"], "updatePolicy": "automatic",
               "organizationName": "Acme", "nested": {"deep": [1, 2]}},
    "releaseTrust": {"keys": ["k1"], "extra": true},
    "note": "extra"})");
}

// Copies the valid reply, replaces the value at the JSON pointer and returns the compact text.
std::string with(const std::string& pointer, OrderedJson value) {
  OrderedJson reply = valid_reply();
  reply[OrderedJson::json_pointer(pointer)] = std::move(value);
  return reply.dump();
}

// Erases the pointer's last token from its parent object, so "/releaseTrust" drops that key from
// the top level.
std::string without(const std::string& pointer) {
  OrderedJson reply = valid_reply();
  const OrderedJson::json_pointer at(pointer);
  reply[at.parent_pointer()].erase(at.back());
  return reply.dump();
}

// Thirty-two two-byte letters make exactly 64 bytes. The case accepting this id, and the next case
// refusing 65 bytes, show this limit counts bytes, unlike the character-counted display-name limit
// at start.
const std::string kTwoByteId64 = [] {
  std::string id;
  for (int i = 0; i < 32; ++i) id += "я";
  return id;
}();

struct ReaderCase {
  const char* name;
  std::string text;
  // What read_stored_client_id gives: the id, or nullopt for Invalid.
  std::optional<std::string> id;
  // Whether read_stored_client accepts the text.
  bool full;
};

// gtest calls this to print a parameter, so a failure shows the case name rather than the whole
// stored text.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class StoredClientReaders : public ::testing::TestWithParam<ReaderCase> {};

// The id reader needs only client.id, so it can return the id while the full reader refuses the
// same text.
TEST_P(StoredClientReaders, AcceptOrRefuseAsTheViewsSay) {
  const ReaderCase& c = GetParam();
  const MemorySecretStore store(c.text);
  const auto id = read_stored_client_id(store);
  if (c.id) {
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.id);
  } else {
    EXPECT_EQ(id, std::unexpected(SecretStoreError::Invalid));
  }
  const auto full = read_stored_client(store);
  if (c.full) {
    // The full reader wraps an optional record in its result, so success needs both the result and
    // the record present.
    ASSERT_TRUE(full.has_value() && full->has_value());
  } else {
    EXPECT_EQ(full, std::unexpected(SecretStoreError::Invalid));
  }
  EXPECT_EQ(store.stored(), c.text) << "reading never changes the stored text";
}

// Display names of white space only are refused, Unicode spaces included, while a name with spaces
// around a letter is kept. An empty token is refused, but a single space is accepted untrimmed.
// Providers must be strings with at least one known name. updatePolicy is case-sensitive, and
// releaseTrust may be null but not missing. A duplicate key anywhere, even inside an unknown
// member, and bytes after the object make both readers refuse.
INSTANTIATE_TEST_SUITE_P(
    Texts, StoredClientReaders,
    ::testing::Values(
        ReaderCase{"valid_with_extra_keys_everywhere", valid_reply().dump(), "client-1", true},
        ReaderCase{"client_holds_only_an_id", R"({"client":{"id":"abc"}})", "abc", false},
        ReaderCase{"id_of_64_bytes_in_two_byte_characters", with("/client/id", kTwoByteId64), kTwoByteId64, true},
        ReaderCase{"id_of_65_bytes", with("/client/id", kTwoByteId64 + "a"), std::nullopt, false},
        ReaderCase{"empty_id", with("/client/id", ""), std::nullopt, false},
        ReaderCase{"id_not_a_string", with("/client/id", 7), std::nullopt, false},
        ReaderCase{"display_name_of_three_spaces", with("/client/displayName", "   "), "client-1", false},
        ReaderCase{"display_name_of_unicode_white_space", with("/client/displayName", "\u00a0\u3000\u2029"),
                   "client-1", false},
        ReaderCase{"display_name_with_a_space_each_side", with("/client/displayName", " a "), "client-1", true},
        ReaderCase{"empty_token", with("/client/clientToken", ""), "client-1", false},
        ReaderCase{"blank_token_is_not_trimmed", with("/client/clientToken", " "), "client-1", true},
        ReaderCase{"only_unknown_providers", with("/client/providers", OrderedJson::array({"windsurf"})),
                   "client-1", false},
        ReaderCase{"no_providers", with("/client/providers", OrderedJson::array()), "client-1", false},
        ReaderCase{"providers_not_strings", with("/client/providers", OrderedJson::array({1})), "client-1", false},
        ReaderCase{"policy_manual", with("/client/updatePolicy", "manual"), "client-1", true},
        ReaderCase{"policy_capitalised", with("/client/updatePolicy", "Manual"), "client-1", false},
        ReaderCase{"release_trust_null", with("/releaseTrust", nullptr), "client-1", true},
        ReaderCase{"release_trust_missing", without("/releaseTrust"), "client-1", false},
        ReaderCase{"display_name_missing", without("/client/displayName"), "client-1", false},
        ReaderCase{"duplicate_key_at_the_top",
                   R"({"client":{"id":"a","clientToken":"t","displayName":"d","providers":["kimi"],)"
                   R"("updatePolicy":"manual"},"releaseTrust":null,"releaseTrust":null})",
                   std::nullopt, false},
        ReaderCase{"duplicate_key_in_client", R"({"client":{"id":"a","id":"a"}})", std::nullopt, false},
        ReaderCase{"duplicate_key_in_an_unknown_member", R"({"client":{"id":"a","x":{"k":1,"k":2}}})",
                   std::nullopt, false},
        ReaderCase{"client_not_an_object", R"({"client":"abc"})", std::nullopt, false},
        ReaderCase{"not_an_object", R"(["client"])", std::nullopt, false},
        ReaderCase{"not_json", "client-1", std::nullopt, false},
        ReaderCase{"trailing_bytes", R"({"client":{"id":"a"}} x)", std::nullopt, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Unknown providers such as windsurf are dropped, while order and the repeated codex are kept.
TEST(StoredClient, FullReaderFiltersProvidersAndKeepsTheNameAsStored) {
  const MemorySecretStore store(with("/client/providers", OrderedJson::array({"cursor", "windsurf", "codex", "codex"})));
  auto stored = read_stored_client(store);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->client.providers, (std::vector<std::string>{"cursor", "codex", "codex"}));

  const MemorySecretStore spaced(with("/client/displayName", " a "));
  const auto named = read_stored_client(spaced);
  ASSERT_TRUE(named.has_value() && named->has_value());
  // The display name comes back as stored, with its surrounding spaces.
  EXPECT_EQ((*named)->client.display_name, " a ");
  EXPECT_EQ((*named)->client.client_token, "token-1");
  EXPECT_EQ((*named)->client.update_policy, "automatic");
  // releaseTrust is returned whole, unknown members included.
  EXPECT_EQ((*named)->release_trust, support::Json::parse(R"({"keys":["k1"],"extra":true})"));
  // client_credentials picks the id and the token out of the full record.
  EXPECT_EQ(client_credentials(**named), (ClientCredentials{"client-1", "token-1"}));
}

// An empty store is a successful read of nothing for both readers; other read errors come back
// unchanged.
TEST(StoredClient, NothingStoredAndStoreErrorsPassThrough) {
  MemorySecretStore store;
  EXPECT_EQ(read_stored_client_id(store), SecretStoreResult<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(read_stored_client(store), SecretStoreResult<std::optional<StoredRedemption>>(std::nullopt));
  for (const auto error : {SecretStoreError::AccessDenied, SecretStoreError::StoreFailed}) {
    store.fail_reads(error);
    EXPECT_EQ(read_stored_client_id(store), std::unexpected(error));
    EXPECT_EQ(read_stored_client(store), std::unexpected(error));
  }
}

TEST(StoredClient, WriteStoresTheTextUnchangedAndDeleteOfNothingSucceeds) {
  MemorySecretStore store;
  // Indented text lets the test show that write_stored_client stores it without reformatting.
  const std::string reply = valid_reply().dump(2);
  ASSERT_TRUE(write_stored_client(store, support::SecretString::copy_of(reply)).has_value());
  EXPECT_EQ(store.stored(), reply);

  // A failed write reports the store's error and leaves the earlier text in place.
  store.fail_writes(SecretStoreError::StoreFailed);
  EXPECT_EQ(write_stored_client(store, support::SecretString::copy_of("{}")),
            std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(store.stored(), reply);

  ASSERT_TRUE(delete_stored_client(store).has_value());
  EXPECT_EQ(store.stored(), std::nullopt);
  // Deleting when nothing is stored still succeeds; only a failing remove is reported.
  EXPECT_TRUE(delete_stored_client(store).has_value());
  store.fail_removes(SecretStoreError::StoreFailed);
  EXPECT_EQ(delete_stored_client(store), std::unexpected(SecretStoreError::StoreFailed));
}

// 1280 bytes fit, while 1281 bytes are refused with StoreFailed and leave the earlier secret in
// place rather than removing it first.
TEST(StoredClient, TextsOverTheStoreLimitFailAndKeepTheEarlierSecret) {
  MemorySecretStore store("earlier");
  EXPECT_EQ(write_stored_client(store, support::SecretString(std::string(1281, 'x'))),
            std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(store.stored(), "earlier");
  EXPECT_TRUE(write_stored_client(store, support::SecretString(std::string(1280, 'x'))).has_value());
}

// --- the outbox

std::vector<PendingRevocation> read_list(const MemorySecretStore& store) {
  // Records a failure if the outbox cannot be read, and returns an empty list so the comparison
  // that follows still runs.
  auto list = read_pending_revocations(store);
  EXPECT_TRUE(list.has_value());
  return list.value_or(std::vector<PendingRevocation>{});
}

// Entries are written as compact JSON with two keys in a fixed order. Adding an id already present
// drops the old entry and appends one with the new token, so each id appears once, newest last.
TEST(Outbox, AddingWritesCompactEntriesAndMovesARepeatedIdToTheEnd) {
  MemorySecretStore store;
  ASSERT_TRUE(add_pending_revocation(store, "a", "t").has_value());
  EXPECT_EQ(store.stored(), R"([{"clientId":"a","clientToken":"t"}])");

  ASSERT_TRUE(add_pending_revocation(store, "b", "u").has_value());
  ASSERT_TRUE(add_pending_revocation(store, "a", "t2").has_value());
  EXPECT_EQ(store.stored(), R"([{"clientId":"b","clientToken":"u"},{"clientId":"a","clientToken":"t2"}])");
  EXPECT_EQ(read_list(store), (std::vector<PendingRevocation>{{"b", "u"}, {"a", "t2"}}));
}

TEST(Outbox, TextsAreEscapedAndReadBack) {
  MemorySecretStore store;
  const std::vector<PendingRevocation> list{{"ид-\"1\"", "to\\ken\n\x01"}, {"b", "ключ"}};
  ASSERT_TRUE(write_pending_revocations(store, list).has_value());
  EXPECT_EQ(store.stored(),
            "[{\"clientId\":\"ид-\\\"1\\\"\",\"clientToken\":\"to\\\\ken\\n\\u0001\"},"
            "{\"clientId\":\"b\",\"clientToken\":\"ключ\"}]");
  EXPECT_EQ(read_list(store), list);
}

// Writing an empty list removes the entry, counted as one remove; both a missing entry and a
// stored empty array read as an empty list.
TEST(Outbox, AnEmptyListIsTheAbsenceOfTheEntry) {
  MemorySecretStore store(R"([{"clientId":"a","clientToken":"t"}])");
  ASSERT_TRUE(write_pending_revocations(store, {}).has_value());
  EXPECT_EQ(store.stored(), std::nullopt);
  EXPECT_EQ(store.removes(), 1u);
  EXPECT_EQ(read_list(store), std::vector<PendingRevocation>{});

  store.set("[]");
  EXPECT_EQ(read_list(store), std::vector<PendingRevocation>{});
}

// One bad entry among good ones makes the whole outbox Invalid. add_pending_revocation then
// refuses too, without writing, so the good entry beside it is never lost to a rewrite.
TEST(Outbox, ABadEntryMakesTheWholeOutboxInvalidAndNothingIsRepaired) {
  const std::string good = R"({"clientId":"ok","clientToken":"t"})";
  // Each text breaks one rule: an extra key, an empty token or id, a 65-character id, a missing or
  // non-string token, a duplicate key, or an entry that is not an object.
  for (const std::string& bad : {
           std::string(R"({"clientId":"a","clientToken":"t","note":1})"),  // a third key
           std::string(R"({"clientId":"a","clientToken":""})"),
           std::string(R"({"clientId":"","clientToken":"t"})"),
           R"({"clientId":")" + std::string(65, 'i') + R"(","clientToken":"t"})",
           std::string(R"({"clientId":"a"})"),
           std::string(R"({"clientId":"a","clientToken":5})"),
           std::string(R"({"clientId":"a","clientId":"a"})"),
           std::string(R"("a")"),
       }) {
    const std::string text = "[" + good + "," + bad + "]";
    MemorySecretStore store(text);
    EXPECT_EQ(read_pending_revocations(store), std::unexpected(SecretStoreError::Invalid)) << bad;
    EXPECT_EQ(add_pending_revocation(store, "new", "t"), std::unexpected(SecretStoreError::Invalid)) << bad;
    EXPECT_EQ(store.stored(), text);
    EXPECT_EQ(store.writes(), 0u);
  }
  // The top level must be a complete array: a lone object, null or a cut-off text is refused.
  for (const char* text : {R"({"clientId":"a","clientToken":"t"})", "null", "[", ""}) {
    const MemorySecretStore store(text);
    EXPECT_EQ(read_pending_revocations(store), std::unexpected(SecretStoreError::Invalid)) << text;
  }
}

// The writers apply the reader's rules first, so an empty token, a 65-character id or an empty id
// is refused before anything is written.
TEST(Outbox, AnEntryTheReaderWouldRefuseIsNeverWritten) {
  MemorySecretStore store(R"([{"clientId":"a","clientToken":"t"}])");
  EXPECT_EQ(add_pending_revocation(store, "b", ""), std::unexpected(SecretStoreError::Invalid));
  EXPECT_EQ(add_pending_revocation(store, std::string(65, 'b'), "t"), std::unexpected(SecretStoreError::Invalid));
  EXPECT_EQ(write_pending_revocations(store, {{"", "t"}}), std::unexpected(SecretStoreError::Invalid));
  EXPECT_EQ(store.writes(), 0u);
  EXPECT_EQ(store.stored(), R"([{"clientId":"a","clientToken":"t"}])");
}

TEST(Outbox, StoreFailuresReachTheCallerAndLeaveTheStoredText) {
  MemorySecretStore store(R"([{"clientId":"a","clientToken":"t"}])");
  store.fail_reads(SecretStoreError::AccessDenied);
  EXPECT_EQ(add_pending_revocation(store, "b", "u"), std::unexpected(SecretStoreError::AccessDenied));
  EXPECT_EQ(store.writes(), 0u) << "a refused read must never be taken for an empty outbox";

  store.fail_reads(std::nullopt);
  store.fail_writes(SecretStoreError::StoreFailed);
  // A failed write returns the store's error, and the old list stays.
  EXPECT_EQ(add_pending_revocation(store, "b", "u"), std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(store.stored(), R"([{"clientId":"a","clientToken":"t"}])");

  // An outbox that would outgrow the store fails to grow and keeps what it had.
  store.fail_writes(std::nullopt);
  // A 1280-byte token makes the compact list longer than the 1280-byte limit shown above, so the
  // write fails.
  EXPECT_EQ(add_pending_revocation(store, "b", std::string(1280, 'u')), std::unexpected(SecretStoreError::StoreFailed));
  EXPECT_EQ(store.stored(), R"([{"clientId":"a","clientToken":"t"}])");
}


// What each item of the stored client's entry names as a credential to revoke before it goes: a record
// rewritten in Latin-1 is no text (the store reads it as no record), yet its ASCII id and token are a live
// client; a field holding a stray byte names nothing.
struct NamedCase {
  const char* name;
  std::string text;
  // The credential the text names, or nullopt where the id or the token cannot be read.
  std::optional<PendingRevocation> named;
};

class StoredClientCredentials : public ::testing::TestWithParam<NamedCase> {};

// stored_client_credentials works on the raw text. A byte that is not UTF-8 inside the display
// name still names the client, while the same byte in the id, the token or outside strings names
// nothing.
TEST_P(StoredClientCredentials, NameTheClientWhereItsIdAndTokenCanBeRead) {
  EXPECT_EQ(stored_client_credentials(GetParam().text), GetParam().named);
  MemorySecretStore store(GetParam().text);
  // The byte 0xE9 alone is not valid UTF-8, so the id reader must treat these texts as Invalid.
  if (GetParam().text.find('\xE9') != std::string::npos) {
    EXPECT_EQ(read_stored_client_id(store), std::unexpected(SecretStoreError::Invalid));
  }
  // Adds a second item whose client id is w. Passing w to stored_entry_clients leaves that item
  // out, so the result is exactly the case's own client or nothing.
  store.add_item(R"({"client":{"id":"w","clientToken":"tw"}})");
  const auto named = stored_entry_clients(store, "w");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, GetParam().named ? std::vector{*GetParam().named} : std::vector<PendingRevocation>{});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StoredClientCredentials,
    ::testing::Values(
        NamedCase{"Utf8", R"({"client":{"id":"x","clientToken":"tx","displayName":"Café"}})",
                  PendingRevocation{"x", "tx"}},
        NamedCase{"Latin1Name", "{\"client\":{\"id\":\"x\",\"clientToken\":\"tx\",\"displayName\":\"Caf\xE9\"}}",
                  PendingRevocation{"x", "tx"}},
        NamedCase{"Latin1Token", "{\"client\":{\"id\":\"x\",\"clientToken\":\"t\xE9\"}}", std::nullopt},
        NamedCase{"Latin1Id", "{\"client\":{\"id\":\"\xE9\",\"clientToken\":\"tx\"}}", std::nullopt},
        NamedCase{"StrayByteOutsideStrings", "{\"client\":{\"id\":\"x\",\"clientToken\":\"tx\"}\xE9}", std::nullopt},
        NamedCase{"NoToken", R"({"client":{"id":"x"}})", std::nullopt}),
    [](const ::testing::TestParamInfo<NamedCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace halvenor::connection
