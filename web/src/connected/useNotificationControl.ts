// The notification settings control of the connected view: the settings in
// force, the switch that changes them, and the failure of its last action.
import { useEffect, useRef, useState } from "preact/hooks";
import { subscribe } from "../bridge/bridge";
import {
  getNotificationSettings,
  openAttention,
  openNotificationSettings,
  setNotificationsOnThisComputer,
} from "../bridge/commands";
import type { NotificationSettings } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { useAlive } from "./lifecycle";
import { notificationFailureText } from "./notifications";

export interface NotificationControl {
  settings: NotificationSettings | null;
  busy: boolean;
  error: string | null;
  /** The attention item whose opening failed, while `error` tells of it. */
  failedItem: string | null;
  toggle(): void;
  openSystemSettings(): void;
  openItem(id: string): void;
}

/**
 * `onFirstLoad` runs once, when the first settings come, before they are stored: from the first load,
 * whatever its outcome, or from an event of the notification loop that comes before it.
 */
export function useNotificationControl(onFirstLoad?: () => void): NotificationControl {
  const { t } = useLocale();
  const alive = useAlive();
  const [settings, setSettings] = useState<NotificationSettings | null>(null);
  const [busy, setBusy] = useState(false);
  // Guards a second change made before the first one has re-rendered the switch.
  const changing = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [failedItem, setFailedItem] = useState<string | null>(null);

  const load = () =>
    getNotificationSettings().then(
      (value) => alive() && setSettings(value),
      () => {
        // The row keeps what it shows.
      },
    );

  const firstIn = useRef(false);
  const first = () => {
    if (firstIn.current) return;
    firstIn.current = true;
    onFirstLoad?.();
  };

  useEffect(() => {
    // Told in the task that stores the answer, so that the view places what it brings in one drawing.
    getNotificationSettings().then(
      (value) => {
        first();
        if (alive()) setSettings(value);
      },
      () => first(),
    );
    const events = subscribe<NotificationSettings>("notification-settings", (value) => {
      first();
      setSettings(value);
    });
    return () => events.dispose();
  }, []);

  const fail = (failure: unknown, item: string | null = null) => {
    if (!alive()) return;
    setError(notificationFailureText(t, failure));
    setFailedItem(item);
  };
  // Every action of the control starts with nothing failed.
  const clear = () => {
    setError(null);
    setFailedItem(null);
  };

  return {
    settings,
    busy,
    error,
    failedItem: error === null ? null : failedItem,
    toggle() {
      if (changing.current || settings === null) return;
      changing.current = true;
      setBusy(true);
      clear();
      // The switch moves only with the answer.
      setNotificationsOnThisComputer(!settings.onThisComputer)
        .then(
          (value) => alive() && setSettings(value),
          (failure) => {
            fail(failure);
            return load();
          },
        )
        .finally(() => {
          changing.current = false;
          if (alive()) setBusy(false);
        });
    },
    openSystemSettings() {
      clear();
      openNotificationSettings().catch((failure) => fail(failure));
    },
    openItem(id) {
      clear();
      openAttention(id).catch((failure) => fail(failure, id));
    },
  };
}
