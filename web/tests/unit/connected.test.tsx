import { act, fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import type {
  AuthorizationStatus,
  ConnectionCheck,
  FirstUse,
  NotificationSettings,
  PendingConsent,
  SyncOverview,
} from "../../src/bridge/types";
import { translator, type Locale } from "../../src/i18n/translate";
import { agentSystem } from "../../src/footprint/client-footprint";
import { unlockWords } from "../../src/screens/AuthorizationScreens";
import { FIRST_ANSWERS_LIMIT_MS } from "../../src/connected/firstAnswers";
import { CONSENTS_POLL_MS } from "../../src/screens/ConsentsPanel";
import { FIRST_USE_MS } from "../../src/screens/FirstStepsPanel";
import { TERMINAL_NOTICE_MS } from "../../src/screens/TerminalNotice";
import { checkOf, settingsOf } from "./connectedRecords";
import { deferred, FakeHost, type Deferred } from "./fakeHost";
import { mountApp as mountAppOnce, settle as settleOnce, startingHost } from "./mountApp";

// The view's panels reach the host through a few more promise hops than the
// root does: let those run out as well.
const settle = async () => {
  for (let i = 0; i < 5; i += 1) await settleOnce();
};
const mountApp = async (host: FakeHost, locale: Locale = "ru") => {
  await mountAppOnce(host, locale);
  await settle();
};

const READY: AuthorizationStatus = { version: 1, phase: "ready", clientId: "c-1" };
const DONE = "2026-12-05T09:07:00Z";

const overview = (state = "succeeded", completedAt: string | null = DONE): SyncOverview => ({
  installed: true,
  state,
  completedAt,
  owner: "companion",
  lastSuccessAt: null,
  nextRunAt: null,
});
const item = (id: string) => ({
  id,
  title: `Задача ${id}`,
  body: `Вас упомянули в ${id}`,
  url: `https://console.example/work/${id}`,
  path: `/work/${id}`,
});

/** A connected host whose every connected-view command answers something quiet. */
function connectedHost(): FakeHost {
  const host = startingHost({ authorization: READY, launchAtLogin: false, nativeRuntime: true });
  host.handlers.get_sync_overview = () => overview();
  host.handlers.last_connection_check = () => checkOf("2026-12-05T09:08:00Z", "codex");
  host.handlers.check_connection = () => ({ supported: true, check: checkOf("2026-12-05T09:09:00Z", "codex") });
  host.handlers.get_connected_account = () => ({ organizationName: "Ромашка", ownerName: "Анна", computerName: "Ноутбук" });
  host.handlers.get_notification_settings = () => settingsOf();
  host.handlers.get_first_use = () => null;
  host.handlers.ended_terminal_connection = () => null;
  host.handlers.pending_consents = () => [];
  return host;
}

const ticks = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
};
const useTimers = () => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
const title = () => document.querySelector(".sync-title")?.textContent;
/** Unavailable as the view shows it: a busy control keeps its focus, so it is marked rather than disabled. */
const unavailable = (element: Element) =>
  element.getAttribute("aria-disabled") === "true" || (element as HTMLButtonElement).disabled;
const syncButton = () => document.querySelector<HTMLButtonElement>(".status-row > button")!;

describe("first frames", () => {
  const view = () => document.querySelector<HTMLElement>(".ready-workspace");
  const sentence = () => document.querySelector(".connected-account > p")!.textContent;

  it("keeps the screen before it until every panel's first answer is in, then shows the view whole", async () => {
    const host = connectedHost();
    host.handlers.get_companion_snapshot = () => ({ authorization: { version: 1, phase: "redeeming" }, launchAtLogin: false, nativeRuntime: true });
    const account = deferred<unknown>();
    const firstUse = deferred<FirstUse | null>();
    host.handlers.get_connected_account = () => account.promise;
    host.handlers.get_first_use = () => firstUse.promise;
    await mountApp(host);
    // Every frame from here on shows a whole screen: never the footer alone.
    const shells: string[] = [];
    const observer = new MutationObserver(() => {
      const shell = document.querySelector(".app-shell");
      if (shell && !shell.querySelector(".workspace, .ready-workspace:not([hidden])")) shells.push(shell.innerHTML);
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true });

    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(view()!.hidden).toBe(true);
    expect(screen.getByRole("heading", { name: "Завершаем защищённое подключение" })).toBeTruthy();
    account.resolve({ organizationName: "Ромашка", ownerName: "Анна", computerName: "Ноутбук" });
    await settle();
    expect(view()!.hidden).toBe(true);
    firstUse.resolve({ steps: { computer: true, apps: true, task: false, memory: false }, complete: false, lastUsedProvider: null });
    await settle();
    expect(view()!.hidden).toBe(false);
    expect(screen.queryByText("Завершаем защищённое подключение")).toBeNull();
    expect(sentence()).toBe("Этот компьютер подключён к пространству «Ромашка», аккаунт Анна.");
    expect(document.querySelector(".ready-subtitle")!.textContent).toBe("Ноутбук");
    expect(document.querySelector(".first-use")).not.toBeNull();
    observer.disconnect();
    expect(shells).toEqual([]);
  });

  it("shows the view after its limit with neither account sentence, then the one the answer calls for", async () => {
    useTimers();
    const host = connectedHost();
    const account = deferred<unknown>();
    host.handlers.get_connected_account = () => account.promise;
    await mountApp(host);
    // A start while connected: nothing is drawn until the view is.
    expect(document.querySelector(".app-shell")).toBeNull();
    expect(view()!.hidden).toBe(true);
    await ticks(FIRST_ANSWERS_LIMIT_MS);
    expect(view()!.hidden).toBe(false);
    expect(sentence()).toBe("");
    // The lines the account's answer fills keep their room meanwhile.
    expect(document.querySelector(".ready-subtitle")!.textContent).toBe("");
    account.reject({ code: "authorization_unavailable", message: "нет" });
    await settle();
    expect(sentence()).toBe("Этот компьютер подключён к вашему аккаунту Halvenor.");
    // No name to say, but the line stays: the heading above it does not move.
    expect(document.querySelector(".ready-subtitle")!.textContent).toBe("");
  });
  it("brings a late panel in at the foot, where it stays through its polls, and one in time in its place", async () => {
    useTimers();
    const host = connectedHost();
    const consents = deferred<unknown>();
    host.handlers.pending_consents = () => consents.promise;
    host.handlers.ended_terminal_connection = () => "client-from-terminal";
    await mountApp(host);
    await ticks(FIRST_ANSWERS_LIMIT_MS);
    expect(view()!.hidden).toBe(false);
    // The terminal notice came in time: in its own place at the top.
    expect(document.querySelector(".ready-state > .terminal-notice-region .terminal-notice")).not.toBeNull();
    // The notification row's room is held until its answer, which came in time here.
    expect(document.querySelector(".ready-settings .setting-row.held")).toBeNull();
    consents.resolve([{ key: "s-1", kind: "skill", title: "deploy-helper", detail: "" }]);
    await settle();
    expect(document.querySelector(".ready-state > .consent-panel")).toBeNull();
    expect(document.querySelector(".late-panels > .consent-panel")!.textContent).toContain("deploy-helper");
    host.handlers.pending_consents = () => [
      { key: "s-1", kind: "skill", title: "deploy-helper", detail: "" },
      { key: "s-2", kind: "skill", title: "release-notes", detail: "" },
    ];
    await ticks(CONSENTS_POLL_MS);
    expect(document.querySelectorAll(".late-panels > .consent-panel .consent-item")).toHaveLength(2);
    // The account's sentence keeps the room of two lines only while its answer is out or late.
    expect(document.querySelector(".connected-account-sentence.held")).toBeNull();
  });
});

