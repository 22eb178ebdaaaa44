import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { insideHost, subscribe } from "../bridge/bridge";
import {
  cancelAuthorization,
  getCompanionSnapshot,
  getSyncOverview,
  openAuthorizationPage,
  restoreSync,
  setLaunchAtLogin,
  startAuthorization,
  syncNow,
  unlockCredentials,
} from "../bridge/commands";
import type {
  ActivationScope,
  AuthorizationStatus,
  CompanionSnapshot,
  DisconnectResult,
  ProviderId,
  SyncOverview,
} from "../bridge/types";
import { appVersion, checkForUpdate, installUpdate } from "../bridge/updater";
import { firstScreenFaces } from "../fonts";
import { useLocale } from "../i18n/locale";
import { figurePart } from "../screens/AuthorizationScreens";
import { Footer, type UpdateCheckState } from "../screens/Footer";
import { UpdateBanner, type UpdateBannerState } from "../screens/UpdateBanner";
import { focusNewScreen } from "../ui/focus";
import { errorText } from "./errors";
import { lazyPart } from "./lazy";
import { Onboarding } from "./Onboarding";
import { defaultDisplayName, disconnectionText, isConnected, primaryScreen, screenOf } from "./shell";

/** The connected view, with the figure and the connected panels: a chunk of its own, loaded when shown. */
export const connectedViewPart = lazyPart(() => import("../screens/ConnectedView").then((m) => m.ConnectedView));
const ConnectedView = connectedViewPart.Component;

export const SYNC_REFRESH_MS = 60_000;
export const UPDATE_CHECK_MS = 21_600_000;
/** How long the page stays blank for the first snapshot before it shows the checking screen. */
export const FIRST_SNAPSHOT_GRACE_MS = 150;

