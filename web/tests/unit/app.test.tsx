import { act, fireEvent, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FIRST_SNAPSHOT_GRACE_MS } from "../../src/app/useScreens";
import { SYNC_REFRESH_MS } from "../../src/app/useSyncOverview";
import { UPDATE_CHECK_MS } from "../../src/app/useUpdates";
import { isConnected, primaryScreen } from "../../src/app/shell";
import { PRESS_SETTLE_MS } from "../../src/ui/carried";
import type { AuthorizationStatus, CompanionSnapshot, SyncOverview } from "../../src/bridge/types";
import type { Locale } from "../../src/i18n/translate";
import { deferred } from "./fakeHost";
import { mountApp, settle, startingHost } from "./mountApp";

const READY: AuthorizationStatus = { version: 1, phase: "ready", clientId: "c-1" };
const AWAITING: AuthorizationStatus = { version: 1, phase: "awaiting_browser", confirmationCode: "482913" };

function snapshotOf(authorization: AuthorizationStatus | null, launchAtLogin = false): CompanionSnapshot {
  return { authorization, launchAtLogin, nativeRuntime: true };
}

function overview(completedAt: string, state = "succeeded"): SyncOverview {
  return { installed: true, state, completedAt, owner: "companion", lastSuccessAt: completedAt, nextRunAt: null };
}

/**
 * The onboarding workspace is held: each of its controls that could take input is inert, and none of its
 * headings, texts and labels, which assistive technology still reads.
 */
function workspaceHeld(): boolean {
  const workspace = document.querySelector(".workspace");
  if (!workspace || workspace.closest("[inert]")) return false;
  const controls = [...workspace.querySelectorAll("button, input, a[href], textarea, select")].filter((c) => !c.matches(":disabled"));
  const texts = [...workspace.querySelectorAll("h1, h2, .lede, .center-state p, label")];
  return controls.length > 0 && controls.every((c) => c.closest("[inert]")) && texts.every((t) => !t.closest("[inert]"));
}

/** Every clock of the page that a test moves on by hand: timers, frames and `performance.now()`. */
const CLOCK = ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "performance"] as const;

const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const startButton = () => screen.getByRole("button", { name: /Подключить через браузер|Connect through the browser|Создаём защищённый запрос|Creating the secure request/ });

describe("screen choice", () => {
  it.each([
    [true, READY, "loading"],
    [false, null, "setup"],
    [false, AWAITING, "code"],
    [false, { phase: "redeeming" }, "finishing"],
    [false, { phase: "action_required", reason: "authorization_denied" }, "failure"],
    [false, READY, "setup"],
    [false, { phase: "something_new" }, "setup"],
  ] as const)("loading %s, status %j → %s", (loading, status, expected) => {
    expect(primaryScreen(loading, status)).toBe(expected);
  });

  it("counts only the ready phase as connected", () => {
    expect(isConnected(READY)).toBe(true);
    expect(isConnected(null)).toBe(false);
    expect(isConnected({ phase: "redeeming" })).toBe(false);
    expect(isConnected({ phase: "something_new" })).toBe(false);
  });
});

describe("start of the interface", () => {
  it("sends the status subscription before the snapshot without waiting for its answer", async () => {
    const reply = deferred<CompanionSnapshot>();
    const host = startingHost(() => reply.promise);
    host.holdListen = true;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(host);
    const sent = host.calls.map((c) => c.cmd);
    expect(sent.indexOf("plugin:event|listen")).toBeGreaterThanOrEqual(0);
    expect(sent.indexOf("plugin:event|listen")).toBeLessThan(sent.indexOf("get_companion_snapshot"));
    // A slow start shows the checking screen after a moment of blank page.
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS - 1);
    });
    expect(screen.queryByText("Проверяем подключение")).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByText("Проверяем подключение")).toBeTruthy();
    reply.resolve(snapshotOf(null));
    host.releaseListens();
    await settle();
    expect(host.count("get_companion_snapshot")).toBe(1);
    expect(startButton()).toBeTruthy();
  });

  it("paints a quick start's first screen from the snapshot, never the checking screen first", async () => {
    let checkingShown = false;
    const watch = new MutationObserver(() => {
      if (document.body.textContent?.includes("Проверяем подключение")) checkingShown = true;
    });
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await mountApp(startingHost(snapshotOf(null)));
      expect(startButton()).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS * 2);
      });
      expect(startButton()).toBeTruthy();
      expect(checkingShown).toBe(false);
    } finally {
      watch.disconnect();
    }
  });

  it("does not lose a status sent while the snapshot is on its way", async () => {
    const reply = deferred<CompanionSnapshot>();
    const host = startingHost(() => reply.promise);
    await mountApp(host);
    await act(async () => {
      host.emit("authorization-status", AWAITING);
    });
    // The reply was made before the event: arrival order decides, the reply is older.
    reply.resolve(snapshotOf(null));
    await settle();
    expect(screen.queryByText("482 913")).toBeNull();
    await act(async () => host.emit("authorization-status", AWAITING));
    expect(screen.getByText("482 913")).toBeTruthy();
  });

  it("shows a failed first snapshot under the setup form and stays able to connect", async () => {
    const host = startingHost(() => {
      throw { code: "local_state_unavailable", message: "Локальное состояние приложения недоступно. Перезапустите Halvenor." };
    });
    host.handlers.start_authorization = () => ({ status: AWAITING, browserOpened: true });
    await mountApp(host, "en");
    expect(alertText()).toBe("Локальное состояние приложения недоступно. Перезапустите Halvenor.");
    fireEvent.click(startButton());
    await settle();
    expect(host.count("start_authorization")).toBe(1);
  });

  it("outside the host shows the setup form, the build version, no banner, and a disabled switch", async () => {
    await mountApp(null);
    expect(startButton()).toBeTruthy();
    expect(screen.getByText("Версия 9.8.7-test")).toBeTruthy();
    expect(screen.queryByText("Доступно обновление")).toBeNull();
    expect((screen.getByRole("switch") as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByTitle("Проверить обновления"));
    await settle();
    expect(screen.getByText("Установлена последняя версия")).toBeTruthy();
  });

  it("switches to the connected view when a ready status arrives by event", async () => {
    const host = startingHost(snapshotOf(AWAITING));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => ({ organizationName: "Орг", computerName: "Ноутбук" });
    await mountApp(host);
    expect(screen.getByText("482 913")).toBeTruthy();
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
    expect(host.count("get_sync_overview")).toBe(1);
    expect(screen.getByText("Ноутбук")).toBeTruthy();
  });

  it("shows launch at login as the completed connection left it", async () => {
    const host = startingHost(snapshotOf(AWAITING, false));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    await mountApp(host);
    const launchAtLogin = () => screen.getByRole("switch", { name: /Запускать при входе/ }) as HTMLInputElement;
    // The program has turned it on while connecting, after the first snapshot said off.
    host.handlers.get_companion_snapshot = () => snapshotOf(READY, true);
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
    expect(launchAtLogin().checked).toBe(true);
    expect(host.count("get_companion_snapshot")).toBe(2);
  });
});