describe("late sync overview", () => {
  it.each([
    ["its answer", false],
    ["an event before its answer", true],
  ] as const)("brings the status panel in at the foot when the overview comes by %s after the view", async (_, byEvent) => {
    useTimers();
    const host = connectedHost();
    const answer = deferred<SyncOverview>();
    host.handlers.get_sync_overview = () => answer.promise;
    await mountApp(host);
    await ticks(FIRST_ANSWERS_LIMIT_MS);
    expect(document.querySelector<HTMLElement>(".ready-workspace")!.hidden).toBe(false);
    expect(document.querySelector(".status-panel")).toBeNull();
    if (byEvent) await act(async () => host.emit("sync-overview", overview()));
    else answer.resolve(overview());
    await settle();
    expect(document.querySelector(".ready-state > .status-panel")).toBeNull();
    expect(document.querySelector(".late-panels > .status-panel")).not.toBeNull();
    answer.resolve(overview());
    await settle();
    expect(document.querySelector(".late-panels > .status-panel")).not.toBeNull();
  });
});

describe("first notification settings", () => {
  const view = () => document.querySelector<HTMLElement>(".ready-workspace");

  it("counts an event of the notification loop that comes before the answer as the first answer", async () => {
    useTimers();
    const host = connectedHost();
    const answer = deferred<NotificationSettings>();
    host.handlers.get_notification_settings = () => answer.promise;
    await mountApp(host);
    expect(view()!.hidden).toBe(true);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [item("a")] })));
    await settle();
    // Every first answer is in: the view is shown before its limit, the list in its own place.
    expect(view()!.hidden).toBe(false);
    expect(document.querySelector(".ready-state > .attention-panel")).not.toBeNull();
    answer.resolve(settingsOf({ recent: [item("a"), item("b")] }));
    await settle();
    await ticks(FIRST_ANSWERS_LIMIT_MS);
    expect(document.querySelectorAll(".ready-state > .attention-panel li")).toHaveLength(2);
    expect(document.querySelector(".late-panels > *")).toBeNull();
  });

  it("brings the list in at the foot once when the first settings come by a late event, and keeps it there", async () => {
    useTimers();
    const host = connectedHost();
    const answer = deferred<NotificationSettings>();
    host.handlers.get_notification_settings = () => answer.promise;
    await mountApp(host);
    await ticks(FIRST_ANSWERS_LIMIT_MS);
    expect(view()!.hidden).toBe(false);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [item("a")] })));
    await settle();
    expect(document.querySelector(".ready-state > .attention-panel")).toBeNull();
    expect(document.querySelector(".late-panels > .attention-panel")).not.toBeNull();
    answer.resolve(settingsOf({ recent: [item("a"), item("b")] }));
    await settle();
    expect(document.querySelector(".ready-state > .attention-panel")).toBeNull();
    expect(document.querySelectorAll(".late-panels > .attention-panel li")).toHaveLength(2);
  });
});

