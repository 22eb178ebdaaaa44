// The notifications shown on this computer that still wait for the user.
import { useId, useLayoutEffect, useRef } from "preact/hooks";
import type { RecentNotification } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { BellIcon } from "../ui/icons";

export function AttentionList(props: {
  items: readonly RecentNotification[];
  onOpen: (id: string) => void;
  /** The item whose page could not be opened, and why: said beside it, where the user pressed. */
  failure?: { id: string; text: string } | null;
}) {
  const { t } = useLocale();
  const heading = useId();
  const failureLine = useRef<HTMLParagraphElement>(null);
  // The item with its failure is brought into view, in the list that scrolls and in the window.
  useLayoutEffect(() => {
    failureLine.current?.closest("li")?.scrollIntoView?.({ block: "nearest" });
  }, [props.failure?.id, props.failure?.text]);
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
        {props.items.map((item, index) => {
          const failed = props.failure?.id === item.id ? props.failure.text : null;
          return (
            <li key={item.id} class="attention-item">
              <div>
                <strong class="attention-item-title" id={`${heading}-${index}`}>
                  {item.title}
                </strong>
                <p class="attention-item-body" id={`${heading}-${index}-body`}>
                  {item.body}
                </p>
                {/* The notification row's line says the same and announces it; this one is for the eye,
                    next to the button that was pressed. */}
                {failed ? (
                  <p class="attention-item-failure" ref={failureLine}>
                    {failed}
                  </p>
                ) : null}
              </div>
              {/* Every "Открыть" reads the same: the kind's title and the work item's title, its body,
                  tell them apart. */}
              <button
                type="button"
                class="secondary-button"
                aria-describedby={`${heading}-${index} ${heading}-${index}-body`}
                onClick={() => props.onOpen(item.id)}
              >
                {t("Открыть")}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
