// The side rail's summary of what the connection changes, and the sheet with
// the full account, both read from the footprint catalog.
import { useLayoutEffect, useRef } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import type { Translate } from "../i18n/translate";
import type { ActivationScope, ProviderId } from "../bridge/types";
import {
  FOOTPRINT_CATALOG,
  footprintAppsFor,
  footprintForScope,
  footprintSystem,
  pick,
  type FootprintPlace,
  type TextPair,
} from "../footprint/client-footprint";
import { CloseIcon } from "../ui/icons";

export interface FootprintProps {
  providers: readonly ProviderId[];
  activationScope: ActivationScope;
}

export const KIND_LABELS: Readonly<Record<string, string>> = {
  rules: "Правила",
  skills: "Навыки",
  hooks: "Хуки",
  connections: "Подключения",
  settings: "Настройки",
  program: "Программа",
  record: "Запись",
  schedule: "Фоновое задание",
  keys: "Ключи",
};

type Pair = (p: TextPair) => string;

/** The line under a place's path: kind, then what limits or shares it. */
export function kindLine(t: Translate, pair: Pair, place: FootprintPlace): string {
  const parts = [Object.hasOwn(KIND_LABELS, place.kind) ? t(KIND_LABELS[place.kind]) : place.kind];
  if (place.ownership === "part") parts.push(t("рядом с вашим: остальное не меняется"));
  if (place.when) parts.push(pair(place.when));
  if (place.inScope) parts.push(pair(place.inScope));
  return parts.join(" · ");
}

function useFootprint(props: FootprintProps) {
  const { t, locale } = useLocale();
  const scoped = footprintForScope(props.activationScope);
  return {
    t,
    pair: (p: TextPair) => pick(p, locale),
    scoped,
    apps: footprintAppsFor(props.providers, scoped),
    system: footprintSystem(),
  };
}

export function FootprintSummary(props: FootprintProps & { onOpen: () => void }) {
  const { t, pair, apps, system } = useFootprint(props);
  const selected = props.activationScope === "selected_projects";
  return (
    <div class="footprint-summary">
      {selected && props.providers.length > 0 ? (
        <p class="sync-note">
          {t("В папки ИИ-приложений добавляются только подключения Claude Code к выбранным проектам и команды режимов.")}
        </p>
      ) : null}
      {apps.length > 0 ? (
        <ul class="footprint-apps" aria-label={t("Папки, в которые приложение добавит файлы")}>
          {apps.map((app) => (
            <li key={app.id}>
              <strong>{pair(app.name)}</strong>
              {app.folders[system].map((folder) => (
                <code key={folder}>{folder}</code>
              ))}
            </li>
          ))}
        </ul>
      ) : null}
      {apps.length === 0 && props.providers.length === 0 ? (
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

function Places(props: { places: readonly FootprintPlace[]; pair: Pair }) {
  const { t } = useLocale();
  const system = footprintSystem();
  return (
    <ul class="footprint-places">
      {props.places.map((place) => (
        <li key={place.id}>
          <code>{place.path[system]}</code>
          <div class="footprint-kind">{kindLine(t, props.pair, place)}</div>
          <p>{props.pair(place.what)}</p>
        </li>
      ))}
    </ul>
  );
}

function Facts(props: { items: readonly TextPair[]; pair: Pair }) {
  return (
    <ul class="footprint-facts">
      {props.items.map((item) => (
        <li key={item.ru}>{props.pair(item)}</li>
      ))}
    </ul>
  );
}

const FOCUSABLE = "button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex='-1'])";

/** Tab order that wraps around inside `container`, wherever the focus is now. */
function moveFocusWithin(container: HTMLElement, step: 1 | -1) {
  const stops = Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = at === -1 ? (step === 1 ? 0 : stops.length - 1) : (at + step + stops.length) % stops.length;
  stops[next].focus();
}

export function FootprintSheet(props: FootprintProps & { onClose: () => void }) {
  const { t, pair, scoped, apps } = useFootprint(props);
  const closeButton = useRef<HTMLButtonElement>(null);
  // A press that began inside the dialog and ended on the backdrop is a drag, not a click outside.
  const pressedOnBackdrop = useRef(false);
  const { onClose } = props;
  // The fact lists are the same under either scope.
  const facts = FOOTPRINT_CATALOG;

  const dialog = useRef<HTMLDivElement>(null);

  // Modal: focus starts on the close button and returns to what opened the sheet, the page
  // behind does not scroll, and Tab never leaves the dialog. All of it from the sheet's first frame: an
  // effect would run only after it, and a key or a wheel meanwhile would reach the page behind.
  useLayoutEffect(() => {
    const opener = document.activeElement;
    closeButton.current?.focus();
    const root = document.documentElement;
    root.classList.add("sheet-open");
    return () => {
      root.classList.remove("sheet-open");
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);

  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onClose();
      } else if (event.key === "Tab" && dialog.current) {
        event.preventDefault();
        moveFocusWithin(dialog.current, event.shiftKey ? -1 : 1);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      class="sheet-backdrop"
      onMouseDown={(event) => {
        pressedOnBackdrop.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressedOnBackdrop.current) onClose();
      }}
    >
      <div ref={dialog} class="sheet" role="dialog" aria-modal="true" aria-labelledby="footprint-sheet-title">
        <header class="sheet-header">
          <h2 id="footprint-sheet-title">{t("Что изменится на компьютере")}</h2>
          <button ref={closeButton} type="button" class="icon-button" aria-label={t("Закрыть")} onClick={onClose}>
            <CloseIcon size={18} />
          </button>
        </header>
        {/* A stop of its own in the trapped Tab order, so that the keyboard can scroll a long body. */}
        <div class="sheet-body" tabIndex={0}>
          {props.providers.length === 0 ? (
            <p class="footprint-section">
              {t("Выберите ИИ-приложения на прошлом шаге — здесь будет, что добавится в каждое из них.")}
            </p>
          ) : null}
          {apps.map((app) => (
            <section key={app.id} class="footprint-section">
              <h3>{pair(app.name)}</h3>
              <Places places={app.places} pair={pair} />
            </section>
          ))}
          <section class="footprint-section">
            <h3>{t("На этом компьютере")}</h3>
            <Places places={scoped.computer} pair={pair} />
          </section>
          <section class="footprint-section">
            <h3>{t("В папках проектов")}</h3>
            <Places places={scoped.projects} pair={pair} />
          </section>
          <section class="footprint-section footprint-columns">
            <div>
              <h4>{t("Что приложение читает")}</h4>
              <Facts items={facts.reads} pair={pair} />
              <h4>{t("Что не читает")}</h4>
              <Facts items={facts.notRead} pair={pair} />
            </div>
            <div>
              <h4>{t("Что уходит на сервер")}</h4>
              <Facts items={facts.sends} pair={pair} />
              <h4>{t("Что не уходит")}</h4>
              <Facts items={facts.neverSends} pair={pair} />
            </div>
          </section>
          <section class="footprint-section">
            <h3>{t("Как всё убрать")}</h3>
            <Facts items={facts.removal} pair={pair} />
            <p class="footprint-note">{pair(facts.dataInService)}</p>
          </section>
        </div>
        <footer class="sheet-footer">
          <button type="button" class="primary-button" onClick={props.onClose}>
            {t("Понятно")}
          </button>
        </footer>
      </div>
    </div>
  );
}