describe("start the authorization", () => {
  async function setup(locale: Locale = "ru", start?: () => unknown) {
    const host = startingHost(snapshotOf(null));
    if (start) host.handlers.start_authorization = start;
    await mountApp(host, locale);
    return host;
  }
  const nameInput = () => screen.getByRole("textbox") as HTMLInputElement;
  const tile = (label: string) => screen.getByLabelText(label);

  it("outside the host refuses before anything is invoked", async () => {
    await mountApp(null);
    fireEvent.click(startButton());
    await settle();
    expect(alertText()).toBe("Подключение доступно только в установленном приложении Halvenor.");
  });

  it("refuses a blank name", async () => {
    const host = await setup();
    fireEvent.input(nameInput(), { target: { value: "   " } });
    fireEvent.click(startButton());
    await settle();
    expect(alertText()).toBe("Укажите понятное имя компьютера.");
    expect(host.count("start_authorization")).toBe(0);
  });

  it("refuses an empty selection", async () => {
    const host = await setup();
    fireEvent.click(tile("Codex"));
    fireEvent.click(startButton());
    await settle();
    expect(alertText()).toBe("Выберите хотя бы одно ИИ-приложение.");
    expect(host.count("start_authorization")).toBe(0);
    expect(startButton().hasAttribute("aria-disabled")).toBe(false);
  });

  it("sends the trimmed name and the applications in ticking order", async () => {
    const host = await setup("ru", () => ({ status: AWAITING, browserOpened: true }));
    fireEvent.input(nameInput(), { target: { value: "  Рабочий ноутбук  " } });
    fireEvent.click(tile("Kimi"));
    fireEvent.click(tile("Claude Code"));
    fireEvent.click(tile("Только в выбранных"));
    fireEvent.click(startButton());
    await settle();
    expect(host.calls.find((c) => c.cmd === "start_authorization")?.args).toEqual({
      input: {
        displayName: "Рабочий ноутбук",
        providers: ["codex", "kimi", "claude"],
        activationScope: "selected_projects",
      },
    });
    expect(screen.getByText("482 913")).toBeTruthy();
    expect(alertText()).toBeNull();
  });

  it("keeps the code screen and says so when the browser did not open", async () => {
    await setup("en", () => ({ status: AWAITING, browserOpened: false }));
    fireEvent.click(startButton());
    await settle();
    expect(screen.getByText("482 913")).toBeTruthy();
    expect(alertText()).toBe("The browser did not open by itself. Press «Open browser».");
  });

  it.each([
    ["ru", { code: "authorization_active", message: "Подключение уже выполняется." }, "Подключение уже выполняется."],
    ["en", { code: "authorization_active", message: "Подключение уже выполняется." }, "Подключение уже выполняется."],
    ["ru", "bridge broke", "Не удалось связаться с Halvenor. Проверьте сеть и повторите попытку."],
    ["en", "bridge broke", "Halvenor could not be reached. Check the network and try again."],
    ["en", { code: "x" }, "Halvenor could not be reached. Check the network and try again."],
    ["ru", { code: "x", message: "" }, "Не удалось связаться с Halvenor. Проверьте сеть и повторите попытку."],
    ["en", { code: "x", message: " \n" }, "Halvenor could not be reached. Check the network and try again."],
  ] as const)("%s: failure %j shows %j and clears busy", async (locale, failure, shown) => {
    const reply = deferred<unknown>();
    await setup(locale, () => reply.promise);
    fireEvent.click(startButton());
    await settle();
    expect(startButton().getAttribute("aria-disabled")).toBe("true");
    reply.reject(failure);
    await settle();
    expect(alertText()).toBe(shown);
    expect(startButton().hasAttribute("aria-disabled")).toBe(false);
  });

  it("shows the service's message as text, never as markup", async () => {
    await setup("ru", () => {
      throw { code: "invalid_input", message: "<img src=x onerror=alert(1)>" };
    });
    fireEvent.click(startButton());
    await settle();
    expect(alertText()).toBe("<img src=x onerror=alert(1)>");
    expect(document.querySelector("img")).toBeNull();
  });

  it.each([
    ["the connected view", READY, null],
    ["the failure screen", { version: 1, phase: "action_required", reason: "authorization_denied" }, null],
    ["the finishing screen", { version: 1, phase: "redeeming" }, null],
    ["the same code screen", AWAITING, "Браузер не открылся автоматически. Нажмите «Открыть браузер»."],
  ] as const)("clears the error line when a status moves the window to %s", async (_, status, left) => {
    const host = await setup("ru", () => ({ status: AWAITING, browserOpened: false }));
    fireEvent.click(startButton());
    await settle();
    expect(alertText()).toBe("Браузер не открылся автоматически. Нажмите «Открыть браузер».");
    host.handlers.get_sync_overview = () => new Promise(() => {});
    host.handlers.get_connected_account = () => new Promise(() => {});
    await act(async () => host.emit("authorization-status", status));
    await settle();
    expect(alertText()).toBe(left);
  });

  it("is cleared of busy by every status event", async () => {
    const host = await setup("ru", () => new Promise(() => {}));
    fireEvent.click(startButton());
    await settle();
    expect(startButton().getAttribute("aria-disabled")).toBe("true");
    await act(async () => host.emit("authorization-status", { phase: "action_required", reason: "authorization_denied" }));
    expect(screen.getByText("Доступ не подтверждён")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Начать заново/ }).hasAttribute("aria-disabled")).toBe(false);
  });
});

