import { describe, expect, it } from "vitest";
import type { AppCheck, ConnectionCheck, SyncOverview } from "../../src/bridge/types";
import { appName, knownAppName } from "../../src/connected/appNames";
import {
  checkReasonText,
  chooseRow,
  factsLine,
  failingAppLines,
  folderReasonText,
  isStale,
  rowText,
  statusButton,
  syncFacts,
  syncFailureText,
  type CheckView,
} from "../../src/connected/status";
import { compareRfc3339, formatDateTime } from "../../src/i18n/datetime";
import { translator } from "../../src/i18n/translate";

const ru = translator("ru");
const en = translator("en");

const DONE = "2026-12-05T09:07:00Z";
const sync = (fields: Partial<SyncOverview>): SyncOverview => ({
  installed: true,
  state: "succeeded",
  completedAt: DONE,
  owner: "companion",
  ...fields,
});
const app = (provider: string, status = "ok", fields: Partial<AppCheck> = {}): AppCheck => ({
  provider,
  status,
  reason: null,
  services: [],
  ...fields,
});
const checkOf = (apps: AppCheck[], checkedAt = "2026-12-05T09:08:00Z"): ConnectionCheck => ({ checkedAt, apps });
const view = (fields: Partial<CheckView> = {}): CheckView => ({
  check: null,
  checking: false,
  supported: true,
  error: null,
  ...fields,
});

const FAILING = checkOf([app("codex", "failed"), app("claude")]);
const WORKING = checkOf([app("codex"), app("claude")]);
const EMPTY = checkOf([]);
const STALE = checkOf([app("codex")], "2026-12-05T09:06:59Z");

describe("the row the panel shows", () => {
  it.each([
    ["running", sync({ state: "running" }), view({ error: "x", checking: true }), 1],
    ["running, not installed", sync({ state: "running", installed: false }), view(), 1],
    ["failed", sync({ state: "failed", installed: false }), view({ check: WORKING }), 2],
    ["interrupted, not installed", sync({ state: "interrupted", installed: false }), view(), 2],
    ["never, not installed", sync({ state: "never", installed: false }), view(), 3],
    ["succeeded, not installed", sync({ installed: false }), view({ check: WORKING }), 3],
    ["checking", sync({}), view({ checking: true, check: FAILING }), 4],
    ["stale without error", sync({}), view({ check: STALE }), 4],
    ["error beats stale", sync({}), view({ check: STALE, error: "нет" }), 5],
    ["error with a fresh check", sync({}), view({ check: WORKING, error: "нет" }), 5],
    ["failing apps", sync({}), view({ check: FAILING }), 6],
    ["all working", sync({}), view({ check: WORKING }), 7],
    ["no apps", sync({}), view({ check: EMPTY }), 8],
    ["no check, supported", sync({}), view(), 9],
    ["never, installed, no check", sync({ state: "never" }), view(), 9],
    ["no check, not supported", sync({}), view({ supported: false }), 10],
    ["a check beats not supported", sync({}), view({ supported: false, check: WORKING }), 7],
  ] as const)("%s → row %d", (_name, overview, checkView, row) => {
    expect(chooseRow(syncFacts(overview, checkView.check), checkView)).toBe(row);
  });

  it("sets up the sync that was never installed", () => {
    const overview = sync({ state: "never", installed: false });
    const facts = syncFacts(overview, null);
    expect(rowText(ru, "ru", 3, overview, view()).title).toBe("Синхронизация ещё не установлена");
    expect(statusButton(ru, facts, false)).toEqual({ label: "Настроить синхронизацию", action: "sync", disabled: false });
  });

  it.each([
    ["broken", sync({ state: "failed" }), false, { label: "Восстановить синхронизацию", action: "restore", disabled: false }],
    ["broken while checking", sync({ state: "interrupted" }), true, { label: "Восстановить синхронизацию", action: "restore", disabled: false }],
    ["running", sync({ state: "running" }), false, { label: "Синхронизировать сейчас", action: "sync", disabled: true }],
    ["checking", sync({}), true, { label: "Синхронизировать сейчас", action: "sync", disabled: true }],
  ] as const)("button when %s", (_name, overview, checking, button) => {
    expect(statusButton(ru, syncFacts(overview, null), checking)).toEqual(button);
  });

  it.each([
    [[app("a", "failed"), app("b")], "Не всё работает: 1 из 2 приложений"],
    [[app("a", "failed")], "Не всё работает: 1 из 1 приложения"],
  ])("fills row 6", (apps, title) => {
    const v = view({ check: checkOf(apps) });
    expect(rowText(ru, "ru", 6, sync({}), v).title).toBe(title);
  });

  it.each([
    ["ru", 3, "Всё работает · 3 приложения"],
    ["en", 3, "Everything works · 3 apps"],
    ["ru", 1, "Всё работает · 1 приложение"],
  ] as const)("fills row 7 in %s", (locale, count, title) => {
    const v = view({ check: checkOf(Array.from({ length: count }, () => app("codex"))) });
    expect(rowText(translator(locale), locale, 7, sync({}), v)).toEqual({ tone: "ok", title, explanation: null });
  });

  it("explains a failed sync with the failure text", () => {
    const overview = sync({ state: "failed", stage: "companion", reason: "apps_need_update" });
    expect(rowText(ru, "ru", 2, overview, view())).toEqual({
      tone: "problem",
      title: `Синхронизация не удалась ${formatDateTime("ru", DONE)}`,
      explanation:
        "Для выбранных приложений нужна новая версия синхронизации. Она придёт с обновлением; пока выберите Codex или Claude Code. Повторите синхронизацию: она доведёт настройку до конца.",
    });
  });
});

