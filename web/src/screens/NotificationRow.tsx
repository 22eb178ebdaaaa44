// The notification switch of the connected view's settings.
import type { NotificationControl } from "../connected/useNotificationControl";
import { InPlaceOrAtFoot } from "../connected/firstAnswers";
import { notificationLine, showsSettingsButton } from "../connected/notifications";
import { useLocale } from "../i18n/locale";
import { SwitchRow } from "../ui/SettingRow";

export function NotificationRow(props: {
  control: NotificationControl;
  nativeRuntime: boolean;
  /** The settings' first answer is still out: the row's room is held, so nothing below moves when it comes. */
  held?: boolean;
  /** The settings' first answer came after the view was shown: the line under the row goes to the foot. */
  late?: boolean;
}) {
  const { t } = useLocale();
  const { settings, busy, error } = props.control;
  // The place of the line under the row is marked from the start: a late first answer is placed by it.
  const action = (
    <InPlaceOrAtFoot late={props.late === true}>
      {settings && showsSettingsButton(settings) ? (
        <div class="setting-action">
          <button type="button" class="secondary-button" onClick={props.control.openSystemSettings}>
            {t("Открыть настройки уведомлений")}
          </button>
        </div>
      ) : null}
    </InPlaceOrAtFoot>
  );
  // One fragment in every case, so that the marked place of the line is kept when the answer comes. Held,
  // the row is its own label over a quiet line and a switch that says neither on nor off and takes no press.
  return (
    <>
      {settings ? (
        <SwitchRow
          label={t("Уведомления на этом компьютере")}
          note={notificationLine(t, settings, error)}
          liveNote
          checked={settings.onThisComputer}
          disabled={!props.nativeRuntime}
          busy={busy}
          onChange={props.control.toggle}
        />
      ) : props.held ? (
        <SwitchRow label={t("Уведомления на этом компьютере")} checked={null} heldNote disabled onChange={() => undefined} />
      ) : null}
      {action}
    </>
  );
}
