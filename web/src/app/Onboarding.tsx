import { useRef } from "preact/hooks";
import type { AuthorizationStatus } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { CodeScreen, FailureScreen, FinishingScreen, LoadingScreen } from "../screens/AuthorizationScreens";
import { FootprintSheet, FootprintSummary } from "../screens/Footprint";
import { SetupForm, type SetupFormProps } from "../screens/SetupForm";
import { useHeld } from "../ui/held";
import { InlineAlert } from "../ui/InlineAlert";
import { LaunchAtLoginRow } from "../ui/LaunchAtLoginRow";
import { primaryScreen } from "./shell";

export interface OnboardingProps extends SetupFormProps {
  loading: boolean;
  authorization: AuthorizationStatus | null;
  error: string | null;
  onDismissError: () => void;
  onOpenBrowser: () => void;
  onCancel: () => void;
  onUnlock: () => void;
  /** Null while not known: the first snapshot is out. */
  launchAtLogin: boolean | null;
  nativeRuntime: boolean;
  onToggleLaunchAtLogin: () => void;
  footprintOpen: boolean;
  onOpenFootprint: () => void;
  onCloseFootprint: () => void;
  /** Kept in sight while the connected view is built out of sight: it takes no input meanwhile. */
  held?: boolean;
}

/** The headings a focus inside a held workspace moves to, the first found. */
const HELD_HEADINGS = [".primary-panel h2", ".intro h1"];

export function Onboarding(props: OnboardingProps) {
  const { t } = useLocale();
  const { authorization } = props;
  const restoring = authorization?.action === "unlock_credentials";
  const screen = primaryScreen(props.loading, authorization);
  const workspace = useRef<HTMLElement>(null);
  useHeld(workspace, props.held === true, HELD_HEADINGS);

  return (
    <main class="workspace" ref={workspace}>
      <header class="intro">
        <h1 tabIndex={-1}>{restoring ? t("Восстановите подключение") : t("Подключите этот компьютер")}</h1>
        <p class="lede">
          {restoring
            ? t("Разрешите приложению прочитать ранее сохранённый доступ.")
            : t("Приложение подключит этот компьютер к Halvenor и добавит в выбранные ИИ-приложения правила, навыки, хуки и подключения. Ваши тексты и настройки останутся.")}
        </p>
      </header>
      <div class="content-grid">
        <section class={screen === "setup" ? "primary-panel" : "primary-panel centered"} aria-live="polite">
          {screen === "loading" ? <LoadingScreen /> : null}
          {screen === "code" ? (
            <CodeScreen
              code={authorization?.confirmationCode ?? ""}
              busy={props.busy}
              onOpenBrowser={props.onOpenBrowser}
              onCancel={props.onCancel}
            />
          ) : null}
          {screen === "finishing" ? <FinishingScreen /> : null}
          {screen === "failure" && authorization ? (
            <FailureScreen
              status={authorization}
              busy={props.busy}
              onStart={props.onStart}
              onUnlock={props.onUnlock}
            />
          ) : null}
          {screen === "setup" ? (
            <SetupForm
              busy={props.busy}
              displayName={props.displayName}
              onDisplayName={props.onDisplayName}
              providers={props.providers}
              onToggleProvider={props.onToggleProvider}
              activationScope={props.activationScope}
              onActivationScope={props.onActivationScope}
              onStart={props.onStart}
            />
          ) : null}
          {props.error ? <InlineAlert text={props.error} onDismiss={props.onDismissError} /> : null}
        </section>
        <aside class="side-rail">
          <h2>{t("Что изменится на компьютере")}</h2>
          <FootprintSummary
            providers={props.providers}
            activationScope={props.activationScope}
            onOpen={props.onOpenFootprint}
          />
          <LaunchAtLoginRow
            checked={props.launchAtLogin}
            disabled={!props.nativeRuntime}
            onChange={props.onToggleLaunchAtLogin}
          />
        </aside>
      </div>
      {props.footprintOpen ? (
        <FootprintSheet
          providers={props.providers}
          activationScope={props.activationScope}
          onClose={props.onCloseFootprint}
        />
      ) : null}
    </main>
  );
}
