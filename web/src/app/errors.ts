import type { Translate } from "../i18n/translate";

export const GENERIC_FAILURE = "Не удалось связаться с Halvenor. Проверьте сеть и повторите попытку.";

/** A failure's own message when it is a text with something to read in it; null otherwise. */
export function readableMessage(failure: unknown): string | null {
  const message =
    typeof failure === "object" && failure !== null ? (failure as { message?: unknown }).message : undefined;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}

/**
 * The program's own message exactly as it came; anything else, and a message with nothing to
 * read in it, gets the generic text (an empty alert would say nothing at all).
 */
export function errorText(t: Translate, failure: unknown): string {
  return readableMessage(failure) ?? t(GENERIC_FAILURE);
}

/** Texts chosen by the code of a failed connection check; other codes use `errorText`. */
export const CHECK_FAILURE_TEXTS: Readonly<Record<string, string>> = {
  runtime_connection_unavailable:
    "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите попытку.",
  runtime_server_error: "Сервер проверки ответил ошибкой. Повторите попытку позже.",
  runtime_verification_failed: "Не удалось проверить обновление для проверки подключений. Обновите приложение.",
  runtime_installation_failed:
    "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в поддержку.",
};

export function checkFailureText(t: Translate, failure: unknown): string {
  const code =
    typeof failure === "object" && failure !== null ? (failure as { code?: unknown }).code : undefined;
  if (typeof code === "string" && Object.hasOwn(CHECK_FAILURE_TEXTS, code)) {
    return t(CHECK_FAILURE_TEXTS[code]);
  }
  return errorText(t, failure);
}
