// The connected view in Chromium against a fake host: its states in both
// themes and both widths (kept as screenshots), its layout, text-only service
// texts, and the figure's frame loop following the window's visibility.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BASE, hostWith, STATES, XSS } from "./connectedHost";
import {
  active,
  afterEffects,
  badFrames,
  closeFrames,
  emit,
  FRAME_LOG,
  framesOf,
  openPage,
  servedInChromium,
  tabTo,
  UNTIL_CLOSED,
  WATCH_FOCUS,
} from "./harness";

const site = servedInChromium();

async function openConnected(page: Page) {
  await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
  await page.locator(".sync-title").waitFor();
  await page.locator(".first-use").waitFor();
  await page.evaluate(() => document.fonts.ready);
}

const css = (page: Page, selector: string, property: string) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe("connected view", () => {
  const out = join(__dirname, "../../test-results/connected");
  mkdirSync(out, { recursive: true });

  for (const [name, answers] of Object.entries(STATES)) {
    for (const colorScheme of ["dark", "light"] as const) {
      it(`${name} in the ${colorScheme} theme at 900 × 640 and 780 px`, async () => {
        const extra =
          name === "confirmation"
            ? `window.__answers.disconnect_computer = () => Promise.reject({ code: "sync_running", message: "Дождитесь конца синхронизации: она идёт сейчас." });`
            : "";
        const { page, violations } = await openPage(
          site.browser,
          site.origin,
          { locale: "ru-RU", colorScheme, reducedMotion: "reduce", viewport: { width: 900, height: 640 } },
          hostWith(answers, extra),
        );
        await openConnected(page);
        if (name === "ok") await page.getByText("Всё работает · 2 приложения").waitFor();
        if (name === "problem") await page.getByText("Не всё работает: 2 из 3 приложений").waitFor();
        if (name === "attention") {
          await page.locator(".attention-item").nth(4).waitFor();
          await page.locator(".terminal-notice").waitFor();
        }
        if (name === "consents") await page.locator(".consent-item").nth(1).waitFor();
        if (name === "confirmation") {
          await page.getByRole("button", { name: "Отключить этот компьютер" }).click();
          await page.getByRole("button", { name: "Отключить", exact: true }).click();
          await page.getByText("Дождитесь конца синхронизации: она идёт сейчас.").waitFor();
          await page.getByRole("alertdialog").scrollIntoViewIfNeeded();
        }
        expect(parseFloat(await css(page, ".ready-workspace", "width"))).toBe(600);
        await page.screenshot({ path: join(out, `${name}-${colorScheme}-900.png`) });
        await page.screenshot({ path: join(out, `${name}-${colorScheme}-900-full.png`), fullPage: true });
        await page.setViewportSize({ width: 780, height: 640 });
        // The narrow column follows once the page has seen the new size.
        await page.waitForFunction(() => getComputedStyle(document.querySelector(".ready-workspace")!).width === "560px");
        await page.screenshot({ path: join(out, `${name}-${colorScheme}-780-full.png`), fullPage: true });
        expect(violations).toEqual([]);
        await page.context().close();
      });
    }
  }

  it("puts the panels in their order", async () => {
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU" },
      hostWith({ ...STATES.attention, ...STATES.consents }),
    );
    await openConnected(page);
    await page.locator(".consent-item").first().waitFor();
    await page.locator(".attention-item").first().waitFor();
    await page.locator(".terminal-notice").waitFor();
    const order = await page.$$eval(".ready-state > :not(.panel-place)", (els) => els.map((el) => el.className));
    expect(order).toEqual([
      "ready-head",
      "terminal-notice-region",
      "attention-panel",
      "status-panel status-ok",
      "first-use",
      "ready-settings",
      "consent-panel",
      "connected-account",
      "late-panels",
    ]);
    await page.context().close();
  });

  it("keeps its empty live regions in the page, taking no room", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith({}));
    await openConnected(page);
    const regions = await page.evaluate(() =>
      [".update-region", ".update-region.at-foot", ".version-status", ".terminal-notice-region"].map((selector) => {
        const e = document.querySelector(selector)!;
        const box = e.getBoundingClientRect();
        return { selector, text: e.textContent, display: getComputedStyle(e).display, room: box.width * box.height <= 1 };
      }),
    );
    for (const region of regions) {
      expect(region.text, region.selector).toBe("");
      expect(region.display, region.selector).not.toBe("none");
      expect(region.room, region.selector).toBe(true);
    }
    // The footer's two neighbours keep the gap they had with no status between them.
    const gap = await page.evaluate(() => {
      const version = document.querySelector(".version-button")!.getBoundingClientRect();
      const languages = document.querySelector(".language-switch")!.getBoundingClientRect();
      return languages.left - version.right;
    });
    expect(gap).toBeCloseTo(20, 0);
    await page.context().close();
  });

  it("scrolls a long attention list and opens its items", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(STATES.attention, `window.__answers.open_attention = () => null;`));
    await openConnected(page);
    const list = page.locator(".attention-list");
    await page.locator(".attention-item").nth(4).waitFor();
    const box = await list.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
    expect(box.client).toBe(216);
    expect(box.scroll).toBeGreaterThan(216);
    expect(await page.locator(".attention-count").textContent()).toBe("5");
    await page.getByRole("button", { name: "Открыть" }).nth(2).click();
    await page.waitForFunction(() =>
      (window as unknown as { __calls: string[] }).__calls.includes("open_attention"),
    );
    const opened = await page.evaluate(() =>
      (window as unknown as { __invocations: Array<{ cmd: string; args: unknown }> }).__invocations.filter((i) => i.cmd === "open_attention"),
    );
    expect(opened).toEqual([{ cmd: "open_attention", args: { id: "n-2" } }]);
    await page.context().close();
  });

  it("shows a consent's markup as text and runs none of it", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(STATES.consents));
    await openConnected(page);
    await page.getByText(XSS).waitFor();
    expect(await page.locator(".consent-panel img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: boolean }).__pwned)).toBeUndefined();
    expect(violations).toEqual([]);
    await page.context().close();
  });
});

