import { useLocale } from "../i18n/locale";
import { SwitchRow } from "./SettingRow";

/** `checked` null: the state in force is not known yet (the first snapshot is out). */
export function LaunchAtLoginRow(props: { checked: boolean | null; disabled: boolean; onChange: () => void }) {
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
