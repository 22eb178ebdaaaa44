// The notification row's texts.
import { readableMessage } from "../app/errors";
import type { NotificationSettings } from "../bridge/types";
import type { Translate } from "../i18n/translate";

/** The small line under the notification row: a failure first, then the state in force. */
export function notificationLine(t: Translate, settings: NotificationSettings, error: string | null): string {
  if (error !== null) return error;
  if (settings.ownerKnown === false) return t("У этого компьютера не записан владелец. Подключите компьютер заново.");
  if (settings.onThisComputer) {
    // Named after the system, not Windows: the program runs on Linux.
    if (settings.permission === "suppressed") {
      return t("Система временно приостановила показ уведомлений. Повторим проверку автоматически.");
    }
    if (settings.permission === "unavailable") return t("Эта сборка приложения не может показывать системные уведомления.");
    if (settings.permission === "undetermined") {
      return t("Система ещё не спросила разрешение. Выключите и снова включите настройку.");
    }
    if (settings.permitted === false) return t("Уведомления запрещены в настройках системы. Разрешите их для Halvenor.");
    return t("Покажем, когда вам назначат задачу, упомянут вас или попросят согласовать.");
  }
  return t("Назначения, упоминания и запросы согласования — без открытия сайта.");
}

/** Whether the button that opens the system's notification settings stands under the row. */
export function showsSettingsButton(settings: NotificationSettings): boolean {
  return settings.onThisComputer === true && settings.permission === "denied";
}

/** The text of a failed notification action: its message when it has something to read in it. */
export function notificationFailureText(t: Translate, failure: unknown): string {
  // An empty message would blank the row's line.
  return readableMessage(failure) ?? t("Не удалось изменить уведомления. Повторите позже.");
}
