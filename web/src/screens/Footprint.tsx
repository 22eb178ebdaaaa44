// The side rail's summary of what the connection changes, and the sheet with
// the full account. The per-application folders come from the footprint
// catalog; until it is wired in, both show the texts that do not depend on it.
import { useEffect, useRef } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import type { ActivationScope, ProviderId } from "../bridge/types";
import { CloseIcon } from "../ui/icons";

export interface FootprintProps {
  providers: readonly ProviderId[];
  activationScope: ActivationScope;
}

export function FootprintSummary(props: FootprintProps & { onOpen: () => void }) {
  const { t } = useLocale();
  const selected = props.activationScope === "selected_projects";
  return (
    <div class="footprint-summary">
      {selected && props.providers.length > 0 ? (
        <p class="sync-note">
          {t("В папки ИИ-приложений добавляются только подключения Claude Code к выбранным проектам и команды режимов.")}
        </p>
      ) : null}
      {props.providers.length === 0 ? (
        <p class="sync-note">{t("Выберите ИИ-приложения — здесь появится, куда приложение добавит файлы.")}</p>
      ) : null}
      <dl class="file-scope">
        <div>
          <dt>{t("Папки проектов")}</dt>
          <dd>
            {selected
              ? t("Код и документы приложение не открывает. В выбранные проекты добавляются навыки, правила и подключения; в git они не попадают.")
              : t("Код и документы приложение не открывает. В папку проекта попадают только навыки проекта — если вы свяжете её с проектом на сайте.")}
          </dd>
        </div>
      </dl>
      <button type="button" class="link-button footprint-open" onClick={props.onOpen}>
        {t("Подробно: что добавится, что уходит на сервер и как всё убрать")}
      </button>
    </div>
  );
}

export function FootprintSheet(props: FootprintProps & { onClose: () => void }) {
  const { t } = useLocale();
  const closeButton = useRef<HTMLButtonElement>(null);
  const { onClose } = props;

  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      class="sheet-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby="footprint-sheet-title">
        <header class="sheet-header">
          <h2 id="footprint-sheet-title">{t("Что изменится на компьютере")}</h2>
          <button ref={closeButton} type="button" class="icon-button" aria-label={t("Закрыть")} onClick={onClose}>
            <CloseIcon size={18} />
          </button>
        </header>
        <div class="sheet-body">
          {props.providers.length === 0 ? (
            <p class="footprint-section">
              {t("Выберите ИИ-приложения на прошлом шаге — здесь будет, что добавится в каждое из них.")}
            </p>
          ) : null}
          <section class="footprint-section">
            <h3>{t("На этом компьютере")}</h3>
          </section>
          <section class="footprint-section">
            <h3>{t("В папках проектов")}</h3>
          </section>
          <section class="footprint-section footprint-columns">
            <div>
              <h4>{t("Что приложение читает")}</h4>
              <h4>{t("Что не читает")}</h4>
            </div>
            <div>
              <h4>{t("Что уходит на сервер")}</h4>
              <h4>{t("Что не уходит")}</h4>
            </div>
          </section>
          <section class="footprint-section">
            <h3>{t("Как всё убрать")}</h3>
          </section>
        </div>
        <footer class="sheet-footer">
          <button type="button" class="primary-button" onClick={onClose}>
            {t("Понятно")}
          </button>
        </footer>
      </div>
    </div>
  );
}