describe("head and account", () => {
  it("shows the computer name, the organisation and the owner as bold elements", async () => {
    const host = connectedHost();
    host.handlers.get_connected_account = () => ({
      organizationName: "<b>Орг</b>",
      ownerName: "Анна",
      computerName: "Ноутбук",
    });
    await mountApp(host);
    expect(screen.getByText("Ноутбук").className).toBe("ready-subtitle");
    const block = document.querySelector(".connected-account > p")!;
    expect(block.textContent).toBe("Этот компьютер подключён к пространству «<b>Орг</b>», аккаунт Анна.");
    expect([...block.querySelectorAll("strong")].map((s) => s.textContent)).toEqual(["«<b>Орг</b>»", "Анна"]);
    expect(block.querySelector("b")).toBeNull();
  });

  it.each([
    ["without an owner", () => ({ organizationName: "Ромашка", computerName: "Ноутбук" }), "Этот компьютер подключён к пространству «Ромашка»."],
    ["when the account fails", () => { throw { code: "authorization_unavailable", message: "нет" }; }, "Этот компьютер подключён к вашему аккаунту Halvenor."],
    ["with a null account", () => null, "Этот компьютер подключён к вашему аккаунту Halvenor."],
  ])("says whose it is %s", async (_name, answer, text) => {
    const host = connectedHost();
    host.handlers.get_connected_account = answer;
    await mountApp(host);
    expect(document.querySelector(".connected-account > p")!.textContent).toBe(text);
    if (text.includes("вашему")) expect(document.querySelector(".ready-subtitle")).toBeNull();
  });

  it("clears a refused disconnection on Отмена, and uses the fixed text without a message", async () => {
    const host = connectedHost();
    host.handlers.disconnect_computer = () => {
      throw { code: "disconnect_not_recorded", message: "" };
    };
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    fireEvent.click(screen.getByRole("button", { name: "Отключить" }));
    await settle();
    const box = screen.getByRole("alertdialog");
    expect(within(box).getByRole("alert").textContent).toBe("Не удалось отключить компьютер. Повторите попытку.");
    fireEvent.click(screen.getByRole("button", { name: "Отмена" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    expect(within(screen.getByRole("alertdialog")).queryByRole("alert")).toBeNull();
  });

  it("keeps both confirmation buttons disabled after success while the root takes over", async () => {
    const host = connectedHost();
    const reload = deferred<unknown>();
    let first = true;
    host.handlers.get_companion_snapshot = () => {
      if (first) {
        first = false;
        return { authorization: READY, launchAtLogin: false, nativeRuntime: true };
      }
      return reload.promise;
    };
    host.handlers.disconnect_computer = () => ({ revocationPending: false, localAccessRemoved: true });
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    fireEvent.click(screen.getByRole("button", { name: "Отключить" }));
    await settle();
    expect(unavailable(screen.getByRole("button", { name: "Отключаем…" }))).toBe(true);
    expect(unavailable(screen.getByRole("button", { name: "Отмена" }))).toBe(true);
    reload.resolve({ authorization: null, launchAtLogin: false, nativeRuntime: true });
    await settle();
    expect(screen.queryByText("Компьютер подключён")).toBeNull();
  });
});

describe("a disconnection refused for a locked keyring", () => {
  const LOCKED = {
    code: "credential_access_denied",
    message: "Связка ключей заблокирована, и Halvenor не может прочитать сохранённую запись. Разблокируйте её и повторите попытку.",
  };
  const UNLOCK = unlockWords(agentSystem()).button;
  const FIXED = "Не удалось отключить компьютер. Повторите попытку.";
  const focused = () => document.activeElement;

  /** Opens the confirmation and presses «Отключить», which the program refuses with `failure`. */
  async function refused(host: FakeHost, failure: unknown, locale: Locale = "ru") {
    const t = translator(locale);
    host.handlers.disconnect_computer = () => {
      throw failure;
    };
    await mountApp(host, locale);
    fireEvent.click(screen.getByRole("button", { name: t("Отключить этот компьютер") }));
    fireEvent.click(screen.getByRole("button", { name: t("Отключить") }));
    await settle();
    return screen.getByRole("alertdialog");
  }

  it.each([
    ["a locked keyring", LOCKED, [LOCKED.message, UNLOCK]],
    ["a locked keyring without words", { code: LOCKED.code, message: "" }, [FIXED, UNLOCK]],
    ["a running sync", { code: "sync_running", message: "Дождитесь конца синхронизации." }, ["Дождитесь конца синхронизации."]],
    ["another code with the same words", { code: "credential_access_required", message: LOCKED.message }, [LOCKED.message]],
    ["a bare string naming the code", LOCKED.code, [FIXED]],
  ])("after %s reads the message, then the unlock only for its code, then «Отмена» and «Отключить»", async (_name, failure, shown) => {
    const dialog = await refused(connectedHost(), failure);
    // The order of the page is the order of Tab: the message first, as a screen reader tells it.
    expect([...dialog.querySelectorAll("[role=alert], button")].map((e) => e.textContent)).toEqual([...shown, "Отмена", "Отключить"]);
    expect(within(dialog).getByRole("alert").textContent).toBe(shown[0]);
  });

  it("unlocks from the dialog, holding everything meanwhile, then clears the refusal and focuses «Отключить»", async () => {
    const host = connectedHost();
    const reply = deferred<unknown>();
    host.handlers.unlock_credentials = () => reply.promise;
    const dialog = await refused(host, LOCKED);
    const unlock = within(dialog).getByRole("button", { name: UNLOCK });
    unlock.focus();
    fireEvent.click(unlock);
    await settle();
    expect(unlock.textContent).toBe("Открываем…");
    expect(unlock.getAttribute("aria-disabled")).toBe("true");
    expect(focused()).toBe(unlock);

    // A second press, «Отмена», «Отключить» and Escape all wait for the answer.
    for (const name of ["Открываем…", "Отмена", "Отключить"]) {
      const button = within(dialog).getByRole("button", { name });
      expect(button.getAttribute("aria-disabled"), name).toBe("true");
      fireEvent.click(button);
    }
    fireEvent.keyDown(unlock, { key: "Escape" });
    await settle();
    expect(host.count("unlock_credentials")).toBe(1);
    expect(host.count("disconnect_computer")).toBe(1);
    expect(screen.getByRole("alertdialog")).toBe(dialog);
    expect(within(dialog).getByRole("alert").textContent).toBe(LOCKED.message);

    reply.resolve({ version: 1, phase: "ready", clientId: "c-1" });
    await settle();
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["Отмена", "Отключить"]);
    const confirm = within(dialog).getByRole("button", { name: "Отключить" });
    expect(confirm.hasAttribute("aria-disabled")).toBe(false);
    expect(focused()).toBe(confirm);

    host.handlers.disconnect_computer = () => ({ revocationPending: false, localAccessRemoved: true });
    fireEvent.click(confirm);
    await settle();
    expect(host.count("disconnect_computer")).toBe(2);
  });

  it.each([
    ["is refused", (reply: Deferred<unknown>) => reply.reject({ code: "credential_access_denied", message: "Отказано" })],
    [
      "answers the unlock screen's status",
      (reply: Deferred<unknown>) =>
        reply.resolve({ version: 1, phase: "action_required", reason: "credential_access_denied", action: "unlock_credentials" }),
    ],
  ])("keeps the refusal and its button when the unlock %s, in English too", async (_name, answer) => {
    const en = translator("en");
    const host = connectedHost();
    const reply = deferred<unknown>();
    host.handlers.unlock_credentials = () => reply.promise;
    const dialog = await refused(host, LOCKED, "en");
    const unlock = within(dialog).getByRole("button", { name: en(UNLOCK) });
    expect(unlock.textContent).not.toBe(UNLOCK);
    unlock.focus();
    fireEvent.click(unlock);
    await settle();
    expect(unlock.textContent).toBe("Opening…");
    answer(reply);
    await settle();
    // The program's words, as it wrote them.
    expect(within(dialog).getByRole("alert").textContent).toBe(LOCKED.message);
    expect(unlock.isConnected).toBe(true);
    expect(unlock.textContent).toBe(en(UNLOCK));
    expect(unlock.hasAttribute("aria-disabled")).toBe(false);
    expect(focused()).toBe(unlock);

    // With nothing under way, Escape answers «Cancel» again.
    fireEvent.keyDown(unlock, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("sync status panel in the view", () => {
  it("is hidden while the overview is null", async () => {
    const host = connectedHost();
    host.handlers.get_sync_overview = () => deferred<SyncOverview>().promise;
    await mountApp(host);
    expect(document.querySelector(".status-panel")).toBeNull();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
  });

  it("checks once after a success with no stored check, then shows the result", async () => {
    const host = connectedHost();
    const stored = deferred<ConnectionCheck | null>();
    const run = deferred<unknown>();
    host.handlers.last_connection_check = () => stored.promise;
    host.handlers.check_connection = () => run.promise;
    await mountApp(host);
    expect(host.count("check_connection")).toBe(0);
    stored.resolve(null);
    await settle();
    expect(host.count("check_connection")).toBe(1);
    expect(title()).toBe("Проверяем ИИ-приложения…");
    expect(unavailable(syncButton())).toBe(true);
    run.resolve({ supported: true, check: checkOf("2026-12-05T09:09:00Z", "codex", "claude") });
    await settle();
    expect(title()).toBe("Всё работает · 2 приложения");
    expect(unavailable(syncButton())).toBe(false);
    await act(async () => host.emit("sync-overview", overview()));
    await settle();
    expect(host.count("check_connection")).toBe(1);
  });

  it("checks after the user's sync ends, whatever the stored check", async () => {
    const host = connectedHost();
    host.handlers.sync_now = () => overview("running");
    await mountApp(host);
    expect(title()).toBe("Всё работает · 1 приложение");
    fireEvent.click(screen.getByRole("button", { name: "Синхронизировать сейчас" }));
    await settle();
    expect(title()).toBe("Синхронизируем навыки и подключения…");
    expect(host.count("check_connection")).toBe(0);
    host.handlers.check_connection = () => ({ supported: true, check: checkOf("2026-12-05T10:00:30Z", "codex", "kimi") });
    await act(async () => host.emit("sync-overview", overview("succeeded", "2026-12-05T10:00:00Z")));
    await settle();
    expect(host.count("check_connection")).toBe(1);
    expect(title()).toBe("Всё работает · 2 приложения");
  });

  it("shows a failed check at the foot of row 5", async () => {
    const host = connectedHost();
    host.handlers.last_connection_check = () => null;
    host.handlers.check_connection = () => {
      throw { code: "runtime_server_error", message: "другое" };
    };
    await mountApp(host);
    expect(title()).toBe("Не удалось проверить подключения");
    expect(within(document.querySelector(".status-panel")!).getByRole("alert").textContent).toBe(
      "Сервер проверки ответил ошибкой. Повторите попытку позже.",
    );
  });

  it("reads times written with a space: the check ends, and the dates show", async () => {
    const host = connectedHost();
    host.handlers.get_sync_overview = () => ({
      ...overview("succeeded", "2026-12-05 09:07:00Z"),
      lastSuccessAt: "2026-12-05 09:07:00Z",
      nextRunAt: "2026-12-05 10:07:00+00:00",
    });
    host.handlers.last_connection_check = () => null;
    host.handlers.check_connection = () => ({ supported: true, check: checkOf("2026-12-05 09:08:00.5Z", "codex") });
    await mountApp(host);
    expect(host.count("check_connection")).toBe(1);
    expect(title()).toBe("Всё работает · 1 приложение");
    const facts = document.querySelector(".status-row .sync-facts")!.textContent!;
    expect(facts).toMatch(/^Синхронизировано 5 декабря.* · Следующая синхронизация 5 декабря/);
    expect(facts).not.toContain("  ");
  });

  it("lists failing apps with the working ones and the check time", async () => {
    const host = connectedHost();
    host.handlers.last_connection_check = (): ConnectionCheck => ({
      checkedAt: "2026-12-05T09:08:00Z",
      apps: [
        { provider: "codex", status: "ok", reason: null, services: [] },
        { provider: "cursor", status: "failed", reason: "app_agent_revoked", services: [] },
      ],
    });
    await mountApp(host);
    expect(title()).toBe("Не всё работает: 1 из 2 приложений");
    expect(document.querySelector(".check-app-name")!.textContent).toBe("Cursor");
    expect(screen.getByText("Владелец пространства отозвал доступ для этого приложения.")).toBeTruthy();
    expect(screen.getByText("Работают: Codex.")).toBeTruthy();
    expect(screen.getByText(/^Проверено 5 декабря/)).toBeTruthy();
  });
});

describe("notification control", () => {
  it("shows the line and the system settings button only when on and denied", async () => {
    const host = connectedHost();
    host.handlers.get_notification_settings = () => settingsOf({ permission: "denied", permitted: false });
    host.handlers.open_notification_settings = () => {
      throw { code: "x", message: "Не открылось." };
    };
    await mountApp(host);
    expect(screen.getByText("Уведомления запрещены в настройках системы. Разрешите их для Halvenor.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Открыть настройки уведомлений" }));
    await settle();
    expect(screen.getByText("Не открылось.")).toBeTruthy();
    await act(async () => host.emit("notification-settings", settingsOf({ onThisComputer: false, permission: "denied" })));
    expect(screen.queryByRole("button", { name: "Открыть настройки уведомлений" })).toBeNull();
  });

  it("moves the switch only with the answer, and shows a failure with the state in force", async () => {
    const host = connectedHost();
    const change = deferred<NotificationSettings>();
    host.handlers.set_notifications_on_this_computer = () => change.promise;
    await mountApp(host);
    const toggle = () => screen.getAllByRole("switch")[1] as HTMLInputElement;
    expect(toggle().checked).toBe(true);
    fireEvent.click(toggle());
    await settle();
    expect(toggle().checked).toBe(true);
    expect(unavailable(toggle())).toBe(true);
    fireEvent.click(toggle());
    expect(host.calls.filter((c) => c.cmd === "set_notifications_on_this_computer")).toEqual([
      { cmd: "set_notifications_on_this_computer", args: { enabled: false } },
    ]);
    host.handlers.get_notification_settings = () => settingsOf({ onThisComputer: false });
    change.reject({ code: "notifications_unavailable", message: "Не удалось сохранить настройку." });
    await settle();
    expect(toggle().checked).toBe(false);
    expect(unavailable(toggle())).toBe(false);
    expect(screen.getByText("Не удалось сохранить настройку.")).toBeTruthy();
    expect(host.count("get_notification_settings")).toBe(2);
  });

  it("uses the fixed text for a failure without a message", async () => {
    const host = connectedHost();
    host.handlers.set_notifications_on_this_computer = () => {
      throw "boom";
    };
    await mountApp(host);
    fireEvent.click(screen.getAllByRole("switch")[1]);
    await settle();
    expect(screen.getByText("Не удалось изменить уведомления. Повторите позже.")).toBeTruthy();
  });

  it("lists what waits, opens an item and leaves its removal to the next event", async () => {
    const host = connectedHost();
    host.handlers.get_notification_settings = () => settingsOf({ recent: [item("1"), item("2"), item("3")] });
    let opens = 0;
    host.handlers.open_attention = () => {
      opens += 1;
      if (opens > 1) throw { code: "attention_unknown", message: "Уведомление уже открыто." };
    };
    await mountApp(host);
    expect(document.querySelector(".attention-count")!.textContent).toBe("3");
    expect(screen.getByRole("region", { name: "Ждут вас" })).toBeTruthy();
    const openButtons = () => screen.getAllByRole("button", { name: "Открыть" });
    fireEvent.click(openButtons()[1]);
    await settle();
    expect(host.calls.filter((c) => c.cmd === "open_attention").map((c) => c.args)).toEqual([{ id: "2" }]);
    expect(openButtons()).toHaveLength(3);
    fireEvent.click(openButtons()[1]);
    await settle();
    // In the row's line, and for the eye beside the item that failed.
    expect(screen.getAllByText("Уведомление уже открыто.").map((e) => e.closest(".attention-item, .setting-row")!.textContent)).toEqual([
      expect.stringContaining("Задача 2"),
      expect.stringContaining("Уведомления на этом компьютере"),
    ]);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [item("1"), item("3")] })));
    expect(openButtons()).toHaveLength(2);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [] })));
    expect(document.querySelector(".attention-panel")).toBeNull();
  });

  it("shows the owner line whatever else holds", async () => {
    const host = connectedHost();
    host.handlers.get_notification_settings = () => settingsOf({ ownerKnown: false, permission: "denied", permitted: false });
    await mountApp(host);
    expect(screen.getByText("У этого компьютера не записан владелец. Подключите компьютер заново.")).toBeTruthy();
  });
});

