// How far the user has come with the first steps after connecting.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { getFirstUse, openConsolePage } from "../bridge/commands";
import type { ConnectionCheck, FirstUse, SyncOverview } from "../bridge/types";
import { applicationPhrase, firstSteps, STEP_IDS, STEP_TITLES, stepHint } from "../connected/firstSteps";
import { InPlaceOrAtFoot, useFirstAnswer } from "../connected/firstAnswers";
import { useAlive, useEvery } from "../connected/lifecycle";
import { useLocale } from "../i18n/locale";
import { CheckIcon, ExternalLinkIcon } from "../ui/icons";

export const FIRST_USE_MS = 600_000;

export function FirstStepsPanel(props: { sync: SyncOverview | null; check: ConnectionCheck | null }) {
  const { t } = useLocale();
  const alive = useAlive();
  const heading = useId();
  const [value, setValue] = useState<FirstUse | null>(null);
  const [answered, late] = useFirstAnswer("firstUse");

  // A null answer or a failure keeps what is shown.
  const refresh = () => {
    getFirstUse().then(
      (next) => {
        answered();
        if (alive() && next !== null && next !== undefined) setValue(next);
      },
      answered,
    );
  };

  useEvery(FIRST_USE_MS, refresh);

  useEffect(() => {
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, []);

  // The showing itself already asked once; later changes of the sync ask again.
  const shown = useRef(false);
  const state = props.sync?.state;
  const completedAt = props.sync?.completedAt;
  useEffect(() => {
    if (!shown.current) {
      shown.current = true;
      return;
    }
    if (state === "succeeded") refresh();
  }, [state, completedAt]);

  const steps = firstSteps(value);
  // The place stays marked while there is nothing to show: a late first answer is placed by it.
  if (!steps) return <InPlaceOrAtFoot late={late}>{null}</InPlaceOrAtFoot>;
  const phrase = applicationPhrase(t, value, props.check);
  return (
    <InPlaceOrAtFoot late={late}>
      <section class="first-use" aria-labelledby={heading}>
        <div class="first-use-head">
          <h2 id={heading}>{t("Первые шаги")}</h2>
          <span class="first-use-progress">{t("{0} из {1}", steps.progress, STEP_IDS.length)}</span>
        </div>
        <ol class="first-use-steps">
          {STEP_IDS.map((id) => {
            const done = steps.done[id];
            const current = steps.current === id;
            const hint = current ? stepHint(t, id, phrase) : "";
            return (
              <li key={id} class={`first-use-step${done ? " done" : ""}${current ? " current" : ""}`}>
                <span class="step-mark" aria-hidden="true">
                  {done ? <CheckIcon size={12} /> : null}
                </span>
                <div>
                  <strong class="step-title">{t(STEP_TITLES[id])}</strong>
                  <span class="visually-hidden">{done ? t(": готово") : t(": ещё не сделано")}</span>
                  {hint !== "" ? <p class="step-hint">{hint}</p> : null}
                  {current && id === "task" ? (
                    <button type="button" class="link-button" onClick={() => openConsolePage("/work").catch(() => {})}>
                      {t("Открыть задачи")}
                      <ExternalLinkIcon size={13} />
                    </button>
                  ) : null}
                  {current && id === "memory" ? (
                    <button type="button" class="link-button" onClick={() => openConsolePage("/memory").catch(() => {})}>
                      {t("Открыть память")}
                      <ExternalLinkIcon size={13} />
                    </button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ol>
      </section>
    </InPlaceOrAtFoot>
  );
}
