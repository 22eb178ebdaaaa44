// The root of the interface: it composes the concerns kept in their own modules and lays out the window.
// - useCompanion: the snapshot and the authorization, with the actions on them;
// - useSyncOverview: the sync overview while connected, sync now and restore;
// - useUpdates: the version, the update banner and the footer's update check;
// - useSetupForm: the setup form's fields and the footprint sheet;
// - useErrorLine: the window's one error line;
// - useScreens: which screen is shown, the connected view built out of sight, the focus of new screens.
import { Footer } from "../screens/Footer";
import { UpdateBanner } from "../screens/UpdateBanner";
import { Onboarding } from "./Onboarding";
import { connectedViewPart } from "./parts";
import { useCompanion } from "./useCompanion";
import { useErrorLine } from "./useErrorLine";
import { useScreens } from "./useScreens";
import { useSetupForm } from "./useSetupForm";
import { useSyncOverview } from "./useSyncOverview";
import { useAutomaticUpdateCheck, useUpdates } from "./useUpdates";

const ConnectedView = connectedViewPart.Component;

export function App() {
  const errors = useErrorLine();
  // First: the version is asked for with the first snapshot, ahead of it.
  const updates = useUpdates();
  const companion = useCompanion(errors);
  useAutomaticUpdateCheck(!companion.loading, updates.offer);
  const form = useSetupForm(companion.connected);
  const sync = useSyncOverview(companion.connected, errors);
  const screens = useScreens(companion);
  const { snapshot, connected } = companion;
  const { blank, onboarding } = screens;

  return (
    <div class={blank ? undefined : "app-shell"} aria-busy={blank ? "true" : undefined}>
      {blank ? null : <UpdateBanner key="banner" banner={updates.banner} onInstall={updates.install} />}
      {connected ? (
        <ConnectedView
          key="connected"
          shown={screens.viewReady}
          onSettled={screens.viewSettled}
          overviewAnswered={sync.answered}
          error={errors.text}
          errorNearSync={errors.nearSync}
          onDismissError={errors.clear}
          sync={sync.overview}
          onSync={sync.syncNow}
          onRestore={sync.restore}
          launchAtLogin={snapshot.launchAtLogin}
          nativeRuntime={snapshot.nativeRuntime}
          onToggleLaunchAtLogin={companion.toggleLaunchAtLogin}
          onDisconnected={companion.afterDisconnection}
        />
      ) : null}
      {screens.viewShown || blank ? null : (
        <Onboarding
          key="onboarding"
          loading={onboarding.loading}
          authorization={onboarding.authorization}
          busy={companion.busy}
          error={connected ? null : errors.text}
          onDismissError={errors.clear}
          displayName={form.displayName}
          onDisplayName={form.setDisplayName}
          providers={form.providers}
          onToggleProvider={form.toggleProvider}
          activationScope={form.activationScope}
          onActivationScope={form.setActivationScope}
          onStart={() =>
            companion.start({
              displayName: form.displayName,
              providers: form.providers,
              activationScope: form.activationScope,
            })
          }
          onOpenBrowser={companion.openBrowser}
          onCancel={companion.cancel}
          onUnlock={companion.unlock}
          launchAtLogin={snapshot.launchAtLogin}
          nativeRuntime={snapshot.nativeRuntime}
          onToggleLaunchAtLogin={companion.toggleLaunchAtLogin}
          footprintOpen={form.footprintOpen}
          onOpenFootprint={form.openFootprint}
          onCloseFootprint={form.closeFootprint}
          held={screens.held}
        />
      )}
      {blank ? null : (
        <Footer key="footer" version={updates.version} updateCheck={updates.check} onCheck={updates.checkNow} />
      )}
    </div>
  );
}
