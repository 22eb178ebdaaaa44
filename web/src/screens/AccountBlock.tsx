import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import { disconnectComputer, openConsolePage, unlockCredentials } from "../bridge/commands";
import type { ConnectedAccount, DisconnectResult } from "../bridge/types";
import { agentSystem } from "../footprint/client-footprint";
import { unavailableWhile } from "../ui/focus";
import { unlockWords } from "./AuthorizationScreens";

function failureMessage(failure: unknown): string | null {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const text = String((failure as { message: unknown }).message ?? "");
    // A message with nothing to read in it would leave an empty alert.
    return text.trim() === "" ? null : text;
  }
  return null;
}

/** A refusal as the dialog shows it: the program's words, and whether a locked keyring was the cause. */
interface Refusal {
  text: string;
  locked: boolean;
}

// The keyring is locked, so the stored entry could not be read: once it is unlocked, the disconnection can go on.
const LOCKED_KEYRING = "credential_access_denied";

function lockedKeyring(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && (failure as { code?: unknown }).code === LOCKED_KEYRING;
}

export function AccountBlock(props: {
  /** Undefined while the account is asked for: neither sentence is said until the answer is in. */
  account: ConnectedAccount | null | undefined;
  /** The sentence keeps the room of two lines: its answer is out, or came once the view was shown. */
  roomHeld?: boolean;
  nativeRuntime: boolean;
  onDisconnected: (result: DisconnectResult) => void;
}) {
  const { t } = useLocale();
  const [confirming, setConfirming] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [failure, setFailure] = useState<Refusal | null>(null);
  const [unlocking, setUnlocking] = useState(false);
  const underWay = disconnecting || unlocking;
  const { account } = props;
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const shown = useRef(false);

  // The confirmation takes the focus when it opens, so that a screen reader tells of it, and gives
  // it back to the link when it closes. It opens at the foot of the view, below the fold of the
  // default window: its buttons are brought into view.
  useLayoutEffect(() => {
    if (confirming) {
      dialog.current?.scrollIntoView?.({ block: "nearest" });
      cancel.current?.focus({ preventScroll: true });
    } else if (shown.current) {
      opener.current?.focus();
    }
    shown.current = true;
  }, [confirming]);

  // A refusal grows the box above its buttons: they are kept in view.
  useLayoutEffect(() => {
    if (failure) dialog.current?.scrollIntoView?.({ block: "nearest" });
  }, [failure]);

  const close = () => {
    setConfirming(false);
    setFailure(null);
  };

  const disconnect = async () => {
    setDisconnecting(true);
    setFailure(null);
    try {
      const result = await disconnectComputer();
      // The flag stays set: the view goes away once the root has reloaded.
      props.onDisconnected(result);
    } catch (error) {
      setFailure({
        text: failureMessage(error) ?? t("Не удалось отключить компьютер. Повторите попытку."),
        locked: lockedKeyring(error),
      });
      setDisconnecting(false);
    }
  };

  // The program asks the desktop's prompt and answers with the status it then reads. Any other answer
  // leaves the refusal as it is: the status event takes the window to the unlock screen if need be.
  const unlock = async () => {
    setUnlocking(true);
    try {
      if ((await unlockCredentials())?.phase === "ready") {
        setFailure(null);
        // Before the unlock button goes, so that the focus never falls to the page.
        confirm.current?.focus();
      }
    } catch {
      // The refusal stays, and so does the button to try again.
    }
    setUnlocking(false);
  };

  return (
    <div class="connected-account">
      <p class={props.roomHeld ? "connected-account-sentence held" : "connected-account-sentence"}>
        {/* One box for the words, which a held room stands at its foot. */}
        <span>
          {account === undefined ? null : account ? (
            <>
              {t("Этот компьютер подключён к пространству")} <strong>«{account.organizationName}»</strong>
              {account.ownerName ? (
                <>
                  {", "}
                  {t("аккаунт")} <strong>{account.ownerName}</strong>
                </>
              ) : null}
              .
            </>
          ) : (
            t("Этот компьютер подключён к вашему аккаунту Halvenor.")
          )}
        </span>
      </p>
      <p class="memory-model">
        {t("Память и задачи разделены по проектам: агент узнаёт проект по git-репозиторию папки, в которой вы работаете.")}{" "}
        <button type="button" class="link-button" onClick={() => openConsolePage("/start").catch(() => {})}>
          {t("Подробнее на сайте")}
        </button>
      </p>
      {confirming ? (
        <div
          class="connected-account-confirm"
          role="alertdialog"
          aria-labelledby="disconnect-title"
          aria-describedby="disconnect-text"
          ref={dialog}
          onKeyDown={(event) => {
            // Escape answers «Отмена», unless the disconnection or an unlock is already under way.
            if (event.key !== "Escape" || underWay) return;
            event.preventDefault();
            close();
          }}
        >
          <strong id="disconnect-title">{t("Отключить этот компьютер?")}</strong>
          <p id="disconnect-text">
            {t("Codex, Claude Code и другие приложения на нём потеряют доступ к задачам, памяти и контексту этого пространства. Из них уберётся всё, что добавило приложение: правила, навыки, хуки и подключения. Данные в сервисе не удаляются. После этого компьютер можно подключить к другому аккаунту.")}
          </p>
          {failure ? (
            <p class="connected-account-failure" role="alert">
              {failure.text}
            </p>
          ) : null}
          {failure?.locked ? (
            <button
              type="button"
              class="secondary-button connected-account-unlock"
              {...unavailableWhile(unlocking, unlock)}
            >
              {unlocking ? t("Открываем…") : t(unlockWords(agentSystem()).button)}
            </button>
          ) : null}
          <div class="connected-account-actions">
            <button
              type="button"
              class="secondary-button"
              ref={cancel}
              {...unavailableWhile(underWay, close)}
            >
              {t("Отмена")}
            </button>
            <button type="button" class="danger-button" ref={confirm} {...unavailableWhile(underWay, disconnect)}>
              {disconnecting ? t("Отключаем…") : t("Отключить")}
            </button>
          </div>
        </div>
      ) : (
        <button
          type="button"
          class="link-button"
          ref={opener}
          disabled={!props.nativeRuntime}
          onClick={() => setConfirming(true)}
        >
          {t("Отключить этот компьютер")}
        </button>
      )}
    </div>
  );
}
