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
  if (!settings) {
    if (!props.held) return null;
    // The row's own label over a quiet line and an empty switch: nothing in it can be used or read yet.
    return (
      <div class="setting-row held" aria-busy="true">
        <span class="setting-text">
          <strong class="setting-label">{t("Уведомления на этом компьютере")}</strong>
          <span class="setting-note held-line" />
        </span>
        <span class="switch-control" aria-hidden="true">
          <span class="switch-track" />
        </span>
      </div>
    );
  }
  return (
    <>
      <SwitchRow
        label={t("Уведомления на этом компьютере")}
        note={notificationLine(t, settings, error)}
        liveNote
        checked={settings.onThisComputer}
        disabled={!props.nativeRuntime}
        busy={busy}
        onChange={props.control.toggle}
      />
      {showsSettingsButton(settings) ? (
        <InPlaceOrAtFoot late={props.late === true}>
          <div class="setting-action">
            <button type="button" class="secondary-button" onClick={props.control.openSystemSettings}>
              {t("Открыть настройки уведомлений")}
            </button>
          </div>
        </InPlaceOrAtFoot>
      ) : null}
    </>
  );
}