// What the service may send: titles and details of up to 200 characters, a URL as a detail, one
// word longer than any line.
const URL_120 = `https://tools.example.com/mcp/servers/${"a1b2c3d4e5".repeat(8)}?team=north`;
const WORD_80 = "Синхронизация".repeat(6).slice(0, 80);
const LONG: Record<string, unknown> = {
  get_connected_account: { organizationName: WORD_80, ownerName: WORD_80, computerName: WORD_80 },
  ended_terminal_connection: "client-from-terminal",
  get_notification_settings: {
    onThisComputer: true, enabled: true, ownerKnown: true, permitted: false, permission: "denied",
    recent: [{ id: "n-1", title: WORD_80, body: URL_120, url: URL_120, path: "/work/1" },
      { id: "n-2", title: "Вам назначили задачу", body: "Короткий текст", url: URL_120, path: "/work/2" }],
  },
  pending_consents: [
    { key: "m-1", kind: "mcp", title: WORD_80, detail: URL_120 },
    { key: "m-2", kind: "mcp", title: `${WORD_80} ${WORD_80}`.slice(0, 200), detail: `${URL_120} ${URL_120}`.slice(0, 200) },
  ],
  last_connection_check: {
    checkedAt: "2026-12-05T09:08:00Z",
    apps: [{ provider: "codex", status: "failed", reason: null, services: [{ service: "agentMemory", status: "failed", reason: "x", message: URL_120 }] }],
  },
};

/** Where every button and the page's width stand against the window, at the current size. */
const fit = (page: Page) =>
  page.evaluate(() => {
    const inside = (inner: DOMRect, outer: DOMRect) =>
      inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    const window_ = new DOMRect(0, 0, innerWidth, innerHeight);
    const buttons = [...document.querySelectorAll<HTMLElement>(".ready-workspace button")].filter((b) => b.getClientRects().length > 0);
    const panelOf = (b: Element) => b.closest(".consent-panel, .attention-panel, .status-panel, .connected-account, .setting-action");
    // The attention list scrolls: its buttons must lie inside what it shows, not beside it.
    const shownBy = (b: Element) => {
      const list = b.closest(".attention-list");
      if (!list) return null;
      const box = list.getBoundingClientRect();
      return new DOMRect(box.left, box.top, list.clientWidth, box.height);
    };
    return {
      scrollWidth: document.documentElement.scrollWidth,
      innerWidth,
      outside: buttons
        .filter((b) => {
          const box = b.getBoundingClientRect();
          const panel = panelOf(b);
          const shown = shownBy(b);
          return !inside(box, window_) || (panel && !inside(box, panel.getBoundingClientRect())) || (shown && !inside(box, shown));
        })
        .map((b) => b.textContent),
      attentionScrollsSideways: [...document.querySelectorAll(".attention-list")].some((l) => l.scrollWidth > l.clientWidth),
      statusButton: document.querySelector(".status-row > button")!.getBoundingClientRect().width,
      statusRow: document.querySelector(".status-row")!.getBoundingClientRect().width,
    };
  });

