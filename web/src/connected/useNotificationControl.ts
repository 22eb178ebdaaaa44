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
  toggle(): void;
  openSystemSettings(): void;
  openItem(id: string): void;
}

export function useNotificationControl(): NotificationControl {
  const { t } = useLocale();
  const alive = useAlive();
  const [settings, setSettings] = useState<NotificationSettings | null>(null);
  const [busy, setBusy] = useState(false);
  // Guards a second change made before the first one has re-rendered the switch.
  const changing = useRef(false);
  const [error, setError] = useState<string | null>(null);

  const load = () =>
    getNotificationSettings().then(
      (value) => alive() && setSettings(value),
      () => {
        // The row keeps what it shows.
      },
    );

  useEffect(() => {
    load();
    const events = subscribe<NotificationSettings>("notification-settings", (value) => setSettings(value));
    return () => events.dispose();
  }, []);

  const fail = (failure: unknown) => {
    if (alive()) setError(notificationFailureText(t, failure));
  };

  return {
    settings,
    busy,
    error,
    toggle() {
      if (changing.current || settings === null) return;
      changing.current = true;
      setBusy(true);
      setError(null);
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
      setError(null);
      openNotificationSettings().catch(fail);
    },
    openItem(id) {
      setError(null);
      openAttention(id).catch(fail);
    },
  };
}
