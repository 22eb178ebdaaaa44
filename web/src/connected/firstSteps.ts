// The first-steps panel: which steps are done and how to name the user's apps.
import type { ConnectionCheck, FirstUse } from "../bridge/types";
import type { Translate } from "../i18n/translate";
import { knownAppName } from "./appNames";

export const STEP_IDS = ["computer", "apps", "task", "memory"] as const;
export type StepId = (typeof STEP_IDS)[number];

export interface FirstSteps {
  done: Record<StepId, boolean>;
  /** The first step not done. */
  current: StepId | null;
  progress: number;
}

/** The panel's content, or null when it is not shown. */
export function firstSteps(value: FirstUse | null): FirstSteps | null {
  if (!value || value.complete !== false || !value.steps) return null;
  if (STEP_IDS.some((id) => value.steps[id] === null || value.steps[id] === undefined)) return null;
  const done = Object.fromEntries(STEP_IDS.map((id) => [id, value.steps[id] === true])) as Record<StepId, boolean>;
  return {
    done,
    current: STEP_IDS.find((id) => !done[id]) ?? null,
    progress: STEP_IDS.filter((id) => done[id]).length,
  };
}

/** How the hints name the user's AI apps. */
export function applicationPhrase(t: Translate, value: FirstUse | null, check: ConnectionCheck | null): string {
  const last = typeof value?.lastUsedProvider === "string" ? knownAppName(t, value.lastUsedProvider) : null;
  if (last !== null) return last;
  const names: string[] = [];
  for (const app of check?.apps ?? []) {
    const name = knownAppName(t, app.provider);
    if (name !== null && !names.includes(name)) names.push(name);
  }
  if (names.length === 0) return t("своё ИИ-приложение");
  if (names.length === 1) return names[0];
  return t("{0} или {1}", names.slice(0, -1).join(", "), names[names.length - 1]);
}

export const STEP_TITLES: Readonly<Record<StepId, string>> = {
  computer: "Компьютер подключён",
  apps: "ИИ-приложения отвечают",
  task: "Агент создал первую задачу",
  memory: "Решение сохранено в памяти",
};

/** The hint of the current step, `{0}` filled with the application phrase; "" when it has none. */
export function stepHint(t: Translate, step: StepId, phrase: string): string {
  switch (step) {
    case "computer":
      return "";
    case "apps":
      return t(
        "Запустите {0} на этом компьютере — шаг отметится, когда агент впервые обратится к Halvenor.",
        phrase,
      );
    case "task":
      return t(
        "Откройте {0} в папке проекта и напишите: «Создай в Halvenor задачу: проверить, что агент видит задачи».",
        phrase,
      );
    case "memory":
      return t(
        "Попросите агента запомнить решение и одобрите его на сайте — в следующих сеансах агент найдёт его сам.",
      );
  }
}
