// The connected view: one centred column with the head, what waits for the
// user, how syncing stands, the first steps, the settings, the consents and
// the account. Every panel starts afresh each time the view is shown.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { getConnectedAccount } from "../bridge/commands";
import type { ConnectedAccount, DisconnectResult, SyncOverview } from "../bridge/types";
import { FirstAnswerContext, useFirstAnswers } from "../connected/firstAnswers";
import { useAlive } from "../connected/lifecycle";
import { useConnectionCheck } from "../connected/useConnectionCheck";
import { useNotificationControl } from "../connected/useNotificationControl";
import { syncPose, useJustSucceeded } from "../figure/pose";
import { useLocale } from "../i18n/locale";
import { useFocusAnchor, useFocusKeeper } from "../ui/focusKeeping";
import { InlineAlert } from "../ui/InlineAlert";
import { LaunchAtLoginRow } from "../ui/LaunchAtLoginRow";
import { AccountBlock } from "./AccountBlock";
import { AttentionList } from "./AttentionList";
import { ConsentsPanel } from "./ConsentsPanel";
import { Figure } from "./Figure";
import { FirstStepsPanel } from "./FirstStepsPanel";
import { NotificationRow } from "./NotificationRow";
import { SyncStatusPanel } from "./SyncStatusPanel";
import { TerminalNotice } from "./TerminalNotice";

export interface ConnectedViewProps {
  error: string | null;
  /** The error tells of a failed sync or restore: it stands by the status panel. */
  errorNearSync?: boolean;
  onDismissError: () => void;
  sync: SyncOverview | null;
  onSync: () => void;
  onRestore: () => void;
  launchAtLogin: boolean;
  nativeRuntime: boolean;
  onToggleLaunchAtLogin: () => void;
  onDisconnected: (result: DisconnectResult) => void;
  /** False while the view gathers its first answers out of sight; the screen before it stays meanwhile. */
  shown?: boolean;
  /** Every panel's first answer is in, or the wait for them has reached its limit. */
  onSettled?: () => void;
  /** The root's first `get_sync_overview` of this showing has ended, whatever its outcome. */
  overviewAnswered?: boolean;
}

export function ConnectedView(props: ConnectedViewProps) {
  const { t } = useLocale();
  const alive = useAlive();
  // Undefined until the account's answer is in: its outcome decides which sentence the block says.
  const [account, setAccount] = useState<ConnectedAccount | null | undefined>(undefined);
  const report = useFirstAnswers(() => props.onSettled?.());
  const justSucceeded = useJustSucceeded(props.sync?.state);
  const check = useConnectionCheck(props.sync);
  const notifications = useNotificationControl(() => report("notifications"));
  const column = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const alert = useRef<HTMLDivElement>(null);
  useFocusKeeper(column, heading);
  useFocusAnchor(column);

  // A new alert is brought into view: at the foot of the view it lies below the fold of a short
  // window, and the action that raised it would seem to do nothing.
  useEffect(() => {
    if (props.error) alert.current?.scrollIntoView?.({ block: "nearest" });
  }, [props.error]);
  const errorLine = props.error ? (
    <InlineAlert alertRef={alert} text={props.error} onDismiss={props.onDismissError} />
  ) : null;

  // Asked once per showing, never refreshed.
  useEffect(() => {
    getConnectedAccount()
      .then((value) => alive() && setAccount(value))
      .finally(() => report("account"));
  }, []);

  // In the commit that shows them, not a frame later.
  useLayoutEffect(() => {
    if (props.overviewAnswered !== false) report("overview");
  }, [props.overviewAnswered]);
  useLayoutEffect(() => {
    if (check.state.checkLoaded) report("check");
  }, [check.state.checkLoaded]);

  return (
    <FirstAnswerContext.Provider value={report}>
      <main class="ready-workspace" hidden={props.shown === false}>
        <div class="ready-state" ref={column}>
          <div class="ready-head">
            <Figure pose={syncPose(props.sync?.state, justSucceeded)} size={52} />
            <div>
              <h1 ref={heading} tabIndex={-1}>
                {t("Компьютер подключён")}
              </h1>
              {/* The line is kept while the account is asked for, so the heading does not move when it comes. */}
              {account?.computerName || account === undefined ? (
                <p class="ready-subtitle">{account?.computerName ?? ""}</p>
              ) : null}
            </div>
          </div>
          <TerminalNotice />
          <AttentionList
            items={notifications.settings?.recent ?? []}
            onOpen={notifications.openItem}
            failure={
              notifications.failedItem !== null && notifications.error !== null
                ? { id: notifications.failedItem, text: notifications.error }
                : null
            }
          />
          {props.sync ? (
            <SyncStatusPanel
              sync={props.sync}
              check={check.state}
              onSync={() => {
                check.afterSync();
                props.onSync();
              }}
              onRestore={() => {
                check.afterSync();
                props.onRestore();
              }}
            />
          ) : null}
          {props.errorNearSync ? errorLine : null}
          <FirstStepsPanel sync={props.sync} check={check.state.check} />
          <div class="ready-settings">
            <LaunchAtLoginRow
              checked={props.launchAtLogin}
              disabled={!props.nativeRuntime}
              onChange={props.onToggleLaunchAtLogin}
            />
            <NotificationRow control={notifications} nativeRuntime={props.nativeRuntime} />
          </div>
          <ConsentsPanel />
          <AccountBlock account={account} nativeRuntime={props.nativeRuntime} onDisconnected={props.onDisconnected} />
          {props.errorNearSync ? null : errorLine}
        </div>
      </main>
    </FirstAnswerContext.Provider>
  );
}
