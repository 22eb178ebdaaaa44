// Changes of screen that the user did not ask for, in Chromium against a fake host: a start slow enough to
// show the checking screen first, and the screen held in sight while the connected view is built. The
// view's wait for its first answers is held as long as each test needs (its timer does not run), so the
// screen held meanwhile gives way only when the test lets the answer it holds go.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FIRST_ANSWERS_LIMIT_MS } from "../../src/connected/firstAnswers";
import { accessibilityTree, active, afterEffects, emit, FAKE_HOST, holdTimers, openPage, servedInChromium, tabTo, WATCH_FOCUS } from "./harness";

const site = servedInChromium();

const READY = { version: 1, phase: "ready", clientId: "c-1" };
const AWAITING = { version: 1, phase: "awaiting_browser", requestId: "r-1", confirmationCode: "482913" };

/**
 * The fake host with the snapshot's `authorization`; `held` commands answer only when `__release(cmd)` is
 * called, and the view's wait for its first answers never runs out. Every element that takes the focus is
 * written down in `__focused`.
 */
function hostWith(authorization: unknown, held: string[], launchAtLogin = false): string {
  return `${FAKE_HOST}
    window.__answers.get_companion_snapshot = { authorization: ${JSON.stringify(authorization)}, launchAtLogin: ${launchAtLogin}, nativeRuntime: true };
    window.__answers.cancel_authorization = null;
    window.__answers.get_connected_account = { organizationName: "Орг", computerName: "Ноутбук" };
    const releases = {};
    window.__release = (cmd) => releases[cmd]?.();
    for (const cmd of ${JSON.stringify(held)}) {
      const answer = window.__answers[cmd];
      const gate = new Promise((done) => (releases[cmd] = done));
      window.__answers[cmd] = () => gate.then(() => answer);
    }
    window.__focused = [];
    document.addEventListener("focusin", (e) => window.__focused.push(e.target.textContent || e.target.tagName));
    ${holdTimers([FIRST_ANSWERS_LIMIT_MS])}
    ${WATCH_FOCUS}`;
}

const release = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as { __release(c: string): void }).__release(c), cmd);
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: string[] }).__calls);
const focusedSoFar = (page: Page) => page.evaluate(() => (window as unknown as { __focused: string[] }).__focused);
const bodyFocus = (page: Page) => page.evaluate(() => (window as unknown as { __bodyFocus: string[] }).__bodyFocus);

describe("a slow start", () => {
  it.each([
    ["the view at once", ["get_companion_snapshot"]],
    ["the checking screen held while the view gathers its answers", ["get_companion_snapshot", "get_connected_account"]],
    // The snapshot comes at once, the view's answers do not: no blank page meanwhile.
    ["the checking screen held while a fast snapshot's view gathers its answers", ["get_connected_account"]],
  ])("shows the checking screen, then %s, and never moves the focus", async (_, held) => {
    // Launch at login is on: its switch is never shown off, nor at all while the snapshot is out.
    const switchWatch = `window.__switchShownOff = 0;
      new MutationObserver(() => {
        const s = document.querySelector(".side-rail input");
        if (s && !s.checked && !s.indeterminate) window.__switchShownOff += 1;
      }).observe(document, { subtree: true, childList: true, attributes: true });`;
    // A few starts, as a user meets them one after another.
    for (let start = 0; start < 3; start += 1) {
      const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(READY, held, true) + switchWatch);
      await page.getByRole("heading", { name: "Проверяем подключение" }).waitFor();
      expect(await page.locator(".side-rail input:disabled:indeterminate").count()).toBe(1);
      await release(page, "get_companion_snapshot");
      if (held.includes("get_connected_account")) {
        await page.locator(".workspace button[inert]").first().waitFor({ state: "attached" });
        expect(await page.getByRole("heading", { name: "Проверяем подключение" }).isVisible()).toBe(true);
        await release(page, "get_connected_account");
      }
      await page.locator(".ready-workspace:not([hidden])").waitFor();
      await page.getByText("Ноутбук").waitFor();
      // Whatever the view's first commit set in motion has run.
      await afterEffects(page);
      expect(await focusedSoFar(page)).toEqual([]);
      expect(await active(page)).toBe("(page)");
      expect(await page.evaluate(() => (window as unknown as { __switchShownOff: number }).__switchShownOff)).toBe(0);
      await page.context().close();
    }
  });
});

describe("the checking screen to assistive technology", () => {
  it.each([
    ["a slow start, while the snapshot is out", ["get_companion_snapshot"]],
    ["held while a fast snapshot's view gathers its answers", ["get_connected_account"]],
  ])("tells its heading and status in the primary panel's live region, and a switch of no state, %s", async (_, held) => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(READY, held, true));
    await page.getByRole("heading", { name: "Проверяем подключение" }).waitFor();
    // Held: its controls take no input from here on.
    if (held.includes("get_connected_account")) await page.locator(".workspace[inert], .workspace [inert]").first().waitFor({ state: "attached" });
    const tree = await accessibilityTree(page);
    expect(tree).toContainEqual(expect.objectContaining({ role: "heading", name: "Проверяем подключение", live: "polite" }));
    expect(tree).toContainEqual(expect.objectContaining({ name: "Это займёт несколько секунд.", live: "polite" }));
    expect(tree.filter((n) => n.name === "Запускать при входе" && n.role !== "StaticText" && n.role !== "InlineTextBox")).toEqual([
      expect.objectContaining({ role: "switch", disabled: true, checked: "mixed" }),
    ]);
    // Nothing in the workspace takes a press or the keyboard.
    await page.locator(".side-rail .setting-row").click({ force: true });
    await page.locator(".side-rail input").click({ force: true });
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest(".side-rail .setting-row"))).toBe(false);
    expect((await calls(page)).filter((c) => c === "set_launch_at_login")).toEqual([]);
    expect(await page.locator(".side-rail input").evaluate((s: HTMLInputElement) => s.indeterminate && !s.checked)).toBe(true);
    await page.context().close();
  });
});

