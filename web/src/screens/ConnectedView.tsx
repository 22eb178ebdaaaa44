// The connected view. The terminal notice, attention list, first steps,
// notification row and consents panel take their places in this column.
import { useEffect, useState } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import { getConnectedAccount } from "../bridge/commands";
import type { ConnectedAccount, DisconnectResult, SyncOverview } from "../bridge/types";
import { InlineAlert } from "../ui/InlineAlert";
import { LaunchAtLoginRow } from "../ui/LaunchAtLoginRow";
import { AccountBlock } from "./AccountBlock";
import { syncPose, useJustSucceeded } from "../figure/pose";
import { Figure } from "./Figure";
import { SyncStatusPanel } from "./SyncStatusPanel";

export interface ConnectedViewProps {
  error: string | null;
  onDismissError: () => void;
  sync: SyncOverview | null;
  onSync: () => void;
  onRestore: () => void;
  launchAtLogin: boolean;
  nativeRuntime: boolean;
  onToggleLaunchAtLogin: () => void;
  onDisconnected: (result: DisconnectResult) => void;
}

export function ConnectedView(props: ConnectedViewProps) {
  const { t } = useLocale();
  const [account, setAccount] = useState<ConnectedAccount | null>(null);
  const justSucceeded = useJustSucceeded(props.sync?.state);

  useEffect(() => {
    let alive = true;
    getConnectedAccount().then((value) => {
      if (alive) setAccount(value);
    });
    return () => {
      alive = false;
    };
  }, []);

  return (
    <main class="ready-workspace">
      <div class="ready-state">
        <div class="ready-head">
          <Figure pose={syncPose(props.sync?.state, justSucceeded)} size={52} />
          <div>
            <h1>{t("Компьютер подключён")}</h1>
            {account?.computerName ? <p class="ready-subtitle">{account.computerName}</p> : null}
          </div>
        </div>
        {props.sync ? (
          <SyncStatusPanel sync={props.sync} onSync={props.onSync} onRestore={props.onRestore} />
        ) : null}
        <div class="ready-settings">
          <LaunchAtLoginRow
            checked={props.launchAtLogin}
            disabled={!props.nativeRuntime}
            onChange={props.onToggleLaunchAtLogin}
          />
        </div>
        <AccountBlock account={account} nativeRuntime={props.nativeRuntime} onDisconnected={props.onDisconnected} />
        {props.error ? <InlineAlert text={props.error} onDismiss={props.onDismissError} /> : null}
      </div>
    </main>
  );
}
