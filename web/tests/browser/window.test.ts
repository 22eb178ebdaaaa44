// The window's own size (the alert's gap, the smallest window; each screen's fit is checked where its
// screenshots are made), the footer over a long page with larger text, the filled buttons' contrast in
// each state, and the footprint sheet as a modal dialog.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { contrast } from "../unit/contrast";
import { hostWith, STATES } from "./connectedHost";
import { emit, FAKE_HOST, openPage, servedInChromium } from "./harness";

const site = servedInChromium();

const DEFAULT = { width: 900, height: 640 };
const SMALLEST = { width: 680, height: 520 };
const AWAITING = { version: 1, phase: "awaiting_browser", requestId: "r-1", confirmationCode: "482913" };
const BROWSER_ALERT = "Браузер не открылся автоматически. Нажмите «Открыть браузер».";

/** The fake host: the snapshot's status, a start that reaches the code screen without a browser. */
function host(authorization: unknown): string {
  return `${FAKE_HOST}
    window.__answers.get_companion_snapshot = { authorization: ${JSON.stringify(authorization)}, launchAtLogin: false, nativeRuntime: true };
    window.__answers.start_authorization = () => ({ status: ${JSON.stringify(AWAITING)}, browserOpened: false });
    window.__answers.get_sync_overview = { installed: true, scheduled: true, state: "never", owner: "companion", nextRunAt: "2026-12-13T13:00:00Z" };`;
}

const box = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  });

const settled = async (page: Page) => {
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => undefined))));
};

describe("window size", () => {
  it.each([DEFAULT, SMALLEST])("keeps 16 px between the code screen's buttons and its alert at %j", async (viewport) => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport }, host(null));
    await page.getByRole("button", { name: "Подключить через браузер" }).click();
    await page.getByRole("alert").getByText(BROWSER_ALERT).waitFor();
    await settled(page);
    const buttons = await box(page, ".button-row");
    const alert = await box(page, ".inline-alert");
    expect(alert.top - buttons.bottom).toBeGreaterThanOrEqual(16);
    await page.context().close();
  });

  it("shows the main button of the setup form without scrolling in the smallest window", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport: SMALLEST }, host(null));
    await settled(page);
    const button = await box(page, ".setup-form .primary-button");
    expect(button.top).toBeGreaterThanOrEqual(0);
    expect(button.bottom).toBeLessThanOrEqual(SMALLEST.height);
    expect(await page.evaluate(() => scrollY)).toBe(0);
    await page.context().close();
  });
});

describe("the footer over a long page", () => {
  // The page zoomed as a user with larger text sets it: a window of 780 × 640 device pixels shows fewer
  // CSS pixels, and the check's failure wraps in the footer, which keeps its height.
  it.each([1.5, 2])("leaves no control that Tab brings into view under it at %d × zoom", async (zoom) => {
    const failedCheck = `window.__answers["plugin:updater|check"] = () => Promise.reject({ code: "offline", message: "нет сети" });`;
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: Math.round(780 / zoom), height: Math.round(640 / zoom) }, deviceScaleFactor: zoom },
      hostWith(STATES.attention, failedCheck),
    );
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    const footerHeight = () => page.locator(".app-footer").evaluate((e) => e.getBoundingClientRect().height);
    const alone = await footerHeight();
    await page.getByRole("button", { name: /Версия/ }).click();
    await page.locator(".version-status:not(:empty)").waitFor();
    await page.locator(".ready-head h1").focus();
    expect(await footerHeight()).toBe(alone);
    const stops: { name: string; top: number; bottom: number; footerTop: number }[] = [];
    for (let i = 0; i < 60; i += 1) {
      await page.keyboard.press("Tab");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const stop = await page.evaluate(() => {
        const e = document.activeElement as HTMLElement;
        if (e.closest(".app-footer")) return null;
        const r = e.getBoundingClientRect();
        const footerTop = document.querySelector(".app-footer")!.getBoundingClientRect().top;
        return { name: (e.getAttribute("aria-label") ?? e.textContent ?? "").trim(), top: r.top, bottom: r.bottom, footerTop };
      });
      if (stop === null) break;
      stops.push(stop);
    }
    // The view's controls to its last, each wholly in sight above the footer.
    expect(stops.length).toBeGreaterThan(8);
    expect(stops.filter((s) => s.top < 0 || s.bottom > s.footerTop)).toEqual([]);
    expect(await page.evaluate(() => scrollY)).toBeGreaterThan(0);
    await page.context().close();
  });
});

