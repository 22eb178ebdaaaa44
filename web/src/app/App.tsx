// The root of the interface: it composes the concerns kept in their own modules and lays out the window.
// - useCompanion: the snapshot and the authorization, with the actions on them;
// - useSyncOverview: the sync overview while connected, sync now and restore;
// - useUpdates: the version, the update banner and the footer's update check;
// - useSetupForm: the setup form's fields and the footprint sheet;
// - useErrorLine: the window's one error line;
// - useScreens: which screen is shown, the connected view built out of sight, the focus of new screens.
import { useLayoutEffect, useRef } from "preact/hooks";
import { Footer } from "../screens/Footer";
import { fitInLine, UpdateAnnouncement, UpdateNotice, UpdatePlace } from "../screens/UpdateBanner";
import { useCarried } from "../ui/carried";
import { useFocusAnchor } from "../ui/focusKeeping";
import { Onboarding } from "./Onboarding";
import { connectedViewPart } from "./parts";
import { primaryScreen } from "./shell";
import { useCompanion } from "./useCompanion";
import { useErrorLine } from "./useErrorLine";
import { useScreens } from "./useScreens";
import { useSetupForm } from "./useSetupForm";
import { useSyncOverview } from "./useSyncOverview";
import { useAutomaticUpdateCheck, useBannerPlace, useUpdates } from "./useUpdates";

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
  const onScreen = blank ? "blank" : screens.viewShown ? "connected" : primaryScreen(onboarding.loading, onboarding.authorization);
  const bannerPlace = useBannerPlace(updates, onScreen);
  const shell = useRef<HTMLDivElement>(null);
  // A focused control stays in the window whatever changes size above it, the footer's too.
  useFocusAnchor(shell, ".ready-state, .ready-settings, .late-panels");
  // One banner, carried between its two places; what it says is told to assistive technology by one
  // region that stays where it is, so that a move tells nothing again.
  const banner = useCarried(bannerPlace);
  // Carried into the footer's line, the offer takes its form there in the task that moves it.
  useLayoutEffect(() => {
    if (banner.foot.current) fitInLine(banner.foot.current);
  });
  // The footer's check that found the offer says to press «Установить» at the window's top: the offer
  // is there, and in sight, as the answer is drawn (on a page scrolled down it is above the window).
  useLayoutEffect(() => {
    if (updates.check === "available") banner.bringIntoSight();
  }, [updates.answeredOnRequest]);

  return (
    <div ref={shell} class={blank ? undefined : "app-shell"} aria-busy={blank ? "true" : undefined}>
      {blank ? null : <UpdatePlace key="banner-top" place="top" placeRef={banner.top} />}
      <UpdateAnnouncement key="banner-told" banner={updates.banner} />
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
          launchAtLogin={onboarding.loading ? null : snapshot.launchAtLogin}
          nativeRuntime={snapshot.nativeRuntime}
          onToggleLaunchAtLogin={companion.toggleLaunchAtLogin}
          footprintOpen={form.footprintOpen}
          onOpenFootprint={form.openFootprint}
          onCloseFootprint={form.closeFootprint}
          held={screens.held}
        />
      )}
      {blank ? null : (
        <Footer key="footer" version={updates.version} updateCheck={updates.check} onCheck={updates.checkNow}>
          <UpdatePlace place="foot" placeRef={banner.foot} />
        </Footer>
      )}
      {banner.content(<UpdateNotice banner={updates.banner} onInstall={updates.install} takesPresses={banner.takesPresses} />)}
    </div>
  );
}
