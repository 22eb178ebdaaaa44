// The notification switch of the connected view's settings.
import type { NotificationControl } from "../connected/useNotificationControl";
import { notificationLine, showsSettingsButton } from "../connected/notifications";
import { useLocale } from "../i18n/locale";
import { SwitchRow } from "../ui/SettingRow";

export function NotificationRow(props: { control: NotificationControl; nativeRuntime: boolean }) {
  const { t } = useLocale();
  const { settings, busy, error } = props.control;
  if (!settings) return null;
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
        <div class="setting-action">
          <button type="button" class="secondary-button" onClick={props.control.openSystemSettings}>
            {t("Открыть настройки уведомлений")}
          </button>
        </div>
      ) : null}
    </>
  );
}