describe("stale", () => {
  it.each([
    ["earlier check", "2026-12-05T09:06:59Z", DONE, true],
    ["same instant", DONE, DONE, false],
    ["later check", "2026-12-05T09:07:01Z", DONE, false],
    ["same instant in another offset", "2026-12-05T14:07:00+05:00", DONE, false],
    ["earlier by an offset", "2026-12-05T14:06:00+05:00", DONE, true],
    ["earlier below a millisecond", "2026-12-05T09:07:00.0001Z", "2026-12-05T09:07:00.00011Z", true],
    ["later below a millisecond", "2026-12-05T09:07:00.00011Z", "2026-12-05T09:07:00.0001Z", false],
    ["equal fractions of different lengths", "2026-12-05T09:07:00.5Z", "2026-12-05T09:07:00.500000Z", false],
    ["unreadable check date", "вчера", DONE, true],
    ["unreadable completion", DONE, "2026-13-05T09:07:00Z", true],
  ])("%s", (_name, checkedAt, completedAt, stale) => {
    expect(isStale(sync({ completedAt }), checkOf([], checkedAt))).toBe(stale);
  });

  it.each([
    ["not succeeded", sync({ state: "failed" })],
    ["no completion", sync({ completedAt: null })],
  ])("never when %s", (_name, overview) => {
    expect(isStale(overview, checkOf([], "вчера"))).toBe(false);
  });

  it("compares as text never", () => {
    // "+01:00" sorts after "Z" as text but is the earlier instant.
    expect(compareRfc3339("2026-12-05T10:00:00+01:00", "2026-12-05T09:30:00Z")).toBeLessThan(0);
    expect(compareRfc3339("2026-12-05T09:30:00Z", "nope")).toBeNull();
  });
});

describe("facts line", () => {
  const facts = (overview: SyncOverview, title = "") => {
    const locale = title.startsWith("Synchron") ? "en" : "ru";
    const t = translator(locale);
    return factsLine(t, locale, overview, syncFacts(overview, null), title);
  };
  const next = "2026-12-05T10:11:00Z";

  it.each([
    ["title already says it", sync({ nextRunAt: next }), `Синхронизировано ${formatDateTime("ru", DONE)}`,
      `Следующая синхронизация ${formatDateTime("ru", next)}`],
    ["English title already says it", sync({ nextRunAt: next }), `Synchronized ${formatDateTime("en", DONE)}`,
      `Next synchronization ${formatDateTime("en", next)}`],
    ["other title", sync({}), "Всё работает · 1 приложение", `Синхронизировано ${formatDateTime("ru", DONE)}`],
    ["next run hidden while running", sync({ state: "running", nextRunAt: next }), "", null],
    ["next run only for the companion", sync({ owner: "none", nextRunAt: next, state: "never" }), "", null],
    ["legacy owner", sync({ state: "running", owner: "legacy" }), "",
      "Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само"],
    ["last success when broken", sync({ state: "interrupted", lastSuccessAt: next, owner: "legacy" }), "",
      `Последний успех ${formatDateTime("ru", next)} · Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само`],
  ])("%s", (_name, overview, title, line) => {
    expect(facts(overview, title)).toBe(line);
  });

  it("speaks English", () => {
    const overview = sync({ owner: "legacy" });
    expect(factsLine(en, "en", overview, syncFacts(overview, null), "Everything works · 2 apps")).toBe(
      `Synchronized ${formatDateTime("en", DONE)} · A legacy background job runs the synchronization now — the application will take it over by itself`,
    );
  });
});