describe("long texts from the service", () => {
  const out = join(__dirname, "../../test-results/connected");
  for (const colorScheme of ["dark", "light"] as const) {
    it(`wrap inside their column and keep every button in the window, ${colorScheme} theme`, async () => {
      const { page } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", colorScheme, reducedMotion: "reduce", viewport: { width: 900, height: 640 } },
        hostWith(LONG),
      );
      await openConnected(page);
      await page.locator(".consent-item").nth(1).waitFor();
      await page.locator(".attention-item").nth(1).waitFor();
      await page.locator(".terminal-notice").waitFor();
      for (const width of [900, 780]) {
        await page.setViewportSize({ width, height: 640 });
        await page.waitForFunction((w) => innerWidth === w, width);
        const found = await fit(page);
        expect(found.scrollWidth, JSON.stringify(found)).toBe(width);
        expect(found.outside).toEqual([]);
        expect(found.attentionScrollsSideways).toBe(false);
        // The narrow window stacks the status row and stretches its button with it.
        if (width === 780) expect(found.statusButton).toBeCloseTo(found.statusRow, 0);
        else expect(found.statusButton).toBeLessThan(found.statusRow / 2);
        await page.screenshot({ path: join(out, `long-texts-${colorScheme}-${width}-full.png`), fullPage: true });
      }
      await page.context().close();
    });
  }
});

describe("keyboard", () => {
  it("syncs, opens and cancels the disconnect confirmation and grants a consent, never leaving the focus on the page", async () => {
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", reducedMotion: "reduce", viewport: { width: 900, height: 640 } },
      hostWith(
        { pending_consents: [{ key: "s-1", kind: "skill", title: "deploy-helper", detail: "" }] },
        `window.__answers.sync_now = { installed: true, state: "running", completedAt: null, owner: "companion" };
         window.__answers.check_connection = { supported: true, check: { checkedAt: "2026-12-05T11:00:30Z", apps: [{ provider: "codex", status: "ok", services: [] }] } };
         window.__answers.grant_consent = () => [];
         ${WATCH_FOCUS}`,
      ),
    );
    await openConnected(page);
    await page.locator(".consent-item").waitFor();
    // The first Tab enters the page from its start; the watch begins with it.
    await page.evaluate(() => {
      (document.activeElement as HTMLElement | null)?.blur();
      (window as unknown as { __watchFocusAfresh: () => void }).__watchFocusAfresh();
    });

    await tabTo(page, "Синхронизировать сейчас");
    await page.keyboard.press("Enter");
    await page.getByText("Синхронизируем навыки и подключения…").waitFor();
    expect(await active(page)).toBe("Синхронизировать сейчас");
    expect(await page.locator(".status-row > button").getAttribute("aria-disabled")).toBe("true");
    await emit(page, "sync-overview", { installed: true, state: "succeeded", completedAt: "2026-12-05T11:00:00Z", owner: "companion" });
    await page.getByText("Всё работает · 1 приложение").waitFor();
    expect(await active(page)).toBe("Синхронизировать сейчас");

    await tabTo(page, "Отключить этот компьютер");
    await page.keyboard.press("Enter");
    expect(await active(page)).toBe("Отмена");
    const dialog = await page.evaluate(() =>
      [...document.querySelectorAll(".connected-account-confirm button")].map((b) => {
        const box = b.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth;
      }),
    );
    expect(dialog).toEqual([true, true]);
    await page.keyboard.press("Enter");
    expect(await page.locator(".connected-account-confirm").count()).toBe(0);
    expect(await active(page)).toBe("Отключить этот компьютер");

    await tabTo(page, "Разрешить", "Shift+Tab");
    await page.keyboard.press("Enter");
    await page.locator(".consent-panel").waitFor({ state: "detached" });
    await afterEffects(page);
    expect(await active(page)).toBe("Подробнее на сайте");
    expect(await page.evaluate(() => (window as unknown as { __bodyFocus: string[] }).__bodyFocus)).toEqual([]);
    await page.context().close();
  });
});