export function App() {
  const { t, locale } = useLocale();

  const [snapshot, setSnapshot] = useState<CompanionSnapshot>(() => ({
    authorization: null,
    launchAtLogin: false,
    nativeRuntime: insideHost(),
  }));
  const [loading, setLoading] = useState(true);
  const [slowStart, setSlowStart] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [displayName, setDisplayName] = useState(() => defaultDisplayName(locale));
  const [providers, setProviders] = useState<ProviderId[]>(["codex"]);
  const [activationScope, setActivationScope] = useState<ActivationScope>("all_projects");
  const [updateBanner, setUpdateBanner] = useState<UpdateBannerState>({ phase: "hidden", version: "" });
  const [version, setVersion] = useState<string | null>(null);
  const [updateCheck, setUpdateCheck] = useState<UpdateCheckState>("idle");
  const [footprintOpen, setFootprintOpen] = useState(false);
  const [syncOverview, setSyncOverview] = useState<SyncOverview | null>(null);
  // The connected view's first answers are in: until then it is kept out of sight and the screen before
  // it stays, so that no frame shows the page empty or the view half filled.
  const [viewReady, setViewReady] = useState(false);
  const [overviewAnswered, setOverviewAnswered] = useState(false);

  const authorization = snapshot.authorization;
  const connected = isConnected(authorization);

  // The error line belongs to the screen it was raised on: whatever replaces the status with
  // one of another screen clears it. An action that sets its own error does so afterwards.
  const shownScreen = useRef(screenOf(null));
  const leaveScreenFor = (status: AuthorizationStatus | null) => {
    const next = screenOf(status);
    if (next === shownScreen.current) return;
    shownScreen.current = next;
    setError(null);
  };
  const setAuthorization = (status: AuthorizationStatus | null) => {
    leaveScreenFor(status);
    setSnapshot((current) => ({ ...current, authorization: status }));
  };
  const replaceSnapshot = (value: CompanionSnapshot) => {
    leaveScreenFor(value.authorization);
    setSnapshot(value);
  };

  // Start: version, the status subscription and the first snapshot, all asked for at once. The
  // program takes the page's messages in the order they were sent and registers a subscription as it
  // takes it, so the subscription is in before the snapshot is read and no status event can fall
  // between the two. A layout effect: the questions go out as the page first renders, not a frame later.
  useLayoutEffect(() => {
    let alive = true;
    appVersion().then(
      (value) => alive && setVersion(value),
      () => {},
    );
    const statusEvents = subscribe<AuthorizationStatus>("authorization-status", (status) => {
      setAuthorization(status);
      setBusy(false);
      // The program turns launch at login on when a connection completes: the switch shows the state
      // in force, not the one read before.
      if (isConnected(status)) {
        getCompanionSnapshot().then(
          (value) => alive && setSnapshot((current) => ({ ...current, launchAtLogin: value.launchAtLogin })),
          () => {},
        );
      }
    });
    getCompanionSnapshot()
      .then((value) => {
        // A start while connected shows the connected view first: its chunk comes with the faces.
        if (isConnected(value.authorization)) void connectedViewPart.preload().catch(() => {});
        return value;
      })
      // The first screen also waits for its faces, so that its text is set once.
      .finally(() => firstScreenFaces())
      .then(
        (value) => alive && replaceSnapshot(value),
        (failure) => alive && setError(errorText(t, failure)),
      )
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
      statusEvents.dispose();
    };
    // Runs once per window: the texts made here keep the language of the start.
  }, []);

  // The first snapshot comes within milliseconds on most starts: the first screen is then painted once,
  // from it, rather than as the checking screen and again a frame later. A slow one (a keyring that
  // takes its time) still gets the checking screen, after a moment too short to look like a hang.
  useEffect(() => {
    if (!loading) return;
    const timer = window.setTimeout(() => setSlowStart(true), FIRST_SNAPSHOT_GRACE_MS);
    return () => window.clearTimeout(timer);
  }, [loading]);

  // Automatic update check, silent on failure and when nothing is found. It shapes no part of the
  // first screen, so it starts once that screen (the first snapshot's) is in: an effect runs after the
  // frame that shows it has been painted.
  useEffect(() => {
    if (loading) return;
    const check = () =>
      checkForUpdate().then(
        (found) => {
          if (found) {
            setUpdateBanner((banner) =>
              banner.phase === "installing" ? banner : { phase: "available", version: found.version },
            );
          }
        },
        () => {},
      );
    check();
    const timer = window.setInterval(check, UPDATE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, [loading]);

  // Counts the periods of being connected, so that a sync reply from an
  // earlier period never lands in a later one.
  const connectedPeriod = useRef(0);

  useEffect(() => {
    connectedPeriod.current += 1;
    if (!connected) {
      // A later connection must not show the overview of the previous client.
      setSyncOverview(null);
      setViewReady(false);
      setOverviewAnswered(false);
      return;
    }
    let alive = true;
    const refresh = () =>
      getSyncOverview().then(
        (overview) => alive && setSyncOverview(overview),
        () => {
          // A failed background refresh keeps the overview already shown.
        },
      );
    const overviewEvents = subscribe<SyncOverview>("sync-overview", (overview) => setSyncOverview(overview));
    void refresh().finally(() => alive && setOverviewAnswered(true));
    const timer = window.setInterval(refresh, SYNC_REFRESH_MS);
    window.addEventListener("focus", refresh);
    return () => {
      alive = false;
      overviewEvents.dispose();
      window.clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [connected]);

  const start = async () => {
    setError(null);
    if (!snapshot.nativeRuntime) {
      setError(t("Подключение доступно только в установленном приложении Halvenor."));
      return;
    }
    const name = displayName.trim();
    if (name === "") {
      setError(t("Укажите понятное имя компьютера."));
      return;
    }
    if (providers.length === 0) {
      setError(t("Выберите хотя бы одно ИИ-приложение."));
      return;
    }
    setBusy(true);
    // The code screen's figure is a chunk of its own: asked for now, it is in when the screen shows.
    void figurePart.preload().catch(() => {});
    try {
      const result = await startAuthorization({ displayName: name, providers, activationScope });
      setAuthorization(result.status);
      if (!result.browserOpened) {
        setError(t("Браузер не открылся автоматически. Нажмите «Открыть браузер»."));
      }
    } catch (failure) {
      setError(errorText(t, failure));
    } finally {
      setBusy(false);
    }
  };

  const runStatusAction = async (action: () => Promise<AuthorizationStatus>) => {
    setBusy(true);
    setError(null);
    try {
      setAuthorization(await action());
    } catch (failure) {
      setError(errorText(t, failure));
    } finally {
      setBusy(false);
    }
  };

  const openBrowser = () => {
    setError(null);
    openAuthorizationPage().catch((failure) => setError(errorText(t, failure)));
  };

  // Whether the error line tells of a failed sync or restore: the connected view then shows it by
  // the status panel whose button the user pressed, not at its foot out of sight.
  const errorNearSync = useRef(false);

  const toggleLaunchAtLogin = () => {
    if (!snapshot.nativeRuntime) return;
    const previous = snapshot.launchAtLogin;
    const wanted = !previous;
    setSnapshot((current) => ({ ...current, launchAtLogin: wanted }));
    setLaunchAtLogin(wanted).then(
      (inForce) => setSnapshot((current) => ({ ...current, launchAtLogin: inForce })),
      (failure) => {
        setSnapshot((current) => ({ ...current, launchAtLogin: previous }));
        errorNearSync.current = false;
        setError(errorText(t, failure));
      },
    );
  };

  const runSyncAction = (action: () => Promise<SyncOverview>) => {
    setError(null);
    const period = connectedPeriod.current;
    // Either answer from an earlier connected period is dropped: its view is gone.
    action().then(
      (overview) => period === connectedPeriod.current && setSyncOverview(overview),
      (failure) => {
        if (period !== connectedPeriod.current) return;
        errorNearSync.current = true;
        setError(errorText(t, failure));
      },
    );
  };

  const afterDisconnection = async (result: DisconnectResult) => {
    try {
      replaceSnapshot(await getCompanionSnapshot());
    } catch {
      // The program has already dropped the status and sends no event for it:
      // leave the connected view whatever the reload says.
      setAuthorization(null);
    }
    setError(disconnectionText(t, result));
  };

  const updateCheckRunning = useRef(false);
  const checkUpdatesNow = () => {
    if (updateCheckRunning.current) return;
    updateCheckRunning.current = true;
    setUpdateCheck("checking");
    checkForUpdate()
      .then(
        (found) => {
          if (found) {
            setUpdateBanner((banner) =>
              banner.phase === "installing" ? banner : { phase: "available", version: found.version },
            );
            setUpdateCheck("available");
          } else {
            setUpdateCheck("current");
          }
        },
        () => setUpdateCheck("failed"),
      )
      .finally(() => {
        updateCheckRunning.current = false;
      });
  };

  const installing = useRef(false);
  const install = () => {
    if (updateBanner.phase === "hidden" || installing.current) return;
    const target = updateBanner.version;
    installing.current = true;
    setUpdateBanner({ phase: "installing", version: target });
    installUpdate()
      .catch(() => setUpdateBanner({ phase: "failed", version: target }))
      .finally(() => {
        installing.current = false;
      });
  };

  const toggleProvider = useCallback((id: ProviderId) => {
    setProviders((current) => (current.includes(id) ? current.filter((p) => p !== id) : [...current, id]));
  }, []);
  const closeFootprint = useCallback(() => setFootprintOpen(false), []);
  // The sheet goes with the onboarding workspace; it must not come back after a disconnection.
  useEffect(() => {
    if (connected) setFootprintOpen(false);
  }, [connected]);

  // While the connected view gathers its first answers, the screen shown before it stays: the
  // onboarding's last screen, or the blank start.
  const heldScreen = useRef<{ loading: boolean; authorization: AuthorizationStatus | null }>({ loading, authorization });
  if (!connected) heldScreen.current = { loading, authorization };
  const onboarding = connected ? heldScreen.current : { loading, authorization };
  const viewShown = connected && viewReady;
  const blank = !viewShown && onboarding.loading && !slowStart;

  // Each new screen takes the focus that the one before left on the page: the heading of the
  // connected view, of the onboarding workspace when it replaces that view, or of the primary panel's
  // new screen. The first screen of the page leaves the focus where it is.
  const onScreen = blank ? null : viewShown ? "connected" : primaryScreen(onboarding.loading, onboarding.authorization);
  const lastScreen = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (onScreen === null) return;
    const before = lastScreen.current;
    lastScreen.current = onScreen;
    if (before === null || before === onScreen) return;
    // A whole view that replaces another starts at the window's top.
    const whole = onScreen === "connected" || before === "connected";
    const heading = onScreen === "connected" ? ".ready-head h1" : whole ? ".intro h1" : ".primary-panel h2";
    focusNewScreen(document.querySelector<HTMLElement>(heading), whole);
  });

  // Someone connecting will see the connected view next: its chunk is asked for meanwhile.
  const connecting = authorization?.phase === "awaiting_browser" || authorization?.phase === "redeeming";
  useEffect(() => {
    if (connecting) void connectedViewPart.preload().catch(() => {});
  }, [connecting]);

  return (
    <div class={blank ? undefined : "app-shell"} aria-busy={blank ? "true" : undefined}>
      {blank ? null : <UpdateBanner key="banner" banner={updateBanner} onInstall={install} />}
      {connected ? (
        <ConnectedView
          key="connected"
          shown={viewReady}
          onSettled={() => setViewReady(true)}
          overviewAnswered={overviewAnswered}
          error={error}
          errorNearSync={errorNearSync.current}
          onDismissError={() => setError(null)}
          sync={syncOverview}
          onSync={() => runSyncAction(syncNow)}
          onRestore={() => runSyncAction(restoreSync)}
          launchAtLogin={snapshot.launchAtLogin}
          nativeRuntime={snapshot.nativeRuntime}
          onToggleLaunchAtLogin={toggleLaunchAtLogin}
          onDisconnected={afterDisconnection}
        />
      ) : null}
      {viewShown || blank ? null : (
        <Onboarding
          key="onboarding"
          loading={onboarding.loading}
          authorization={onboarding.authorization}
          busy={busy}
          error={connected ? null : error}
          onDismissError={() => setError(null)}
          displayName={displayName}
          onDisplayName={setDisplayName}
          providers={providers}
          onToggleProvider={toggleProvider}
          activationScope={activationScope}
          onActivationScope={setActivationScope}
          onStart={start}
          onOpenBrowser={openBrowser}
          onCancel={() => runStatusAction(cancelAuthorization)}
          onUnlock={() => runStatusAction(unlockCredentials)}
          launchAtLogin={snapshot.launchAtLogin}
          nativeRuntime={snapshot.nativeRuntime}
          onToggleLaunchAtLogin={toggleLaunchAtLogin}
          footprintOpen={footprintOpen}
          onOpenFootprint={() => setFootprintOpen(true)}
          onCloseFootprint={closeFootprint}
        />
      )}
      {blank ? null : <Footer key="footer" version={version} updateCheck={updateCheck} onCheck={checkUpdatesNow} />}
    </div>
  );
}
