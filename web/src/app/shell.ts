// Pure decisions of the root, kept apart so they can be checked on their own.
import type { AuthorizationStatus, DisconnectResult } from "../bridge/types";
import type { Locale, Translate } from "../i18n/translate";

export function isConnected(authorization: AuthorizationStatus | null): boolean {
  return authorization !== null && authorization.phase === "ready";
}

/** Which screen a status puts the window on: the connected view or one authorization phase. */
export function screenOf(authorization: AuthorizationStatus | null): string {
  return isConnected(authorization) ? "connected" : (authorization?.phase ?? "none");
}

export type PrimaryScreen = "loading" | "code" | "finishing" | "failure" | "setup";

/** What the onboarding workspace's primary panel shows. */
export function primaryScreen(loading: boolean, authorization: AuthorizationStatus | null): PrimaryScreen {
  if (loading) return "loading";
  switch (authorization?.phase) {
    case "awaiting_browser":
      return "code";
    case "redeeming":
      return "finishing";
    case "action_required":
      return "failure";
    default:
      return "setup";
  }
}

export function defaultDisplayName(locale: Locale): string {
  return locale === "ru" ? "Мой компьютер" : "My computer";
}

const PARTLY_REMOVED =
  "Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.";

/** The error line after a disconnection; each piece is translated before joining. */
export function disconnectionText(t: Translate, result: DisconnectResult): string | null {
  if (result.revocationPending) {
    const pending = t(
      "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь.",
    );
    return result.localAccessRemoved ? pending : `${pending} ${t(PARTLY_REMOVED)}`;
  }
  if (!result.localAccessRemoved) {
    return t("Компьютер отключён. ") + t(PARTLY_REMOVED);
  }
  return null;
}
