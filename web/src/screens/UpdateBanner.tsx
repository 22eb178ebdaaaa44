import type { ComponentChildren, RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import { unavailableWhile } from "../ui/focus";
import { refitOnLayoutChanges, takeFirstFittingForm } from "../ui/forms";
import { DownloadIcon, RefreshIcon, SpinnerIcon } from "../ui/icons";

export type UpdateBannerPhase = "hidden" | "available" | "installing" | "failed";

export interface UpdateBannerState {
  phase: UpdateBannerPhase;
  version: string;
}

const TITLES: Readonly<Record<Exclude<UpdateBannerPhase, "hidden">, string>> = {
  available: "Доступно обновление",
  installing: "Устанавливаем обновление…",
  failed: "Не удалось установить обновление",
};

/**
 * What the phases under way and gone wrong say where the footer's line has no room for their titles:
 * the offer's word of its state is never given up for room (its title is still read to assistive
 * technology).
 */
const SHORT_TITLES: Readonly<Partial<Record<Exclude<UpdateBannerPhase, "hidden">, string>>> = {
  installing: "Установка…",
  failed: "Не удалось установить",
};

/**
 * The banner itself, or nothing while it is hidden. Its button is unavailable while an update is being
 * installed, and until the banner takes presses (`takesPresses`, false for a moment after it has come
 * where it stands).
 */
export function UpdateNotice(props: { banner: UpdateBannerState; onInstall: () => void; takesPresses?: boolean }) {
  const { t } = useLocale();
  const { phase, version } = props.banner;
  const installing = phase === "installing";
  const short = phase === "hidden" ? undefined : SHORT_TITLES[phase];
  const self = useRef<HTMLElement>(null);
  // Fitted as it is drawn, in the task that draws it: what watches the page for changes sees it fitted.
  useLayoutEffect(() => {
    const place = self.current?.closest<HTMLElement>(".update-region.at-foot");
    if (place) fitInLine(place);
  });
  if (phase === "hidden") return null;
  return (
    <section ref={self} class={phase === "failed" ? "update-notice update-failed" : "update-notice"}>
      <div class="update-text">
        <DownloadIcon size={20} />
        <div class="update-lines">
          <strong class="update-title">{t(TITLES[phase])}</strong>
          {short ? (
            <strong class="update-title-short" aria-hidden="true">
              {t(short)}
            </strong>
          ) : null}
          <span class="update-version">{t("Версия {0}", version)}</span>
        </div>
      </div>
      <button type="button" class="update-button" {...unavailableWhile(installing || props.takesPresses === false, props.onInstall)}>
        {installing ? <SpinnerIcon size={15} /> : phase === "failed" ? <RefreshIcon size={13} class="update-retry-icon" /> : null}
        <span class="update-label">{phase === "failed" ? t("Повторить") : t("Установить")}</span>
      </button>
    </section>
  );
}

/**
 * A place of the banner: the window's top, or the footer's line, where one that comes in while a screen is
 * shown stands (see `useBannerPlace`). Neither is a live region: the banner moved into one would be told
 * again (`UpdateAnnouncement` tells it once).
 */
export function UpdatePlace(props: { place: "top" | "foot"; placeRef?: RefObject<HTMLDivElement>; children?: ComponentChildren }) {
  useFitInLine(props.place === "foot" ? props.placeRef : undefined);
  return (
    <div ref={props.placeRef} class={props.place === "foot" ? "update-region at-foot" : "update-region"}>
      {props.children}
    </div>
  );
}

/**
 * The forms of the offer in the footer's line, from the fullest to the barest, each giving up more of
 * what it shows (never what assistive technology reads): its version line, its icon, its title's one
 * line (the title wraps onto two), its title for a short one (where its phase has one; the offer to
 * install keeps its button alone, which says it), and its button's word for the button's icon.
 */
const FORMS = ["full", "no-version", "no-icon", "wrapped", "short", "icon-button"] as const;

/** Whether the offer shows whole in its place in the form it now has: no wider than the place, its title on two lines at most. */
function showsWhole(notice: HTMLElement): boolean {
  if (notice.scrollWidth > notice.clientWidth) return false;
  const title = [...notice.querySelectorAll<HTMLElement>(".update-title, .update-title-short")].find(
    (element) => element.getClientRects().length > 0 && getComputedStyle(element).position !== "absolute",
  );
  if (!title) return true;
  const line = parseFloat(getComputedStyle(title).lineHeight);
  return !(line > 0) || title.getBoundingClientRect().height <= 2 * line + 1;
}

/** Gives the offer in `place` (the footer's) the fullest form that shows it whole there. */
export function fitInLine(place: HTMLElement): void {
  const notice = place.querySelector<HTMLElement>(".update-notice");
  if (notice) takeFirstFittingForm(notice, FORMS, () => showsWhole(notice));
}

/**
 * The footer's line keeps its controls where they are whatever the offer beside them says: the offer's
 * place is a column of the line's own width, and the offer takes in it the fullest form that shows it
 * whole, at once as it comes or changes (before the frame that draws it) and as the window's width or
 * the text's size changes.
 */
function useFitInLine(placeRef: RefObject<HTMLDivElement> | undefined): void {
  useLayoutEffect(() => {
    const place = placeRef?.current;
    if (!place || typeof ResizeObserver === "undefined") return;
    const fit = () => fitInLine(place);
    fit();
    const stopRefitting = refitOnLayoutChanges([place], fit);
    const texts = new MutationObserver(fit);
    texts.observe(place, { childList: true, subtree: true, characterData: true });
    return () => {
      stopRefitting();
      texts.disconnect();
    };
  }, [placeRef]);
}

/**
 * What the banner says, told politely to assistive technology as it changes, wherever the banner stands:
 * a region of its own that stays in the page (one inserted together with its first text is seldom
 * announced) and never moves, out of sight.
 */
export function UpdateAnnouncement(props: { banner: UpdateBannerState }) {
  const { t } = useLocale();
  const { phase, version } = props.banner;
  return (
    <div class="visually-hidden" aria-live="polite">
      {phase === "hidden" ? null : (
        <p key={phase + version}>
          {t(TITLES[phase])} {t("Версия {0}", version)}
        </p>
      )}
    </div>
  );
}

/** The banner standing in a place of its own (the fixture's samples). */
export function UpdateBanner(props: { banner: UpdateBannerState; onInstall: () => void }) {
  return (
    <UpdatePlace place="top">
      <UpdateNotice banner={props.banner} onInstall={props.onInstall} />
    </UpdatePlace>
  );
}
