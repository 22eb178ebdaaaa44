#pragma once

// The one error a command hands to the web interface: a fixed code for the interface's logic and a
// fixed Russian sentence shown to the user unchanged. Both fields point at constants of the program,
// so a failure is created without allocating and never carries a detail worked out at run time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace halvenor::app {

// The address users are asked to write to; it ends the messages that name it.
inline constexpr std::string_view kSupportEmail = "support@halvenor.app";

namespace detail {
// Concatenates constant texts at compile time into static storage.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto storage = [] {
    std::array<char, (Parts.size() + ... + 0)> joined{};
    auto out = joined.begin();
    ((out = std::copy(Parts.begin(), Parts.end(), out)), ...);
    return joined;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

inline constexpr std::string_view kFeatureUnavailablePrefix =
    "Подключение через приложение сейчас недоступно. Попробуйте позже или напишите на ";
inline constexpr std::string_view kConfigurationInvalidPrefix =
    "Настройки Halvenor некорректны. Переустановите приложение; если не поможет, напишите на ";
inline constexpr std::string_view kFullStop = ".";
}  // namespace detail

struct CommandFailure {
  std::string_view code;
  std::string_view message;

  friend constexpr bool operator==(const CommandFailure&, const CommandFailure&) = default;

  // One constructor per row of the failure table. Codes with several messages have one per
  // condition, named after it.
  static constexpr CommandFailure local_state_unavailable() noexcept {
    return {"local_state_unavailable", "Локальное состояние приложения недоступно. Перезапустите Halvenor."};
  }
  static constexpr CommandFailure authorization_unavailable() noexcept {
    return {"authorization_unavailable", "Активный запрос не найден. Начните подключение заново."};
  }
  // The keyring refused to delete the stored client at a disconnection: the code the command has for a
  // store that fails it, with words for what happened rather than for a request that is gone.
  static constexpr CommandFailure stored_client_not_deleted() noexcept {
    return {"authorization_unavailable",
            "Не удалось удалить сохранённую запись Halvenor из связки ключей. Повторите попытку."};
  }
  // The stored client could not be read at a disconnection: the keyring refuses access (locked), does not
  // answer within its bound, or fails.
  static constexpr CommandFailure keyring_locked() noexcept {
    return {"credential_access_denied",
            "Связка ключей заблокирована, и Halvenor не может прочитать сохранённую запись. Разблокируйте её и "
            "повторите попытку."};
  }
  static constexpr CommandFailure keyring_not_answering() noexcept {
    return {"authorization_unavailable",
            "Связка ключей не отвечает, и Halvenor не может прочитать сохранённую запись. Подождите немного и "
            "повторите попытку."};
  }
  static constexpr CommandFailure stored_client_unreadable() noexcept {
    return {"authorization_unavailable",
            "Не удалось прочитать сохранённую запись Halvenor из связки ключей. Повторите попытку."};
  }
  static constexpr CommandFailure browser_unavailable() noexcept {
    return {"browser_unavailable", "Не удалось открыть системный браузер."};
  }
  static constexpr CommandFailure page_unknown() noexcept {
    return {"page_unknown", "Эту страницу открыть нельзя."};
  }
  static constexpr CommandFailure autostart_unavailable() noexcept {
    return {"autostart_unavailable", "Не удалось изменить запуск при входе в систему."};
  }
  static constexpr CommandFailure settings_unavailable() noexcept {
    return {"settings_unavailable", "Не удалось открыть настройки уведомлений системы."};
  }
  // The computer name is empty after trimming, too long or spans lines.
  static constexpr CommandFailure invalid_computer_name() noexcept {
    return {"invalid_input", "Имя компьютера должно содержать от 1 до 200 символов в одной строке."};
  }
  // The provider list is empty, holds an unknown id or repeats one.
  static constexpr CommandFailure invalid_providers() noexcept {
    return {"invalid_input", "Выберите хотя бы одно ИИ-приложение."};
  }
  // The activation scope is not one of the known values.
  static constexpr CommandFailure invalid_activation_scope() noexcept {
    return {"invalid_input", "Выберите, где будет работать Halvenor."};
  }
  static constexpr CommandFailure authorization_active() noexcept {
    return {"authorization_active", "Подключение уже выполняется или компьютер уже подключён."};
  }
  static constexpr CommandFailure terminal_connection() noexcept {
    return {"terminal_connection",
            "Этот компьютер уже подключён из терминала. Приложение берёт это подключение на себя — второе "
            "не нужно. Если оно не появилось через минуту, выполните в терминале: npx halvenor status."};
  }
  static constexpr CommandFailure feature_unavailable() noexcept {
    return {"feature_unavailable",
            detail::JoinedText<detail::kFeatureUnavailablePrefix, kSupportEmail, detail::kFullStop>::value};
  }
  static constexpr CommandFailure service_unavailable() noexcept {
    return {"service_unavailable", "Сервис Halvenor сейчас недоступен. Проверьте сеть и повторите попытку."};
  }
  static constexpr CommandFailure enrollment_required() noexcept {
    return {"enrollment_required",
            "Сначала откройте подключение компьютера: разрешите доступ или подключите компьютер заново."};
  }
  static constexpr CommandFailure consent_unknown() noexcept {
    return {"consent_unknown", "Этот запрос больше не ждёт подтверждения."};
  }
  static constexpr CommandFailure consent_failed() noexcept {
    return {"consent_failed", "Не удалось записать подтверждение. Повторите попытку."};
  }
  // Disconnecting while a sync runs.
  static constexpr CommandFailure sync_running_disconnect() noexcept {
    return {"sync_running", "Идёт синхронизация. Дождитесь её окончания и повторите."};
  }
  // Checking the connection while a sync runs.
  static constexpr CommandFailure sync_running_check() noexcept {
    return {"sync_running", "Идёт синхронизация. Проверьте подключение, когда она закончится."};
  }
  // The service did not answer the disconnect request, and the outbox could not keep it.
  static constexpr CommandFailure disconnect_not_recorded() noexcept {
    return {"disconnect_not_recorded",
            "Сервис не ответил, а сохранить отключение до его ответа не удалось. Компьютер остаётся "
            "подключённым; повторите попытку."};
  }
  // The service answered the disconnect request with an error, and the outbox could not keep it.
  static constexpr CommandFailure disconnect_refused_not_recorded() noexcept {
    return {"disconnect_not_recorded",
            "Сервис ответил ошибкой, а сохранить отключение до повторной попытки не удалось. Компьютер остаётся "
            "подключённым; повторите попытку."};
  }
  // Of the disconnect requests the service did not record, it answered some with an error and left others
  // unanswered, and the outbox could not keep them.
  static constexpr CommandFailure disconnect_partly_not_recorded() noexcept {
    return {"disconnect_not_recorded",
            "Сервис ответил ошибкой или не ответил, а сохранить отключение до повторной попытки не удалось. "
            "Компьютер остаётся подключённым; повторите попытку."};
  }
  // The connection check could not be started, or its end could not be observed.
  static constexpr CommandFailure check_not_started() noexcept {
    return {"check_failed", "Не удалось запустить проверку. Повторите попытку."};
  }
  // The connection check ran but left no valid record.
  static constexpr CommandFailure check_without_result() noexcept {
    return {"check_failed", "Проверка не вернула результат. Повторите попытку."};
  }
  static constexpr CommandFailure runtime_connection_unavailable() noexcept {
    return {"runtime_connection_unavailable",
            "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите попытку."};
  }
  static constexpr CommandFailure runtime_server_error() noexcept {
    return {"runtime_server_error", "Сервер проверки ответил ошибкой. Повторите попытку позже."};
  }
  static constexpr CommandFailure runtime_verification_failed() noexcept {
    return {"runtime_verification_failed",
            "Не удалось проверить обновление для проверки подключений. Обновите приложение."};
  }
  static constexpr CommandFailure runtime_installation_failed() noexcept {
    return {"runtime_installation_failed",
            "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в "
            "поддержку."};
  }
  static constexpr CommandFailure notifications_unavailable() noexcept {
    return {"notifications_unavailable", "Не удалось изменить уведомления. Повторите позже."};
  }
  static constexpr CommandFailure notifications_not_permitted() noexcept {
    return {"notifications_not_permitted", "Разрешите уведомления для Halvenor в настройках системы."};
  }
  static constexpr CommandFailure notifications_owner_required() noexcept {
    return {"notifications_owner_required",
            "У этого компьютера не записан владелец. Подключите компьютер заново."};
  }
  static constexpr CommandFailure configuration_invalid() noexcept {
    return {"configuration_invalid",
            detail::JoinedText<detail::kConfigurationInvalidPrefix, kSupportEmail, detail::kFullStop>::value};
  }
};