describe("launch at login", () => {
  it("shows the new value at once and then the value in force", async () => {
    const host = startingHost(snapshotOf(null, false));
    const reply = deferred<boolean>();
    host.handlers.set_launch_at_login = () => reply.promise;
    await mountApp(host);
    const toggle = screen.getByRole("switch") as HTMLInputElement;
    fireEvent.click(toggle);
    await settle();
    expect(toggle.checked).toBe(true);
    expect(host.calls.find((c) => c.cmd === "set_launch_at_login")?.args).toEqual({ enabled: true });
    reply.resolve(false);
    await settle();
    expect(toggle.checked).toBe(false);
  });

  it("rolls back and reports a failure", async () => {
    const host = startingHost(snapshotOf(null, true));
    host.handlers.set_launch_at_login = () => {
      throw { code: "autostart_unavailable", message: "Не удалось изменить запуск при входе в систему." };
    };
    await mountApp(host);
    const toggle = screen.getByRole("switch") as HTMLInputElement;
    fireEvent.click(toggle);
    await settle();
    expect(toggle.checked).toBe(true);
    expect(alertText()).toBe("Не удалось изменить запуск при входе в систему.");
  });
});

describe("launch at login while the first snapshot is out", () => {
  it("shows no state and takes no press until the snapshot tells it", async () => {
    const snapshot = deferred<CompanionSnapshot>();
    const host = startingHost(() => snapshot.promise);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(host);
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS);
    });
    expect(screen.getByText("Проверяем подключение")).toBeTruthy();
    // The row's switch says what it is about, neither on nor off, and has nothing to press.
    const unknown = screen.getByRole("switch", { name: "Запускать при входе" }) as HTMLInputElement;
    expect([unknown.disabled, unknown.indeterminate, unknown.checked]).toEqual([true, true, false]);
    fireEvent.click(screen.getByText("Запускать при входе"));
    await settle();
    expect(host.count("set_launch_at_login")).toBe(0);
    expect(unknown.indeterminate).toBe(true);
    snapshot.resolve(snapshotOf(null, true));
    await settle();
    expect((screen.getByRole("switch", { name: /Запускать при входе/ }) as HTMLInputElement).checked).toBe(true);
  });
});

