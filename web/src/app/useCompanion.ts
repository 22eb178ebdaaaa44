// What the program says about the connection and launch at login, from the first snapshot on, and the
// root's actions on them: start, cancel and unlock an authorization, open the browser again, launch at
// login, and the return to the onboarding after a disconnection.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { insideHost, subscribe } from "../bridge/bridge";
import {
  cancelAuthorization,
  getCompanionSnapshot,
  openAuthorizationPage,
  setLaunchAtLogin,
  startAuthorization,
  unlockCredentials,
} from "../bridge/commands";
import type { AuthorizationInput, AuthorizationStatus, CompanionSnapshot, DisconnectResult } from "../bridge/types";
import { firstScreenFaces } from "../fonts";
import { useLocale } from "../i18n/locale";
import { figurePart } from "../screens/AuthorizationScreens";
import { connectedViewPart } from "./parts";
import { disconnectionText, isConnected, screenOf } from "./shell";
import type { ErrorLine } from "./useErrorLine";

export interface Companion {
  snapshot: CompanionSnapshot;
  authorization: AuthorizationStatus | null;
  connected: boolean;
  /** The first snapshot has not settled yet. */
  loading: boolean;
  /** An authorization action runs (start, cancel, unlock). */
  busy: boolean;
  start(input: AuthorizationInput): Promise<void>;
  cancel(): Promise<void>;
  unlock(): Promise<void>;
  openBrowser(): void;
  toggleLaunchAtLogin(): void;
  afterDisconnection(result: DisconnectResult): Promise<void>;
}

export function useCompanion(errors: ErrorLine): Companion {
  const { t } = useLocale();
  const [snapshot, setSnapshot] = useState<CompanionSnapshot>(() => ({
    authorization: null,
    launchAtLogin: false,
    nativeRuntime: insideHost(),
  }));
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const authorization = snapshot.authorization;
  const connected = isConnected(authorization);

  // The error line belongs to the screen it was raised on: whatever replaces the status with
  // one of another screen clears it. An action that sets its own error does so afterwards.
  const shownScreen = useRef(screenOf(null));
  const leaveScreenFor = (status: AuthorizationStatus | null) => {
    const next = screenOf(status);
    if (next === shownScreen.current) return;
    shownScreen.current = next;
    errors.clear();
  };
  const setAuthorization = (status: AuthorizationStatus | null) => {
    leaveScreenFor(status);
    setSnapshot((current) => ({ ...current, authorization: status }));
  };
  const replaceSnapshot = (value: CompanionSnapshot) => {
    leaveScreenFor(value.authorization);
    setSnapshot(value);
  };

  // Start: the status subscription and the first snapshot, asked for at once. The program takes the
  // page's messages in the order they were sent and registers a subscription as it takes it, so the
  // subscription is in before the snapshot is read and no status event can fall between the two. A
  // layout effect: the questions go out as the page first renders, not a frame later.
  useLayoutEffect(() => {
    let alive = true;
    // Null when the status is gone: a start finished a disconnection that an earlier run left undone.
    const statusEvents = subscribe<AuthorizationStatus | null>("authorization-status", (status) => {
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
        (failure) => alive && errors.fail(failure),
      )
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
      statusEvents.dispose();
    };
    // Runs once per window: the texts made here keep the language of the start.
  }, []);

  // Someone connecting will see the connected view next: its chunk is asked for meanwhile.
  const connecting = authorization?.phase === "awaiting_browser" || authorization?.phase === "redeeming";
  useEffect(() => {
    if (connecting) void connectedViewPart.preload().catch(() => {});
  }, [connecting]);

  const start = async (input: AuthorizationInput) => {
    errors.clear();
    if (!snapshot.nativeRuntime) {
      errors.show(t("Подключение доступно только в установленном приложении Halvenor."));
      return;
    }
    const name = input.displayName.trim();
    if (name === "") {
      errors.show(t("Укажите понятное имя компьютера."));
      return;
    }
    if (input.providers.length === 0) {
      errors.show(t("Выберите хотя бы одно ИИ-приложение."));
      return;
    }
    setBusy(true);
    // The code screen's figure is a chunk of its own: asked for now, it is in when the screen shows.
    void figurePart.preload().catch(() => {});
    try {
      const result = await startAuthorization({
        displayName: name,
        providers: input.providers,
        activationScope: input.activationScope,
      });
      setAuthorization(result.status);
      if (!result.browserOpened) {
        errors.show(t("Браузер не открылся автоматически. Нажмите «Открыть браузер»."));
      }
    } catch (failure) {
      errors.fail(failure);
    } finally {
      setBusy(false);
    }
  };

  const runStatusAction = async (action: () => Promise<AuthorizationStatus>) => {
    setBusy(true);
    errors.clear();
    try {
      setAuthorization(await action());
    } catch (failure) {
      errors.fail(failure);
    } finally {
      setBusy(false);
    }
  };

  const openBrowser = () => {
    errors.clear();
    openAuthorizationPage().catch((failure) => errors.fail(failure));
  };

  const toggleLaunchAtLogin = () => {
    if (!snapshot.nativeRuntime) return;
    const previous = snapshot.launchAtLogin;
    const wanted = !previous;
    setSnapshot((current) => ({ ...current, launchAtLogin: wanted }));
    setLaunchAtLogin(wanted).then(
      (inForce) => setSnapshot((current) => ({ ...current, launchAtLogin: inForce })),
      (failure) => {
        setSnapshot((current) => ({ ...current, launchAtLogin: previous }));
        errors.fail(failure);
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
    errors.show(disconnectionText(t, result));
  };

  return {
    snapshot,
    authorization,
    connected,
    loading,
    busy,
    start,
    cancel: () => runStatusAction(cancelAuthorization),
    unlock: () => runStatusAction(unlockCredentials),
    openBrowser,
    toggleLaunchAtLogin,
    afterDisconnection,
  };
}