// Every row of the failure table, in the table's order.
inline constexpr std::array<CommandFailure, 35> kAllCommandFailures = {
    CommandFailure::local_state_unavailable(),
    CommandFailure::authorization_unavailable(),
    CommandFailure::stored_client_not_deleted(),
    CommandFailure::keyring_locked(),
    CommandFailure::keyring_not_answering(),
    CommandFailure::stored_client_unreadable(),
    CommandFailure::browser_unavailable(),
    CommandFailure::page_unknown(),
    CommandFailure::autostart_unavailable(),
    CommandFailure::settings_unavailable(),
    CommandFailure::invalid_computer_name(),
    CommandFailure::invalid_providers(),
    CommandFailure::invalid_activation_scope(),
    CommandFailure::authorization_active(),
    CommandFailure::terminal_connection(),
    CommandFailure::feature_unavailable(),
    CommandFailure::service_unavailable(),
    CommandFailure::enrollment_required(),
    CommandFailure::consent_unknown(),
    CommandFailure::consent_failed(),
    CommandFailure::sync_running_disconnect(),
    CommandFailure::sync_running_check(),
    CommandFailure::disconnect_not_recorded(),
    CommandFailure::disconnect_refused_not_recorded(),
    CommandFailure::disconnect_partly_not_recorded(),
    CommandFailure::check_not_started(),
    CommandFailure::check_without_result(),
    CommandFailure::runtime_connection_unavailable(),
    CommandFailure::runtime_server_error(),
    CommandFailure::runtime_verification_failed(),
    CommandFailure::runtime_installation_failed(),
    CommandFailure::notifications_unavailable(),
    CommandFailure::notifications_not_permitted(),
    CommandFailure::notifications_owner_required(),
    CommandFailure::configuration_invalid(),
};

// The JSON form: {"code":…,"message":…}, in that order. Lets nlohmann convert a failure implicitly.
void to_json(support::OrderedJson& json, const CommandFailure& failure);

// The value a failed call is rejected with: the JSON form, or, should building it ever fail, the
// text of that error as a JSON string.
support::OrderedJson failure_error_value(const CommandFailure& failure);

// `CommandFailure { code: "…", message: "…" }`, with quotes, backslashes and control characters
// escaped inside the values. Used where start-up stops on a failure.
std::string debug_text(const CommandFailure& failure);

}  // namespace halvenor::app
