// One small wrapper per command of the program. Outside the host the wrappers
// that can be reached there return neutral values; the others are only
// reachable from views that the host alone can bring up, and invoke as they are.
import { insideHost, invoke } from "./bridge";
import type {
  AuthorizationInput,
  AuthorizationStatus,
  CompanionSnapshot,
  ConnectedAccount,
  ConnectionCheck,
  ConnectionCheckResult,
  ConsolePage,
  DisconnectResult,
  FirstUse,
  NotificationSettings,
  PendingConsent,
  StartAuthorizationResult,
  SyncOverview,
} from "./types";

/** Runs `call` inside the host; answers `fallback` outside it and on any failure. */
async function quiet<T>(fallback: T, call: () => Promise<T>): Promise<T> {
  if (!insideHost()) return fallback;
  try {
    return await call();
  } catch {
    return fallback;
  }
}

export function getCompanionSnapshot(): Promise<CompanionSnapshot> {
  if (!insideHost()) {
    return Promise.resolve({ authorization: null, launchAtLogin: false, nativeRuntime: false });
  }
  return invoke("get_companion_snapshot");
}

export function startAuthorization(input: AuthorizationInput): Promise<StartAuthorizationResult> {
  return invoke("start_authorization", { input });
}

export function openAuthorizationPage(): Promise<void> {
  return invoke("open_authorization_page");
}

export function cancelAuthorization(): Promise<AuthorizationStatus> {
  return invoke("cancel_authorization");
}

export function unlockCredentials(): Promise<AuthorizationStatus> {
  return invoke("unlock_credentials");
}

export function setLaunchAtLogin(enabled: boolean): Promise<boolean> {
  return invoke("set_launch_at_login", { enabled });
}

/** Failures are passed on; the root ignores them and keeps the last overview. */
export function getSyncOverview(): Promise<SyncOverview> {
  return invoke("get_sync_overview");
}

export function syncNow(): Promise<SyncOverview> {
  return invoke("sync_now");
}

export function restoreSync(): Promise<SyncOverview> {
  return invoke("restore_sync");
}

export function checkConnection(): Promise<ConnectionCheckResult> {
  return invoke("check_connection");
}

export function lastConnectionCheck(): Promise<ConnectionCheck | null> {
  return quiet(null, () => invoke<ConnectionCheck | null>("last_connection_check"));
}

export function getFirstUse(): Promise<FirstUse | null> {
  return quiet(null, () => invoke<FirstUse | null>("get_first_use"));
}

export function getConnectedAccount(): Promise<ConnectedAccount | null> {
  return quiet(null, () => invoke<ConnectedAccount | null>("get_connected_account"));
}

export function disconnectComputer(): Promise<DisconnectResult> {
  return invoke("disconnect_computer");
}

export function pendingConsents(): Promise<PendingConsent[]> {
  return quiet<PendingConsent[]>([], async () => {
    const items = await invoke<PendingConsent[] | null>("pending_consents");
    return Array.isArray(items) ? items : [];
  });
}

export function grantConsent(key: string): Promise<PendingConsent[]> {
  return invoke("grant_consent", { key });
}

export function endedTerminalConnection(): Promise<unknown> {
  return quiet<unknown>(null, () => invoke<unknown>("ended_terminal_connection"));
}

export async function dismissEndedTerminalConnection(): Promise<void> {
  if (!insideHost()) return;
  await invoke("dismiss_ended_terminal_connection");
}

export function getNotificationSettings(): Promise<NotificationSettings> {
  return invoke("get_notification_settings");
}

export function setNotificationsOnThisComputer(enabled: boolean): Promise<NotificationSettings> {
  return invoke("set_notifications_on_this_computer", { enabled });
}

export function openNotificationSettings(): Promise<void> {
  return invoke("open_notification_settings");
}

export function openAttention(id: string): Promise<void> {
  return invoke("open_attention", { id });
}

export function openConsolePage(page: ConsolePage): Promise<void> {
  return invoke("open_console_page", { page });
}
