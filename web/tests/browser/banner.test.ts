// The update banner in Chromium against a fake host. An offer that the automatic check finds while a screen
// is shown (its answer held until the test lets it go) on the setup form, the code screen and the connected
// view, in the window's smallest, narrow and default sizes and with larger text: it comes into the footer's
// line, and every control the pointer could reach stays where it was and reachable. A press on «Установить»
// that was on its way before the offer came counts for nothing. After each move to the top (the footer's
// check, a hidden window shown again, the next screen, a focus inside it) the whole offer is in sight. And
// the setup form with the banner at the top still needs no scrolling at the default size; a press under
// way is not cut off by a move. Screenshots are kept under test-results/banner/.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { hostWith } from "./connectedHost";
import { accessibilityTree, afterEffects, openPage, servedInChromium, tabTo } from "./harness";

const site = servedInChromium();

const OFFER = { rid: 7, version: "9.9.9", currentVersion: "3.1.4", date: null, body: "" };
// Each update check answers with the offer once the test calls `__release()`, in turn; an installation
// never ends.
const HELD_CHECKS = `
  const gates = [];
  window.__answers["plugin:updater|check"] = () => new Promise((answer) => gates.push(() => answer(${JSON.stringify(OFFER)})));
  window.__answers["plugin:updater|download_and_install"] = () => new Promise(() => {});
  window.__release = () => gates.shift()();`;
const release = (page: Page) => page.evaluate(() => (window as unknown as { __release(): void }).__release());
const calls = (page: Page, command: string) =>
  page.evaluate((c) => (window as unknown as { __calls: string[] }).__calls.filter((call) => call === c).length, command);
/** Waits until the update check has been asked for `times` times in all. */
const asked = (page: Page, times = 1) =>
  page.waitForFunction(
    (n) => (window as unknown as { __calls: string[] }).__calls.filter((c) => c === "plugin:updater|check").length >= n,
    times,
  );
/** Waits until the offer, where it now stands, takes presses: its button no longer reads unavailable. */
const takesPresses = (page: Page) => page.locator(".update-button:not([aria-disabled])").waitFor();
const TOP = ".app-shell > .update-region:first-child .update-notice";
const FOOT = ".update-region.at-foot .update-notice";

const AWAITING = { version: 1, phase: "awaiting_browser", requestId: "r-1", confirmationCode: "482913" };
const SCREENS = [
  { screen: "setup form", answers: { get_companion_snapshot: { authorization: null, launchAtLogin: true, nativeRuntime: true } }, shown: ".setup-form" },
  { screen: "code screen", answers: { get_companion_snapshot: { authorization: AWAITING, launchAtLogin: true, nativeRuntime: true } }, shown: ".confirmation-code" },
  { screen: "connected view", answers: {}, shown: ".ready-workspace:not([hidden])" },
];

