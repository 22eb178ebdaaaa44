// The sync status panel in its first form: the overview's own states, the
// facts line and the one action. The connection check joins it later.
import { useLocale } from "../i18n/locale";
import { formatDateTime } from "../i18n/datetime";
import type { SyncOverview } from "../bridge/types";
import { RefreshIcon, SpinnerIcon, WarningIcon } from "../ui/icons";

export function SyncStatusPanel(props: { sync: SyncOverview; onSync: () => void; onRestore: () => void }) {
  const { t, locale } = useLocale();
  const { sync } = props;
  const running = sync.state === "running";
  const broken = sync.state === "failed" || sync.state === "interrupted";
  const date = (time: string | null | undefined) => formatDateTime(locale, time);

  let title: string;
  let explanation: string | null = null;
  if (running) {
    title = sync.installed ? t("Синхронизируем навыки и подключения…") : t("Устанавливаем синхронизацию…");
  } else if (broken) {
    title =
      sync.state === "failed"
        ? t("Синхронизация не удалась {0}", date(sync.completedAt))
        : t("Прошлая синхронизация прервалась");
    explanation =
      sync.state === "interrupted" ? t("Запустите синхронизацию ещё раз: она доведёт настройку до конца.") : null;
  } else if (!sync.installed) {
    title = t("Синхронизация ещё не установлена");
    explanation = t("Приложение скачает синхронизацию и настроит навыки и подключения на этом компьютере.");
  } else if (sync.state === "succeeded") {
    title = t("Синхронизировано {0}", date(sync.completedAt));
  } else {
    title = t("Синхронизация ещё не запускалась");
  }

  const facts: string[] = [];
  if (broken && sync.lastSuccessAt) facts.push(t("Последний успех {0}", date(sync.lastSuccessAt)));
  if (!running && sync.owner === "companion" && sync.nextRunAt) {
    facts.push(t("Следующая синхронизация {0}", date(sync.nextRunAt)));
  }
  if (sync.owner === "legacy") {
    facts.push(t("Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само"));
  }

  return (
    <section class={broken ? "status-panel status-problem" : "status-panel"} aria-live="polite">
      <div class="status-row">
        <div class="sync-summary">
          {running ? <SpinnerIcon size={18} /> : broken ? <WarningIcon size={18} /> : <RefreshIcon size={18} />}
          <div>
            <strong class="sync-title">{title}</strong>
            {explanation ? <p class="status-note">{explanation}</p> : null}
            {facts.length > 0 ? <p class="status-note sync-facts">{facts.join(" · ")}</p> : null}
          </div>
        </div>
        {broken ? (
          <button type="button" class="secondary-button" onClick={props.onRestore}>
            {t("Восстановить синхронизацию")}
          </button>
        ) : (
          <button type="button" class="secondary-button" disabled={running} onClick={props.onSync}>
            {sync.installed ? t("Синхронизировать сейчас") : t("Настроить синхронизацию")}
          </button>
        )}
      </div>
    </section>
  );
}
