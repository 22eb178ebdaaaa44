// The connected view in Chromium against a fake host: its states in both
// themes and both widths (kept as screenshots), its layout, text-only service
// texts, and the figure's frame loop following the window's visibility.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FAKE_HOST, openPage, servedInChromium } from "./harness";

const site = servedInChromium();

const DONE = "2026-12-05T09:07:00Z";
const ok = (provider: string) => ({ provider, status: "ok", reason: null, services: [] });

const BASE: Record<string, unknown> = {
  get_companion_snapshot: { authorization: { version: 1, phase: "ready", clientId: "c-1" }, launchAtLogin: true, nativeRuntime: true },
  get_sync_overview: { installed: true, state: "succeeded", completedAt: DONE, owner: "companion", nextRunAt: "2026-12-05T10:07:00Z", lastSuccessAt: DONE },
  last_connection_check: { checkedAt: "2026-12-05T09:08:00Z", apps: [ok("codex"), ok("claude")] },
  get_connected_account: { organizationName: "Ромашка", ownerName: "Анна Петрова", computerName: "Ноутбук Анны" },
  get_notification_settings: { onThisComputer: true, enabled: true, ownerKnown: true, permitted: true, permission: "allowed", recent: [] },
  get_first_use: { steps: { computer: true, apps: true, task: false, memory: false }, complete: false, lastUsedProvider: "codex" },
  ended_terminal_connection: null,
  pending_consents: [],
};

const recent = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    id: `n-${i}`,
    title: `Вам назначили задачу №${i + 1}`,
    body: "Проверить, что агент видит задачи",
    url: `https://console.example/work/w-${i}`,
    path: `/work/w-${i}`,
  }));

const XSS = '<img src=x onerror="window.__pwned=true">';

const STATES: Record<string, Record<string, unknown>> = {
  ok: {},
  problem: {
    get_sync_overview: { installed: true, state: "succeeded", completedAt: DONE, owner: "legacy", nextRunAt: null, lastSuccessAt: DONE },
    last_connection_check: {
      checkedAt: "2026-12-05T09:08:00Z",
      apps: [
        ok("claude"),
        {
          provider: "codex",
          status: "failed",
          reason: null,
          services: [
            { service: "agentMemory", status: "failed", reason: "agentMemory_http_503", message: null },
            { service: "projectContext", status: "ok", reason: null, message: null, projects: [{ id: "p-1", name: "halvenor-site" }] },
          ],
          projects: [{ projectId: "p-1", status: "failed", reason: "untrusted" }],
        },
        { provider: "claude-desktop", status: "failed", reason: null, services: [], workSessions: { status: "failed", code: "network_unreachable" } },
      ],
    },
  },
  attention: {
    get_notification_settings: { onThisComputer: true, enabled: true, ownerKnown: true, permitted: false, permission: "denied", recent: recent(5) },
    ended_terminal_connection: "client-from-terminal",
  },
  consents: {
    pending_consents: [
      { key: "s-1", kind: "skill", title: "deploy-helper", detail: "bin/deploy" },
      { key: "m-1", kind: "mcp", title: XSS, detail: "https://jira.example/mcp" },
    ],
  },
  confirmation: {},
};

function hostWith(answers: Record<string, unknown>, extra = ""): string {
  return `${FAKE_HOST}
    Object.assign(window.__answers, ${JSON.stringify({ ...BASE, ...answers })});
    ${extra}`;
}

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
    const order = await page.$$eval(".ready-state > *", (els) => els.map((el) => el.className));
    expect(order).toEqual([
      "ready-head",
      "consent-panel terminal-notice",
      "attention-panel",
      "status-panel status-ok",
      "first-use",
      "ready-settings",
      "consent-panel",
      "connected-account",
    ]);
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
});