describe("connected refresh", () => {
  it("refreshes at once, on the event, every minute and on focus, and stops when disconnected", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    const host = startingHost(snapshotOf(READY));
    let answer: () => SyncOverview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_sync_overview = () => answer();
    // The panel checks the apps after the sync; the check finds none.
    host.handlers.check_connection = () => ({ supported: true, check: null });
    await mountApp(host);
    expect(host.count("get_sync_overview")).toBe(1);
    expect(host.listenerCount("sync-overview")).toBe(1);
    expect(screen.getByText(/Синхронизировано 5 декабря/)).toBeTruthy();

    await act(async () => host.emit("sync-overview", overview("2026-12-06T09:07:00Z")));
    expect(screen.getByText(/Синхронизировано 6 декабря/)).toBeTruthy();

    await act(async () => {
      vi.advanceTimersByTime(SYNC_REFRESH_MS);
    });
    await settle();
    expect(host.count("get_sync_overview")).toBe(2);
    expect(screen.getByText(/Синхронизировано 5 декабря/)).toBeTruthy();

    // A failed refresh keeps what is shown.
    answer = () => {
      throw { code: "local_state_unavailable", message: "нет" };
    };
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(host.count("get_sync_overview")).toBe(3);
    expect(screen.getByText(/Синхронизировано 5 декабря/)).toBeTruthy();
    expect(alertText()).toBeNull();

    await act(async () => host.emit("authorization-status", { phase: "action_required", reason: "redemption_failed" }));
    await settle();
    expect(host.listenerCount("sync-overview")).toBe(0);
    await act(async () => {
      vi.advanceTimersByTime(SYNC_REFRESH_MS * 3);
    });
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(host.count("get_sync_overview")).toBe(3);
  });

  it("never shows the previous client's overview after a reconnection", async () => {
    const host = startingHost(snapshotOf(READY));
    let reply = deferred<SyncOverview>();
    host.handlers.get_sync_overview = () => reply.promise;
    await mountApp(host);
    reply.resolve(overview("2026-12-05T09:07:00Z"));
    await settle();
    expect(screen.getByText(/Синхронизировано 5 декабря/)).toBeTruthy();

    await act(async () => host.emit("authorization-status", AWAITING));
    reply = deferred<SyncOverview>();
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
    expect(screen.queryByText(/Синхронизировано/)).toBeNull();
    reply.resolve(overview("2026-12-07T09:07:00Z"));
    await settle();
    expect(screen.getByText(/Синхронизировано 7 декабря/)).toBeTruthy();
  });

  it("drops an overview reply that arrives after the computer stopped being connected", async () => {
    const host = startingHost(snapshotOf(READY));
    const late = deferred<SyncOverview>();
    host.handlers.get_sync_overview = () => late.promise;
    await mountApp(host);
    await act(async () => host.emit("authorization-status", AWAITING));
    late.resolve(overview("2026-12-05T09:07:00Z"));
    await settle();
    host.handlers.get_sync_overview = () => new Promise(() => {});
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(screen.queryByText(/Синхронизировано/)).toBeNull();
  });

  it("drops a sync now failure that arrives after the computer stopped being connected", async () => {
    const host = startingHost(snapshotOf(READY));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    const late = deferred<SyncOverview>();
    host.handlers.sync_now = () => late.promise;
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Синхронизировать сейчас" }));
    await settle();
    await act(async () => host.emit("authorization-status", { version: 1, phase: "action_required", reason: "redemption_result_lost" }));
    late.reject({ code: "enrollment_required", message: "Нужно подключить компьютер заново." });
    await settle();
    expect(screen.getByText("Результат подключения не сохранён")).toBeTruthy();
    expect(alertText()).toBeNull();
  });

  it("replaces the overview with the result of sync now and shows its failure", async () => {
    const host = startingHost(snapshotOf(READY));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.sync_now = () => ({ ...overview("2026-12-05T09:07:00Z"), state: "running" });
    // The panel checks the apps after the sync; the check finds none.
    host.handlers.check_connection = () => ({ supported: true, check: null });
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Синхронизировать сейчас" }));
    await settle();
    expect(screen.getByText("Синхронизируем навыки и подключения…")).toBeTruthy();
    host.handlers.restore_sync = () => {
      throw { code: "enrollment_required", message: "Нужно подключить компьютер заново." };
    };
    await act(async () => host.emit("sync-overview", { ...overview("2026-12-05T09:07:00Z"), state: "failed" }));
    fireEvent.click(screen.getByRole("button", { name: "Восстановить синхронизацию" }));
    await settle();
    expect(alertText()).toBe("Нужно подключить компьютер заново.");
  });
});

describe("after a disconnection", () => {
  async function disconnect(
    locale: Locale,
    result: { revocationPending: boolean; localAccessRemoved: boolean },
    reload: () => unknown = () => snapshotOf(null),
  ) {
    let first = true;
    const host = startingHost(() => {
      if (first) {
        first = false;
        return snapshotOf(READY);
      }
      return reload();
    });
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.disconnect_computer = () => result;
    await mountApp(host, locale);
    fireEvent.click(screen.getByRole("button", { name: locale === "ru" ? "Отключить этот компьютер" : "Disconnect this computer" }));
    fireEvent.click(screen.getByRole("button", { name: locale === "ru" ? "Отключить" : "Disconnect" }));
    await settle();
    return host;
  }

  const RU_PENDING =
    "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь.";
  const RU_PARTLY =
    "Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.";
  const EN_PENDING =
    "The computer is disconnected. The service is not answering now: the application will tell it about the disconnection by itself once the link is back.";
  const EN_PARTLY =
    "Part of what was added to the AI apps could not be removed: those connections no longer work and will be replaced at the next connection.";

  it.each([
    ["ru", false, true, null],
    ["ru", true, true, RU_PENDING],
    ["ru", true, false, `${RU_PENDING} ${RU_PARTLY}`],
    ["ru", false, false, `Компьютер отключён. ${RU_PARTLY}`],
    ["en", false, true, null],
    ["en", true, true, EN_PENDING],
    ["en", true, false, `${EN_PENDING} ${EN_PARTLY}`],
    ["en", false, false, `The computer is disconnected. ${EN_PARTLY}`],
  ] as const)("%s pending=%s removed=%s", async (locale, revocationPending, localAccessRemoved, text) => {
    const host = await disconnect(locale, { revocationPending, localAccessRemoved });
    expect(host.count("get_companion_snapshot")).toBe(2);
    expect(startButton()).toBeTruthy();
    expect(alertText()).toBe(text);
  });

  it("leaves the connected view even when the snapshot cannot be reloaded", async () => {
    await disconnect("ru", { revocationPending: false, localAccessRemoved: true }, () => {
      throw { code: "local_state_unavailable", message: "Локальное состояние приложения недоступно." };
    });
    expect(screen.queryByText("Компьютер подключён")).toBeNull();
    expect(startButton()).toBeTruthy();
  });

  it("keeps the view and shows a refused disconnection inside the confirmation", async () => {
    const host = startingHost(snapshotOf(READY));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.disconnect_computer = () => {
      throw { code: "sync_running", message: "Дождитесь конца синхронизации." };
    };
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    fireEvent.click(screen.getByRole("button", { name: "Отключить" }));
    await settle();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
    expect(screen.getByText("Дождитесь конца синхронизации.")).toBeTruthy();
    expect(host.count("get_companion_snapshot")).toBe(1);
  });
});