describe("failure text of a sync", () => {
  it.each([
    ["companion code", "companion", "apps_need_update",
      "Для выбранных приложений нужна новая версия синхронизации. Она придёт с обновлением; пока выберите Codex или Claude Code"],
    ["companion code under another stage", "report", "runtime_server_error", "Сервер не подтвердил результат синхронизации"],
    ["companion code without a stage", null, "trust_changed", "Синхронизация завершилась ошибкой"],
    ["probe", "client_runtime", "client_runtime_probe_failed", "Новая версия синхронизации не запустилась, работает прежняя"],
    ["memory credential http", "mcp_preflight", "agentMemory_credential_http_503",
      "Сервис памяти не принял запрос при получении ключа доступа (код 503)"],
    ["context initialize timeout", null, "projectContext_initialize_timeout",
      "Сервис контекста проектов не ответил вовремя при подключении"],
    ["network", null, "agentMemory_initialize_network", "Сервис памяти недоступен по сети при подключении"],
    ["invalid", null, "projectContext_credential_invalid",
      "Сервис контекста проектов вернул некорректный ответ при получении ключа доступа"],
    ["malformed composite", "mcp_preflight", "agentMemory_credential_http_5030",
      "Не удалось получить подключения памяти и контекста"],
    ["composite with a tail", null, "xagentMemory_credential_timeout", "Синхронизация завершилась ошибкой"],
    ["stage upper-cased", "mcp_preflight", "whatever", "Не удалось получить подключения памяти и контекста"],
    ["unknown stage", "nowhere", "whatever", "Синхронизация завершилась ошибкой"],
    ["stage named like an object member", "constructor", null, "Синхронизация завершилась ошибкой"],
  ])("%s", (_name, stage, reason, text) => {
    expect(syncFailureText(ru, stage, reason)).toBe(text);
  });

  it("translates the stage before the first letter goes up", () => {
    expect(syncFailureText(en, "mcp_preflight", null)).toBe(
      "The memory and context connections could not be fetched",
    );
    expect(syncFailureText(en, "report", null)).toBe("The server did not confirm the synchronization's result");
    expect(syncFailureText(en, null, "agentMemory_credential_http_503")).toBe(
      "The memory service rejected the request while fetching the access key (code 503)",
    );
  });
});

describe("reason text of a check", () => {
  it.each([
    ["table", "timeout", null, "Сервис не ответил вовремя. Проверьте интернет и нажмите «Синхронизировать сейчас»."],
    ["table beats message", "app_agent_revoked", "свой текст", "Владелец пространства отозвал доступ для этого приложения."],
    ["http", "x_http_502", "свой текст",
      "Сервис ответил ошибкой (код 502). Нажмите «Синхронизировать сейчас»; если не пройдёт — напишите в поддержку."],
    ["four digits are no http code", "x_http_5020", null, "Не удалось проверить (код x_http_5020). Нажмите «Синхронизировать сейчас»."],
    ["message", "odd_code", "Сообщение клиента <b>", "Сообщение клиента <b>"],
    ["unknown reason", "odd_code", "", "Не удалось проверить (код odd_code). Нажмите «Синхронизировать сейчас»."],
    ["absent reason", null, null, "Не удалось проверить. Нажмите «Синхронизировать сейчас»."],
    ["message that is no text", null, 7, "Не удалось проверить. Нажмите «Синхронизировать сейчас»."],
  ])("%s", (_name, reason, message, text) => {
    expect(checkReasonText(ru, reason, message)).toBe(text);
  });

  it.each([
    ["untrusted", "Codex читает подключения проекта, только когда вы доверяете проекту: откройте папку в Codex и подтвердите доверие."],
    ["odd", "не удалось проверить (код odd). Нажмите «Синхронизировать сейчас»."],
    [null, "не удалось проверить. Нажмите «Синхронизировать сейчас»."],
  ])("folder reason %s", (reason, text) => {
    expect(folderReasonText(ru, reason)).toBe(text);
  });

  it("speaks English", () => {
    expect(checkReasonText(en, null, null)).toBe("The check failed. Press «Sync now».");
    expect(checkReasonText(en, "odd", null)).toBe("The check failed (code odd). Press «Sync now».");
  });
});