describe("a disconnection refused for a locked keyring", () => {
  const LOCKED = "Связка ключей заблокирована, и Halvenor не может прочитать сохранённую запись. Разблокируйте её и повторите попытку.";
  const out = join(__dirname, "../../test-results/connected");
  mkdirSync(out, { recursive: true });

  it.each([
    [900, 640, "dark"],
    [900, 640, "light"],
    [780, 640, "dark"],
    [680, 520, "light"],
  ] as const)("offers the unlock in the confirmation, all in sight, and goes back to «Отключить» at %i × %i, %s theme", async (width, height, colorScheme) => {
    const { page, violations } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", colorScheme, reducedMotion: "reduce", viewport: { width, height } },
      hostWith(
        {},
        `window.__answers.disconnect_computer = () => Promise.reject({ code: "credential_access_denied", message: ${JSON.stringify(LOCKED)} });
         window.__answers.unlock_credentials = () => new Promise((resolve) => (window.__unlocked = resolve));
         ${WATCH_FOCUS}`,
      ),
    );
    await openConnected(page);
    await tabTo(page, "Отключить этот компьютер");
    await page.keyboard.press("Enter");
    await tabTo(page, "Отключить");
    await page.keyboard.press("Enter");
    await page.getByRole("alert").filter({ hasText: LOCKED }).waitFor();
    await afterEffects(page);

    // The dialog brought itself into the window, above the footer, and none of its parts overlaps another.
    const laid = await page.evaluate(() => {
      const footer = document.querySelector(".app-shell > .app-footer")!.getBoundingClientRect().top;
      const dialog = document.querySelector(".connected-account-confirm")!;
      const boxes = [...dialog.querySelectorAll("strong, p, button")].map((e) => {
        const box = e.getBoundingClientRect();
        const name = (e.textContent ?? "").slice(0, 24);
        return { name, top: box.top, bottom: box.bottom, left: box.left, right: box.right };
      });
      const dialogBox = dialog.getBoundingClientRect();
      return { footer, boxes, dialog: { left: dialogBox.left, right: dialogBox.right } };
    });
    const seen = JSON.stringify(laid);
    for (const box of laid.boxes) {
      expect(box.top, seen).toBeGreaterThanOrEqual(0);
      expect(box.bottom, seen).toBeLessThanOrEqual(laid.footer);
      expect(box.left, seen).toBeGreaterThanOrEqual(laid.dialog.left);
      expect(box.right, seen).toBeLessThanOrEqual(laid.dialog.right);
    }
    type Box = (typeof laid.boxes)[number];
    // Half a pixel of rounding is no overlap.
    const overlap = (a: Box, b: Box) =>
      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5 && a.left < b.right - 0.5 && b.left < a.right - 0.5;
    const overlapping = laid.boxes.flatMap((a, i) =>
      laid.boxes.slice(i + 1).filter((b) => overlap(a, b)).map((b) => [a.name, b.name]),
    );
    expect(overlapping).toEqual([]);
    await page.screenshot({ path: join(out, `unlock-${colorScheme}-${width}x${height}.png`) });

    // Back from «Отключить», the keyboard meets «Отмена», then the unlock under the message.
    expect(await active(page)).toBe("Отключить");
    await page.keyboard.press("Shift+Tab");
    expect(await active(page)).toBe("Отмена");
    await page.keyboard.press("Shift+Tab");
    expect(await active(page)).toBe("Разблокировать связку ключей");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Открываем…" }).waitFor();
    expect(await active(page)).toBe("Открываем…");
    await page.keyboard.press("Escape");
    await afterEffects(page);
    expect(await page.getByRole("alertdialog").count()).toBe(1);

    await page.evaluate(() => (window as unknown as { __unlocked(s: unknown): void }).__unlocked({ version: 1, phase: "ready" }));
    await page.getByRole("alert").filter({ hasText: LOCKED }).waitFor({ state: "detached" });
    await afterEffects(page);
    expect(await active(page)).toBe("Отключить");
    expect(await page.locator(".connected-account-confirm button").allTextContents()).toEqual(["Отмена", "Отключить"]);
    expect(await page.evaluate(() => (window as unknown as { __bodyFocus: string[] }).__bodyFocus)).toEqual([]);
    expect(violations).toEqual([]);
    await page.context().close();
  });
});