describe("terminal notice", () => {
  it("shows a recorded end, hides at once on Понятно and comes back while the record stays", async () => {
    useTimers();
    const host = connectedHost();
    host.handlers.ended_terminal_connection = () => "client-old";
    host.handlers.dismiss_ended_terminal_connection = () => {
      throw { code: "x", message: "нет" };
    };
    await mountApp(host);
    expect(screen.getByRole("status", { name: "Подключение из терминала отключено" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Понятно" }));
    expect(screen.queryByRole("status", { name: "Подключение из терминала отключено" })).toBeNull();
    await settle();
    expect(host.count("dismiss_ended_terminal_connection")).toBe(1);
    await ticks(TERMINAL_NOTICE_MS);
    expect(host.count("ended_terminal_connection")).toBe(2);
    expect(screen.getByRole("status", { name: "Подключение из терминала отключено" })).toBeTruthy();
  });

  it.each([[null], [""]])("shows nothing for %j", async (value) => {
    const host = connectedHost();
    host.handlers.ended_terminal_connection = () => value;
    await mountApp(host);
    expect(document.querySelector(".terminal-notice")).toBeNull();
  });
});

describe("first steps", () => {
  const USE: FirstUse = {
    steps: { computer: true, apps: true, task: false, memory: false },
    complete: false,
    lastUsedProvider: null,
  };

  it("shows progress, the current hint and its link, and keeps the value on a null reply", async () => {
    useTimers();
    const host = connectedHost();
    let answer: FirstUse | null = USE;
    host.handlers.get_first_use = () => answer;
    host.handlers.last_connection_check = () => checkOf("2026-12-05T09:08:00Z", "claude", "codex", "claude");
    host.handlers.open_console_page = () => {
      throw { code: "browser_unavailable", message: "нет" };
    };
    await mountApp(host);
    const panel = screen.getByRole("region", { name: "Первые шаги" });
    expect(within(panel).getByText("2 из 4")).toBeTruthy();
    expect(
      within(panel).getByText(
        "Откройте Claude Code или Codex в папке проекта и напишите: «Создай в Halvenor задачу: проверить, что агент видит задачи».",
      ),
    ).toBeTruthy();
    expect(panel.querySelectorAll(".step-hint")).toHaveLength(1);
    expect(panel.querySelector(".first-use-step.current")!.textContent).toContain("Агент создал первую задачу");
    expect(panel.querySelectorAll(".first-use-step.done")).toHaveLength(2);
    fireEvent.click(within(panel).getByRole("button", { name: "Открыть задачи" }));
    await settle();
    expect(host.calls.filter((c) => c.cmd === "open_console_page").map((c) => c.args)).toEqual([{ page: "/work" }]);

    // Once on show, once as the overview first arrives.
    expect(host.count("get_first_use")).toBe(2);
    answer = null;
    await ticks(FIRST_USE_MS);
    expect(host.count("get_first_use")).toBe(3);
    expect(screen.getByText("2 из 4")).toBeTruthy();

    answer = { ...USE, steps: { ...USE.steps, task: true } };
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(screen.getByText("3 из 4")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Открыть память" })).toBeTruthy();
  });

  it("asks again when a sync succeeds", async () => {
    const host = connectedHost();
    await mountApp(host);
    expect(host.count("get_first_use")).toBe(2);
    await act(async () => host.emit("sync-overview", overview("running")));
    expect(host.count("get_first_use")).toBe(2);
    await act(async () => host.emit("sync-overview", overview("succeeded", "2026-12-05T11:00:00Z")));
    await settle();
    expect(host.count("get_first_use")).toBe(3);
    await act(async () => host.emit("sync-overview", overview("succeeded", "2026-12-05T11:00:00Z")));
    await settle();
    expect(host.count("get_first_use")).toBe(3);
  });

  it.each([
    ["a step unknown", { ...USE, steps: { ...USE.steps, apps: null } }],
    ["complete", { ...USE, complete: true }],
  ])("hides when %s", async (_name, value) => {
    const host = connectedHost();
    host.handlers.get_first_use = () => value;
    await mountApp(host);
    expect(document.querySelector(".first-use")).toBeNull();
  });
});

describe("consents", () => {
  const skill: PendingConsent = { key: "s-1", kind: "skill", title: "deploy-helper", detail: "bin/deploy" };
  const mcp: PendingConsent = { key: "m-1", kind: "mcp", title: "Jira", detail: "https://jira.example" };

  it("describes skills and servers, grants one at a time, and takes a poll during a grant", async () => {
    useTimers();
    const host = connectedHost();
    let pending = [skill, mcp];
    host.handlers.pending_consents = () => pending;
    const grant = deferred<PendingConsent[]>();
    host.handlers.grant_consent = () => grant.promise;
    await mountApp(host);
    const panel = screen.getByRole("region", { name: "Нужно ваше разрешение" });
    expect(within(panel).getByText("Навык с программами: ИИ-приложение сможет их запускать.")).toBeTruthy();
    expect(within(panel).getByText("Инструменты этого сервера будут работать без запроса: https://jira.example")).toBeTruthy();
    fireEvent.click(within(panel).getAllByRole("button", { name: "Разрешить" })[0]);
    await settle();
    expect(unavailable(within(panel).getByRole("button", { name: "Разрешаем…" }))).toBe(true);
    expect(unavailable(within(panel).getByRole("button", { name: "Разрешить" }))).toBe(true);
    pending = [mcp];
    await ticks(CONSENTS_POLL_MS);
    expect(screen.queryByText("deploy-helper")).toBeNull();
    grant.resolve([]);
    await settle();
    expect(document.querySelector(".consent-panel:not(.terminal-notice)")).toBeNull();
  });

  it("keeps polling while empty, and shows the fixed alert after a failed grant", async () => {
    useTimers();
    const host = connectedHost();
    let pending: PendingConsent[] = [];
    host.handlers.pending_consents = () => pending;
    host.handlers.grant_consent = () => {
      throw { code: "consent_failed", message: "Текст программы" };
    };
    await mountApp(host);
    pending = [mcp];
    await ticks(CONSENTS_POLL_MS);
    fireEvent.click(screen.getByRole("button", { name: "Разрешить" }));
    await settle();
    expect(screen.getByText("Не удалось записать разрешение. Повторите попытку.")).toBeTruthy();
    expect(screen.queryByText("Текст программы")).toBeNull();
    expect(screen.getByText("Jira")).toBeTruthy();
  });

  it("shows a consent's markup as text", async () => {
    const host = connectedHost();
    (window as unknown as { pwned?: boolean }).pwned = false;
    host.handlers.pending_consents = () => [
      { key: "x", kind: "mcp", title: "<img src=x onerror=\"window.pwned=true\">", detail: "<a href=\"javascript:1\">тут</a>" },
    ];
    await mountApp(host);
    expect(screen.getByText("<img src=x onerror=\"window.pwned=true\">")).toBeTruthy();
    const panel = document.querySelector(".consent-panel")!;
    expect(panel.querySelector("img, a")).toBeNull();
    expect((window as unknown as { pwned?: boolean }).pwned).toBe(false);
  });
});

describe("keyboard focus", () => {
  const focused = () => document.activeElement as HTMLElement | null;
  const press = async (element: HTMLElement) => {
    element.focus();
    fireEvent.click(element);
    await settle();
  };

  it("goes into the disconnect confirmation to Отмена and back to its link", async () => {
    await mountApp(connectedHost());
    const link = screen.getByRole("button", { name: "Отключить этот компьютер" });
    await press(link);
    const dialog = screen.getByRole("alertdialog", { name: "Отключить этот компьютер?" });
    expect(focused()).toBe(within(dialog).getByRole("button", { name: "Отмена" }));
    await press(focused()!);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(focused()).toBe(screen.getByRole("button", { name: "Отключить этот компьютер" }));

    // Escape answers Отмена the same way.
    await press(focused()!);
    fireEvent.keyDown(focused()!, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(focused()).toBe(screen.getByRole("button", { name: "Отключить этот компьютер" }));
  });

  it("keeps the confirmation open on Escape while the disconnection runs", async () => {
    const host = connectedHost();
    const answer = deferred<unknown>();
    host.handlers.disconnect_computer = () => answer.promise;
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    fireEvent.click(screen.getByRole("button", { name: "Отключить" }));
    await settle();
    fireEvent.keyDown(screen.getByRole("button", { name: "Отмена" }), { key: "Escape" });
    await settle();
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    answer.reject({ code: "disconnect_not_recorded", message: "" });
    await settle();
  });

  it.each([
    ["Синхронизировать сейчас", (host: FakeHost) => {
      host.handlers.sync_now = () => overview("running");
    }, () => screen.getByRole("button", { name: "Синхронизировать сейчас" })],
    ["the notification switch", (host: FakeHost) => {
      host.handlers.set_notifications_on_this_computer = () => deferred<NotificationSettings>().promise;
    }, () => screen.getAllByRole("switch")[1]],
    ["Отключить", (host: FakeHost) => {
      host.handlers.disconnect_computer = () => deferred<unknown>().promise;
    }, () => {
      fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
      return screen.getByRole("button", { name: "Отключить" });
    }],
    ["Разрешить", (host: FakeHost) => {
      host.handlers.pending_consents = () => [{ key: "k", kind: "skill", title: "deploy", detail: "" }];
      host.handlers.grant_consent = () => deferred<PendingConsent[]>().promise;
    }, () => screen.getByRole("button", { name: "Разрешить" })],
    ["the version button", (host: FakeHost) => {
      let first = true;
      host.handlers["plugin:updater|check"] = () => (first ? ((first = false), null) : deferred<unknown>().promise);
    }, () => screen.getByRole("button", { name: /^Версия/ })],
  ])("stays on %s while it is unavailable", async (_name, arrange, control) => {
    const host = connectedHost();
    arrange(host);
    await mountApp(host);
    const element = control();
    await press(element);
    // Marked, not disabled: a disabled control would drop the focus to the page.
    expect(element.getAttribute("aria-disabled")).toBe("true");
    expect((element as HTMLButtonElement).disabled).toBe(false);
    expect(element.isConnected).toBe(true);
    expect(focused()).toBe(element);
  });

  it("moves on from a notice that was read and from granted consents, never to the page", async () => {
    const host = connectedHost();
    const consents: PendingConsent[] = [
      { key: "a", kind: "skill", title: "Первое", detail: "" },
      { key: "b", kind: "mcp", title: "Второе", detail: "https://example.com" },
      { key: "c", kind: "skill", title: "Третье", detail: "" },
    ];
    host.handlers.ended_terminal_connection = () => "client-old";
    host.handlers.dismiss_ended_terminal_connection = () => null;
    host.handlers.pending_consents = () => consents;
    host.handlers.grant_consent = (args) => consents.splice(consents.findIndex((c) => c.key === args?.key), 1) && [...consents];
    await mountApp(host);

    await press(screen.getByRole("button", { name: "Понятно" }));
    expect(focused()).toBe(syncButton());

    // Within the list to the item that takes its place, at its end to the one above, and past the
    // panel once it has gone.
    const grants = () => screen.queryAllByRole("button", { name: "Разрешить" });
    const grantFor = (title: string) => grants().find((b) => b.getAttribute("aria-describedby") === screen.getByText(title).id);
    await press(grantFor("Второе")!);
    expect(focused()).toBe(grantFor("Третье"));
    await press(grantFor("Третье")!);
    expect(focused()).toBe(grantFor("Первое"));
    await press(grantFor("Первое")!);
    expect(document.querySelector(".consent-panel")).toBeNull();
    expect(focused()).toBe(screen.getByRole("button", { name: "Подробнее на сайте" }));
  });

  it("goes to the consent that took a granted one's place in the same answer", async () => {
    const host = connectedHost();
    const skill = (key: string, title: string): PendingConsent => ({ key, kind: "skill", title, detail: "" });
    let consents = [skill("a", "Первое")];
    host.handlers.pending_consents = () => consents;
    host.handlers.grant_consent = () => (consents = [skill("b", "Второе")]);
    await mountApp(host);
    await press(screen.getByRole("button", { name: "Разрешить" }));
    expect(screen.queryByText("Первое")).toBeNull();
    const grant = screen.getByRole("button", { name: "Разрешить" });
    expect(grant.getAttribute("aria-describedby")).toBe(screen.getByText("Второе").id);
    expect(focused()).toBe(grant);
  });

  it("moves on from an opened item when the program takes it away", async () => {
    const host = connectedHost();
    host.handlers.get_notification_settings = () => settingsOf({ recent: [item("1"), item("2")] });
    host.handlers.open_attention = () => null;
    await mountApp(host);
    const opens = () => screen.getAllByRole("button", { name: "Открыть" });
    // Told apart by the kind's title and the work item's title, the body.
    const described = (button: HTMLElement) =>
      button.getAttribute("aria-describedby")!.split(" ").map((id) => document.getElementById(id)!.textContent);
    expect(opens().map(described)).toEqual([
      ["Задача 1", "Вас упомянули в 1"],
      ["Задача 2", "Вас упомянули в 2"],
    ]);
    await press(opens()[0]);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [item("2")] })));
    await settle();
    expect(focused()).toBe(opens()[0]);
    await press(opens()[0]);
    await act(async () => host.emit("notification-settings", settingsOf({ recent: [] })));
    await settle();
    expect(focused()).toBe(syncButton());
  });
});

describe("headings and announcements", () => {
  it("has one h1 and an h2 for each panel, the sync status among them", async () => {
    const host = connectedHost();
    host.handlers.ended_terminal_connection = () => "client-old";
    host.handlers.get_notification_settings = () => settingsOf({ recent: [item("1")] });
    host.handlers.pending_consents = () => [{ key: "k", kind: "skill", title: "deploy", detail: "" }];
    host.handlers.get_first_use = () => ({
      steps: { computer: true, apps: false, task: false, memory: false },
      complete: false,
      lastUsedProvider: null,
    });
    await mountApp(host);
    const headings = [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => `${h.tagName} ${h.textContent}`);
    expect(headings).toEqual([
      "H1 Компьютер подключён",
      "H2 Подключение из терминала отключено",
      "H2 Ждут вас",
      "H2 Всё работает · 1 приложение",
      "H2 Первые шаги",
      "H2 Нужно ваше разрешение",
    ]);
    expect(screen.getByRole("region", { name: "Всё работает · 1 приложение" }).className).toContain("status-panel");
  });

  it("keeps its live regions in the page and changes only their text", async () => {
    const host = connectedHost();
    let ended: string | null = null;
    host.handlers.ended_terminal_connection = () => ended;
    const check = deferred<unknown>();
    let checks = 0;
    host.handlers["plugin:updater|check"] = () => (checks++ === 0 ? null : check.promise);
    host.handlers.set_notifications_on_this_computer = () => {
      throw { code: "notifications_unavailable", message: "Не удалось сохранить настройку." };
    };
    useTimers();
    await mountApp(host);
    const banner = document.querySelector(".app-shell > [aria-live=polite]")!;
    const footer = document.querySelector(".version-status[aria-live=polite]")!;
    const notice = screen.getByRole("status");
    const line = document.querySelector(".ready-settings .setting-row:nth-child(2) .setting-note")!;
    expect([banner.textContent, footer.textContent, notice.textContent]).toEqual(["", "", ""]);
    expect(line.getAttribute("aria-live")).toBe("polite");

    fireEvent.click(screen.getByRole("button", { name: /^Версия/ }));
    await settle();
    expect(footer.textContent).toBe("Проверяем обновления…");
    check.resolve({ rid: 1, version: "9.9.9", currentVersion: "1.4.0", date: null, body: "" });
    await settle();
    expect(banner.textContent).toBe("Доступно обновление Версия 9.9.9");
    expect(document.querySelector(".app-shell > [aria-live=polite]")).toBe(banner);

    ended = "client-old";
    await ticks(TERMINAL_NOTICE_MS);
    expect(screen.getByRole("status", { name: "Подключение из терминала отключено" })).toBe(notice);

    fireEvent.click(screen.getAllByRole("switch")[1]);
    await settle();
    expect(line.textContent).toBe("Не удалось сохранить настройку.");
    expect(line.isConnected).toBe(true);
  });
});

describe("lifecycle", () => {
  it("leaves no timer, listener or subscription after being shown 100 times", async () => {
    useTimers();
    const host = connectedHost();
    const added = vi.spyOn(window, "addEventListener");
    const removed = vi.spyOn(window, "removeEventListener");
    const away = () => act(async () => host.emit("authorization-status", { phase: "action_required", reason: "redemption_failed" }));
    await mountApp(host);
    await away();
    await settle();
    const baseline = vi.getTimerCount();
    for (let i = 0; i < 100; i += 1) {
      await act(async () => host.emit("authorization-status", READY));
      await away();
    }
    await settle();
    expect(host.count("pending_consents")).toBe(101);
    expect(vi.getTimerCount()).toBe(baseline);
    const focus = (spy: typeof added) => spy.mock.calls.filter(([type]) => type === "focus").length;
    expect(focus(added)).toBe(focus(removed));
    expect(host.listenerCount("notification-settings")).toBe(0);
    expect(host.listenerCount("sync-overview")).toBe(0);
    // Nothing polls once the view has gone.
    await ticks(FIRST_USE_MS * 2);
    expect(host.count("pending_consents")).toBe(101);
    expect(host.count("ended_terminal_connection")).toBe(101);
  });

  it("applies no reply that arrives after the view has gone", async () => {
    const host = connectedHost();
    const account = deferred<unknown>();
    const consents = deferred<PendingConsent[]>();
    host.handlers.get_connected_account = () => account.promise;
    host.handlers.pending_consents = () => consents.promise;
    await mountApp(host);
    await act(async () => host.emit("authorization-status", { phase: "action_required", reason: "redemption_failed" }));
    host.handlers.get_connected_account = () => deferred<unknown>().promise;
    host.handlers.pending_consents = () => deferred<PendingConsent[]>().promise;
    await act(async () => host.emit("authorization-status", READY));
    account.resolve({ organizationName: "Старое", computerName: "Старый" });
    consents.resolve([{ key: "k", kind: "skill", title: "Старое согласие", detail: "" }]);
    await settle();
    expect(screen.queryByText("Старый")).toBeNull();
    expect(screen.queryByText("Старое согласие")).toBeNull();
    // The new showing's account is still asked for: neither sentence yet.
    expect(document.querySelector(".connected-account-sentence")!.textContent).toBe("");
  });

  it("speaks English throughout", async () => {
    const host = connectedHost();
    host.handlers.get_first_use = () => ({
      steps: { computer: true, apps: false, task: false, memory: false },
      complete: false,
      lastUsedProvider: "claude-desktop",
    });
    await mountApp(host, "en" as Locale);
    expect(screen.getByText("Everything works · 1 app")).toBeTruthy();
    expect(screen.getByText("1 of 4")).toBeTruthy();
    expect(screen.getByText(/^Start Claude \(chat\) on this computer/)).toBeTruthy();
    expect(screen.getByText("Notifications on this computer")).toBeTruthy();
  });
});
