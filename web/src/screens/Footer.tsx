import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import type { Locale } from "../i18n/translate";
import { unavailableWhile } from "../ui/focus";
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
  useHeightForScrollPadding(footer);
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
        {/* Stays in the page while empty: a live region that appears with its first text is seldom announced. */}
        <span class="version-status" aria-live="polite">
          {props.updateCheck === "idle" ? "" : t(CHECK_TEXTS[props.updateCheck])}
        </span>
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
