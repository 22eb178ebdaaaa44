// Says once that the computer's earlier connection made from a terminal has
// been ended, until the user has read it.
import { useId, useState } from "preact/hooks";
import { dismissEndedTerminalConnection, endedTerminalConnection } from "../bridge/commands";
import { InPlaceOrAtFoot, useFirstAnswer } from "../connected/firstAnswers";
import { useAlive, useEvery } from "../connected/lifecycle";
import { useLocale } from "../i18n/locale";

export const TERMINAL_NOTICE_MS = 60_000;

export function TerminalNotice() {
  const { t } = useLocale();
  const alive = useAlive();
  const heading = useId();
  const [ended, setEnded] = useState<unknown>(null);
  const [answered, late] = useFirstAnswer("terminal");

  useEvery(TERMINAL_NOTICE_MS, () => {
    endedTerminalConnection().then(
      (value) => {
        answered();
        if (alive()) setEnded(value);
      },
      answered,
    );
  });

  const shown = !(ended === null || ended === undefined || ended === "");
  // The live region stays in the page while the notice is absent: one inserted together with its
  // first text is seldom announced.
  return (
    <InPlaceOrAtFoot late={late}>
      <div class="terminal-notice-region" role="status" aria-labelledby={heading}>
        {shown ? (
          <section class="consent-panel terminal-notice">
            <h2 id={heading}>{t("Подключение из терминала отключено")}</h2>
            <p>
              {t(
                "Этот компьютер был подключён к пространству дважды: приложением и из терминала. Подключение из терминала найдено и отключено. Компьютер остаётся подключён через приложение, ИИ-приложения работают как раньше.",
              )}
            </p>
            <button
              type="button"
              class="secondary-button"
              onClick={() => {
                setEnded(null);
                // A record left in place shows the notice again at the next poll.
                dismissEndedTerminalConnection().catch(() => {});
              }}
            >
              {t("Понятно")}
            </button>
          </section>
        ) : null}
      </div>
    </InPlaceOrAtFoot>
  );
}