/** The texts of the workspace's labels that assistive technology reads, in the page's order. */
async function labelsRead(page: Page): Promise<string[]> {
  const labels = await page.locator(".workspace label").evaluateAll((all) => all.map((l) => l.textContent!.trim()));
  const read = new Set((await accessibilityTree(page)).filter((n) => n.role === "StaticText").map((n) => String(n.name).trim()));
  return labels.filter((text) => read.has(text));
}

describe("a screen held while the connected view is built", () => {
  const holdCodeScreen = async (page: Page) => {
    await emit(page, "authorization-status", READY);
    await page.locator(".workspace .button-row button").first().evaluate((button) =>
      new Promise<void>((done) => {
        const check = () => (button.closest("[inert]") ? done() : requestAnimationFrame(check));
        check();
      }),
    );
  };
  const cancelAsked = async (page: Page) =>
    (await calls(page)).filter((c) => c === "cancel_authorization" || c === "open_authorization_page");

  it("stays in sight as it was and takes no click, and Tab passes it by", async () => {
    // The figure rests with reduced motion, so that two pictures of the screen can be compared.
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", reducedMotion: "reduce" },
      hostWith(AWAITING, ["get_connected_account"]),
    );
    const cancel = page.getByRole("button", { name: "Отменить" });
    await cancel.waitFor();
    // The figure, a chunk of its own, is in with its picture decoded: both pictures show it.
    await page.locator(".workspace .mascot img").evaluate((img: HTMLImageElement) => img.decode());
    const box = (await cancel.boundingBox())!;
    const before = await page.locator(".workspace").screenshot();
    await holdCodeScreen(page);
    expect((await page.locator(".workspace").screenshot()).equals(before)).toBe(true);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.getByRole("button", { name: "Открыть браузер" }).click({ force: true });
    expect(await cancelAsked(page)).toEqual([]);
    expect(await labelsRead(page)).toEqual(["Запускать при входе"]);
    // The keyboard passes its controls by: the first stop from the page's start is past the workspace.
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest(".workspace"))).toBe(false);
    await release(page, "get_connected_account");
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    expect(await cancelAsked(page)).toEqual([]);
    await page.context().close();
  });

  it("keeps a focus it had on its heading, where no key does anything, and hands it to the view", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(AWAITING, ["get_connected_account"]));
    await page.getByRole("button", { name: "Отменить" }).waitFor();
    await tabTo(page, "Отменить");
    await holdCodeScreen(page);
    expect(await active(page)).toBe("Подтвердите компьютер в браузере");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    expect(await cancelAsked(page)).toEqual([]);
    await release(page, "get_connected_account");
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    expect(await active(page)).toBe("Компьютер подключён");
    expect(await cancelAsked(page)).toEqual([]);
    expect(await bodyFocus(page)).toEqual([]);
    await page.context().close();
  });

  it("keeps what is typed out of a held setup form and the focus off the page", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(null, ["get_connected_account"]));
    const name = page.getByRole("textbox");
    await name.waitFor();
    await name.focus();
    await page.keyboard.press("End");
    await emit(page, "authorization-status", READY);
    await page.waitForFunction(() => document.querySelector(".setup-form input")?.closest("[inert]"));
    expect(await active(page)).toBe("Добавить компьютер");
    await page.keyboard.type("xyz");
    await page.keyboard.press("Enter");
    expect(await name.inputValue()).toBe("Мой компьютер");
    expect((await calls(page)).filter((c) => c === "start_authorization")).toEqual([]);
    await release(page, "get_connected_account");
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    expect(await active(page)).toBe("Компьютер подключён");
    expect(await bodyFocus(page)).toEqual([]);
    await page.context().close();
  });
  it("keeps the labels of a held setup form read, its tiles' only texts, and a press on a tile works nothing, by pointer or by assistive technology", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(null, ["get_connected_account"]));
    await page.locator(".setup-form").waitFor();
    await emit(page, "authorization-status", READY);
    await page.waitForFunction(() => document.querySelector(".setup-form input")?.closest("[inert]"));
    expect(await labelsRead(page)).toEqual([
      "Название компьютера",
      "Codex",
      "Claude Code",
      "Kimi",
      "OpenCode",
      "Во всех проектах",
      "Только в выбранных",
      "Запускать при входе",
    ]);
    await page.getByText("Claude Code").click({ force: true });
    await page.getByText("Только в выбранных").click({ force: true });
    await page.locator(".side-rail .setting-label").click({ force: true });
    // Pressed without a pointer, as assistive technology presses what it reads: a click sent to the label.
    await page.evaluate(() => {
      for (const label of document.querySelectorAll<HTMLElement>(".workspace label")) {
        if (/Claude Code|Только в выбранных|Запускать при входе/.test(label.textContent!)) label.click();
      }
    });
    await afterEffects(page);
    const checked = await page.locator(".workspace input:checked").evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value));
    expect(checked).toEqual(["codex", "all_projects"]);
    expect((await calls(page)).filter((c) => c === "set_launch_at_login")).toEqual([]);
    await page.context().close();
  });
});

describe("a status that goes away", () => {
  it("takes the connected view back to the setup form", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(READY, []));
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    await emit(page, "authorization-status", null);
    await page.locator(".setup-form").waitFor();
    expect(await page.getByRole("heading", { name: "Компьютер подключён" }).count()).toBe(0);
    await page.context().close();
  });
});