describe("first frames", () => {
  const first = (page: Page) => framesOf(page, "connected");
  const moved = (frames: { moved: Record<string, number> }) =>
    Object.entries(frames.moved).filter(([, by]) => by > 4);
  const consents = { pending_consents: [{ key: "s-1", kind: "skill", title: "deploy-helper", detail: "" }] };

  for (const width of [900, 780]) {
    it(`paints a start while connected whole and still at ${width} × 640`, async () => {
      const { page } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", viewport: { width, height: 640 } },
        hostWith({ ...STATES.attention, ...consents }, FRAME_LOG),
      );
      const frames = await first(page);
      expect(moved(frames), JSON.stringify(frames)).toEqual([]);
      expect(await badFrames(page)).toEqual({ footerOnly: 0, unreadable: 0, faceAlone: 0 });
      expect(await page.locator(".connected-account-sentence").textContent()).toBe(
        "Этот компьютер подключён к пространству «Ромашка», аккаунт Анна Петрова.",
      );
      await page.context().close();
    });

    it(`keeps the room of the account's lines when its answer comes after the view, at ${width} × 640`, async () => {
      const held = `window.__answers.get_connected_account = () =>
        new Promise((answer) => (window.__answerAccount = () => answer(${JSON.stringify(BASE.get_connected_account)})));`;
      const { page } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", viewport: { width, height: 640 } },
        hostWith(consents, `${held}\n${UNTIL_CLOSED}\n${FRAME_LOG}`),
      );
      // Shown once the wait for the first answers has run out, with neither sentence meanwhile.
      await page.locator(".ready-workspace:not([hidden]) .first-use").waitFor();
      expect(await page.locator(".connected-account-sentence").textContent()).toBe("");
      await page.evaluate(() => (window as unknown as { __answerAccount(): void }).__answerAccount());
      await page.getByText("Ноутбук Анны").waitFor();
      const frames = await closeFrames(page, "connected");
      expect(frames.leftFor).toBeUndefined();
      expect(moved(frames), JSON.stringify(frames)).toEqual([]);
      expect(await badFrames(page)).toEqual({ footerOnly: 0, unreadable: 0, faceAlone: 0 });
      await page.context().close();
    });
  }
});

describe("out of sight", () => {
  // Once the effects of the alert's drawing, which bring it into the window, have run.
  const inWindow = async (page: Page) => {
    await afterEffects(page);
    return page.locator(".inline-alert").evaluate((e) => {
      const r = e.getBoundingClientRect();
      // Scrolled to a fraction of a pixel.
      return r.top >= -1 && r.bottom <= innerHeight + 1;
    });
  };

  // A view longer than the window: the attention list and the consents above the settings.
  const openLongView = (script: string) =>
    openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", reducedMotion: "reduce", viewport: { width: 900, height: 640 } },
      hostWith({ ...STATES.attention, ...STATES.consents }, script),
    );

  it("shows a failed sync's alert by the status panel, and any other in the window", async () => {
    const { page } = await openLongView(
      `window.__answers.sync_now = () => Promise.reject({ code: "sync_failed", message: "Синхронизация уже идёт." });
       window.__answers.set_launch_at_login = () => Promise.reject({ code: "autostart_failed", message: "Не удалось изменить автозапуск." });`,
    );
    await openConnected(page);
    await page.locator(".attention-item").nth(4).waitFor();
    await page.locator(".consent-item").nth(1).waitFor();
    await page.getByRole("button", { name: "Синхронизировать сейчас" }).click();
    await page.locator(".status-panel + .inline-alert").getByText("Синхронизация уже идёт.").waitFor();
    expect(await inWindow(page)).toBe(true);
    expect(await page.getByRole("button", { name: "Синхронизировать сейчас" }).isVisible()).toBe(true);

    await page.getByRole("switch").first().click();
    await page.locator(".late-panels + .inline-alert").getByText("Не удалось изменить автозапуск.").waitFor();
    expect(await inWindow(page)).toBe(true);
    await page.context().close();
  });

  it("brings a failed sync's alert into the window when the user scrolled its panel out of sight meanwhile", async () => {
    const { page } = await openLongView(
      `window.__answers.sync_now = () => new Promise((_, fail) => (window.__fail = () => fail({ code: "sync_failed", message: "Синхронизация уже идёт." })));`,
    );
    await openConnected(page);
    await page.locator(".consent-item").nth(1).waitFor();
    await page.getByRole("button", { name: "Синхронизировать сейчас" }).click();
    await page.waitForFunction(() => typeof (window as unknown as { __fail?: () => void }).__fail === "function");
    // Down to the page's foot, the panel above the window, while the focus stays on its button.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    expect(await page.locator(".status-panel").evaluate((e) => e.getBoundingClientRect().bottom < 0)).toBe(true);
    await page.evaluate(() => (window as unknown as { __fail(): void }).__fail());
    await page.locator(".status-panel + .inline-alert").getByText("Синхронизация уже идёт.").waitFor();
    expect(await inWindow(page)).toBe(true);
    await page.context().close();
  });
});

