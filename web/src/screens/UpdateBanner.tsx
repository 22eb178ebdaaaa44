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
 * The banner in one of its places: the window's top, or the page's foot above the footer, where one that
 * comes in while a screen is shown waits (see `useBannerPlace`).
 */
export function UpdateBanner(props: { banner: UpdateBannerState; onInstall: () => void; place?: "top" | "foot" }) {
  const { t } = useLocale();
  const { phase, version } = props.banner;
  const installing = phase === "installing";
  // The polite region stays in the page while the banner is hidden: one inserted together with its
  // first text is seldom announced.
  return (
    <div class={props.place === "foot" ? "update-region at-foot" : "update-region"} aria-live="polite">
      {phase === "hidden" ? null : (
        <section class={phase === "failed" ? "update-notice update-failed" : "update-notice"}>
          <div class="update-text">
            <DownloadIcon size={20} />
            <div class="update-lines">
              <strong class="update-title">{t(TITLES[phase])}</strong>
              <span class="update-version">{t("Версия {0}", version)}</span>
            </div>
          </div>
          <button type="button" class="update-button" {...unavailableWhile(installing, props.onInstall)}>
            {installing ? <SpinnerIcon size={15} /> : null}
            {phase === "failed" ? t("Повторить") : t("Установить")}
          </button>
        </section>
      )}
    </div>
  );
}
