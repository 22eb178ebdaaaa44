// The sync overview while connected: asked for at once, on every "sync-overview" event, every minute and
// on every focus of the window; and the sync-now and restore actions that replace it.
import { useEffect, useRef, useState } from "preact/hooks";
import { subscribe } from "../bridge/bridge";
import { getSyncOverview, restoreSync, syncNow } from "../bridge/commands";
import type { SyncOverview } from "../bridge/types";
import type { ErrorLine } from "./useErrorLine";

export const SYNC_REFRESH_MS = 60_000;

export interface SyncOverviewState {
  overview: SyncOverview | null;
  /** The first `get_sync_overview` of this connected period has ended, whatever its outcome. */
  answered: boolean;
  syncNow(): void;
  restore(): void;
}

export function useSyncOverview(connected: boolean, errors: ErrorLine): SyncOverviewState {
  const [overview, setOverview] = useState<SyncOverview | null>(null);
  const [answered, setAnswered] = useState(false);
  // Counts the periods of being connected, so that a sync reply from an
  // earlier period never lands in a later one.
  const connectedPeriod = useRef(0);

  useEffect(() => {
    connectedPeriod.current += 1;
    if (!connected) {
      // A later connection must not show the overview of the previous client.
      setOverview(null);
      setAnswered(false);
      return;
    }
    let alive = true;
    const refresh = () =>
      getSyncOverview().then(
        (value) => alive && setOverview(value),
        () => {
          // A failed background refresh keeps the overview already shown.
        },
      );
    const overviewEvents = subscribe<SyncOverview>("sync-overview", (value) => setOverview(value));
    void refresh().finally(() => alive && setAnswered(true));
    const timer = window.setInterval(refresh, SYNC_REFRESH_MS);
    window.addEventListener("focus", refresh);
    return () => {
      alive = false;
      overviewEvents.dispose();
      window.clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [connected]);

  const run = (action: () => Promise<SyncOverview>) => {
    errors.clear();
    const period = connectedPeriod.current;
    // Either answer from an earlier connected period is dropped: its view is gone.
    action().then(
      (value) => period === connectedPeriod.current && setOverview(value),
      (failure) => period === connectedPeriod.current && errors.fail(failure, true),
    );
  };

  return { overview, answered, syncNow: () => run(syncNow), restore: () => run(restoreSync) };
}
