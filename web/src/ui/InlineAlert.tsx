import type { Ref } from "preact";
import { useLocale } from "../i18n/locale";
import { CloseIcon, WarningIcon } from "./icons";

/** The window's one error line. The text is shown as text, never as markup. */
export function InlineAlert(props: { text: string; onDismiss: () => void; alertRef?: Ref<HTMLDivElement> }) {
  const { t } = useLocale();
  return (
    <div class="inline-alert" role="alert" ref={props.alertRef}>
      <WarningIcon size={18} />
      <span class="inline-alert-text">{props.text}</span>
      <button type="button" class="icon-button" aria-label={t("Закрыть сообщение")} onClick={props.onDismiss}>
        <CloseIcon size={16} />
      </button>
    </div>
  );
}
