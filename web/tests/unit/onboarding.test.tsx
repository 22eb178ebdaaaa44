import { act, fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { AuthorizationStatus } from "../../src/bridge/types";
import { FOOTPRINT_CATALOG, pick } from "../../src/footprint/client-footprint";
import { translator, type Locale } from "../../src/i18n/translate";
import { FAILURE_TEXTS, groupCode, unlockWords } from "../../src/screens/AuthorizationScreens";
import { agentSystem } from "../../src/footprint/client-footprint";
import { kindLine } from "../../src/screens/Footprint";
import { deferred, FakeHost } from "./fakeHost";
import { mountApp, settle, startingHost } from "./mountApp";

async function renderApp(authorization: AuthorizationStatus | null, locale: Locale = "ru", host = new FakeHost()) {
  await mountApp(startingHost({ authorization, launchAtLogin: false, nativeRuntime: true }, host), locale);
  return host;
}

const rail = () => document.querySelector(".side-rail") as HTMLElement;
const railApps = () =>
  [...rail().querySelectorAll(".footprint-apps > li")].map((li) =>
    [li.querySelector("strong")!.textContent, ...[...li.querySelectorAll("code")].map((c) => c.textContent)].join(" | "),
  );
const railNotes = () => [...rail().querySelectorAll(".sync-note")].map((p) => p.textContent);
const openSheet = () => fireEvent.click(screen.getByRole("button", { name: /Подробно|In detail/ }));
const sheet = () => screen.queryByRole("dialog");
const sheetHeadings = () => [...sheet()!.querySelectorAll("h3")].map((h) => h.textContent);
const tile = (label: string) => fireEvent.click(screen.getByLabelText(label));

describe("side rail and sheet", () => {
  it("list the ticked applications in the catalog's order, not the ticking order", async () => {
    await renderApp(null);
    tile("Kimi");
    tile("Claude Code");
    expect(railApps()).toEqual([
      "Claude Code | ~/.claude/ | ~/.claude.json | ~/.local/bin/",
      "Codex | ~/.codex/",
      "Kimi Code | ~/.kimi-code/ | ~/.local/bin/",
    ]);
    expect(screen.getByRole("list", { name: "Папки, в которые приложение добавит файлы" })).toBeTruthy();
    openSheet();
    expect(sheetHeadings()).toEqual([
      "Claude Code",
      "Codex",
      "Kimi Code",
      "На этом компьютере",
      "В папках проектов",
      "Как всё убрать",
    ]);
  });

  const ONLY_SELECTED = "В папки ИИ-приложений добавляются только подключения Claude Code к выбранным проектам и команды режимов.";
  const CHOOSE = "Выберите ИИ-приложения — здесь появится, куда приложение добавит файлы.";
  it.each([
    ["all projects, Codex", [], false, [], ["Codex | ~/.codex/"]],
    ["all projects, nothing ticked", ["Codex"], false, [CHOOSE], []],
    ["selected projects, Codex only", [], true, [ONLY_SELECTED], []],
    ["selected projects, nothing ticked", ["Codex"], true, [CHOOSE], []],
    ["selected projects, Claude Code", ["Codex", "Claude Code"], true, [ONLY_SELECTED], ["Claude Code | ~/.claude.json | ~/.local/bin/"]],
  ] as const)("%s", async (_, clicks, selected, notes, apps) => {
    await renderApp(null);
    clicks.forEach(tile);
    if (selected) tile("Только в выбранных");
    expect(railNotes()).toEqual(notes);
    expect(railApps()).toEqual(apps);
    expect(rail().querySelector(".file-scope dd")!.textContent).toMatch(
      selected ? /В выбранные проекты добавляются/ : /В папку проекта попадают только навыки проекта/,
    );
    expect(screen.getByRole("button", { name: /Подключить через браузер/ }).hasAttribute("aria-disabled")).toBe(false);
  });

  it("shows the empty-choice paragraph and no application section in the sheet", async () => {
    await renderApp(null);
    tile("Только в выбранных");
    openSheet();
    expect(sheetHeadings()).toEqual(["На этом компьютере", "В папках проектов", "Как всё убрать"]);
    tile("Codex");
    expect(within(sheet()!).getByText("Выберите ИИ-приложения на прошлом шаге — здесь будет, что добавится в каждое из них.")).toBeTruthy();
  });

  it("focuses Закрыть on opening and closes on Escape, a backdrop click and Понятно, not on a click inside", async () => {
    await renderApp(null);
    fireEvent.input(screen.getByRole("textbox"), { target: { value: " Ноутбук " } });
    const closers: Array<[string, () => void]> = [
      ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
      ["backdrop", () => {
        const backdrop = document.querySelector(".sheet-backdrop")!;
        fireEvent.mouseDown(backdrop);
        fireEvent.click(backdrop);
      }],
      ["Понятно", () => fireEvent.click(within(sheet()!).getByRole("button", { name: "Понятно" }))],
      ["Закрыть", () => fireEvent.click(within(sheet()!).getByRole("button", { name: "Закрыть" }))],
    ];
    for (const [how, close] of closers) {
      openSheet();
      expect(document.activeElement, how).toBe(within(sheet()!).getByRole("button", { name: "Закрыть" }));
      const dialog = sheet()!;
      fireEvent.mouseDown(dialog);
      fireEvent.click(dialog);
      fireEvent.click(within(dialog).getByText("Как всё убрать"));
      // A press inside that ends on the backdrop is a drag, not a click outside.
      fireEvent.mouseDown(within(dialog).getByText("Как всё убрать"));
      fireEvent.click(document.querySelector(".sheet-backdrop")!);
      expect(sheet(), how).not.toBeNull();
      close();
      expect(sheet(), how).toBeNull();
      expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe(" Ноутбук ");
    }
  });

  it("holds the page still while open and gives the focus back to what opened it", async () => {
    await renderApp(null);
    const opener = screen.getByRole("button", { name: /Подробно/ });
    opener.focus();
    openSheet();
    expect(document.documentElement.classList.contains("sheet-open")).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(sheet()).toBeNull();
    expect(document.documentElement.classList.contains("sheet-open")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it("does not come back after a connection and a disconnection", async () => {
    const host = await renderApp(null);
    host.handlers.get_sync_overview = () => new Promise(() => {});
    host.handlers.get_connected_account = () => new Promise(() => {});
    openSheet();
    await act(async () => host.emit("authorization-status", { version: 1, phase: "ready", clientId: "c-1" }));
    await settle();
    expect(screen.getByText("Компьютер подключён")).toBeTruthy();
    expect(document.documentElement.classList.contains("sheet-open")).toBe(false);
    await act(async () => host.emit("authorization-status", { version: 1, phase: "action_required", reason: "redemption_failed" }));
    await settle();
    expect(screen.getByText("Не удалось завершить подключение")).toBeTruthy();
    expect(sheet()).toBeNull();
  });

  it("shows the catalog's texts and the kind lines in the interface language", async () => {
    await renderApp(null, "en");
    tile("Claude Code");
    openSheet();
    const claude = within(sheet()!).getByRole("heading", { name: "Claude Code" }).closest("section")!;
    const lines = [...claude.querySelectorAll(".footprint-kind")].map((l) => l.textContent);
    expect(lines[0]).toBe("Rules · beside yours: the rest is untouched · only when Halvenor works in every project");
    expect(lines[3]).toBe("Connections · beside yours: the rest is untouched");
    expect(lines[4]).toBe("Program · only when Halvenor works in every project");
    expect(within(claude).getByText(FOOTPRINT_CATALOG.apps[0].places[0].what.en)).toBeTruthy();
    expect(within(sheet()!).getByText(FOOTPRINT_CATALOG.dataInService.en)).toBeTruthy();
    expect(within(sheet()!).getByRole("heading", { name: "What goes to the server" })).toBeTruthy();
  });

  it.each([
    ["ru", "computer-schedule", "Фоновое задание · только при подключении из терминала"],
    ["en", "computer-schedule", "Background job · only when the computer was connected from the terminal"],
    ["ru", "project-activation", "Правила · рядом с вашим: остальное не меняется · только в выбранных проектах"],
    ["en", "project-skills", "Skills · beside yours: the rest is untouched · only in folders you matched to a project"],
    ["en", "computer-keys", "Keys"],
  ] as const)("kind line in %s for %s", (locale, id, line) => {
    const place = [...FOOTPRINT_CATALOG.computer, ...FOOTPRINT_CATALOG.projects].find((p) => p.id === id)!;
    expect(kindLine(translator(locale), (p) => pick(p, locale), place)).toBe(line);
    expect(kindLine(translator(locale), (p) => pick(p, locale), { ...place, kind: "novel" as never })).toMatch(/^novel/);
  });
});

describe("setup form", () => {
  it("limits the name to 200 units and keeps what was typed", async () => {
    await renderApp(null);
    const input = screen.getByRole("textbox") as HTMLInputElement;
    expect(input.maxLength).toBe(200);
    expect(input.getAttribute("autocomplete")).toBe("off");
    expect(input.placeholder).toBe("Например, Рабочий ноутбук");
  });

  it("shows the busy text while the request is made and keeps the switch usable", async () => {
    const reply = deferred<unknown>();
    const host = new FakeHost();
    host.handlers.start_authorization = () => reply.promise;
    host.handlers.set_launch_at_login = () => true;
    await renderApp(null, "ru", host);
    fireEvent.click(screen.getByRole("button", { name: /Подключить через браузер/ }));
    await settle();
    const button = screen.getByRole("button", { name: /Создаём защищённый запрос/ });
    expect(button.getAttribute("aria-disabled")).toBe("true");
    expect((screen.getByRole("switch") as HTMLInputElement).disabled).toBe(false);
  });

  it("keeps the focus on the busy button, and neither a press nor Enter asks again", async () => {
    const reply = deferred<unknown>();
    const host = new FakeHost();
    host.handlers.start_authorization = () => reply.promise;
    await renderApp(null, "ru", host);
    const button = screen.getByRole("button", { name: /Подключить через браузер/ });
    button.focus();
    fireEvent.click(button);
    await settle();
    const busy = screen.getByRole("button", { name: /Создаём защищённый запрос/ });
    expect(document.activeElement).toBe(busy);
    fireEvent.click(busy);
    fireEvent.submit(busy.closest("form")!);
    await settle();
    expect(host.count("start_authorization")).toBe(1);
  });

  it("turns the hint with the scope", async () => {
    await renderApp(null);
    expect(screen.getByText("После подтверждения вы вернётесь в приложение.")).toBeTruthy();
    tile("Только в выбранных");
    expect(screen.getByText("Проекты отметите в карточке компьютера после подключения.")).toBeTruthy();
  });
});

describe("authorization screens", () => {
  it.each([
    ["482913", "482 913"],
    ["000120", "000 120"],
  ])("groups %s as %s in the labelled output", async (code, shown) => {
    expect(groupCode(code)).toBe(shown);
    await renderApp({ phase: "awaiting_browser", confirmationCode: code });
    const output = screen.getByLabelText("Код подтверждения");
    expect(output.tagName).toBe("OUTPUT");
    expect(output.textContent).toBe(shown);
    expect(document.querySelector(".mascot")!.getAttribute("data-memory-state")).toBe("working");
  });

  const reasons = Object.keys(FAILURE_TEXTS);
  it.each(reasons.flatMap((reason) => (["ru", "en"] as const).map((locale) => [reason, locale] as const)))(
    "%s in %s has its own title and body",
    async (reason, locale) => {
      await renderApp({ phase: "action_required", reason, action: "retry_authorization" }, locale);
      const t = translator(locale);
      const [title, tabled] = FAILURE_TEXTS[reason];
      // The macOS sentence gives way to the words of the system the page runs on.
      const body = tabled === unlockWords("macos").body ? unlockWords(agentSystem()).body : tabled;
      expect(document.querySelector(".center-state h2")!.textContent).toBe(t(title));
      expect(screen.getByText(t(body))).toBeTruthy();
      expect(document.querySelector(".mascot")!.getAttribute("data-memory-state")).toBe("error");
    },
  );

  it("every reason's texts are distinct and translated", () => {
    expect(reasons).toHaveLength(12);
    const en = translator("en");
    for (const [title, body] of Object.values(FAILURE_TEXTS)) {
      expect(en(title)).not.toBe(title);
      expect(en(body)).not.toBe(body);
    }
    expect(new Set(Object.values(FAILURE_TEXTS).map(([title]) => title)).size).toBe(12);
  });

  it.each([
    [
      "ru",
      "Отключение не завершено",
      "Сохранённую запись этого компьютера не удалось удалить из системного хранилища. Halvenor повторяет попытку сам; компьютер можно и подключить заново.",
      "Начать заново",
    ],
    [
      "en",
      "Disconnection not finished",
      "This computer's saved entry could not be removed from the system's credential store. Halvenor keeps trying by itself; you can also connect the computer again.",
      "Start again",
    ],
  ] as const)("in %s tells of a disconnection left unfinished and gives way to the form once the entry is gone", async (locale, title, body, button) => {
    const host = await renderApp({ version: 1, phase: "action_required", reason: "disconnect_unfinished", action: "retry_authorization" }, locale);
    expect(document.querySelector(".center-state h2")!.textContent).toBe(title);
    expect(document.querySelector(".center-state p")!.textContent).toBe(body);
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
    // The program removes the entry by itself and then drops the status.
    await act(async () => host.emit("authorization-status", null));
    await settle();
    expect(document.querySelector(".center-state")).toBeNull();
    expect(document.querySelector(".setup-form")).not.toBeNull();
  });

  it.each([
    [
      "ru",
      "Связка ключей не отвечает",
      "Halvenor не смог обратиться к связке ключей, чтобы сохранить подключение. Подтверждение в браузере не использовано. Подождите немного и начните подключение заново.",
      "Начать заново",
    ],
    [
      "en",
      "The keyring is not answering",
      "Halvenor could not reach the keyring to save the connection. The approval in the browser was not used. Wait a little and start connecting again.",
      "Start again",
    ],
  ] as const)("in %s tells that the keyring does not answer and offers a new attempt rather than the unlock", async (locale, title, body, button) => {
    const host = new FakeHost();
    host.handlers.start_authorization = () => ({ status: { phase: "awaiting_browser", confirmationCode: "111222" }, browserOpened: true });
    await renderApp({ version: 1, phase: "action_required", reason: "keyring_not_answering", action: "retry_authorization" }, locale, host);
    expect(document.querySelector(".center-state h2")!.textContent).toBe(title);
    // Only the reason's own body: no words about the keyring's password prompt.
    expect([...document.querySelectorAll(".center-state p")].map((p) => p.textContent)).toEqual([body]);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    expect(host.count("start_authorization")).toBe(1);
    expect(host.count("unlock_credentials")).toBe(0);
  });

  it.each([
    [undefined, "Неизвестная причина", "Не удалось завершить подключение"],
    ["retry_authorization", null, "Не удалось завершить подключение"],
  ])("an unknown reason (action %s) keeps a general text, the figure and the button", async (action, reason, title) => {
    const host = new FakeHost();
    host.handlers.start_authorization = () => ({ status: { phase: "awaiting_browser", confirmationCode: "111222" }, browserOpened: true });
    await renderApp({ phase: "action_required", reason, action }, "ru", host);
    expect(document.querySelector(".center-state h2")!.textContent).toBe(title);
    expect(document.querySelector(".mascot")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Начать заново/ }));
    await settle();
    expect(host.count("start_authorization")).toBe(1);
  });

  it.each([
    ["retry_authorization", "Начать заново", "start_authorization"],
    [undefined, "Начать заново", "start_authorization"],
    ["unlock_credentials", "Разблокировать связку ключей", "unlock_credentials"],
  ])("action %s: %s invokes %s, shows Открываем… while busy and the failure verbatim", async (action, label, command) => {
    const reply = deferred<unknown>();
    const host = new FakeHost();
    host.handlers[command] = () => reply.promise;
    await renderApp({ phase: "action_required", reason: "redemption_result_lost", action }, "en", host);
    const en = translator("en");
    fireEvent.click(screen.getByRole("button", { name: en(label) }));
    await settle();
    const busyButton = screen.getByRole("button", { name: "Opening…" });
    expect(busyButton.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(busyButton);
    await settle();
    expect(host.count(command)).toBe(1);
    if (command === "start_authorization") {
      expect(host.calls.find((c) => c.cmd === command)!.args).toEqual({
        input: { displayName: "My computer", providers: ["codex"], activationScope: "all_projects" },
      });
    }
    reply.reject({ code: "x", message: "Сервис недоступен <b>сейчас</b>." });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Сервис недоступен <b>сейчас</b>.");
    expect(screen.getByRole("button", { name: en(label) }).hasAttribute("aria-disabled")).toBe(false);
  });

  it("keeps Открыть браузер usable while a cancel runs and re-enables Отменить on the next status", async () => {
    const host = new FakeHost();
    host.handlers.cancel_authorization = () => new Promise(() => {});
    host.handlers.open_authorization_page = () => undefined;
    await renderApp({ phase: "awaiting_browser", confirmationCode: "123456" }, "ru", host);
    fireEvent.click(screen.getByRole("button", { name: "Отменить" }));
    await settle();
    expect(screen.getByRole("button", { name: "Отменить" }).getAttribute("aria-disabled")).toBe("true");
    const open = screen.getByRole("button", { name: /Открыть браузер/ });
    expect(open.hasAttribute("aria-disabled")).toBe(false);
    fireEvent.click(open);
    await settle();
    expect(host.count("open_authorization_page")).toBe(1);
    await act(async () => host.emit("authorization-status", { phase: "awaiting_browser", confirmationCode: "123456" }));
    expect(screen.getByRole("button", { name: "Отменить" }).hasAttribute("aria-disabled")).toBe(false);
  });

  it("shows the finishing screen with a working figure and no controls", async () => {
    await renderApp({ phase: "redeeming" }, "en");
    expect(screen.getByRole("heading", { name: "Finishing the secure connection" })).toBeTruthy();
    expect(document.querySelector(".primary-panel button")).toBeNull();
    expect(document.querySelector(".mascot")!.getAttribute("data-memory-state")).toBe("working");
  });
});
