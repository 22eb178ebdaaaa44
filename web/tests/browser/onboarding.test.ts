// The road to "connected" in Chromium against a fake host: the setup form,
// the side rail and sheet, the authorization screens and the figure.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { active, afterEffects, badFrames, emit, FAKE_HOST, FRAME_LOG, framesOf, openPage, servedInChromium, tabTo, WATCH_FOCUS } from "./harness";

const site = servedInChromium();

const AWAITING = { version: 1, phase: "awaiting_browser", requestId: "r-1", confirmationCode: "482913" };
const failed = (reason: string, action = "retry_authorization") => ({ version: 1, phase: "action_required", reason, action });

/** The fake host, answering the snapshot with `authorization` and a start with the code screen. */
function hostWith(authorization: unknown, extra = ""): string {
  return `${FAKE_HOST}
    window.__answers.get_companion_snapshot = { authorization: ${JSON.stringify(authorization)}, launchAtLogin: false, nativeRuntime: true };
    window.__answers.start_authorization = () => ({ status: ${JSON.stringify(AWAITING)}, browserOpened: true });
    ${extra}`;
}

const invocations = (page: Page, cmd: string) =>
  page.evaluate(
    (c) =>
      (window as unknown as { __invocations: Array<{ cmd: string; args: unknown }> }).__invocations
        .filter((i) => i.cmd === c)
        .map((i) => i.args),
    cmd,
  );

const DEFAULT_INPUT = { input: { displayName: "Мой компьютер", providers: ["codex"], activationScope: "all_projects" } };

describe("connecting", () => {
  it("starts with the trimmed name and the ticking order, shows the code and reaches the connected view", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(null));
    await page.locator(".setup-form").waitFor();
    await page.getByRole("textbox").fill("  Рабочий ноутбук  ");
    await page.getByText("Kimi", { exact: true }).click();
    await page.getByText("Claude Code", { exact: true }).click();
    const rail = page.getByRole("list", { name: "Папки, в которые приложение добавит файлы" });
    expect(await rail.locator("strong").allTextContents()).toEqual(["Claude Code", "Codex", "Kimi Code"]);
    await page.getByRole("button", { name: "Подключить через браузер" }).click();

    const code = page.getByLabel("Код подтверждения");
    await code.waitFor();
    expect(await code.textContent()).toBe("482 913");
    expect(await code.evaluate((el) => el.tagName)).toBe("OUTPUT");
    expect(await invocations(page, "start_authorization")).toEqual([
      { input: { displayName: "Рабочий ноутбук", providers: ["codex", "kimi", "claude"], activationScope: "all_projects" } },
    ]);
    expect(await page.getByRole("textbox").count()).toBe(0);

    await emit(page, "authorization-status", { version: 1, phase: "redeeming" });
    await page.getByRole("heading", { name: "Завершаем защищённое подключение" }).waitFor();
    await emit(page, "authorization-status", { version: 1, phase: "ready", clientId: "c-1" });
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    expect(violations).toEqual([]);
    await page.context().close();
  });

  it.each([
    ["authorization_denied", "Доступ не подтверждён"],
    ["authorization_expired", "Время подтверждения истекло"],
    ["redemption_failed", "Не удалось завершить подключение"],
  ])("shows %s as %j and starts again with the form's values", async (reason, title) => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(AWAITING));
    await page.getByLabel("Код подтверждения").waitFor();
    await emit(page, "authorization-status", failed(reason));
    await page.getByRole("heading", { name: title }).waitFor();
    expect(await page.locator(".mascot").getAttribute("data-memory-state")).toBe("error");
    await page.getByRole("button", { name: "Начать заново" }).click();
    await page.getByLabel("Код подтверждения").waitFor();
    expect(await invocations(page, "start_authorization")).toEqual([DEFAULT_INPUT]);
    expect(violations).toEqual([]);
    await page.context().close();
  });

  it("cancels into the canceled screen and unlocks into the connected view", async () => {
    const cancel = `window.__answers.cancel_authorization = ${JSON.stringify(failed("authorization_canceled"))};`;
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(AWAITING, cancel));
    await page.getByRole("button", { name: "Отменить" }).click();
    await page.getByRole("heading", { name: "Подключение отменено" }).waitFor();
    await page.context().close();

    const unlock = `window.__answers.unlock_credentials = { version: 1, phase: "ready" };`;
    const locked = failed("credential_access_denied", "unlock_credentials");
    const second = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(locked, unlock));
    await second.page.getByRole("heading", { name: "Восстановите подключение" }).waitFor();
    await second.page.getByRole("button", { name: "Разблокировать связку ключей" }).click();
    await second.page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    await second.page.context().close();
  });
});

