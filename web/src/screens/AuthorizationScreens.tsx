import { useLocale } from "../i18n/locale";
import type { AuthorizationStatus } from "../bridge/types";
import { ExternalLinkIcon, RefreshIcon, SpinnerIcon } from "../ui/icons";
import { unavailableWhile } from "../ui/focus";
import { lazyPart } from "../app/lazy";
import { agentSystem, type AgentSystem } from "../footprint/client-footprint";
import type { Pose } from "../figure/geometry";

/** The figure of the centred states: a chunk of its own, which the setup form does not need. */
export const figurePart = lazyPart(() => import("./Figure").then((m) => m.Figure));
const Figure = figurePart.Component;

const MACOS_UNLOCK_BODY = "macOS попросит пароль пользователя, чтобы открыть сохранённую запись Halvenor.";

/**
 * The unlock screen's words for the system the window runs on: on Linux the
 * keyring is unlocked at the desktop's own prompt; elsewhere the macOS words.
 */
export function unlockWords(system: AgentSystem): { body: string; button: string } {
  return system === "linux"
    ? {
        body: "Система попросит пароль от связки ключей, чтобы открыть сохранённую запись Halvenor.",
        button: "Разблокировать связку ключей",
      }
    : { body: MACOS_UNLOCK_BODY, button: "Продолжить в macOS" };
}

/** Title and body of the failure screen for each reason the program sends. */
export const FAILURE_TEXTS: Readonly<Record<string, readonly [string, string]>> = {
  authorization_canceled: [
    "Подключение отменено",
    "Запустите подключение заново, когда будете готовы продолжить в браузере.",
  ],
  authorization_denied: [
    "Доступ не подтверждён",
    "Компьютер не был добавлен. Повторите попытку и подтвердите компьютер в браузере.",
  ],
  authorization_expired: [
    "Время подтверждения истекло",
    "Одноразовый запрос больше не действует. Создайте новый — старый использовать нельзя.",
  ],
  callback_invalid: ["Ответ браузера не распознан", "Для безопасности этот запрос закрыт. Начните подключение заново."],
  callback_state_mismatch: [
    "Проверка безопасности не пройдена",
    "Ответ относится не к этому запросу. Данные не сохранены; начните заново.",
  ],
  credential_access_required: ["Разрешите доступ к подключению", MACOS_UNLOCK_BODY],
  credential_access_denied: [
    "Доступ к подключению не разрешён",
    "Ничего не изменено. Halvenor не будет повторять запрос автоматически — откройте системное окно снова, когда будете готовы.",
  ],
  disconnect_unfinished: [
    "Отключение не завершено",
    "Сохранённую запись этого компьютера не удалось удалить из системного хранилища. Halvenor повторяет попытку сам; компьютер можно и подключить заново.",
  ],
  duplicate_callback: [
    "Получен повторный ответ",
    "Чтобы не использовать результат дважды, подключение остановлено. Запустите новый запрос.",
  ],
  keyring_not_answering: [
    "Связка ключей не отвечает",
    "Halvenor не смог обратиться к связке ключей, чтобы сохранить подключение. Подтверждение в браузере не использовано. Подождите немного и начните подключение заново.",
  ],
  redemption_failed: [
    "Не удалось завершить подключение",
    "Сервис отклонил одноразовый код. Создайте новый запрос и повторите подтверждение.",
  ],
  redemption_result_lost: [
    "Результат подключения не сохранён",
    "Нельзя безопасно повторить последний шаг. Запустите новое подключение.",
  ],
};

// Shown for a reason outside the list above; the program never sends one today.
const UNKNOWN_FAILURE: readonly [string, string] = [
  "Не удалось завершить подключение",
  "Запустите подключение заново, когда будете готовы продолжить в браузере.",
];

/**
 * The figure of a centred state in a box of its own size: its chunk may come after the screen's first
 * frame, and the screen must not move when it does.
 */
function FigureBox(props: { pose: Pose }) {
  return (
    <div class="state-figure">
      <Figure pose={props.pose} />
    </div>
  );
}

/** "123456" → "123 456". */
export function groupCode(code: string): string {
  return code.length > 3 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

function selectAll(event: Event) {
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  range.selectNodeContents(event.currentTarget as Node);
  selection.removeAllRanges();
  selection.addRange(range);
}

export function CodeScreen(props: {
  code: string;
  busy: boolean;
  onOpenBrowser: () => void;
  onCancel: () => void;
}) {
  const { t } = useLocale();
  return (
    <div class="center-state">
      <FigureBox pose="working" />
      <h2 tabIndex={-1}>{t("Подтвердите компьютер в браузере")}</h2>
      <p>{t("Введите этот код на странице, которая открылась в браузере. Не закрывайте приложение до завершения.")}</p>
      <output class="confirmation-code" aria-label={t("Код подтверждения")} onClick={selectAll}>
        {groupCode(props.code)}
      </output>
      <p class="confirmation-note">
        {t("Никому не сообщайте код: он подтверждает подключение именно этого компьютера.")}
      </p>
      <div class="button-row">
        <button type="button" class="primary-button" onClick={props.onOpenBrowser}>
          <ExternalLinkIcon size={17} />
          {t("Открыть браузер")}
        </button>
        <button type="button" class="secondary-button" {...unavailableWhile(props.busy, props.onCancel)}>
          {t("Отменить")}
        </button>
      </div>
    </div>
  );
}

export function FinishingScreen() {
  const { t } = useLocale();
  return (
    <div class="center-state">
      <FigureBox pose="working" />
      <h2 tabIndex={-1}>{t("Завершаем защищённое подключение")}</h2>
      <p>{t("Проверяем ответ и сохраняем доступ в системном хранилище. Повторять действие не нужно.")}</p>
    </div>
  );
}

export function FailureScreen(props: {
  status: AuthorizationStatus;
  busy: boolean;
  onStart: () => void;
  onUnlock: () => void;
}) {
  const { t } = useLocale();
  const reason = props.status.reason ?? "";
  const [title, tabled] = Object.hasOwn(FAILURE_TEXTS, reason) ? FAILURE_TEXTS[reason] : UNKNOWN_FAILURE;
  const unlock = props.status.action === "unlock_credentials";
  const words = unlockWords(agentSystem());
  const body = tabled === MACOS_UNLOCK_BODY ? words.body : tabled;
  // On Linux the unlock goes through the keyring's prompt, which the user should expect.
  const prompt = unlock && agentSystem() === "linux" && body !== words.body ? words.body : undefined;
  return (
    <div class="center-state">
      <FigureBox pose="error" />
      <h2 tabIndex={-1}>{t(title)}</h2>
      <p>{t(body)}</p>
      {prompt && <p>{t(prompt)}</p>}
      <button
        type="button"
        class="primary-button"
        {...unavailableWhile(props.busy, unlock ? props.onUnlock : props.onStart)}
      >
        {props.busy ? <SpinnerIcon size={17} /> : <RefreshIcon size={17} />}
        {props.busy ? t("Открываем…") : unlock ? t(words.button) : t("Начать заново")}
      </button>
    </div>
  );
}

export function LoadingScreen() {
  const { t } = useLocale();
  return (
    <div class="center-state">
      <SpinnerIcon size={28} class="loading-spinner" />
      <h2 tabIndex={-1}>{t("Проверяем подключение")}</h2>
      <p>{t("Это займёт несколько секунд.")}</p>
    </div>
  );
}
