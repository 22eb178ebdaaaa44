/*
 * Checks the command failure table against a JSON Lines fixture and against fixed expectations.
 * One test serialises every row in table order and compares it with the fixture's line at the same
 * index. Others pin the rows that share a code, the rows that name the support address, the order
 * of the error object's keys and the escaping of the debug text. The static_asserts show that the
 * factories can be evaluated at compile time.
 */
#include "failure/command_failure.hpp"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "testing/build_paths.hpp"

namespace halvenor::app {
namespace {

// The failure table as the web interface must receive it, one JSON line per row in table order.
std::vector<std::string> fixture_lines() {
  // Binary mode keeps each line's bytes as written. A missing file yields no lines, so the size
  // assertion below fails.
  std::ifstream in(testing::source_dir() / "tests/app/command_failures.jsonl", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandFailure, EveryRowSerialisesExactlyAsTheTable) {
  const auto expected = fixture_lines();
  // Equal counts let each row be paired with the fixture line at its own index.
  ASSERT_EQ(expected.size(), kAllCommandFailures.size());
  std::set<std::pair<std::string_view, std::string_view>> rows;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& failure = kAllCommandFailures[i];
    EXPECT_EQ(support::write_json(failure_error_value(failure)), expected[i]) << "row " << i + 1;
    // Collecting (code, message) pairs in a set makes an exact duplicate row shrink the set below
    // the table's size.
    rows.emplace(failure.code, failure.message);
  }
  EXPECT_EQ(rows.size(), kAllCommandFailures.size()) << "a row is listed twice";
}

TEST(CommandFailure, CodesWithSeveralMessagesPickTheirRow) {
  struct Case {
    CommandFailure failure;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {CommandFailure::sync_running_check(), "sync_running",
       "Идёт синхронизация. Проверьте подключение, когда она закончится."},
      {CommandFailure::sync_running_disconnect(), "sync_running",
       "Идёт синхронизация. Дождитесь её окончания и повторите."},
      {CommandFailure::invalid_computer_name(), "invalid_input",
       "Имя компьютера должно содержать от 1 до 200 символов в одной строке."},
      {CommandFailure::invalid_providers(), "invalid_input", "Выберите хотя бы одно ИИ-приложение."},
      {CommandFailure::invalid_activation_scope(), "invalid_input", "Выберите, где будет работать Halvenor."},
      {CommandFailure::check_not_started(), "check_failed", "Не удалось запустить проверку. Повторите попытку."},
      {CommandFailure::check_without_result(), "check_failed", "Проверка не вернула результат. Повторите попытку."},
      {CommandFailure::authorization_unavailable(), "authorization_unavailable",
       "Активный запрос не найден. Начните подключение заново."},
      {CommandFailure::stored_client_not_deleted(), "authorization_unavailable",
       "Не удалось удалить сохранённую запись Halvenor из связки ключей. Повторите попытку."},
      {CommandFailure::keyring_not_answering(), "authorization_unavailable",
       "Связка ключей не отвечает, и Halvenor не может прочитать сохранённую запись. Подождите немного и "
       "повторите попытку."},
      {CommandFailure::stored_client_unreadable(), "authorization_unavailable",
       "Не удалось прочитать сохранённую запись Halvenor из связки ключей. Повторите попытку."},
      {CommandFailure::disconnect_not_recorded(), "disconnect_not_recorded",
       "Сервис не ответил, а сохранить отключение до его ответа не удалось. Компьютер остаётся подключённым; "
       "повторите попытку."},
      {CommandFailure::disconnect_refused_not_recorded(), "disconnect_not_recorded",
       "Сервис ответил ошибкой, а сохранить отключение до повторной попытки не удалось. Компьютер остаётся "
       "подключённым; повторите попытку."},
      {CommandFailure::disconnect_partly_not_recorded(), "disconnect_not_recorded",
       "Сервис ответил ошибкой или не ответил, а сохранить отключение до повторной попытки не удалось. "
       "Компьютер остаётся подключённым; повторите попытку."},
  };
  // Each factory must give its own row, so codes that are shared are still told apart by their
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.code, c.code);
    EXPECT_EQ(c.failure.message, c.message);
  }
}

TEST(CommandFailure, SupportAddressEndsTheMessagesThatNameIt) {
  const std::string ending = std::string(kSupportEmail) + ".";
  int naming = 0;
  for (const auto& failure : kAllCommandFailures) {
    const auto first = failure.message.find(kSupportEmail);
    // find and rfind returning the same position means the address occurs exactly once in the
    // message.
    if (first == std::string_view::npos) continue;
    ++naming;
    EXPECT_EQ(failure.message.rfind(kSupportEmail), first) << failure.code;
    EXPECT_TRUE(failure.message.ends_with(ending)) << failure.code;
  }
  // Exactly two rows name the address. The two checks below pin which factories they are.
  EXPECT_EQ(naming, 2);
  EXPECT_TRUE(CommandFailure::feature_unavailable().message.ends_with(ending));
  EXPECT_TRUE(CommandFailure::configuration_invalid().message.ends_with(ending));
}

TEST(CommandFailure, ErrorValueIsAnObjectWithCodeThenMessage) {
  const auto value = failure_error_value(CommandFailure::page_unknown());
  ASSERT_TRUE(value.is_object());
  ASSERT_EQ(value.size(), 2u);
  // The first key must be code. The written JSON below also fixes the order, the absence of
  // spaces, and that Cyrillic text is written unescaped.
  EXPECT_EQ(value.begin().key(), "code");
  EXPECT_EQ(value["code"], "page_unknown");
  EXPECT_EQ(support::write_json(value), R"({"code":"page_unknown","message":"Эту страницу открыть нельзя."})");
}

TEST(CommandFailure, DebugTextEscapesQuotesAndBackslashes) {
  EXPECT_EQ(debug_text(CommandFailure::page_unknown()),
            R"(CommandFailure { code: "page_unknown", message: "Эту страницу открыть нельзя." })");
  EXPECT_EQ(debug_text(CommandFailure{"a\"b", "C:\\dir \"x\"\n\x01"}),
            R"(CommandFailure { code: "a\"b", message: "C:\\dir \"x\"\n\u{1}" })");
}

// Creating a failure is a compile-time constant: no allocation, nothing that can fail.
static_assert(CommandFailure::configuration_invalid().code == "configuration_invalid");
// This is evaluated by the compiler, so the factory and ends_with must both be usable in constant
// expressions.
static_assert(CommandFailure::feature_unavailable().message.ends_with("support@halvenor.app."));

}  // namespace
}  // namespace halvenor::app