describe("keyboard through the screens", () => {
  // Disconnecting takes the window back to the setup form: the snapshot after it has no status.
  const DISCONNECTABLE = `
    window.__answers.get_companion_snapshot = () => ({ authorization: window.__status ?? null, launchAtLogin: false, nativeRuntime: true });
    window.__answers.disconnect_computer = () => { window.__status = null; return { revocationPending: false, localAccessRemoved: true }; };
    window.__answers.get_sync_overview = { installed: true, state: "succeeded", completedAt: "2026-12-05T09:07:00Z", owner: "companion" };
    ${WATCH_FOCUS}
    ${FRAME_LOG}`;

  it.each([900, 780])(
    "puts the focus into each new screen at %i × 640, from the setup form through a denial to connected and back",
    async (width) => {
      const { page } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", viewport: { width, height: 640 } },
        hostWith(null, DISCONNECTABLE),
      );
      await page.locator(".setup-form").waitFor();
      await tabTo(page, "Подключить через браузер");
      await page.keyboard.press("Enter");
      await page.getByLabel("Код подтверждения").waitFor();
      expect(await active(page)).toBe("Подтвердите компьютер в браузере");

      await emit(page, "authorization-status", failed("authorization_denied"));
      await page.getByRole("heading", { name: "Доступ не подтверждён" }).waitFor();
      expect(await active(page)).toBe("Доступ не подтверждён");

      await tabTo(page, "Начать заново");
      await page.keyboard.press("Enter");
      await page.getByLabel("Код подтверждения").waitFor();
      expect(await active(page)).toBe("Подтвердите компьютер в браузере");
      const code = await framesOf(page, "code", 1);
      expect(Object.values(code.moved).filter((moved) => moved > 4), JSON.stringify(code)).toEqual([]);

      await emit(page, "authorization-status", { version: 1, phase: "redeeming" });
      await page.getByRole("heading", { name: "Завершаем защищённое подключение" }).waitFor();
      await page.evaluate(() => ((window as unknown as { __status: unknown }).__status = { version: 1, phase: "ready" }));
      await emit(page, "authorization-status", { version: 1, phase: "ready" });
      await page.locator(".ready-workspace:not([hidden])").waitFor();
      expect(await active(page)).toBe("Компьютер подключён");

      await tabTo(page, "Отключить этот компьютер");
      await page.keyboard.press("Enter");
      expect(await active(page)).toBe("Отмена");
      await tabTo(page, "Отключить");
      await page.keyboard.press("Enter");
      await page.locator(".setup-form").waitFor();
      expect(await active(page)).toBe("Подключите этот компьютер");
      // The new view starts at the window's top, its heading in sight.
      expect(await page.evaluate(() => scrollY)).toBe(0);

      expect(await page.evaluate(() => (window as unknown as { __bodyFocus: string[] }).__bodyFocus)).toEqual([]);
      expect(await badFrames(page)).toEqual({ footerOnly: 0, unreadable: 0, faceAlone: 0 });
      await page.context().close();
    },
  );

  it("holds the figure's room on the code screen while its chunk is on its way", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport: { width: 900, height: 640 } }, hostWith(null));
    await page.locator(".setup-form").waitFor();
    // The figure's chunk is kept back until the code screen has been measured without it.
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    await page.route("**/assets/Figure-*.js", async (route) => {
      await held;
      await route.continue();
    });
    await page.getByRole("button", { name: "Подключить через браузер" }).click();
    await page.getByLabel("Код подтверждения").waitFor();
    const places = () =>
      page.evaluate(() =>
        [...document.querySelectorAll(".center-state button, .confirmation-code")].map((e) => Math.round(e.getBoundingClientRect().top)),
      );
    expect(await page.locator(".mascot").count()).toBe(0);
    const without = await places();
    release();
    await page.locator(".mascot img").waitFor();
    await afterEffects(page);
    expect(await places()).toEqual(without);
    await page.context().close();
  });
});

