import { useLocale } from "../i18n/locale";
import { SwitchRow } from "./SettingRow";

export function LaunchAtLoginRow(props: { checked: boolean; disabled: boolean; onChange: () => void }) {
  const { t } = useLocale();
  return (
    <SwitchRow
      label={t("Запускать при входе")}
      checked={props.checked}
      disabled={props.disabled}
      onChange={props.onChange}
    />
  );
}
