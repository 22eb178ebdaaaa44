// The connected view: one centred column with the head, what waits for the
// user, how syncing stands, the first steps, the settings, the consents and
// the account. Every panel starts afresh each time the view is shown.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { getConnectedAccount } from "../bridge/commands";
import type { ConnectedAccount, DisconnectResult, SyncOverview } from "../bridge/types";
import { FirstAnswerContext, InPlaceOrAtFoot, useFirstAnswers } from "../connected/firstAnswers";
import { useAlive } from "../connected/lifecycle";
import { useConnectionCheck } from "../connected/useConnectionCheck";
import { useNotificationControl } from "../connected/useNotificationControl";
import { syncPose, useJustSucceeded } from "../figure/pose";
import { useLocale } from "../i18n/locale";
import { belowSight, distanceToSight, EDGE_ROOM, useFocusKeeper } from "../ui/focusKeeping";
import { focusLost } from "../ui/focus";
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
  const [accountLate, setAccountLate] = useState(false);
  // The account's answer came once the view was shown: the head's subtitle keeps its line whatever it says.
  const [subtitleKept, setSubtitleKept] = useState(false);
  const foot = useRef<HTMLDivElement>(null);
  const answers = useFirstAnswers(
    () => props.onSettled?.(),
    () => foot.current,
  );
  const report = answers.report;
  const justSucceeded = useJustSucceeded(props.sync?.state);
  const check = useConnectionCheck(props.sync);
  // The notification settings' first answer: the attention list comes at the foot when it is late, the
  // row keeps its room in the settings meanwhile.
  const [notificationsIn, setNotificationsIn] = useState<"waiting" | "in time" | "late">("waiting");
  const notifications = useNotificationControl(() => setNotificationsIn(report("notifications") ? "late" : "in time"));
  const column = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const alert = useRef<HTMLDivElement>(null);
  useFocusKeeper(column, heading);

  // A new alert is brought into sight: at the foot of the view it lies below the fold of a short window,
  // and the action that raised it would seem to do nothing. One of a sync stands by the status panel whose
  // button the user pressed, wherever that panel stands: the window scrolls down no further than keeps
  // that button in it (the focus, where it still lies in the window; one moved out of sight keeps nothing).
  // In the commit that draws it: an effect would let one frame show it out of sight.
  useLayoutEffect(() => {
    const line = alert.current;
    if (!props.error || !line) return;
    let by = distanceToSight(line);
    if (by > 0 && props.errorNearSync && !focusLost()) {
      const pressed = document.activeElement!.getBoundingClientRect().top;
      if (pressed >= 0) by = Math.min(by, Math.max(0, pressed - EDGE_ROOM));
    }
    if (by !== 0) window.scrollBy(0, by);
  }, [props.error]);
  const errorLine = props.error ? (
    <InlineAlert alertRef={alert} text={props.error} onDismiss={props.onDismissError} />
  ) : null;

  // Asked once per showing, never refreshed.
  useEffect(() => {
    // A failure comes as null. Its lateness is told in the task that stores it, for one drawing. A
    // sentence that comes late keeps the room it had while the block is in sight (the links under it
    // would jump up); below what the window shows it takes its own size, as when in time.
    void getConnectedAccount().then((value) => {
      const late = report("account");
      if (late) setSubtitleKept(true);
      if (late && !belowSight(column.current?.querySelector(".connected-account"))) setAccountLate(true);
      if (alive()) setAccount(value);
    });
  }, []);

  // The overview's first answer (or an event before it) is told as it is drawn: a late one puts the status
  // panel at the foot in that very drawing.
  const overviewLate = useRef<boolean | null>(null);
  if (overviewLate.current === null && (props.overviewAnswered !== false || props.sync)) overviewLate.current = report("overview");
  // In the commit that shows them, not a frame later.
  useLayoutEffect(() => {
    if (check.state.checkLoaded) report("check");
  }, [check.state.checkLoaded]);

  return (
    <FirstAnswerContext.Provider value={answers}>
      <main class="ready-workspace" hidden={props.shown === false}>
        <div class="ready-state" ref={column}>
          <div class="ready-head">
            <Figure pose={syncPose(props.sync?.state, justSucceeded)} size={52} />
            <div>
              <h1 ref={heading} tabIndex={-1}>
                {t("Компьютер подключён")}
              </h1>
              {/* The line is kept while the account is asked for, and after a late answer without a name, so
                  the heading does not move when it comes. */}
              {account?.computerName || account === undefined || subtitleKept ? (
                <p class="ready-subtitle">{account?.computerName ?? ""}</p>
              ) : null}
            </div>
          </div>
          <TerminalNotice />
          <InPlaceOrAtFoot late={notificationsIn === "late"}>
            <AttentionList
              items={notifications.settings?.recent ?? []}
              onOpen={notifications.openItem}
              failure={
                notifications.failedItem !== null && notifications.error !== null
                  ? { id: notifications.failedItem, text: notifications.error }
                  : null
              }
            />
          </InPlaceOrAtFoot>
          <InPlaceOrAtFoot late={overviewLate.current === true}>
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
          </InPlaceOrAtFoot>
          <FirstStepsPanel sync={props.sync} check={check.state.check} />
          <div class="ready-settings">
            <LaunchAtLoginRow
              checked={props.launchAtLogin}
              disabled={!props.nativeRuntime}
              onChange={props.onToggleLaunchAtLogin}
            />
            <NotificationRow
              control={notifications}
              nativeRuntime={props.nativeRuntime}
              held={notificationsIn === "waiting"}
              late={notificationsIn === "late"}
            />
          </div>
          <ConsentsPanel />
          <AccountBlock
            account={account}
            roomHeld={account === undefined || accountLate}
            nativeRuntime={props.nativeRuntime}
            onDisconnected={props.onDisconnected}
          />
          {/* Panels whose first answer came after the view was shown, in the order they came. */}
          <div class="late-panels" ref={foot} />
          {props.errorNearSync ? null : errorLine}
        </div>
      </main>
    </FirstAnswerContext.Provider>
  );
}
