// The notifications shown on this computer that still wait for the user.
import { useId } from "preact/hooks";
import type { RecentNotification } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { BellIcon } from "../ui/icons";

export function AttentionList(props: { items: readonly RecentNotification[]; onOpen: (id: string) => void }) {
  const { t } = useLocale();
  const heading = useId();
  if (props.items.length === 0) return null;
  return (
    <section class="attention-panel" aria-labelledby={heading}>
      <div class="attention-header">
        <BellIcon size={18} />
        <h2 id={heading} class="attention-title">
          {t("Ждут вас")}
        </h2>
        <span class="attention-count">{props.items.length}</span>
      </div>
      <ul class="attention-list">
        {props.items.map((item, index) => (
          <li key={item.id} class="attention-item">
            <div>
              <strong class="attention-item-title" id={`${heading}-${index}`}>
                {item.title}
              </strong>
              <p class="attention-item-body">{item.body}</p>
            </div>
            {/* Every "Открыть" reads the same: each names its item through the title. */}
            <button
              type="button"
              class="secondary-button"
              aria-describedby={`${heading}-${index}`}
              onClick={() => props.onOpen(item.id)}
            >
              {t("Открыть")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
