// What the sync client waits for the user to allow before it may run on this
// computer. Titles and details come from the space and are shown as text only.
import { useId, useRef, useState } from "preact/hooks";
import { grantConsent, pendingConsents } from "../bridge/commands";
import type { PendingConsent } from "../bridge/types";
import { InPlaceOrAtFoot, useFirstAnswer } from "../connected/firstAnswers";
import { useAlive, useEvery } from "../connected/lifecycle";
import { useLocale } from "../i18n/locale";
import { unavailableWhile } from "../ui/focus";

export const CONSENTS_POLL_MS = 60_000;

export function ConsentsPanel() {
  const { t } = useLocale();
  const alive = useAlive();
  const heading = useId();
  const [items, setItems] = useState<PendingConsent[]>([]);
  const [granting, setGranting] = useState<string | null>(null);
  const [grantFailed, setGrantFailed] = useState(false);
  const grantRunning = useRef(false);
  const [answered, late] = useFirstAnswer("consents");

  // Also while the list is empty and the panel hidden.
  useEvery(CONSENTS_POLL_MS, () => {
    pendingConsents().then(
      (value) => {
        answered();
        if (alive()) setItems(value);
      },
      answered,
    );
  });

  const grant = (key: string) => {
    if (grantRunning.current) return;
    grantRunning.current = true;
    setGranting(key);
    setGrantFailed(false);
    grantConsent(key)
      .then(
        (value) => alive() && setItems(Array.isArray(value) ? value : []),
        () => alive() && setGrantFailed(true),
      )
      .finally(() => {
        grantRunning.current = false;
        if (alive()) setGranting(null);
      });
  };

  // The place stays marked while there is nothing to show: a late first answer is placed by it.
  return (
    <InPlaceOrAtFoot late={late}>
      {items.length === 0 ? null : (
        <section class="consent-panel" aria-labelledby={heading}>
          <h2 id={heading}>{t("Нужно ваше разрешение")}</h2>
          <p>
            {t(
              "Из пространства пришли материалы, которые могут выполнять действия на этом компьютере. Пока вы не разрешите, они не работают.",
            )}
          </p>
          <ul class="consent-list">
            {items.map((item, index) => (
              <li key={item.key} class="consent-item">
                <div>
                  <strong id={`${heading}-${index}`}>{item.title}</strong>
                  <p class="consent-detail">
                    {item.kind === "skill"
                      ? t("Навык с программами: ИИ-приложение сможет их запускать.")
                      : t("Инструменты этого сервера будут работать без запроса: {0}", item.detail)}
                  </p>
                </div>
                {/* Every "Разрешить" reads the same: each names its item through the title. */}
                <button
                  type="button"
                  class="secondary-button"
                  aria-describedby={`${heading}-${index}`}
                  {...unavailableWhile(granting !== null, () => grant(item.key))}
                >
                  {granting === item.key ? t("Разрешаем…") : t("Разрешить")}
                </button>
              </li>
            ))}
          </ul>
          {grantFailed ? (
            <p class="consent-error" role="alert">
              {t("Не удалось записать разрешение. Повторите попытку.")}
            </p>
          ) : null}
        </section>
      )}
    </InPlaceOrAtFoot>
  );
}
