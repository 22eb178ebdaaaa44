// Answers that come after the connected view is shown, in Chromium against a fake host: each kind of late
// answer, with nothing, a control of the view or a control of the footer focused. Nothing the window shows
// moves, and the focused control keeps its place and the focus. Screenshots of the held and the arrived
// view are kept under test-results/late-answers/.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BASE, hostWith, STATES } from "./connectedHost";
import { active, afterEffects, badFrames, closeFrames, emit, FRAME_LOG, openPage, servedInChromium, UNTIL_CLOSED } from "./harness";

const site = servedInChromium();

describe("late answers", () => {
  const shots = join(__dirname, "../../test-results/late-answers");
  mkdirSync(shots, { recursive: true });
  // Each kind of answer that can come after the view is shown: the command held (it answers once the test
  // lets it go, or, with `event`, never: the event brings the same instead), its answer, and what it
  // brings once it is in.
  const CASES: { kind: string; command: string; answer: unknown; event?: string; arrives: string }[] = [
    { kind: "first steps", command: "get_first_use", answer: BASE.get_first_use, arrives: ".first-use" },
    {
      kind: "account",
      command: "get_connected_account",
      // Names long enough to take the sentence onto a second line in the narrow window.
      answer: { organizationName: "Северный ветер", ownerName: "Анна Смирнова-Петрова", computerName: "Ноутбук Анны" },
      arrives: ".ready-subtitle:not(:empty)",
    },
    { kind: "consents", command: "pending_consents", answer: STATES.consents.pending_consents, arrives: ".consent-panel" },
    {
      kind: "notifications by answer",
      command: "get_notification_settings",
      answer: STATES.attention.get_notification_settings,
      arrives: ".attention-panel",
    },
    {
      kind: "notifications by event",
      command: "get_notification_settings",
      answer: STATES.attention.get_notification_settings,
      event: "notification-settings",
      arrives: ".attention-panel",
    },
    { kind: "terminal notice", command: "ended_terminal_connection", answer: "client-from-terminal", arrives: ".terminal-notice" },
    {
      kind: "update banner",
      command: "plugin:updater|check",
      answer: { rid: 7, version: "9.9.9", currentVersion: "3.1.4", date: null, body: "" },
      arrives: ".update-region.at-foot .update-notice",
    },
    { kind: "sync overview", command: "get_sync_overview", answer: BASE.get_sync_overview, arrives: ".late-panels > .status-panel" },
  ];
  // What has the focus while the answer comes: nothing, the lowest control of the view that the window
  // shows whole (above the footer), or the footer's version button.
  const FOCUSED: { focus: string; where: string }[] = [
    { focus: "nothing", where: "" },
    { focus: "a view control", where: ".ready-state" },
    { focus: "a footer control", where: ".app-footer" },
  ];
  // Both themes, each at one of the two widths (the real window's test takes all four).
  const WINDOWS = [
    { colorScheme: "dark", width: 900 },
    { colorScheme: "light", width: 780 },
  ] as const;

  for (const { kind, command, answer, event, arrives } of CASES) {
    for (const { focus, where } of FOCUSED) {
      for (const { colorScheme, width } of WINDOWS) {
        it.concurrent(`moves nothing shown when the ${kind} comes after the view, ${focus} focused, ${colorScheme}, ${width} × 640`, async ({ expect }) => {
          const held = `${UNTIL_CLOSED}
            window.__answers[${JSON.stringify(command)}] = () => new Promise((answer) => (window.__release = () => answer(${JSON.stringify(answer)})));`;
          const { page } = await openPage(
            site.browser,
            site.origin,
            { locale: "ru-RU", colorScheme, viewport: { width, height: 640 } },
            hostWith({}, `${held}\n${FRAME_LOG}`),
          );
          // Shown once the wait for the first answers has run out, or at once when what is held is not
          // among them; the user reads and tabs meanwhile.
          await page.locator(".ready-workspace:not([hidden])").waitFor();
          // Asked for: what is let go below is an answer to a question that is out.
          await page.waitForFunction((c) => (window as unknown as { __calls: string[] }).__calls.includes(c), command);
          expect(await page.locator(arrives).count()).toBe(0);
          // Focused where it stands, without a scroll that would move everything in the frames' measure.
          const control = !where
            ? null
            : await page.evaluate((w) => {
                const footer = document.querySelector(".app-footer")!.getBoundingClientRect().top;
                const controls = [...document.querySelectorAll<HTMLElement>(`${w} button, ${w} input`)].filter((e) => {
                  const r = e.getBoundingClientRect();
                  // A switch held while its answer is out takes no focus.
                  return !e.matches(":disabled") && r.height > 0 && r.top >= 0 && r.bottom <= (w === ".app-footer" ? innerHeight : footer);
                });
                const chosen = w === ".app-footer" ? controls[0] : controls.at(-1);
                chosen?.focus({ preventScroll: true });
                return chosen ? (chosen.getAttribute("aria-label") ?? chosen.textContent ?? "").trim() : "(none in sight)";
              }, where);
          await afterEffects(page);
          const name = `${kind.replace(/ /g, "-")}-${focus.replace(/ /g, "-")}-${colorScheme}-${width}`;
          await page.screenshot({ path: join(shots, `${name}-held.png`) });
          const place = () =>
            page.evaluate(() => {
              const e = document.activeElement!;
              const r = e.getBoundingClientRect();
              const footer = document.querySelector(".app-footer")!.getBoundingClientRect().top;
              const shown = e.closest(".app-footer") !== null || r.bottom <= footer;
              return { top: r.top, bottom: r.bottom, inView: r.top >= 0 && r.bottom <= innerHeight, shown, footer };
            });
          const before = await place();
          expect(await active(page)).toBe(control ?? "(page)");
          if (control) expect(before.inView, control).toBe(true);
          if (event) await emit(page, event, answer);
          else await page.evaluate(() => (window as unknown as { __release(): void }).__release());
          await page.locator(arrives).first().waitFor({ state: "attached" });
          const frames = await closeFrames(page, "connected");
          expect(frames.leftFor).toBeUndefined();
          const after = await place();
          // The update banner comes into the footer's line, which keeps its height: nothing moves.
          expect(
            Object.entries(frames.moved).filter(([, by]) => by > 4),
            JSON.stringify(frames),
          ).toEqual([]);
          expect(await active(page)).toBe(control ?? "(page)");
          if (control) {
            expect(after.inView).toBe(true);
            expect(Math.abs(after.top - before.top)).toBeLessThanOrEqual(1);
          }
          if (where) expect(after.shown).toBe(true);
          expect(await page.evaluate(() => scrollY)).toBe(0);
          expect(await badFrames(page)).toEqual({ footerOnly: 0, unreadable: 0, faceAlone: 0 });
          await page.screenshot({ path: join(shots, `${name}-in.png`) });
          await page.context().close();
        });
      }
    }
  }

  // An account's answer that has no computer name to put under the heading, as it comes after the view.
  it.each([
    ["failed", "fail({ code: 'service_unavailable', message: 'нет ответа' })"],
    ["empty", "answer(null)"],
    ["name-less", `answer(${JSON.stringify({ organizationName: "Ромашка", computerName: "" })})`],
  ])("keeps the heading where it stands when the account's answer comes %s after the view", async (_, settle) => {
    const held = `window.__answers.get_connected_account = () =>
      new Promise((answer, fail) => (window.__release = () => ${settle}));`;
    for (const width of [900, 780]) {
      const { page } = await openPage(
        site.browser,
        site.origin,
        { locale: "ru-RU", viewport: { width, height: 640 } },
        hostWith({}, held),
      );
      await page.locator(".ready-workspace:not([hidden])").waitFor();
      await page.waitForFunction(() => (window as unknown as { __calls: string[] }).__calls.includes("get_connected_account"));
      const top = () => page.locator(".ready-head h1").evaluate((h) => h.getBoundingClientRect().top);
      const before = await top();
      await page.evaluate(() => (window as unknown as { __release(): void }).__release());
      await page.locator(".connected-account-sentence span:not(:empty)").waitFor();
      await afterEffects(page);
      expect(await top()).toBe(before);
      await page.context().close();
    }
  });

  it("holds the notification row's room while its answer is out, and places it in time in its own place", async () => {
    const held = `window.__answers.get_notification_settings = () => new Promise((answer) => (window.__release = () => answer(${JSON.stringify(
      BASE.get_notification_settings,
    )})));`;
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: 900, height: 640 } },
      hostWith({}, held),
    );
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    const row = page.locator(".ready-settings > .setting-row").nth(1);
    // Held, it is a named switch that takes no press and says neither on nor off.
    const heldSwitch = row.getByRole("switch", { name: "Уведомления на этом компьютере", exact: true });
    expect(await heldSwitch.isDisabled()).toBe(true);
    expect(await heldSwitch.evaluate((s: HTMLInputElement) => s.indeterminate && !s.checked)).toBe(true);
    const box = await row.boundingBox();
    await page.evaluate(() => (window as unknown as { __release(): void }).__release());
    await page.locator(".ready-settings > .setting-row.held").waitFor({ state: "detached" });
    expect(await row.boundingBox()).toEqual(box);
    expect(await page.locator(".late-panels > *").count()).toBe(0);
    await page.context().close();
  });

  it("puts a late panel whose place lies below what the window shows in that place, in the order of a start with every answer in time", async () => {
    // A long view: the attention list and the terminal notice above the first steps and the consents.
    const answers = { ...STATES.attention, ...STATES.consents };
    const order = (page: Page) =>
      page.evaluate(() => [...document.querySelectorAll(".ready-state > :not(.panel-place)")].map((e) => e.className));
    const early = await openPage(site.browser, site.origin, { locale: "ru-RU", viewport: { width: 780, height: 640 } }, hostWith(answers));
    await early.page.locator(".ready-workspace:not([hidden]) .consent-panel:not(.terminal-notice)").waitFor();
    const inTime = await order(early.page);
    // The status panel keeps 12 px under the attention list, the place's mark between them.
    const gap = await early.page.evaluate(
      () => document.querySelector(".status-panel")!.getBoundingClientRect().top - document.querySelector(".attention-panel")!.getBoundingClientRect().bottom,
    );
    expect(gap).toBe(12);
    await early.page.context().close();
    expect(inTime).toContain("first-use");

    const held = `
      const releases = [];
      for (const cmd of ["get_first_use", "pending_consents"]) {
        const answer = window.__answers[cmd];
        window.__answers[cmd] = () => new Promise((done) => releases.push(() => done(answer)));
      }
      window.__release = () => releases.splice(0).forEach((let_go) => let_go());`;
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: 780, height: 640 } },
      hostWith(answers, held),
    );
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    // Both places (the marks before and after the settings) lie below the footer's top.
    const places = await page.evaluate(() => {
      const settings = document.querySelector(".ready-settings")!;
      const footer = document.querySelector(".app-footer")!.getBoundingClientRect().top;
      return [settings.previousElementSibling!, settings.nextElementSibling!].map(
        (place) => place.classList.contains("panel-place") && place.getBoundingClientRect().top >= footer,
      );
    });
    expect(places).toEqual([true, true]);
    await page.evaluate(() => (window as unknown as { __release(): void }).__release());
    await page.locator(".first-use").waitFor({ state: "attached" });
    await page.locator(".consent-panel:not(.terminal-notice)").waitFor({ state: "attached" });
    expect(await page.locator(".late-panels > *").count()).toBe(0);
    expect(await order(page)).toEqual(inTime);
    await page.context().close();
  });

  it("puts a failed sync's alert by the status panel that came late at the foot, in sight with the button pressed", async () => {
    const held = `
      const overview = window.__answers.get_sync_overview;
      window.__answers.get_sync_overview = () => new Promise((answer) => (window.__release = () => answer(overview)));
      window.__answers.sync_now = () => Promise.reject({ code: "sync_failed", message: "Синхронизация уже идёт." });
      // The frames that showed the alert less than whole above the footer.
      window.__alertCut = 0;
      {
      const look = () => {
        const alert = document.querySelector(".inline-alert");
        if (alert) {
          const box = alert.getBoundingClientRect();
          if (box.top < 0 || box.bottom > document.querySelector(".app-footer").getBoundingClientRect().top) window.__alertCut += 1;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      }`;
    const { page } = await openPage(
      site.browser,
      site.origin,
      { locale: "ru-RU", viewport: { width: 780, height: 640 } },
      hostWith({ ...STATES.attention, ...STATES.consents }, held),
    );
    await page.locator(".ready-workspace:not([hidden])").waitFor();
    await page.evaluate(() => (window as unknown as { __release(): void }).__release());
    await page.locator(".late-panels > .status-panel").waitFor();
    // The user goes down to the panel and presses its button.
    await page.getByRole("button", { name: "Синхронизировать сейчас" }).click();
    const alert = ".late-panels > .status-panel + .inline-alert";
    await page.locator(alert).getByText("Синхронизация уже идёт.").waitFor();
    // Once the effects of its drawing have run, a scroll that one of them set off among them.
    await afterEffects(page);
    const shown = await page.evaluate((a) => {
      const footer = document.querySelector(".app-footer")!.getBoundingClientRect().top;
      const whole = (e: Element) => e.getBoundingClientRect().top >= 0 && e.getBoundingClientRect().bottom <= footer;
      return [whole(document.querySelector(a)!), whole(document.querySelector(".late-panels .status-panel button")!)];
    }, alert);
    expect(shown).toEqual([true, true]);
    // Brought into sight in the drawing that shows it, not a frame later.
    expect(await page.evaluate(() => (window as unknown as { __alertCut: number }).__alertCut)).toBe(0);
    await page.context().close();
  });
});