/** Opens `screen` in a window of `width` × `height` device pixels at `zoom`, the automatic check asked (`checks` answers it). */
async function opened(
  screen: (typeof SCREENS)[number],
  width: number,
  height: number,
  {
    zoom = 1,
    colorScheme = "dark",
    checks = HELD_CHECKS,
    locale = "ru-RU",
  }: { zoom?: number; colorScheme?: "dark" | "light"; checks?: string; locale?: "ru-RU" | "en-US" } = {},
) {
  const { page } = await openPage(
    site.browser,
    site.origin,
    { locale, colorScheme, viewport: { width: Math.round(width / zoom), height: Math.round(height / zoom) }, deviceScaleFactor: zoom },
    hostWith(screen.answers, checks),
  );
  await page.locator(screen.shown).waitFor();
  await asked(page);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

/** Where the whole offer stands in the window, and whether a press at the middle of its button reaches it. */
const offerInSight = (page: Page) =>
  page.evaluate(() => {
    const notice = document.querySelector(".update-notice")!.getBoundingClientRect();
    const button = document.querySelector(".update-button")!.getBoundingClientRect();
    const hit = document.elementFromPoint(button.left + button.width / 2, button.top + button.height / 2);
    return { whole: notice.top >= 0 && notice.bottom <= innerHeight, reachable: !!hit?.closest(".update-button") };
  });

/** Hides the window and shows it again, as the tray does, to the page. */
const hideAndShow = (page: Page) =>
  page.evaluate(() => {
    for (const state of ["hidden", "visible"]) {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
      document.dispatchEvent(new Event("visibilitychange"));
    }
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

const shots = join(__dirname, "../../test-results/banner");
mkdirSync(shots, { recursive: true });

describe("an update found while a screen is shown", () => {
  const SIZES = [
    { width: 680, height: 520, zoom: 1, colorScheme: "dark" },
    { width: 780, height: 640, zoom: 1, colorScheme: "light" },
    { width: 900, height: 640, zoom: 1, colorScheme: "dark" },
    { width: 900, height: 640, zoom: 1.5, colorScheme: "light" },
    { width: 680, height: 520, zoom: 2, colorScheme: "dark" },
  ] as const;

  for (const screen of SCREENS) {
    for (const { width, height, zoom, colorScheme } of SIZES) {
      it.concurrent(`comes into the footer's line and takes no room: ${screen.screen}, ${width} × ${height} at ${zoom} ×`, async () => {
        const page = await opened(screen, width, height, { zoom, colorScheme });
        // The user near the screen's foot: on its lowest control that the window shows whole.
        await page.evaluate(() => {
          const footer = document.querySelector(".app-footer")!.getBoundingClientRect().top;
          const controls = [...document.querySelectorAll<HTMLElement>("main button, main input:not(.visually-hidden), main a[href]")].filter((e) => {
            const r = e.getBoundingClientRect();
            return !e.closest("[inert]") && !e.matches(":disabled") && r.height > 0 && r.top >= 0 && r.bottom <= footer;
          });
          controls.at(-1)?.focus({ preventScroll: true });
        });
        // Every control the window shows, where it stands and whether a press at its middle reaches it.
        const survey = () =>
          page.evaluate(() => {
            const controls = [
              ...document.querySelectorAll<HTMLElement>("button, a[href], input:not(.visually-hidden), label, summary, [tabindex]:not([tabindex='-1'])"),
            ].filter((e) => !e.closest(".carried"));
            return {
              scroll: scrollY,
              footer: document.querySelector(".app-footer")!.getBoundingClientRect().height,
              focused: document.activeElement === document.body ? "(page)" : (document.activeElement?.textContent ?? ""),
              controls: controls.map((e, i) => {
                const r = e.getBoundingClientRect();
                const hit = r.height > 0 ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
                return {
                  name: `${i} ${(e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 40)}`,
                  top: r.top,
                  left: r.left,
                  reachable: !!hit && (hit === e || e.contains(hit)),
                  footer: !!e.closest(".app-footer"),
                };
              }),
            };
          });
        const before = await survey();
        await release(page);
        await page.locator(FOOT).waitFor();
        // Measured once the effects of the drawing that brought it have run: whatever they move is seen.
        await afterEffects(page);
        const after = await survey();
        await page.screenshot({ path: join(shots, `${screen.screen.replace(/ /g, "-")}-${width}x${height}-${zoom}x.png`) });
        expect(await offerInSight(page)).toEqual({ whole: true, reachable: true });
        expect({ scroll: after.scroll, footer: after.footer, focused: after.focused }).toEqual({
          scroll: before.scroll,
          footer: before.footer,
          focused: before.focused,
        });
        // What the pointer reached it still reaches; nothing of the page moved (the footer's line makes room
        // for the offer only where its end has none).
        const reached = before.controls.filter((c) => c.reachable).map((c) => c.name);
        expect(reached.length).toBeGreaterThanOrEqual(3);
        expect(after.controls.filter((c) => c.reachable).map((c) => c.name)).toEqual(reached);
        const moved = after.controls.filter((c, i) => !c.footer && Math.max(Math.abs(c.top - before.controls[i].top), Math.abs(c.left - before.controls[i].left)) > 1);
        expect(moved).toEqual([]);
        // By keyboard, from where the user is.
        await tabTo(page, "Установить");
        await page.context().close();
      });
    }
  }

  it("counts no press on «Установить» that began before the offer had stood in sight where it is", async () => {
    const page = await opened(SCREENS[0], 680, 520);
    const input = await page.context().newCDPSession(page);
    // A press at the middle of the button that began at the page's moment `began` (its clock's
    // milliseconds) and ends once the button reads available.
    const press = async (began: number) => {
      const box = (await page.locator(".update-button").boundingBox())!;
      const origin = await page.evaluate(() => performance.timeOrigin);
      const point = { x: box.x + box.width / 2, y: box.y + box.height / 2, button: "left" as const, clickCount: 1 };
      await input.send("Input.dispatchMouseEvent", { type: "mousePressed", ...point, timestamp: (origin + began) / 1000 });
      await takesPresses(page);
      await input.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...point });
    };
    const now = () => page.evaluate(() => performance.now());
    // Pressed as the offer came into the footer's line: the press lands on it after it is drawn.
    const aimed = await now();
    await release(page);
    await page.locator(FOOT).waitFor();
    await afterEffects(page);
    await press(aimed);
    // Moved to the top by the footer's check: a press begun before the move, where it now stands.
    await page.getByTitle("Проверить обновления").click();
    await asked(page, 2);
    const beforeMove = await now();
    await release(page);
    await page.locator(TOP).waitFor();
    await afterEffects(page);
    await press(beforeMove);
    expect(await calls(page, "plugin:updater|download_and_install")).toBe(0);
    expect(await page.locator(".update-notice").textContent()).toContain("Доступно обновление");
    // A press once it has stood there a moment installs.
    await press(await now());
    await page.locator(".update-notice").getByText("Устанавливаем обновление…").waitFor();
    expect(await calls(page, "plugin:updater|download_and_install")).toBe(1);
    await page.context().close();
  });

  it("counts a press on «Установить» whose input's clock stands far behind the page's, once the offer has stood in sight", async () => {
    const page = await opened(SCREENS[0], 900, 640);
    await release(page);
    await page.locator(FOOT).waitFor();
    await takesPresses(page);
    // The display server's milliseconds, 32 bits, wrapped after 49.7 days of its clock: the toolkit hands
    // the page an input time as far behind.
    const input = await page.context().newCDPSession(page);
    const box = (await page.locator(".update-button").boundingBox())!;
    const { origin, now } = await page.evaluate(() => ({ origin: performance.timeOrigin, now: performance.now() }));
    const point = { x: box.x + box.width / 2, y: box.y + box.height / 2, button: "left" as const, clickCount: 1 };
    const timestamp = (origin + now - 2 ** 32) / 1000;
    await input.send("Input.dispatchMouseEvent", { type: "mousePressed", ...point, timestamp });
    await input.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...point, timestamp });
    // The click has been handled by now, and whatever it drew is drawn once the page's effects have run.
    await afterEffects(page);
    expect(await page.locator(".update-notice").textContent()).toContain("Устанавливаем обновление…");
    expect(await calls(page, "plugin:updater|download_and_install")).toBe(1);
    await page.context().close();
  });
});