describe("authorization screens", () => {
  it("cancels with busy on the cancel button only", async () => {
    const host = startingHost(snapshotOf(AWAITING));
    const reply = deferred<AuthorizationStatus | null>();
    host.handlers.cancel_authorization = () => reply.promise;
    host.handlers.open_authorization_page = () => {
      throw { code: "browser_unavailable", message: "Не удалось открыть системный браузер." };
    };
    await mountApp(host);
    fireEvent.click(screen.getByRole("button", { name: "Отменить" }));
    await settle();
    expect(screen.getByRole("button", { name: "Отменить" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /Открыть браузер/ }));
    await settle();
    expect(alertText()).toBe("Не удалось открыть системный браузер.");
    reply.resolve(null);
    await settle();
    expect(startButton()).toBeTruthy();
  });

  it("offers the unlock with its own introduction", async () => {
    const host = startingHost(
      snapshotOf({ phase: "action_required", reason: "credential_access_denied", action: "unlock_credentials" }),
    );
    host.handlers.unlock_credentials = () => READY;
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    await mountApp(host);
    expect(screen.getByText("Восстановите подключение")).toBeTruthy();
    expect(screen.getByText("Доступ к подключению не разрешён")).toBeTruthy();
    // The page runs on Linux here (jsdom's agent names it): the keyring's prompt is announced.
    expect(screen.getByText("Система попросит пароль от связки ключей, чтобы открыть сохранённую запись Halvenor.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Разблокировать связку ключей/ }));
    await settle();
    expect(host.count("unlock_credentials")).toBe(1);
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
  });
});

describe("focus on a new screen", () => {
  const focusedText = () => {
    const e = document.activeElement;
    return e === null || e === document.body ? "(page)" : e.textContent;
  };
  /** Presses `button` as the keyboard does: it has the focus, and Enter clicks it. */
  const pressWithKeyboard = async (button: HTMLElement) => {
    button.focus();
    fireEvent.click(button);
    await settle();
  };

  it("goes to each new screen's heading, from the setup form to connected and back, never to the page", async () => {
    const host = startingHost(snapshotOf(null));
    host.handlers.start_authorization = () => ({ status: AWAITING, browserOpened: true });
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.disconnect_computer = () => ({ revocationPending: false, localAccessRemoved: true });
    await mountApp(host);
    // The first screen leaves the focus where it is.
    expect(focusedText()).toBe("(page)");

    await pressWithKeyboard(startButton());
    expect(focusedText()).toBe("Подтвердите компьютер в браузере");
    await act(async () => host.emit("authorization-status", { version: 1, phase: "action_required", reason: "authorization_denied" }));
    await settle();
    expect(focusedText()).toBe("Доступ не подтверждён");
    await pressWithKeyboard(screen.getByRole("button", { name: "Начать заново" }));
    expect(focusedText()).toBe("Подтвердите компьютер в браузере");
    await act(async () => host.emit("authorization-status", { version: 1, phase: "redeeming" }));
    await settle();
    expect(focusedText()).toBe("Завершаем защищённое подключение");
    host.handlers.get_companion_snapshot = () => snapshotOf(READY);
    await act(async () => host.emit("authorization-status", READY));
    for (let i = 0; i < 5; i += 1) await settle();
    expect(focusedText()).toBe("Компьютер подключён");

    host.handlers.get_companion_snapshot = () => snapshotOf(null);
    await pressWithKeyboard(screen.getByRole("button", { name: "Отключить этот компьютер" }));
    await pressWithKeyboard(screen.getByRole("button", { name: "Отключить" }));
    await settle();
    expect(startButton()).toBeTruthy();
    expect(focusedText()).toBe("Подключите этот компьютер");
  });

  it.each([
    ["at once", false],
    ["after the checking screen was held a while", true],
  ] as const)("leaves the focus on the page at a start that shows the checking screen first, the view coming %s", async (_, late) => {
    const snapshot = deferred<CompanionSnapshot>();
    const account = deferred<unknown>();
    const host = startingHost(() => snapshot.promise);
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => account.promise;
    if (!late) account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(host);
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS);
    });
    expect(screen.getByText("Проверяем подключение")).toBeTruthy();
    snapshot.resolve(snapshotOf(READY));
    for (let i = 0; i < 5; i += 1) await settle();
    if (late) {
      expect(screen.getByText("Проверяем подключение")).toBeTruthy();
      expect(workspaceHeld()).toBe(true);
      account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
      for (let i = 0; i < 5; i += 1) await settle();
    }
    expect(document.querySelector(".ready-workspace:not([hidden])")).not.toBeNull();
    expect(focusedText()).toBe("(page)");
  });

  it("shows the checking screen, not a blank page, while a fast snapshot's connected view gathers slow answers", async () => {
    const account = deferred<unknown>();
    const host = startingHost(snapshotOf(READY));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => account.promise;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(host);
    expect(document.querySelector(".app-shell")).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS);
    });
    expect(screen.getByText("Проверяем подключение")).toBeTruthy();
    expect(workspaceHeld()).toBe(true);
    expect(document.querySelector<HTMLElement>(".ready-workspace")!.hidden).toBe(true);
    account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
    for (let i = 0; i < 5; i += 1) await settle();
    expect(document.querySelector(".ready-workspace:not([hidden])")).not.toBeNull();
    expect(screen.queryByText("Проверяем подключение")).toBeNull();
  });

  it("leaves the focus on the page when a slow start comes to the setup form", async () => {
    const snapshot = deferred<CompanionSnapshot>();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(startingHost(() => snapshot.promise));
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS);
    });
    expect(screen.getByText("Проверяем подключение")).toBeTruthy();
    snapshot.resolve(snapshotOf(null));
    await settle();
    expect(startButton()).toBeTruthy();
    expect(focusedText()).toBe("(page)");
  });

  it("brings a focus put beside the checking screen, and held with it, into the connected view", async () => {
    const snapshot = deferred<CompanionSnapshot>();
    const account = deferred<unknown>();
    const host = startingHost(() => snapshot.promise);
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => account.promise;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mountApp(host);
    await act(async () => {
      vi.advanceTimersByTime(FIRST_SNAPSHOT_GRACE_MS);
    });
    // The side rail's link: its switch takes no focus while the snapshot, which tells its state, is out.
    screen.getByRole("button", { name: /^Подробно/ }).focus();
    snapshot.resolve(snapshotOf(READY));
    await settle();
    // Held: the checking screen's heading keeps the focus, and nothing else of the workspace takes any.
    expect(focusedText()).toBe("Проверяем подключение");
    expect(workspaceHeld()).toBe(true);
    account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
    for (let i = 0; i < 5; i += 1) await settle();
    expect(focusedText()).toBe("Компьютер подключён");
  });

  it("leaves a focus the user keeps outside the screen that changed", async () => {
    const host = startingHost(snapshotOf(AWAITING));
    await mountApp(host);
    const launchAtLogin = screen.getAllByRole("switch")[0];
    launchAtLogin.focus();
    await act(async () => host.emit("authorization-status", { version: 1, phase: "action_required", reason: "authorization_expired" }));
    await settle();
    expect(screen.getByText("Время подтверждения истекло")).toBeTruthy();
    expect(document.activeElement).toBe(launchAtLogin);
  });
});