describe("failing apps", () => {
  const check: ConnectionCheck = checkOf([
    app("claude", "ok", {
      services: [
        { service: "projectContext", status: "ok", reason: null, message: null, projects: [{ id: "p-2", name: "Сайт" }] },
      ],
    }),
    app("codex", "failed", {
      reason: "bridge_stopped",
      services: [
        { service: "collaboration", status: "ok", reason: null, message: null },
        { service: "agentMemory", status: "failed", reason: "timeout", message: null },
        { service: "mystery", status: "failed", reason: "odd", message: "Своё сообщение" },
        { service: "", status: "failed", reason: null, message: null },
      ],
      projects: [
        { projectId: "p-2", status: "failed", reason: "untrusted" },
        { projectId: "p-9", status: "failed", reason: "config_missing" },
        { projectId: undefined as unknown as string, status: "failed", reason: null },
        { projectId: "p-3", status: "ok", reason: null },
      ],
      workSessions: { status: "failed", code: "network_unreachable" },
    }),
    app("claude-desktop", "failed", { reason: "x_http_502", workSessions: { status: "ok", code: null } }),
    app("zcode", "failed", { workSessions: { status: "failed", code: "server_error" } }),
  ]);

  it("lists services, the chat and folders named from any app", () => {
    expect(failingAppLines(ru, check.apps[1], check)).toEqual([
      "Память: Сервис не ответил вовремя. Проверьте интернет и нажмите «Синхронизировать сейчас».",
      "mystery: Своё сообщение",
      "Не удалось проверить. Нажмите «Синхронизировать сейчас».",
      "Последняя попытка передать сведения о чате не удалась из-за сети. Проверьте интернет; следующая отправка повторится при работе в чате.",
      "«Сайт»: Codex читает подключения проекта, только когда вы доверяете проекту: откройте папку в Codex и подтвердите доверие.",
      "«p-9»: в папке проекта нет подключений Halvenor. Нажмите «Синхронизировать сейчас».",
      "«проект»: не удалось проверить. Нажмите «Синхронизировать сейчас».",
    ]);
  });

  it("gives the app's own reason when nothing else fails", () => {
    expect(failingAppLines(ru, check.apps[2], check)).toEqual([
      "Сервис ответил ошибкой (код 502). Нажмите «Синхронизировать сейчас»; если не пройдёт — напишите в поддержку.",
    ]);
  });

  it("reports a chat hand-over that failed for another reason", () => {
    expect(failingAppLines(en, check.apps[3], check)).toEqual([
      "The last attempt to send chat details did not complete. Press «Sync now»; if the error recurs, contact support.",
    ]);
  });

  it("keeps project names from the check as they are in English too", () => {
    expect(failingAppLines(en, check.apps[1], check)[0]).toBe(
      "Memory: The service did not answer in time. Check the internet and press «Sync now».",
    );
    expect(failingAppLines(en, check.apps[1], check)[6]).toBe("«проект»: the check failed. Press «Sync now».");
  });
});

describe("appNames", () => {
  it.each([
    ["codex", "Codex", "Codex"],
    ["claude", "Claude Code", "Claude Code"],
    ["kimi", "Kimi Code", "Kimi Code"],
    ["opencode", "OpenCode", "OpenCode"],
    ["cursor", "Cursor", "Cursor"],
    ["antigravity", "Antigravity", "Antigravity"],
    ["zcode", "ZCode", "ZCode"],
    ["claude-desktop", "Claude (чат)", "Claude (chat)"],
    ["windsurf", "windsurf", "windsurf"],
    ["toString", "toString", "toString"],
  ])("%s", (id, inRussian, inEnglish) => {
    expect(appName(ru, id)).toBe(inRussian);
    expect(appName(en, id)).toBe(inEnglish);
  });

  it("has no name for an unknown id", () => {
    expect(knownAppName(ru, "windsurf")).toBeNull();
  });
});
