// The update banner in Chromium against a fake host: an offer that the automatic check finds while a screen
// is shown (its answer held until the test lets it go) on the setup form and the connected view, in the
// window's smallest, narrow and default sizes; the setup form with the banner at the top, still needing no
// scrolling at the default size; and the banner's move to the top with the focus and a press on it under
// way. Screenshots are kept under test-results/banner/.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { hostWith } from "./connectedHost";
import { openPage, servedInChromium, tabTo } from "./harness";

const site = servedInChromium();

const OFFER = { rid: 7, version: "9.9.9", currentVersion: "3.1.4", date: null, body: "" };
// The update check answers once the test calls `__release()`; a later check finds the same.
const HELD_CHECK = `
  window.__answers["plugin:updater|check"] = () => new Promise((answer) => (window.__release = () => answer(${JSON.stringify(OFFER)})));`;
const release = (page: Page) => page.evaluate(() => (window as unknown as { __release(): void }).__release());
const asked = (page: Page, command: string) =>
  page.waitForFunction((c) => (window as unknown as { __calls: string[] }).__calls.includes(c), command);

const shots = join(__dirname, "../../test-results/banner");
mkdirSync(shots, { recursive: true });

describe("an update found while a screen is shown", () => {
  const SCREENS = [
    {
      screen: "setup form",
      snapshot: { authorization: null, launchAtLogin: true, nativeRuntime: true },
      shown: ".setup-form",
      // What the user is on: the computer's name, the field that a user fills first.
      focus: "input[name=displayName]",
    },
    {
      screen: "connected view",
      snapshot: undefined,
      shown: ".ready-workspace:not([hidden])",
      focus: ".status-panel button",
    },
  ];
  const SIZES = [
    { width: 680, height: 520, colorScheme: "dark" },
    { width: 780, height: 640, colorScheme: "light" },
    { width: 900, height: 640, colorScheme: "dark" },
  ] as const;

  for (const { screen, snapshot, shown, focus } of SCREENS) {
    for (const { width, height, colorScheme } of SIZES) {
      it.concurrent(`comes in sight without moving what the window shows: ${screen}, ${width} × ${height}`, async () => {
        const answers = snapshot ? { get_companion_snapshot: snapshot } : {};
        const { page } = await openPage(
          site.browser,
          site.origin,
          { locale: "ru-RU", colorScheme, viewport: { width, height } },
          hostWith(answers, HELD_CHECK),
        );
        await page.locator(shown).waitFor();
        await asked(page, "plugin:updater|check");
        await page.locator(focus).first().focus();
        // Every element the window shows, where it stands, and the focus, just before the offer comes.
        await page.evaluate(() => {
          const seen = [...document.querySelectorAll<HTMLElement>("body *")].filter((e) => {
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight;
          });
          (window as unknown as { __seen: unknown }).__seen = {
            scroll: scrollY,
            focused: document.activeElement,
            places: seen.map((e) => [e, e.getBoundingClientRect().top, e.getBoundingClientRect().left]),
          };
        });
        await release(page);
        await page.locator(".update-notice").waitFor({ state: "attached" });
        // At once where it is found: in the window, whole, and not under the footer's line or anything else.
        const found = await page.evaluate((fits) => {
          const notice = document.querySelector(".update-notice")!.getBoundingClientRect();
          const button = document.querySelector(".update-button")!.getBoundingClientRect();
          const hit = document.elementFromPoint(button.left + button.width / 2, button.top + button.height / 2);
          const line = document.querySelector(".version-button")!.getBoundingClientRect();
          const before = (window as unknown as { __seen: { scroll: number; focused: Element; places: [Element, number, number][] } })
            .__seen;
          const moved = before.places
            // The figure's face moves on its own (its eyes and mouth are animated): its box is checked, not them.
            .filter(([e]) => e.isConnected && !e.closest(".app-footer") && !e.parentElement?.closest(".mascot-face"))
            .map(([e, top, left]) => {
              const r = e.getBoundingClientRect();
              return { e: `${e.tagName}.${e.className}`, by: Math.max(Math.abs(r.top - top), Math.abs(r.left - left)) };
            })
            .filter(({ by }) => by > 4);
          return {
            inSight: notice.top >= 0 && notice.bottom <= innerHeight && notice.bottom <= line.top,
            reachable: hit?.closest(".update-button") !== null,
            moved,
            scrolled: scrollY - before.scroll,
            focusKept: document.activeElement === before.focused,
            // The default size holds the whole setup form, the banner included.
            scrolls: fits && document.documentElement.scrollHeight > innerHeight,
          };
        }, screen === "setup form" && width === 900);
        await page.screenshot({ path: join(shots, `${screen.replace(/ /g, "-")}-${width}x${height}.png`) });
        expect(found).toEqual({ inSight: true, reachable: true, moved: [], scrolled: 0, focusKept: true, scrolls: false });
        // By keyboard, from where the user is.
        await tabTo(page, "Установить");
        await page.context().close();
      });
    }
  }
});