describe("setup form in a real window", () => {
  it("refuses the 201st UTF-16 unit of the name and keeps spaces as typed", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(null));
    const name = page.getByRole("textbox");
    await name.fill("ж".repeat(198));
    await name.pressSequentially("ab c");
    expect(await name.inputValue()).toBe(`${"ж".repeat(198)}ab`);
    await name.fill("ж".repeat(199));
    await name.pressSequentially("😀");
    // Two units would make 201: the pair is refused whole, never split.
    expect(await name.inputValue()).toBe("ж".repeat(199));
    await name.fill("  имя  ");
    expect(await name.inputValue()).toBe("  имя  ");
    await page.context().close();
  });

  it("opens the sheet with the focus on Закрыть and closes it only from outside the dialog", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport: { width: 900, height: 640 } }, hostWith(null));
    const open = page.getByRole("button", { name: "Подробно: что добавится, что уходит на сервер и как всё убрать" });
    const dialog = page.getByRole("dialog", { name: "Что изменится на компьютере" });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));

    await open.click();
    await dialog.waitFor();
    expect(await focused()).toBe("Закрыть");
    await dialog.getByRole("heading", { name: "Как всё убрать" }).click();
    expect(await dialog.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await open.click();
    await page.mouse.click(6, 6);
    await dialog.waitFor({ state: "detached" });

    await open.click();
    await dialog.getByRole("button", { name: "Понятно" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("figure", () => {
  it("shows the built picture and moves its eyes", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, hostWith(AWAITING));
    const picture = page.locator(".mascot img");
    await picture.waitFor();
    expect(await picture.evaluate((img: HTMLImageElement) => img.decode().then(() => img.naturalWidth))).toBe(640);
    const source = await picture.evaluate((img: HTMLImageElement) => img.currentSrc);
    expect(source.startsWith(`${site.origin}/assets/halvenor-brain-`) && source.endsWith(".webp")).toBe(true);
    // An eye is its shape (its points) moved and stretched by its transform: either changes as it moves.
    const eye = page.locator(".mascot-face polyline").first();
    const first = await eye.evaluate((e: SVGPolylineElement) => `${e.getAttribute("points")} ${e.style.transform}`);
    await page.waitForFunction((p) => {
      const e = document.querySelector<SVGPolylineElement>(".mascot-face polyline")!;
      return `${e.getAttribute("points")} ${e.style.transform}` !== p;
    }, first);
    // Sideways, turned about both axes and the viewing axis, scaled: in that order.
    expect(await page.locator(".mascot-body").evaluate((el: HTMLElement) => el.style.transform)).toMatch(
      /^translate\(\S+%, 0px\) rotate3d\(0, 1, 0, \S+deg\) rotate3d\(1, 0, 0, \S+deg\) rotate\(\S+deg\) scale\(\S+, \S+\)$/,
    );
    expect(violations).toEqual([]);
    await page.context().close();
  });

  it("rests when reduced motion is asked for", async () => {
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", reducedMotion: "reduce" },
      hostWith({ version: 1, phase: "ready" }),
    );
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    const eye = page.locator(".mascot-face polyline").first();
    const rested = await eye.getAttribute("points");
    // Twenty frames: nothing moves.
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          let frames = 0;
          const frame = () => (++frames >= 20 ? done() : requestAnimationFrame(frame));
          requestAnimationFrame(frame);
        }),
    );
    expect(await eye.getAttribute("points")).toBe(rested);
    // The shape about the eye's centre, moved there unstretched.
    expect(rested!.split(/[\s,]+/).slice(0, 2).map(Number)).toEqual([-32, -40]);
    expect(await eye.evaluate((e: SVGElement) => e.style.transform)).toBe("translate(206px, 342px) scale(1, 1)");
    expect(await page.locator(".mascot").getAttribute("data-memory-state")).toBe("idle");
    await page.context().close();
  });
});