describe("figure's frame loop", () => {
  // Headless Chromium keeps every page visible, so the page is told that the
  // window is hidden the way the browser tells it: the visibility state and
  // its event. Frames of the page itself keep coming meanwhile.
  const setHidden = (page: Page, hidden: boolean) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);

  /** Counts the figure's drawings: every frame writes the body's transform. */
  const countDrawings = (page: Page) =>
    page.evaluate(() => {
      const w = window as unknown as { __drawings: number };
      w.__drawings = 0;
      new MutationObserver((records) => {
        w.__drawings += records.length;
      }).observe(document.querySelector(".ready-head .mascot-body")!, { attributes: true, attributeFilter: ["style"] });
    });
  const drawings = (page: Page) => page.evaluate(() => (window as unknown as { __drawings: number }).__drawings);
  const waitForDrawings = (page: Page, atLeast: number) =>
    page.waitForFunction((n) => (window as unknown as { __drawings: number }).__drawings >= n, atLeast);
  const pageFrames = (page: Page, n: number) =>
    page.evaluate(
      (count) =>
        new Promise<void>((done) => {
          let left = count;
          const step = () => (--left <= 0 ? done() : requestAnimationFrame(step));
          requestAnimationFrame(step);
        }),
      n,
    );

  it("stops while the window is hidden and starts again when it is shown", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith({}));
    await openConnected(page);
    await countDrawings(page);
    await waitForDrawings(page, 3);

    await setHidden(page, true);
    const atHide = await drawings(page);
    await pageFrames(page, 20);
    expect(await drawings(page)).toBe(atHide);

    await setHidden(page, false);
    await waitForDrawings(page, atHide + 3);
    await page.context().close();
  });

  it("leaves the picture and its shadow untouched while the strokes and the body move", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith({}));
    await openConnected(page);
    await countDrawings(page);
    await page.evaluate(() => {
      const w = window as unknown as { __touched: Set<string> };
      w.__touched = new Set();
      const figure = document.querySelector(".ready-head .mascot")!;
      new MutationObserver((records) => {
        for (const r of records) w.__touched.add(`${(r.target as Element).getAttribute("class")} ${r.attributeName ?? r.type}`);
      }).observe(figure, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    await waitForDrawings(page, 10);
    const seen = await page.evaluate(() => {
      const w = window as unknown as { __touched: Set<string> };
      const filtered = [...document.querySelectorAll(".ready-head .mascot, .ready-head .mascot *")]
        .filter((e) => getComputedStyle(e).filter !== "none")
        .map((e) => e.getAttribute("class"));
      return { touched: [...w.__touched].sort(), filtered };
    });
    // Only the body's transform and the strokes change; the shadow is the picture's, which stays as drawn,
    // and the glow is the strokes' groups', which are not written either.
    expect(seen.touched.filter((t) => !t.startsWith("mascot-stroke "))).toEqual(["mascot-body style"]);
    expect(seen.filtered.filter((c) => c !== "mascot-stroke")).toEqual(["mascot-art", "mascot-glow", "mascot-glow", "mascot-glow"]);
    await page.context().close();
  });
});