describe("screen held while the connected view is built", () => {
  const inert = (selector: string) => document.querySelector(selector)?.closest("[inert]") !== null;

  async function heldCodeScreen() {
    const host = startingHost(snapshotOf(AWAITING));
    const account = deferred<unknown>();
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => account.promise;
    host.handlers.cancel_authorization = () => null;
    await mountApp(host);
    screen.getByRole("button", { name: "Отменить" }).focus();
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    return { host, account };
  }

  it("keeps the code screen in sight with every control inert and the focus on its heading", async () => {
    const { host, account } = await heldCodeScreen();
    expect(screen.getByText("482 913")).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Подтвердите компьютер в браузере");
    expect(workspaceHeld()).toBe(true);
    for (const text of [".primary-panel h2", ".confirmation-code", ".intro h1", ".side-rail h2"]) expect(inert(text)).toBe(false);
    expect(inert(".button-row button")).toBe(true);
    account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
    for (let i = 0; i < 5; i += 1) await settle();
    expect(document.activeElement?.textContent).toBe("Компьютер подключён");
    expect(host.count("cancel_authorization")).toBe(0);
  });

  it("gives the workspace back whole when the status leaves the connection before the view is shown", async () => {
    const { host } = await heldCodeScreen();
    await act(async () => host.emit("authorization-status", { version: 1, phase: "action_required", reason: "redemption_failed" }));
    await settle();
    expect(screen.getByText("Не удалось завершить подключение")).toBeTruthy();
    expect(document.querySelector("[inert]")).toBeNull();
    expect(document.activeElement?.textContent).toBe("Не удалось завершить подключение");
  });

  it("holds every control of the workspace, and none of its texts, when the focus is elsewhere", async () => {
    const host = startingHost(snapshotOf(AWAITING));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => new Promise(() => {});
    await mountApp(host);
    await act(async () => host.emit("authorization-status", READY));
    await settle();
    expect(workspaceHeld()).toBe(true);
    expect(document.querySelector(".app-footer, footer")?.closest("[inert]")).toBeNull();
  });
});