describe("screens", () => {
  const out = join(__dirname, "../../test-results/screens");
  const screens: Array<[string, unknown, (page: Page) => Promise<void>]> = [
    ["setup", null, async (page) => void (await page.locator(".setup-form").waitFor())],
    [
      "loading",
      null,
      async (page) => {
        await page.getByRole("heading", { name: "Проверяем подключение" }).waitFor();
      },
    ],
    [
      "sheet",
      null,
      async (page) => {
        await page.getByText("Claude Code", { exact: true }).click();
        await page.getByRole("button", { name: /Подробно/ }).click();
        await page.getByRole("dialog").waitFor();
      },
    ],
    [
      "sheet-end",
      null,
      async (page) => {
        await page.getByText("Только в выбранных", { exact: true }).click();
        await page.getByRole("button", { name: /Подробно/ }).click();
        await page.locator(".sheet-body").evaluate((body) => body.scrollTo(0, body.scrollHeight));
      },
    ],
    ["code", AWAITING, async (page) => void (await page.getByLabel("Код подтверждения").waitFor())],
    [
      "code-alert",
      null,
      async (page) => {
        await page.getByRole("button", { name: "Подключить через браузер" }).click();
        await page.getByRole("alert").getByText("Браузер не открылся автоматически.", { exact: false }).waitFor();
      },
    ],
    ["finishing", { version: 1, phase: "redeeming" }, async (page) => void (await page.locator(".center-state").waitFor())],
    ["failure", failed("authorization_expired"), async (page) => void (await page.locator(".center-state").waitFor())],
    [
      "failure-disconnect",
      failed("disconnect_unfinished"),
      async (page) => void (await page.getByRole("heading", { name: "Отключение не завершено" }).waitFor()),
    ],
    [
      "failure-keyring",
      failed("keyring_not_answering"),
      async (page) => void (await page.getByRole("heading", { name: "Связка ключей не отвечает" }).waitFor()),
    ],
    [
      "connected",
      { version: 1, phase: "ready" },
      async (page) => void (await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor()),
    ],
  ];

  it.each(screens.flatMap(([name, status, ready]) => (["dark", "light"] as const).map((theme) => [name, theme, status, ready] as const)))(
    "%s in the %s theme fits 900 × 640 and is kept at 680 × 520 too",
    async (name, colorScheme, status, ready) => {
      const hold =
        name === "loading"
          ? "window.__answers.get_companion_snapshot = () => new Promise(() => {});"
          : name === "code-alert"
            ? `window.__answers.start_authorization = () => ({ status: ${JSON.stringify(AWAITING)}, browserOpened: false });`
            : "";
      const { page, violations } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", colorScheme, reducedMotion: "reduce", viewport: { width: 900, height: 640 } },
        hostWith(status, hold),
      );
      await ready(page);
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() =>
        Promise.all([...document.images].map((img) => img.decode().catch(() => undefined))),
      );
      const height = await page.evaluate(() => ({ scroll: document.documentElement.scrollHeight, inner: innerHeight }));
      expect(height.scroll, JSON.stringify(height)).toBeLessThanOrEqual(height.inner);
      mkdirSync(out, { recursive: true });
      await page.screenshot({ path: join(out, `${name}-${colorScheme}.png`) });
      await page.setViewportSize({ width: 680, height: 520 });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await page.screenshot({ path: join(out, `${name}-${colorScheme}-680x520.png`) });
      expect(violations).toEqual([]);
      await page.context().close();
    },
  );
});
