import { describe, expect, it } from "vitest";
import type { FirstUse } from "../../src/bridge/types";
import { applicationPhrase, firstSteps, stepHint } from "../../src/connected/firstSteps";
import { notificationFailureText, notificationLine, showsSettingsButton } from "../../src/connected/notifications";
import { translator } from "../../src/i18n/translate";
import { checkOf, settingsOf } from "./connectedRecords";

const ru = translator("ru");
const en = translator("en");

describe("notification line", () => {
  it.each([
    ["a failure first", settingsOf({ ownerKnown: false }), "Не вышло", "Не вышло"],
    ["owner unknown", settingsOf({ ownerKnown: false, permission: "suppressed" }), null,
      "У этого компьютера не записан владелец. Подключите компьютер заново."],
    ["suppressed", settingsOf({ permission: "suppressed", permitted: false }), null,
      "Система временно приостановила показ уведомлений. Повторим проверку автоматически."],
    ["unavailable", settingsOf({ permission: "unavailable" }), null, "Эта сборка приложения не может показывать системные уведомления."],
    ["undetermined", settingsOf({ permission: "undetermined" }), null,
      "Система ещё не спросила разрешение. Выключите и снова включите настройку."],
    ["not permitted", settingsOf({ permission: "denied", permitted: false }), null,
      "Уведомления запрещены в настройках системы. Разрешите их для Halvenor."],
    ["on", settingsOf(), null, "Покажем, когда вам назначат задачу, упомянут вас или попросят согласовать."],
    ["off", settingsOf({ onThisComputer: false, permission: "suppressed", permitted: false }), null,
      "Назначения, упоминания и запросы согласования — без открытия сайта."],
  ])("%s", (_name, value, error, text) => {
    expect(notificationLine(ru, value, error)).toBe(text);
  });

  it("names the system, not Windows, in English too", () => {
    expect(notificationLine(en, settingsOf({ permission: "suppressed" }), null)).toBe(
      "The system has paused notifications for now. We will check again automatically.",
    );
  });

  it.each([
    [true, "denied", true],
    [true, "allowed", false],
    [false, "denied", false],
  ] as const)("settings button when on=%s and %s", (onThisComputer, permission, shown) => {
    expect(showsSettingsButton(settingsOf({ onThisComputer, permission }))).toBe(shown);
  });

  it.each([
    [{ code: "x", message: "Сообщение программы" }, "Сообщение программы"],
    // An empty message would blank the line: the general text stands in for it.
    [{ code: "x", message: "" }, "Не удалось изменить уведомления. Повторите позже."],
    [{ code: "x", message: " \n" }, "Не удалось изменить уведомления. Повторите позже."],
    [{ code: "x" }, "Не удалось изменить уведомления. Повторите позже."],
    ["plain text", "Не удалось изменить уведомления. Повторите позже."],
    [null, "Не удалось изменить уведомления. Повторите позже."],
  ])("failure text of %j", (failure, text) => {
    expect(notificationFailureText(ru, failure)).toBe(text);
  });
});

const firstUse = (steps: Partial<FirstUse["steps"]>, fields: Partial<FirstUse> = {}): FirstUse => ({
  steps: { computer: true, apps: true, task: false, memory: false, ...steps },
  complete: false,
  lastUsedProvider: null,
  ...fields,
});
describe("first steps", () => {
  it.each([
    ["nothing yet", null],
    ["a step unknown", firstUse({ memory: null })],
    ["complete", firstUse({}, { complete: true })],
  ])("hidden when %s", (_name, value) => {
    expect(firstSteps(value)).toBeNull();
  });

  it("counts two done steps and points at the task", () => {
    expect(firstSteps(firstUse({}))).toEqual({
      done: { computer: true, apps: true, task: false, memory: false },
      current: "task",
      progress: 2,
    });
  });

  it("points at the first step not done even after a later one", () => {
    expect(firstSteps(firstUse({ apps: false, task: true }))?.current).toBe("apps");
  });

  it.each([
    ["last used", firstUse({}, { lastUsedProvider: "kimi" }), checkOf("2026-12-05T09:08:00Z", "codex"), "Kimi Code"],
    ["last used without a name", firstUse({}, { lastUsedProvider: "windsurf" }), checkOf("2026-12-05T09:08:00Z", "codex"), "Codex"],
    ["two distinct", null, checkOf("2026-12-05T09:08:00Z", "claude", "codex", "claude"), "Claude Code или Codex"],
    ["three", null, checkOf("2026-12-05T09:08:00Z", "claude", "codex", "kimi"), "Claude Code, Codex или Kimi Code"],
    ["unnamed skipped", null, checkOf("2026-12-05T09:08:00Z", "windsurf", "claude-desktop", "windsurf"), "Claude (чат)"],
    ["nothing", null, null, "своё ИИ-приложение"],
    ["only unnamed", null, checkOf("2026-12-05T09:08:00Z", "windsurf"), "своё ИИ-приложение"],
  ])("phrase: %s", (_name, value, check, phrase) => {
    expect(applicationPhrase(ru, value, check)).toBe(phrase);
  });

  it("phrases in English", () => {
    expect(applicationPhrase(en, null, checkOf("2026-12-05T09:08:00Z", "claude", "codex"))).toBe("Claude Code or Codex");
    expect(applicationPhrase(en, null, null)).toBe("your own AI app");
  });

  it("fills the hints with the phrase", () => {
    expect(stepHint(ru, "computer", "Codex")).toBe("");
    expect(stepHint(ru, "task", "Codex")).toBe(
      "Откройте Codex в папке проекта и напишите: «Создай в Halvenor задачу: проверить, что агент видит задачи».",
    );
  });
});
