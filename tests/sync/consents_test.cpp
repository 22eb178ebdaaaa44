// Consent keys and the pending list that the sync client leaves in the client folder.

#include "sync/consents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temporary_home.hpp"

namespace halvenor::sync {
namespace {

using testing::TemporaryHome;

// Sixteen lowercase hex digits: the cases below change its case or length by one to show both are
// checked.
constexpr std::string_view kHash = "0123456789abcdef";

// Joins the three parts with colons, so key("mcp", "a") is 3 + 1 + 1 + 1 + 16 = 22 bytes and a
// 120-character skill name gives 5 + 1 + 120 + 1 + 16 = 143.
std::string key(std::string_view kind, std::string_view name, std::string_view hash = kHash) {
  return std::string(kind) + ":" + std::string(name) + ":" + std::string(hash);
}

// One pending item as JSON text, with the given key and title and a fixed kind and detail.
std::string item(const std::string& item_key, std::string_view title = "t") {
  return R"({"key":")" + item_key + R"(","kind":"mcp","title":")" + std::string(title) + R"(","detail":"d"})";
}

TEST(ConsentKey, AcceptsOnlyTheThreePartForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {key("mcp", "a"), true},                                // 22 bytes, the shortest
      {key("skill", std::string(120, 'n')), true},            // 143 bytes, the longest
      {key("skill", "Name.with_all-kinds09"), true},
      {key("skill", std::string(121, 'n')), false},
      {key("mcp", ""), false},
      {key("mcp", "has space"), false},
      {key("mcp", "a/b"), false},
      {key("MCP", "a"), false},
      {key("mcp", "a", "0123456789abcdeF"), false},
      {key("mcp", "a", "0123456789abcde"), false},
      {key("mcp", "a", "0123456789abcdef0"), false},
      {key("mcp", "a") + ":x", false},
      {"mcp:a", false},
      {"", false},
  };
  // Streams the text into the failure message, so a failing case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(is_valid_consent_key(c.text), c.valid) << c.text;
  // These two sizes pin the byte counts that the table's comments give for its shortest and
  // longest valid keys.
  EXPECT_EQ(key("mcp", "a").size(), 22U);
  EXPECT_EQ(key("skill", std::string(120, 'n')).size(), 143U);
}

TEST(ConsentKey, AnItemsKeyIsCutBeforeItIsJudged) {
  EXPECT_TRUE(has_valid_consent_key(support::Json::parse(item(key("mcp", "a")))));
  // A key that is not a string, and a value that is not an object, are both rejected.
  EXPECT_FALSE(has_valid_consent_key(support::Json::parse(R"({"key":7})")));
  EXPECT_FALSE(has_valid_consent_key(support::Json::parse(R"("mcp:a:0123456789abcdef")")));
}

TEST(PendingConsents, KeepsTheFirstFiftyValidItemsInOrder) {
  const TemporaryHome home;
  std::string items;
  int valid = 0;
  for (int i = 0; i < 65; ++i) {
    if (!items.empty()) items += ",";
    // Five invalid ones among the first twenty: they are skipped and not counted.
    if (i < 20 && i % 4 == 1) {
      // The space makes this key invalid, as the "has space" case above shows; valid is not
      // raised, so the valid names stay item0, item1 and so on.
      items += item(key("mcp", "bad name " + std::to_string(i)));
    } else {
      items += item(key("mcp", "item" + std::to_string(valid++)));
    }
  }
  // Indexes 1, 5, 9, 13 and 17 are the invalid ones, so 65 - 5 = 60 items are valid, and the
  // reader keeps the first 50 of them.
  ASSERT_EQ(valid, 60);
  home.write("client/pending-consents.json", R"({"version":2,"items":[)" + items + "]}");
  const auto consents = read_pending_consents(home.path());
  ASSERT_EQ(consents.size(), 50U);
  for (std::size_t i = 0; i < consents.size(); ++i) EXPECT_EQ(consents[i].key, key("mcp", "item" + std::to_string(i)));
}

TEST(PendingConsents, AnythingButAnItemsArrayGivesNothing) {
  // An object for items, a bare array, cut-off JSON, empty text and a repeated items key each give
  // an empty list.
  for (const std::string text : {R"({"items":{}})", "[]", R"({"items":[)", "", R"({"items":[],"items":[]})"}) {
    const TemporaryHome home;
    home.write("client/pending-consents.json", text);
    EXPECT_TRUE(read_pending_consents(home.path()).empty()) << text;
  }
  // A fresh home has no pending file at all, which also gives nothing.
  EXPECT_TRUE(read_pending_consents(TemporaryHome().path()).empty());
}

TEST(PendingConsents, FieldsDefaultToEmptyAndAreCutToTwoHundredCharacters) {
  const TemporaryHome home;
  std::string detail;
  // Each "ж" is two bytes in UTF-8, so 300 characters are 600 bytes, and the 200-character cut is
  // substr(0, 400).
  for (int i = 0; i < 300; ++i) detail += "ж";
  home.write("client/pending-consents.json", R"({"items":[{"key":")" + key("skill", "x") + R"(","kind":5,"detail":")" +
                                                 detail + R"("}]})");
  const auto consents = read_pending_consents(home.path());
  ASSERT_EQ(consents.size(), 1U);
  // A numeric kind reads as empty, just as the missing title does.
  EXPECT_EQ(consents[0], (PendingConsent{.key = key("skill", "x"), .kind = "", .title = "", .detail = detail.substr(0, 400)}));
  EXPECT_EQ(support::write_json(support::OrderedJson(consents[0])).substr(0, 36),
            R"({"key":"skill:x:0123456789abcdef","k)");
}

TEST(PendingConsents, AFileOverOneMebibyteGivesNothing) {
  const TemporaryHome home;
  const std::string head = R"({"items":[)" + item(key("mcp", "a")) + R"(],"pad":")";
  const std::string tail = "\"}";
  // The padding makes the file exactly kMaxPendingConsentsBytes long, so the limit itself is still
  // read.
  home.write("client/pending-consents.json", head + std::string(kMaxPendingConsentsBytes - head.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(read_pending_consents(home.path()).size(), 1U);
  home.write("client/pending-consents.json",
             head + std::string(kMaxPendingConsentsBytes + 1 - head.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(read_pending_consents(home.path()).empty());
}

}  // namespace
}  // namespace halvenor::sync
