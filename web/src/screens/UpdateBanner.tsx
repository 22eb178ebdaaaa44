import type { ComponentChildren, Ref } from "preact";
import { useLocale } from "../i18n/locale";
import { unavailableWhile } from "../ui/focus";
import { DownloadIcon, SpinnerIcon } from "../ui/icons";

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
 * The banner itself, or nothing while it is hidden. Its button is unavailable while an update is being
 * installed, and until the banner takes presses (`takesPresses`, false for a moment after it has come
 * where it stands).
 */
export function UpdateNotice(props: { banner: UpdateBannerState; onInstall: () => void; takesPresses?: boolean }) {
  const { t } = useLocale();
  const { phase, version } = props.banner;
  if (phase === "hidden") return null;
  const installing = phase === "installing";
  return (
    <section class={phase === "failed" ? "update-notice update-failed" : "update-notice"}>
      <div class="update-text">
        <DownloadIcon size={20} />
        <div class="update-lines">
          <strong class="update-title">{t(TITLES[phase])}</strong>
          <span class="update-version">{t("Версия {0}", version)}</span>
        </div>
      </div>
      <button type="button" class="update-button" {...unavailableWhile(installing || props.takesPresses === false, props.onInstall)}>
        {installing ? <SpinnerIcon size={15} /> : null}
        {phase === "failed" ? t("Повторить") : t("Установить")}
      </button>
    </section>
  );
}

/**
 * A place of the banner: the window's top, or the footer's line, where one that comes in while a screen is
 * shown stands (see `useBannerPlace`). Neither is a live region: the banner moved into one would be told
 * again (`UpdateAnnouncement` tells it once).
 */
export function UpdatePlace(props: { place: "top" | "foot"; placeRef?: Ref<HTMLDivElement>; children?: ComponentChildren }) {
  return (
    <div ref={props.placeRef} class={props.place === "foot" ? "update-region at-foot" : "update-region"}>
      {props.children}
    </div>
  );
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
