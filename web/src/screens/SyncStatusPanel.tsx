// How synchronisation on this computer stands, the one action that fits, and
// what the last connection check found.
import { useId } from "preact/hooks";
import type { SyncOverview } from "../bridge/types";
import { appName } from "../connected/appNames";
import {
  chooseRow,
  detailsShown,
  factsLine,
  failingAppLines,
  failingApps,
  rowText,
  statusButton,
  syncFacts,
  workingApps,
  workingNames,
  type CheckView,
} from "../connected/status";
import { formatDateTime } from "../i18n/datetime";
import { useLocale } from "../i18n/locale";
import { unavailableWhile } from "../ui/focus";
import { CheckCircleIcon, RefreshIcon, SpinnerIcon, WarningIcon } from "../ui/icons";

const TONE_CLASS = { neutral: "status-panel", problem: "status-panel status-problem", ok: "status-panel status-ok" };

export function SyncStatusPanel(props: {
  sync: SyncOverview;
  check: CheckView;
  onSync: () => void;
  onRestore: () => void;
}) {
  const { t, locale } = useLocale();
  const heading = useId();
  const { sync, check: view } = props;
  const facts = syncFacts(sync, view.check);
  const row = chooseRow(facts, view);
  const { tone, title, explanation } = rowText(t, locale, row, sync, view);
  const line = factsLine(t, locale, sync, facts, title);
  const button = statusButton(t, facts, view.checking);
  const shown = detailsShown(facts, view) ? view.check : null;
  const failing = failingApps(shown);
  const working = workingApps(shown);
  const checkedAt = shown ? t("Проверено {0}", formatDateTime(locale, shown.checkedAt)) : "";

  const icon =
    facts.running || view.checking ? (
      <SpinnerIcon size={18} />
    ) : tone === "ok" ? (
      <CheckCircleIcon size={18} />
    ) : tone === "problem" ? (
      <WarningIcon size={18} />
    ) : (
      <RefreshIcon size={18} />
    );

  return (
    <section class={TONE_CLASS[tone]} aria-live="polite" aria-labelledby={heading}>
      <div class="status-row">
        <div class="sync-summary">
          {icon}
          <div>
            <h2 class="sync-title" id={heading}>
              {title}
            </h2>
            {explanation ? <p class="status-note">{explanation}</p> : null}
            {line ? <p class="status-note sync-facts">{line}</p> : null}
          </div>
        </div>
        <button
          type="button"
          class="secondary-button"
          {...unavailableWhile(button.disabled, button.action === "restore" ? props.onRestore : props.onSync)}
        >
          {button.label}
        </button>
      </div>
      {shown && failing.length > 0 ? (
        <>
          <ul class="check-apps">
            {failing.map((app, index) => (
              <li key={index}>
                <WarningIcon size={16} />
                <div>
                  <span class="check-app-name">{appName(t, app.provider)}</span>
                  {failingAppLines(t, app, shown).map((text, line) => (
                    <p key={line} class="check-app-details">
                      {text}
                    </p>
                  ))}
                </div>
              </li>
            ))}
          </ul>
          {working.length > 0 ? <p class="status-note">{t("Работают: {0}.", workingNames(t, shown))}</p> : null}
          <p class="status-note sync-facts">{checkedAt}</p>
        </>
      ) : null}
      {shown && failing.length === 0 && working.length > 0 ? (
        <details class="status-details">
          <summary>{t("Подробнее")}</summary>
          <p class="status-note">{t("Задачи, память и контекст отвечают: {0}.", workingNames(t, shown))}</p>
          <p class="status-note sync-facts">{checkedAt}</p>
        </details>
      ) : null}
      {view.error !== null ? (
        <p class="consent-error" role="alert">
          {view.error}
        </p>
      ) : null}
    </section>
  );
}