// The window's sizes from the default one down to the smallest at 200 % zoom (340 px wide), where the
// footer's own controls are measured.
const FOOTER_SIZES = [
  { width: 900, height: 640, zoom: 1 },
  { width: 900, height: 640, zoom: 1.5 },
  { width: 900, height: 640, zoom: 2 },
  { width: 780, height: 640, zoom: 1 },
  { width: 680, height: 520, zoom: 1 },
  { width: 680, height: 520, zoom: 1.5 },
  { width: 680, height: 520, zoom: 2 },
] as const;

describe("the footer's own controls beside the offer", () => {
  const SIZES = FOOTER_SIZES;
  // An installation that fails once the test calls `__failInstall()`.
  const FAILING_INSTALL = `${HELD_CHECKS}
    window.__answers["plugin:updater|download_and_install"] = () =>
      new Promise((_, fail) => (window.__failInstall = () => fail({ code: "install_failed", message: "нет" })));`;
  /**
   * The footer's height, where each of its own controls stands, and of the offer (when it is in the
   * footer): its words that the window shows (whole, not clipped away), how far its first visible part
   * stands from its edge, and whether it keeps clear of the controls.
   */
  const footer = (page: Page) =>
    page.evaluate(() => {
      const box = (e: Element) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      };
      const controls = [...document.querySelectorAll(".app-footer .footer-line button")];
      const notice = document.querySelector<HTMLElement>(".app-footer .update-notice");
      const shown = (e: Element) => {
        for (let up: Element | null = e; up && up !== notice!.parentElement; up = up.parentElement) {
          const style = getComputedStyle(up);
          if (style.clipPath !== "none" || style.display === "none" || style.visibility === "hidden") return false;
        }
        const r = e.getBoundingClientRect();
        return r.width > 1 && r.height > 1 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
      };
      const parts = notice ? [...notice.querySelectorAll("*")].filter((e) => (e.children.length === 0 || e.matches("svg, button")) && !e.closest("svg *") && shown(e)) : [];
      const words = parts.filter((e) => e.textContent!.trim() && e.scrollWidth <= e.clientWidth + 1).map((e) => e.textContent!.trim());
      const edge = notice ? notice.getBoundingClientRect() : null;
      const lastControl = controls.at(-1)!.getBoundingClientRect();
      return {
        height: document.querySelector(".app-footer")!.getBoundingClientRect().height,
        controls: controls.map((e) => ({ name: e.textContent!.trim(), ...box(e) })),
        words: words.join(" "),
        // From the pill's left edge to the first thing it shows: its border and padding, no empty stub.
        lead: edge ? Math.min(...parts.map((e) => e.getBoundingClientRect().left)) - edge.left : 0,
        clear: edge ? edge.left >= lastControl.right && edge.top >= document.querySelector(".app-footer")!.getBoundingClientRect().top - 4 : true,
      };
    });

  for (const { width, height, zoom } of SIZES) {
    it.concurrent(`stay where they stand as the offer comes, installs, fails and goes, ${width} × ${height} at ${zoom} ×`, async () => {
      const page = await opened(SCREENS[0], width, height, { zoom, checks: FAILING_INSTALL });
      const before = await footer(page);
      const stands = (now: Awaited<ReturnType<typeof footer>>, when: string) => {
        expect({ height: now.height, controls: now.controls }, when).toEqual({ height: before.height, controls: before.controls });
        expect(now.clear, when).toBe(true);
        // Its border and padding, 9 px at most.
        expect(now.lead, when).toBeLessThanOrEqual(9);
      };
      await release(page);
      await page.locator(FOOT).waitFor();
      await afterEffects(page);
      stands(await footer(page), "offered");
      await takesPresses(page);
      // Where it stands: a click of the driver's own would first scroll the page about.
      const button = (await page.locator(".update-button").boundingBox())!;
      await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
      await page.locator(".update-notice .spinner").waitFor();
      await afterEffects(page);
      const installing = await footer(page);
      stands(installing, "installing");
      expect(installing.words).toMatch(/Устанавливаем обновление…|Установка…/);
      await page.evaluate(() => (window as unknown as { __failInstall(): void }).__failInstall());
      await page.locator(".update-notice.update-failed").waitFor();
      await afterEffects(page);
      const failed = await footer(page);
      await page.screenshot({ path: join(shots, `footer-failed-${width}x${height}-${zoom}x.png`) });
      stands(failed, "failed");
      expect(failed.words).toContain("Не удалось установить");
      await hideAndShow(page);
      await page.locator(TOP).waitFor();
      await afterEffects(page);
      stands(await footer(page), "gone to the top");
      await page.context().close();
    });
  }
});

