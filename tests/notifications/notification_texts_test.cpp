// What a claimed notification becomes: title, body, path and URL of its attention item.

#include "notifications/notification_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenor::notifications {
namespace {

using connection::IncomingNotification;
using connection::NotificationKind;

// A toast's URL is this origin with the toast's path appended, exactly as written here.
constexpr std::string_view kOrigin = "https://console.example.test";
// Valid ids are "outbound-" followed by exactly 32 hex digits in either case; the cases in
// AnIdThatIsNotANotificationIdGivesNothing check this.
const std::string kId = "outbound-0123456789abcdef0123456789abcdef";

// Builds an assigned notification from a path, an optional work-item title and an id; the id
// defaults to the valid kId.
IncomingNotification incoming(std::string path, std::optional<std::string> title = std::nullopt,
                              std::string id = kId) {
  return {.id = std::move(id), .kind = NotificationKind::assigned, .path = std::move(path), .work_item_title = title};
}

// Concatenates piece times times, so repeat("я", 200) is 400 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The title comes from the kind, the body from the work-item title, and the url is kOrigin plus
// the path. The path is also kept on its own.
TEST(ToastText, MakesTheItemFromKindTitleAndPath) {
  const auto item = notification_toast_text(kOrigin, incoming("/work/T-1", "Fix the build"));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (RecentNotification{.id = kId,
                                       .title = "Вам назначили задачу",
                                       .body = "Fix the build",
                                       .url = "https://console.example.test/work/T-1",
                                       .path = "/work/T-1"}));
}

// Each of the five kinds maps to one fixed title string.
TEST(ToastText, EveryKindHasItsTitle) {
  const struct {
    NotificationKind kind;
    std::string_view title;
  } cases[] = {{NotificationKind::assigned, "Вам назначили задачу"},
               {NotificationKind::mentioned, "Вас упомянули"},
               {NotificationKind::handoff_offered, "Вам передали работу"},
               {NotificationKind::approval_requested, "Нужно ваше согласование"},
               {NotificationKind::update, "Есть изменения в работе"}};
  for (const auto& c : cases) EXPECT_EQ(notification_title(c.kind), c.title);
}

// The body is the title with Unicode white space trimmed from both ends, then cut to 140 code
// points rather than bytes. A missing or blank title gives kFallbackBody. Example: "  " + 139 'a'
// + "  b" trims to 142 code points and is cut to 139 'a' plus one space, so that trailing space
// stays, because trimming happens before the cut and not after.
TEST(ToastText, BodyIsTheTrimmedTitleCutAt140Characters) {
  const std::string cyrillic_200 = repeat("я", 200);
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, one character
  const struct {
    std::optional<std::string> title;
    std::string body;
  } cases[] = {
      {std::nullopt, std::string(kFallbackBody)},
      {"", std::string(kFallbackBody)},
      {" \t\r\n ", std::string(kFallbackBody)},
      {"\xC2\x85\xC2\xA0\xE3\x80\x80", std::string(kFallbackBody)},  // NEL, NBSP, U+3000 only
      {"  Fix it \n", "Fix it"},
      {"\xC2\x85\xC2\xA0\xE3\x80\x80" "Задача" "\xE1\x9A\x80\xE2\x80\xAF", "Задача"},  // U+1680, U+202F
      {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},  // nor is the byte-order mark
      {cyrillic_200, repeat("я", 140)},
      {std::string(200, 'a'), std::string(140, 'a')},
      {std::string(140, 'a'), std::string(140, 'a')},
      {repeat(emoji, 141), repeat(emoji, 140)},
      {emoji + std::string(139, 'a') + "bcd", emoji + std::string(139, 'a')},
      {"  " + std::string(139, 'a') + "  b", std::string(139, 'a') + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<none>"));
    EXPECT_EQ(notification_body(c.title), c.body);
    // The item built from the notification carries exactly the body that notification_body gives
    // for the same title.
    const auto item = notification_toast_text(kOrigin, incoming("/activity", c.title));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->body, c.body);
  }
  // 140 two-byte Cyrillic letters make 280 bytes, which shows the cut counts characters and not
  // bytes.
  EXPECT_EQ(notification_body(cyrillic_200).size(), 280u);
}

// The id must keep the lowercase "outbound-" prefix and have exactly 32 hex digits after it.
// Uppercase digits are accepted, while 31 or 33 digits, a 'g' or a capital 'O' are refused.
TEST(ToastText, AnIdThatIsNotANotificationIdGivesNothing) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {kId, true},
      {"outbound-0123456789ABCDEF0123456789ABCDEF", true},
      {"outbound-" + std::string(31, 'a'), false},
      {"outbound-" + std::string(33, 'a'), false},
      {"outbound-0123456789abcdef0123456789abcdeg", false},
      {"Outbound-0123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A bad id gives no item at all, rather than an item with a replaced id.
    EXPECT_EQ(notification_toast_text(kOrigin, incoming("/activity", std::nullopt, c.id)).has_value(), c.valid) << c.id;
  }
}

// Only "/activity" exactly, or "/work/" followed by 1 to 128 characters like those in "a-Z_9.%41",
// is kept. Any other path, including one with a space, a second slash, a query or a leading "//"
// (which would name another host in a URL), becomes "/activity".
TEST(ToastText, APathTheConsoleCheckRefusesBecomesActivity) {
  const struct {
    std::string path;
    bool kept;
  } cases[] = {
      {"/activity", true},
      {"/work/a-Z_9.%41", true},
      {"/work/" + std::string(128, 'w'), true},
      {"/work/" + std::string(129, 'w'), false},
      {"/work/", false},
      {"/work/a b", false},
      {"/work/a/b", false},
      {"/Activity", false},
      {"/activity/x", false},
      {"/activity?x=1", false},
      {"/projects", false},
      {"", false},
      {"//evil.example/work/x", false},
  };
  for (const auto& c : cases) {
    const auto item = notification_toast_text(kOrigin, incoming(c.path));
    ASSERT_TRUE(item) << c.path;
    // A refused path still gives an item, just pointing at /activity.
    const std::string path = c.kept ? c.path : "/activity";
    EXPECT_EQ(item->path, path) << c.path;
    // The URL is always built from the final path, so a refused path never reaches the link.
    EXPECT_EQ(item->url, std::string(kOrigin) + path) << c.path;
  }
}

}  // namespace
}  // namespace halvenor::notifications