describe("update banner", () => {
  // The program's timers, the frames and the page's clock move only when a test moves time on: a press on
  // the offer counts once it has been drawn and has stood in sight a moment by that clock.
  beforeEach(() => {
    // In place of the timers alone, which every test fakes from the start.
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: [...CLOCK] });
  });
  /** Lets the offer stand in sight where it is, drawn, long enough for a press on it to count. */
  const standInSight = () =>
    act(async () => {
      vi.advanceTimersByTime(PRESS_SETTLE_MS + 40);
    });

  it("checks at start and every six hours, and fails into the failed phase once the update is gone", async () => {
    const host = startingHost(snapshotOf(null));
    let offered: unknown = { rid: 1, version: "2.0.0" };
    host.handlers["plugin:updater|check"] = () => offered;
    await mountApp(host);
    // The check starts once the first screen is in.
    expect(host.calls.findIndex((c) => c.cmd === "plugin:updater|check")).toBeGreaterThan(
      host.calls.findIndex((c) => c.cmd === "get_companion_snapshot"),
    );
    await settle();
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    expect(screen.getByText("Версия 2.0.0")).toBeTruthy();
    offered = null;
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    expect(host.count("plugin:updater|check")).toBe(2);
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    await standInSight();
    fireEvent.click(screen.getByRole("button", { name: "Установить" }));
    await settle();
    expect(screen.getByText("Не удалось установить обновление")).toBeTruthy();
    expect(screen.getByText("Версия 2.0.0")).toBeTruthy();
  });

  it("keeps a failed automatic check silent and leaves an install alone", async () => {
    const host = startingHost(snapshotOf(null));
    let offered: () => unknown = () => {
      throw "offline";
    };
    host.handlers["plugin:updater|check"] = () => offered();
    const installing = deferred<unknown>();
    host.handlers["plugin:updater|download_and_install"] = () => installing.promise;
    await mountApp(host);
    expect(screen.queryByText("Доступно обновление")).toBeNull();
    expect(document.querySelector(".version-status")?.textContent ?? "").toBe("");
    offered = () => ({ rid: 1, version: "2.0.0" });
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    await standInSight();
    fireEvent.click(screen.getByRole("button", { name: "Установить" }));
    await settle();
    expect(screen.getByText("Устанавливаем обновление…")).toBeTruthy();
    offered = () => ({ rid: 2, version: "3.0.0" });
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    expect(host.count("plugin:updater|check")).toBe(3);
    expect(screen.getByText("Устанавливаем обновление…")).toBeTruthy();
    expect(screen.getByText("Версия 2.0.0")).toBeTruthy();
    expect(document.querySelector(".version-status")?.textContent ?? "").toBe("");
  });

  const bannerPlace = () => document.querySelector(".update-notice")?.closest(".update-region")?.className;
  const atTop = () => document.querySelector(".app-shell > :first-child .update-notice") !== null;

  it("stands in the footer's line when found while a screen is shown, and takes the top with the next screen, the onboarding's too", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    // Found after the setup form was drawn: in the footer, at the end of its line.
    expect(bannerPlace()).toBe("update-region at-foot");
    expect(document.querySelector(".app-footer > .footer-line + .update-region .update-notice")).not.toBeNull();
    // The code screen is a new screen: the banner is at the top of it, and back on the setup form it stays there.
    await act(async () => host.emit("authorization-status", AWAITING));
    await settle();
    expect(atTop()).toBe(true);
    await act(async () => host.emit("authorization-status", null));
    await settle();
    expect(atTop()).toBe(true);
    expect(document.querySelectorAll(".update-notice")).toHaveLength(1);
  });

  it("takes the top from the code screen with the connected view", async () => {
    const host = startingHost(snapshotOf(AWAITING));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    expect(bannerPlace()).toBe("update-region at-foot");
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    await act(async () => host.emit("authorization-status", READY));
    for (let i = 0; i < 5; i += 1) await settle();
    expect(document.querySelector(".ready-workspace:not([hidden])")).not.toBeNull();
    expect(atTop()).toBe(true);
    expect(document.querySelectorAll(".update-notice")).toHaveLength(1);
  });

  it("is told once, by one region that never moves, wherever the banner stands", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    host.handlers["plugin:updater|download_and_install"] = () => new Promise(() => {});
    await mountApp(host);
    const told = document.querySelectorAll("[aria-live=polite]");
    const region = document.querySelector(".app-shell > [aria-live=polite]")!;
    expect(region.textContent).toBe("");
    const changes: string[] = [];
    new MutationObserver(() => changes.push(region.textContent ?? "")).observe(region, { subtree: true, childList: true, characterData: true });
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    await act(async () => host.emit("authorization-status", AWAITING));
    await settle();
    expect(atTop()).toBe(true);
    await standInSight();
    fireEvent.click(screen.getByRole("button", { name: "Установить" }));
    await settle();
    // Neither place is a live region, and no live region came or went.
    expect(document.querySelector(".update-notice")!.closest("[aria-live]")).toBeNull();
    expect([...document.querySelectorAll("[aria-live=polite]")].filter((e) => !e.closest(".center-state"))).toEqual(
      [...told].filter((e) => !e.closest(".center-state")),
    );
    expect(changes).toEqual(["Доступно обновление Версия 2.0.0", "Устанавливаем обновление… Версия 2.0.0"]);
  });

  it("counts a press on «Установить» only once the offer has been drawn where it stands and stood in sight a moment", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    host.handlers["plugin:updater|download_and_install"] = () => new Promise(() => {});
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    const install = () => screen.getByRole("button", { name: "Установить" });
    const pressFromAfar = () => {
      fireEvent.click(install());
    };
    // Unavailable to the eye and to assistive technology meanwhile.
    expect(install().getAttribute("aria-disabled")).toBe("true");
    // A click on its way as it comes, and a press begun then that ends after the moment.
    pressFromAfar();
    fireEvent.pointerDown(install());
    await standInSight();
    expect(install().getAttribute("aria-disabled")).toBeNull();
    fireEvent.pointerUp(install());
    fireEvent.click(install());
    await settle();
    expect(host.count("plugin:updater|download_and_install")).toBe(0);
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    // Moved to the top with the next screen: the moment begins anew there.
    await act(async () => host.emit("authorization-status", AWAITING));
    await settle();
    expect(atTop()).toBe(true);
    pressFromAfar();
    await settle();
    expect(host.count("plugin:updater|download_and_install")).toBe(0);
    await standInSight();
    pressFromAfar();
    await settle();
    expect(host.count("plugin:updater|download_and_install")).toBe(1);
    expect(screen.getByText("Устанавливаем обновление…")).toBeTruthy();
  });

  it("stands at the top when it is found while the window is hidden", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    await mountApp(host);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    try {
      found.resolve({ rid: 1, version: "2.0.0" });
      await settle();
    } finally {
      visibility.mockRestore();
    }
    expect(atTop()).toBe(true);
  });

  it("takes the top once the window has been hidden", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => found.promise;
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    expect(bannerPlace()).toBe("update-region at-foot");
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    visibility.mockRestore();
    expect(atTop()).toBe(true);
  });

  it("moves with the focus on «Установить» when the footer's check sends it to the top, and offers the same update again after a failed installation, its texts agreeing", async () => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    let checks = 0;
    host.handlers["plugin:updater|check"] = () => (checks++ === 0 ? found.promise : { rid: 2, version: "2.0.0" });
    host.handlers["plugin:updater|download_and_install"] = () => {
      throw "offline";
    };
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    const install = screen.getByRole("button", { name: "Установить" });
    const notice = install.closest(".update-notice");
    install.focus();
    fireEvent.click(screen.getByTitle("Проверить обновления"));
    await settle();
    // The same banner, moved with its focused button: neither is drawn anew.
    expect(atTop()).toBe(true);
    expect(document.querySelector(".update-notice")).toBe(notice);
    expect(document.activeElement).toBe(install);
    const footerLine = () => document.querySelector(".version-status")!.textContent;
    expect(footerLine()).toBe("Есть обновление — нажмите «Установить» вверху окна");
    await standInSight();
    fireEvent.click(install);
    await settle();
    expect(screen.getByText("Не удалось установить обновление")).toBeTruthy();
    // The footer's line tells of «Установить» only while the banner's button says so.
    expect(install.textContent).toBe("Повторить");
    expect(footerLine()).toBe("");
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    expect(checks).toBe(3);
    // Found again, the same update is on offer again.
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    expect(screen.getByText("Версия 2.0.0")).toBeTruthy();
    expect(install.textContent).toBe("Установить");
    expect(footerLine()).toBe("Есть обновление — нажмите «Установить» вверху окна");
    // Another update replaces it.
    host.handlers["plugin:updater|check"] = () => ({ rid: 3, version: "2.1.0" });
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    expect(screen.getByText("Версия 2.1.0")).toBeTruthy();
  });

  it.each([
    ["finds no update", () => null, "Установлена последняя версия"],
    [
      "fails",
      () => {
        throw "offline";
      },
      "Не удалось проверить обновления. Проверьте сеть и нажмите ещё раз",
    ],
  ])("sends an offer in the footer's line to the top when the footer's check %s, and its line tells the answer", async (_, answer, said) => {
    const host = startingHost(snapshotOf(null));
    const found = deferred<unknown>();
    let checks = 0;
    host.handlers["plugin:updater|check"] = () => (checks++ === 0 ? found.promise : answer());
    await mountApp(host);
    found.resolve({ rid: 1, version: "2.0.0" });
    await settle();
    expect(bannerPlace()).toBe("update-region at-foot");
    fireEvent.click(screen.getByTitle("Проверить обновления"));
    await settle();
    expect(atTop()).toBe(true);
    expect(document.querySelector(".version-status")!.textContent).toBe(said);
  });

  it("drops the footer's last answer once an update is found", async () => {
    const host = startingHost(snapshotOf(null));
    const answers: Array<() => unknown> = [() => null, () => null, () => ({ rid: 2, version: "2.1.0" })];
    host.handlers["plugin:updater|check"] = () => answers.shift()!();
    await mountApp(host);
    fireEvent.click(screen.getByTitle("Проверить обновления"));
    await settle();
    expect(screen.getByText("Установлена последняя версия")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(UPDATE_CHECK_MS);
    });
    await settle();
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    expect(document.querySelector(".version-status")!.textContent).toBe("");
  });

  it("stands at the top at once when the footer's check finds it", async () => {
    const host = startingHost(snapshotOf(null));
    await mountApp(host);
    host.handlers["plugin:updater|check"] = () => ({ rid: 2, version: "2.1.0" });
    fireEvent.click(screen.getByTitle("Проверить обновления"));
    await settle();
    expect(screen.getByText("Есть обновление — нажмите «Установить» вверху окна")).toBeTruthy();
    expect(atTop()).toBe(true);
  });

  it("stands at the top when found before anything is drawn: a start while connected", async () => {
    const account = deferred<unknown>();
    const host = startingHost(snapshotOf(READY));
    host.handlers.get_sync_overview = () => overview("2026-12-05T09:07:00Z");
    host.handlers.get_connected_account = () => account.promise;
    host.handlers["plugin:updater|check"] = () => ({ rid: 1, version: "2.0.0" });
    await mountApp(host);
    expect(host.count("plugin:updater|check")).toBe(1);
    expect(document.querySelector(".app-shell")).toBeNull();
    account.resolve({ organizationName: "Орг", computerName: "Ноутбук" });
    for (let i = 0; i < 5; i += 1) await settle();
    expect(document.querySelector(".ready-workspace:not([hidden])")).not.toBeNull();
    expect(document.querySelector(".app-shell > :first-child .update-notice")).not.toBeNull();
  });

  it("reads the version as … until it has arrived", async () => {
    const host = startingHost(snapshotOf(null));
    host.handlers["plugin:app|version"] = () => new Promise(() => {});
    await mountApp(host);
    expect(screen.getByText("Версия …")).toBeTruthy();
  });

  it("reports a manual check in the footer and in the banner", async () => {
    const host = startingHost(snapshotOf(null));
    const answers: Array<() => unknown> = [
      () => null,
      () => {
        throw "offline";
      },
      () => ({ rid: 2, version: "2.1.0" }),
    ];
    host.handlers["plugin:updater|check"] = () => answers.shift()!();
    await mountApp(host);
    const button = screen.getByTitle("Проверить обновления");
    fireEvent.click(button);
    await settle();
    expect(screen.getByText("Не удалось проверить обновления. Проверьте сеть и нажмите ещё раз")).toBeTruthy();
    expect(screen.queryByText("Доступно обновление")).toBeNull();
    fireEvent.click(button);
    await settle();
    expect(screen.getByText("Есть обновление — нажмите «Установить» вверху окна")).toBeTruthy();
    expect(screen.getByText("Доступно обновление")).toBeTruthy();
    expect(screen.getByText("Версия 2.1.0")).toBeTruthy();
  });

  it("refuses a second manual check while one runs", async () => {
    const host = startingHost(snapshotOf(null));
    await mountApp(host);
    const pending = deferred<unknown>();
    host.handlers["plugin:updater|check"] = () => pending.promise;
    const button = screen.getByTitle("Проверить обновления");
    fireEvent.click(button);
    fireEvent.click(button);
    await settle();
    expect(screen.getByText("Проверяем обновления…")).toBeTruthy();
    expect(host.count("plugin:updater|check")).toBe(2);
    pending.resolve(null);
    await settle();
    expect(screen.getByText("Установлена последняя версия")).toBeTruthy();
  });
});
