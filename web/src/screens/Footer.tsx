import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import type { Locale } from "../i18n/translate";
import { unavailableWhile } from "../ui/focus";
import { refitOnLayoutChanges, takeFirstFittingForm } from "../ui/forms";
import { RefreshIcon, SpinnerIcon } from "../ui/icons";

export type UpdateCheckState = "idle" | "checking" | "current" | "available" | "failed";

export const CHECK_TEXTS: Readonly<Record<Exclude<UpdateCheckState, "idle">, string>> = {
  checking: "Проверяем обновления…",
  current: "Установлена последняя версия",
  available: "Есть обновление — нажмите «Установить» вверху окна",
  failed: "Не удалось проверить обновления. Проверьте сеть и нажмите ещё раз",
};

// The switch's own labels read the same in both languages.
const LANGUAGES: ReadonlyArray<readonly [Locale, string]> = [
  ["ru", "Ру"],
  ["en", "En"],
];

export function Footer(props: {
  version: string | null;
  updateCheck: UpdateCheckState;
  onCheck: () => void;
  /**
   * Stands in the footer's line at its end, beside the centred version and language switch (the update
   * banner's place at the window's foot).
   */
  children?: ComponentChildren;
}) {
  const { t, locale, setLocale } = useLocale();
  const checking = props.updateCheck === "checking";
  const footer = useRef<HTMLElement>(null);
  const status = useRef<HTMLSpanElement>(null);
  useHeightForScrollPadding(footer);
  useStatusFit(footer, status);
  return (
    <footer class="app-footer" ref={footer}>
      <div class="footer-line">
        <button
          type="button"
          class="version-button"
          title={t("Проверить обновления")}
          {...unavailableWhile(checking, props.onCheck)}
        >
          {checking ? <SpinnerIcon size={13} /> : <RefreshIcon size={13} />}
          <span>{t("Версия {0}", props.version ?? "…")}</span>
        </button>
        <div class="language-switch" role="group" aria-label={t("Язык")}>
          {LANGUAGES.map(([value, label]) => (
            <button
              key={value}
              type="button"
              class={value === locale ? "language-option active" : "language-option"}
              aria-pressed={value === locale}
              lang={value}
              onClick={() => setLocale(value)}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {props.children}
      {/* Out of the centred line, so that its coming, changing and going moves none of the controls.
          Stays in the page while empty: a live region that appears with its first text is seldom announced. */}
      <span class="version-status" aria-live="polite" ref={status}>
        {props.updateCheck === "idle" ? "" : t(CHECK_TEXTS[props.updateCheck])}
      </span>
    </footer>
  );
}

/**
 * The page keeps a control that the focus brings into view out from under the footer, which stays at the
 * window's foot: the footer's height, which grows when its line wraps under larger text, is given to the
 * page's `scroll-padding-bottom` as `--footer-height`.
 */
function useHeightForScrollPadding(footer: { current: HTMLElement | null }): void {
  useLayoutEffect(() => {
    const element = footer.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const root = document.documentElement;
    const tell = () => root.style.setProperty("--footer-height", `${element.getBoundingClientRect().height}px`);
    tell();
    const sizes = new ResizeObserver(tell);
    sizes.observe(element);
    return () => {
      sizes.disconnect();
      root.style.removeProperty("--footer-height");
    };
  }, []);
}

/**
 * The forms of the check's status, from its own size to what its lines may need: a smaller size, then
 * the footer's end padding too.
 */
const STATUS_FORMS = ["wrapped", "small", "wide"] as const;

/** Whether every line of the status, as drawn, stands within the footer and its own place. */
function standsWithin(status: HTMLElement, footer: HTMLElement): boolean {
  const text = document.createRange();
  text.selectNodeContents(status);
  if (typeof text.getClientRects !== "function") return true;
  const bounds = footer.getBoundingClientRect();
  const place = status.getBoundingClientRect();
  // Out of sight while the offer stands in the footer: nothing there to fit.
  if (place.width <= 1) return true;
  return [...text.getClientRects()].every(
    (line) => line.top >= bounds.top - 0.5 && line.bottom <= bounds.bottom + 0.5 && line.left >= place.left - 0.5 && line.right <= place.right + 0.5,
  );
}

/** Gives the check's status the first of its forms whose lines stand within the footer. */
function fitStatus(status: HTMLElement, footer: HTMLElement): void {
  takeFirstFittingForm(status, STATUS_FORMS, () => standsWithin(status, footer));
}

/**
 * The check's status keeps within the footer's own height, which it never grows: it takes the form that
 * shows it there as its text comes or changes (before the frame that draws it), and as the window's width
 * or the text's size changes.
 */
function useStatusFit(footer: { current: HTMLElement | null }, status: { current: HTMLElement | null }): void {
  useLayoutEffect(() => {
    if (footer.current && status.current) fitStatus(status.current, footer.current);
  });
  useLayoutEffect(() => {
    const element = footer.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const fit = () => {
      if (status.current) fitStatus(status.current, element);
    };
    // Its own place too, which it takes again as the offer leaves the footer.
    return refitOnLayoutChanges(status.current ? [element, status.current] : [element], fit);
  }, []);
}