describe("the footer's own controls beside the check's status", () => {
  // The other language's texts too, at the default size and the smallest.
  const SIZES = [
    ...FOOTER_SIZES.map((size) => ({ ...size, locale: "ru-RU" as const })),
    { width: 900, height: 640, zoom: 1, locale: "en-US" as const },
    { width: 680, height: 520, zoom: 2, locale: "en-US" as const },
  ];
  const TEXTS = {
    "ru-RU": {
      checking: "Проверяем обновления…",
      current: "Установлена последняя версия",
      failed: "Не удалось проверить обновления. Проверьте сеть и нажмите ещё раз",
      available: "Есть обновление — нажмите «Установить» вверху окна",
    },
    "en-US": {
      checking: "Checking for updates…",
      current: "The latest version is installed",
      failed: "The update check failed. Check the network and press again",
      available: "An update is available — press «Install» at the top of the window",
    },
  } as const;
  // Each update check answers as the test tells `__answer(kind)`, in turn: nothing new, the offer, or a
  // failure; an installation never ends.
  const ANSWERED_CHECKS = `
    const gates = [];
    window.__answers["plugin:updater|check"] = () => new Promise((answer, fail) =>
      gates.push((kind) => (kind === "failed" ? fail({ code: "network", message: "нет" }) : answer(kind === "available" ? ${JSON.stringify(OFFER)} : null))));
    window.__answers["plugin:updater|download_and_install"] = () => new Promise(() => {});
    window.__answer = (kind) => gates.shift()(kind);`;
  const answer = (page: Page, kind: "current" | "failed" | "available") =>
    page.evaluate((k) => (window as unknown as { __answer(kind: string): void }).__answer(k), kind);
  const saying = (page: Page, text: string) => page.waitForFunction((t) => document.querySelector(".version-status")?.textContent === t, text);
  /**
   * The footer's height, where each of its controls stands, and the check's status: its text, its live
   * region, and whether its lines as drawn are all in sight (nothing clips them away), inside the footer
   * and clear of the controls.
   */
  const footer = (page: Page) =>
    page.evaluate(() => {
      const element = document.querySelector(".app-footer")!;
      const bounds = element.getBoundingClientRect();
      const controls = [...element.querySelectorAll(".footer-line button")].map((e) => {
        const r = e.getBoundingClientRect();
        return { name: e.textContent!.trim(), left: r.left, top: r.top, width: r.width, height: r.height };
      });
      const status = element.querySelector<HTMLElement>(".version-status")!;
      const text = document.createRange();
      text.selectNodeContents(status);
      const lines = [...text.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      const within = (r: DOMRect, box: { left: number; top: number; right: number; bottom: number }) =>
        r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      let seen = lines.length > 0;
      for (let up: HTMLElement | null = status; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.clipPath !== "none" || style.visibility === "hidden" || style.opacity === "0") seen = false;
        if (style.overflowX !== "visible" || style.overflowY !== "visible") seen &&= lines.every((r) => within(r, up!.getBoundingClientRect()));
      }
      const apart = (r: DOMRect, c: { left: number; top: number; width: number; height: number }) =>
        r.right <= c.left || r.left >= c.left + c.width || r.bottom <= c.top || r.top >= c.top + c.height;
      return {
        height: bounds.height,
        controls,
        text: status.textContent,
        live: status.getAttribute("aria-live"),
        seen: seen && lines.every((r) => within(r, bounds) && within(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight })),
        clear: lines.every((r) => controls.every((c) => apart(r, c))),
        size: parseFloat(getComputedStyle(status).fontSize),
      };
    });

  for (const { width, height, zoom, locale } of SIZES) {
    it.concurrent(`stay where they stand as the status comes, changes and goes, ${locale} ${width} × ${height} at ${zoom} ×`, async () => {
      const page = await opened(SCREENS[0], width, height, { zoom, locale, checks: ANSWERED_CHECKS });
      // The automatic check finds nothing, and says nothing.
      await answer(page, "current");
      await afterEffects(page);
      const before = await footer(page);
      expect({ text: before.text, live: before.live }).toEqual({ text: "", live: "polite" });
      const says = async (text: string, when: string) => {
        await saying(page, text);
        await afterEffects(page);
        const now = await footer(page);
        expect({ height: now.height, controls: now.controls }, when).toEqual({ height: before.height, controls: before.controls });
        expect({ live: now.live, seen: now.seen, clear: now.clear }, when).toEqual({ live: "polite", seen: text !== "", clear: true });
        expect(now.size, when).toBeGreaterThanOrEqual(10);
      };
      const version = before.controls[0];
      let checks = 1;
      for (const kind of ["current", "failed", "available"] as const) {
        // Each press where the version button stood before anything was said.
        await page.mouse.click(version.left + version.width / 2, version.top + version.height / 2);
        await asked(page, ++checks);
        await says(TEXTS[locale].checking, `checking before ${kind}`);
        await answer(page, kind);
        await says(TEXTS[locale][kind], kind);
      }
      await page.screenshot({ path: join(shots, `footer-status-${locale}-${width}x${height}-${zoom}x.png`) });
      // It goes as the offer it told of, at the top, is installed.
      await page.locator(TOP).waitFor();
      await takesPresses(page);
      await page.locator(".update-button").click();
      await says("", "gone");
      await page.context().close();
    });
  }
});