describe("the banner's move to the top", () => {
  /** The setup form at the default size with the update check's answers that `checks` sets, once the automatic one is asked. */
  const setupFormChecked = async (checks: string) => {
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: 900, height: 640 } },
      hostWith({ get_companion_snapshot: { authorization: null, launchAtLogin: true, nativeRuntime: true } }, checks),
    );
    await page.locator(".setup-form").waitFor();
    await asked(page, "plugin:updater|check");
    return page;
  };

  it("leaves the setup form needing no scrolling at the default size with the banner at the top", async () => {
    // The automatic check finds nothing; the footer's check, which the user asks for, finds the offer.
    const checks = `
      let checks = 0;
      window.__answers["plugin:updater|check"] = () => (checks++ === 0 ? null : ${JSON.stringify(OFFER)});`;
    const page = await setupFormChecked(checks);
    await page.getByTitle("Проверить обновления").click();
    await page.locator(".app-shell > .update-region:first-child .update-notice").waitFor();
    await page.evaluate(() => document.fonts.ready);
    const height = await page.evaluate(() => ({ scroll: document.documentElement.scrollHeight, inner: innerHeight }));
    await page.screenshot({ path: join(shots, "setup-form-banner-at-top-900x640.png") });
    expect(height.scroll, JSON.stringify(height)).toBeLessThanOrEqual(height.inner);
    await page.context().close();
  });

  it("lets a press on «Установить» under way end in an installation when the footer's check answers meanwhile", async () => {
    // Each check answers when the test lets it go, in turn; the installation never ends.
    const checks = `
      const gates = [];
      window.__answers["plugin:updater|check"] = () => new Promise((answer) => gates.push(() => answer(${JSON.stringify(OFFER)})));
      window.__answers["plugin:updater|download_and_install"] = () => new Promise(() => {});
      window.__release = () => gates.shift()();`;
    const page = await setupFormChecked(checks);
    await release(page);
    const install = page.getByRole("button", { name: "Установить" });
    await page.locator(".update-region.at-foot .update-notice").waitFor();
    await page.getByTitle("Проверить обновления").click();
    await page.waitForFunction(
      () => (window as unknown as { __calls: string[] }).__calls.filter((c) => c === "plugin:updater|check").length === 2,
    );
    const box = (await install.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // The check the user asked for answers while the button is held down.
    await release(page);
    await page.getByText("Есть обновление — нажмите «Установить» вверху окна").waitFor();
    expect(await page.locator(".update-region.at-foot .update-notice").count()).toBe(1);
    await page.mouse.up();
    await page.getByText("Устанавливаем обновление…").waitFor();
    expect(await page.evaluate(() => (window as unknown as { __calls: string[] }).__calls)).toContain(
      "plugin:updater|download_and_install",
    );
    // Then at the top, the one banner there is.
    await page.locator(".app-shell > .update-region:first-child .update-notice").waitFor();
    expect(await page.locator(".update-notice").count()).toBe(1);
    await page.context().close();
  });
});