describe("the setup form with larger text", () => {
  // The tiles' own inputs are hidden; the focus on one shows the whole tile with its ring (2 px outline, 2 px
  // off), and the window brings that whole into sight above the footer.
  it.each([1.5, 2])("brings each control that Tab reaches into sight whole above the footer, a tile with its focus ring, at %d × zoom", async (zoom) => {
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: Math.round(900 / zoom), height: Math.round(640 / zoom) }, deviceScaleFactor: zoom },
      host(null),
    );
    await settled(page);
    const stops: { name: string; top: number; bottom: number; footerTop: number }[] = [];
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press("Tab");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const stop = await page.evaluate(() => {
        const e = document.activeElement as HTMLElement;
        if (!e.closest(".setup-form")) return e.closest(".app-footer") ? null : { name: "", top: 0, bottom: 0, footerTop: 0 };
        const tile = e.closest(".provider-option");
        const ring = tile ? 4 : 0;
        const r = (tile ?? e).getBoundingClientRect();
        const footerTop = document.querySelector(".app-footer")!.getBoundingClientRect().top;
        return { name: (tile ?? e).textContent!.trim() || e.getAttribute("name")!, top: r.top - ring, bottom: r.bottom + ring, footerTop };
      });
      if (stop === null) break;
      if (stop.name) stops.push(stop);
    }
    // The name, the four applications, the two scopes (one stop for the group), the main button.
    expect(stops.length).toBeGreaterThanOrEqual(7);
    expect(stops.filter((s) => s.top < 0 || s.bottom > s.footerTop)).toEqual([]);
    await page.context().close();
  });
});

describe("filled buttons", () => {
  // Every state a usable filled button can be in: the text keeps 4.5:1 against its own fill.
  it.each(["dark", "light"] as const)("keep their text readable in every state in the %s theme", async (colorScheme) => {
    const { page } = await openPage(site.browser, `${site.origin}/#fixture`, { colorScheme, viewport: { width: 1400, height: 900 } });
    const button = page.locator(`.theme-${colorScheme} .primary-button:not(:disabled)`).first();
    // Read once the state's colour transition has ended, never midway.
    const colours = () =>
      button.evaluate(async (el) => {
        await Promise.all(el.getAnimations().map((animation) => animation.finished));
        const style = getComputedStyle(el);
        return [style.color, style.backgroundColor];
      });
    const seen: Record<string, string[]> = {};
    await page.mouse.move(0, 0);
    seen.rest = await colours();
    await button.hover();
    seen.hover = await colours();
    await page.mouse.down();
    seen.pressed = await colours();
    await page.mouse.up();
    await page.mouse.move(0, 0);
    await button.evaluate((el) => (el as HTMLElement).blur());
    await page.keyboard.press("Tab");
    await button.focus();
    seen.focus = await colours();
    expect(seen.hover[1]).not.toBe(seen.rest[1]);
    for (const [state, [text, fill]] of Object.entries(seen)) {
      expect(contrast(text, fill), `${state}: ${text} on ${fill}`).toBeGreaterThanOrEqual(4.5);
    }
    await page.context().close();
  });
});

describe("footprint sheet", () => {
  async function openSheet(viewport = DEFAULT) {
    const opened = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport }, host(null));
    const opener = opened.page.getByRole("button", { name: /Подробно/ });
    await opener.focus();
    await opener.press("Enter");
    await opened.page.getByRole("dialog").waitFor();
    return opened;
  }
  const focusedName = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return { inDialog: !!el?.closest("[role=dialog]"), name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "" };
    });

  it("keeps Tab inside, closes on Escape and gives the focus back to Подробно…", async () => {
    const { page } = await openSheet();
    expect(await focusedName(page)).toEqual({ inDialog: true, name: "Закрыть" });
    await page.keyboard.press("Shift+Tab");
    expect(await focusedName(page)).toEqual({ inDialog: true, name: "Понятно" });
    // The body is a stop of its own: the keyboard scrolls it.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("sheet-body");
    await page.keyboard.press("End");
    await page.locator(".sheet-body").evaluate(
      (body) => new Promise<void>((done) => (body.scrollTop > 0 ? done() : body.addEventListener("scroll", () => done(), { once: true }))),
    );
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press("Tab");
      expect((await focusedName(page)).inDialog).toBe(true);
    }
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect((await focusedName(page)).name).toMatch(/^Подробно/);
    await page.context().close();
  });

  it("holds the page behind it still", async () => {
    // In the smallest window the page scrolls, and "Подробно…" lies below its first screen.
    const { page } = await openSheet(SMALLEST);
    const before = await page.evaluate(() => scrollY);
    expect(before).toBeGreaterThan(0);
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).overflowY)).toBe("hidden");
    await page.mouse.move(5, 5);
    await page.mouse.wheel(0, -400);
    await page.keyboard.press("Home");
    // Two frames: a scroll the wheel or the key caused has been applied by then.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.evaluate(() => scrollY)).toBe(before);
    await page.getByRole("button", { name: "Понятно" }).click();
    await page.mouse.wheel(0, -400);
    await page.waitForFunction((at) => scrollY < at, before);
    await page.context().close();
  });

  it("is not open again after a connection and a disconnection", async () => {
    const { page } = await openSheet();
    await emit(page, "authorization-status", { version: 1, phase: "ready", clientId: "c-1" });
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    await emit(page, "authorization-status", { version: 1, phase: "action_required", reason: "redemption_failed" });
    await page.getByRole("heading", { name: "Не удалось завершить подключение" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.context().close();
  });
});