describe("the banner's move to the top", () => {
  // How the offer is sent to the top while the page is scrolled to its end.
  const MOVES: { move: string; focusInIt?: boolean; by(page: Page): Promise<unknown> }[] = [
    {
      move: "the footer's check",
      by: async (page) => {
        await page.getByTitle("Проверить обновления").click();
        await asked(page, 2);
        await release(page);
      },
    },
    { move: "a hidden window shown again", by: hideAndShow },
    {
      move: "the footer's check with the focus on «Установить»",
      focusInIt: true,
      by: async (page) => {
        // Pressed by script, so that the focus stays where it is.
        await page.locator(".version-button").evaluate((button: HTMLElement) => button.click());
        await asked(page, 2);
        await release(page);
      },
    },
  ];

  for (const screen of [SCREENS[0], SCREENS[2]]) {
    for (const { move, focusInIt, by } of MOVES) {
      it.concurrent(`stands whole in sight after ${move}, the ${screen.screen} scrolled to its end at 680 × 520`, async () => {
        const page = await opened(screen, 680, 520);
        await release(page);
        await page.locator(FOOT).waitFor();
        if (focusInIt) await page.locator(".update-button").focus();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.waitForFunction(() => scrollY > 0);
        await by(page);
        await page.locator(TOP).waitFor();
        await afterEffects(page);
        expect(await offerInSight(page)).toEqual({ whole: true, reachable: true });
        if (focusInIt) expect(await page.evaluate(() => document.activeElement?.className)).toBe("update-button");
        // Told once: only the region that never moves says it.
        const told = (await accessibilityTree(page)).filter((n) => n.role === "StaticText" && String(n.name).startsWith("Доступно обновление"));
        expect(told.map((n) => n.live ?? "none").sort()).toEqual(["none", "polite"]);
        await page.context().close();
      });
    }
  }

  // The offer already at the top; the user scrolls to the page's end and asks the footer's check, which
  // finds it and says to press «Установить» at the window's top.
  for (const screen of [SCREENS[0], SCREENS[2]]) {
    for (const reducedMotion of ["no-preference", "reduce"] as const) {
      it.concurrent(`is brought whole into sight when the footer's check finds it, the ${screen.screen} scrolled to its end at 680 × 520, motion ${reducedMotion}`, async () => {
        const page = await opened(screen, 680, 520);
        await page.emulateMedia({ reducedMotion });
        await release(page);
        await page.locator(FOOT).waitFor();
        await hideAndShow(page);
        await page.locator(TOP).waitFor();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.waitForFunction(() => scrollY > 0);
        expect((await offerInSight(page)).whole).toBe(false);
        await page.getByTitle("Проверить обновления").click();
        await asked(page, 2);
        await release(page);
        await page.getByText("Есть обновление — нажмите «Установить» вверху окна").waitFor();
        await afterEffects(page);
        expect(await offerInSight(page)).toEqual({ whole: true, reachable: true });
        await page.context().close();
      });
    }
  }

  it("takes the top with the code screen and stands whole in sight with it", async () => {
    const page = await opened(SCREENS[0], 680, 520);
    await page.evaluate(() => {
      (window as unknown as { __answers: Record<string, unknown> }).__answers.start_authorization = {
        status: { version: 1, phase: "awaiting_browser", requestId: "r-1", confirmationCode: "482913" },
        browserOpened: true,
      };
    });
    await release(page);
    await page.locator(FOOT).waitFor();
    await page.getByRole("button", { name: "Подключить через браузер" }).click();
    await page.locator(".confirmation-code").waitFor();
    await page.locator(TOP).waitFor();
    await afterEffects(page);
    expect(await offerInSight(page)).toEqual({ whole: true, reachable: true });
    // The code itself is in sight with it.
    const code = await page.locator(".confirmation-code").boundingBox();
    expect(code!.y + code!.height).toBeLessThanOrEqual(await page.evaluate(() => document.querySelector(".app-footer")!.getBoundingClientRect().top));
    await page.screenshot({ path: join(shots, "code-screen-banner-at-top-680x520.png") });
    await page.context().close();
  });

  it("leaves the setup form needing no scrolling at the default size with the banner at the top", async () => {
    // The automatic check finds nothing; the footer's check, which the user asks for, finds the offer.
    const checks = `
      let checks = 0;
      window.__answers["plugin:updater|check"] = () => (checks++ === 0 ? null : ${JSON.stringify(OFFER)});`;
    const page = await opened(SCREENS[0], 900, 640, { checks });
    // The hint under the main button, as far under it whatever the form's spacing.
    const hintGap = () =>
      page.evaluate(() => document.querySelector(".form-hint")!.getBoundingClientRect().top - document.querySelector(".setup-form .primary-button")!.getBoundingClientRect().bottom);
    const gapAlone = await hintGap();
    await page.getByTitle("Проверить обновления").click();
    await page.locator(TOP).waitFor();
    await afterEffects(page);
    const height = await page.evaluate(() => ({ scroll: document.documentElement.scrollHeight, inner: innerHeight }));
    await page.screenshot({ path: join(shots, "setup-form-banner-at-top-900x640.png") });
    expect(height.scroll, JSON.stringify(height)).toBeLessThanOrEqual(height.inner);
    expect(await hintGap()).toBe(gapAlone);
    await page.context().close();
  });

  it("lets a press on «Установить» under way end in an installation when the footer's check answers meanwhile", async () => {
    const page = await opened(SCREENS[0], 900, 640);
    await release(page);
    const install = page.getByRole("button", { name: "Установить" });
    await page.locator(FOOT).waitFor();
    await page.getByTitle("Проверить обновления").click();
    await asked(page, 2);
    await takesPresses(page);
    const box = (await install.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // The check the user asked for answers while the button is held down.
    await release(page);
    await page.getByText("Есть обновление — нажмите «Установить» вверху окна").waitFor();
    expect(await page.locator(FOOT).count()).toBe(1);
    await page.mouse.up();
    await page.locator(".update-notice").getByText("Устанавливаем обновление…").waitFor();
    expect(await calls(page, "plugin:updater|download_and_install")).toBe(1);
    // Then at the top, the one banner there is.
    await page.locator(TOP).waitFor();
    expect(await page.locator(".update-notice").count()).toBe(1);
    await page.context().close();
  });
});
