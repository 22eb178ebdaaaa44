import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { openPage, servedInChromium } from "./harness";

const site = servedInChromium();

const css = (page: Page, selector: string, property: string) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);

const columns = async (page: Page) =>
  (await css(page, ".content-grid", "grid-template-columns")).trim().split(/\s+/).length;

describe("themes", () => {
  it.each([
    // The dark theme's filled button is darker than its accent (#7183d1), for the white text on it.
    ["dark", "rgb(8, 11, 21)", "rgb(81, 99, 190)"],
    ["light", "rgb(244, 245, 249)", "rgb(79, 95, 184)"],
  ] as const)("%s scheme", async (colorScheme, background, primary) => {
    const { page, violations } = await openPage(site.browser, site.origin, { colorScheme });
    expect(await css(page, "body", "background-color")).toBe(background);
    expect(await css(page, "html", "background-color")).toBe(background);
    expect(await css(page, ".primary-button", "background-color")).toBe(primary);
    expect(violations).toEqual([]);
    await page.context().close();
  });

  // Chromium always reports light or dark, so the case of no preference is
  // checked on the rules themselves: only the light query carries light values.
  it("is dark unless the light preference is stated", async () => {
    const { page } = await openPage(site.browser, site.origin, { colorScheme: "light" });
    const rules = await page.evaluate(() => {
      const found: Array<{ media: string | null; selector: string; bg: string }> = [];
      const walk = (list: CSSRuleList, media: string | null) => {
        for (const rule of Array.from(list)) {
          if (rule instanceof CSSMediaRule) walk(rule.cssRules, rule.conditionText);
          else if (rule instanceof CSSStyleRule && rule.style.getPropertyValue("--bg")) {
            found.push({ media, selector: rule.selectorText, bg: rule.style.getPropertyValue("--bg").trim() });
          }
        }
      };
      for (const sheet of Array.from(document.styleSheets)) walk(sheet.cssRules, null);
      return found;
    });
    expect(rules).toEqual([
      { media: null, selector: ":root, .theme-dark", bg: "#080b15" },
      { media: "(prefers-color-scheme: light)", selector: ":root", bg: "#f4f5f9" },
      { media: null, selector: ".theme-light", bg: "#f4f5f9" },
    ]);
    await page.context().close();
  });

  it("follows a change of the preference without a reload", async () => {
    const { page } = await openPage(site.browser, site.origin, { colorScheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    expect(await css(page, "body", "background-color")).toBe("rgb(244, 245, 249)");
    await page.context().close();
  });

  it("shows every control in both themes on the fixture page", async () => {
    const { page, violations } = await openPage(site.browser, `${site.origin}/#fixture`, {
      colorScheme: "dark",
      viewport: { width: 1400, height: 900 },
    });
    expect(await css(page, ".theme-dark", "background-color")).toBe("rgb(8, 11, 21)");
    expect(await css(page, ".theme-light", "background-color")).toBe("rgb(244, 245, 249)");
    expect(await css(page, ".theme-light .primary-button", "background-color")).toBe("rgb(79, 95, 184)");
    for (const selector of [".primary-button", ".secondary-button", ".danger-button", ".link-button", ".icon-button",
      ".field input", ".provider-option.selected", ".switch-control.on", ".inline-alert", ".confirmation-code",
      ".status-panel", ".consent-panel", ".update-notice", ".update-failed", ".app-footer"]) {
      expect(await page.locator(`.theme-dark ${selector}`).count(), selector).toBeGreaterThan(0);
      expect(await page.locator(`.theme-light ${selector}`).count(), selector).toBeGreaterThan(0);
    }
    expect(violations).toEqual([]);
    const out = join(__dirname, "../../test-results");
    mkdirSync(out, { recursive: true });
    await page.screenshot({ path: join(out, "fixture.png"), fullPage: true });
    await page.context().close();
  });
});

describe("breakpoints", () => {
  it("tightens the spacing at the default window size and keeps two columns", async () => {
    const { page } = await openPage(site.browser, site.origin, { viewport: { width: 900, height: 640 } });
    expect(await css(page, ".workspace", "padding-top")).toBe("12px");
    expect(await css(page, ".primary-panel", "min-height")).toBe("0px");
    expect(await columns(page)).toBe(2);
    await page.context().close();
  });

  it("stacks the grid at 780 px and stretches the primary button", async () => {
    const { page } = await openPage(site.browser, site.origin, { viewport: { width: 780, height: 800 } });
    expect(await columns(page)).toBe(1);
    expect(await css(page, ".workspace", "padding-top")).toBe("28px");
    const [button, form] = await Promise.all([
      page.$eval(".setup-form .primary-button", (el) => el.getBoundingClientRect().width),
      page.$eval(".setup-form", (el) => el.getBoundingClientRect().width),
    ]);
    expect(button).toBe(form);
    expect(await css(page, ".provider-grid", "grid-template-columns")).not.toContain(" ");
    await page.context().close();
  });

  it.each([
    [780, 640],
    [680, 520],
  ])("tightens the spacing of a narrow short window, %i by %i, and keeps the tiles side by side", async (width, height) => {
    const { page } = await openPage(site.browser, site.origin, { viewport: { width, height } });
    expect(await columns(page)).toBe(1);
    expect(await css(page, ".workspace", "padding-top")).toBe("12px");
    expect(await css(page, ".primary-panel", "min-height")).toBe("0px");
    expect((await css(page, ".provider-grid", "grid-template-columns")).trim().split(/\s+/)).toHaveLength(2);
    await page.context().close();
  });

  it("uses the roomy layout at 781 by 701", async () => {
    const { page } = await openPage(site.browser, site.origin, { viewport: { width: 781, height: 701 } });
    expect(await columns(page)).toBe(2);
    expect(parseFloat(await css(page, ".workspace", "padding-top"))).toBeCloseTo(701 * 0.045, 1);
    expect(await css(page, ".primary-panel", "min-height")).toBe("420px");
    await page.context().close();
  });

  it("stacks consent items at 600 px but not at 700 px", async () => {
    const { page } = await openPage(site.browser, `${site.origin}/#fixture`, { viewport: { width: 600, height: 800 } });
    expect(await css(page, ".consent-item", "flex-direction")).toBe("column");
    await page.setViewportSize({ width: 700, height: 800 });
    expect(await css(page, ".consent-item", "flex-direction")).toBe("row");
    await page.context().close();
  });

  it("keeps a single column at 600 px on the main page", async () => {
    const { page } = await openPage(site.browser, site.origin, { viewport: { width: 600, height: 800 } });
    expect(await columns(page)).toBe(1);
    expect(await css(page, ".workspace", "width")).toBe(`${600 - 28}px`);
    await page.context().close();
  });
});

describe("motion", () => {
  it("turns the spinner and eases the switch normally", async () => {
    const { page } = await openPage(site.browser, `${site.origin}/#fixture`);
    expect(await css(page, ".spinner", "animation-duration")).toBe("1s");
    expect(await css(page, ".spinner", "animation-iteration-count")).toBe("infinite");
    expect(await css(page, ".switch-knob", "transition-duration")).toContain("0.14s");
    await page.context().close();
  });

  it("rests when reduced motion is asked for", async () => {
    const { page } = await openPage(site.browser, `${site.origin}/#fixture`, { reducedMotion: "reduce" });
    expect(parseFloat(await css(page, ".spinner", "animation-duration"))).toBeLessThan(0.001);
    expect(await css(page, ".spinner", "animation-iteration-count")).toBe("1");
    const knob = (await css(page, ".switch-knob", "transition-duration")).split(",").map(parseFloat);
    expect(Math.max(...knob)).toBeLessThan(0.001);
    await page.context().close();
  });
});

describe("type", () => {
  it("loads its faces from the page's own origin", async () => {
    const { page, violations } = await openPage(site.browser, site.origin);
    await page.evaluate(() => document.fonts.ready);
    const faces = await page.evaluate(async () => {
      const describe = (list: FontFace[]) => list.map((f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.status}`);
      return {
        inter: describe(await document.fonts.load("600 13px Inter", "Подключить")),
        onest: describe(await document.fonts.load("620 32px 'Onest Variable'", "Подключите")),
      };
    });
    expect(faces.inter).toEqual(["Inter 600 loaded"]);
    expect(faces.onest).toEqual(["Onest Variable 100 900 loaded"]);
    const fontFiles = await page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .map((e) => e.name)
        .filter((name) => /\.woff2?$/.test(name)),
    );
    expect(fontFiles.length).toBeGreaterThan(0);
    for (const file of fontFiles) expect(file.startsWith(`${site.origin}/assets/`)).toBe(true);
    expect(await css(page, "h1", "font-family")).toMatch(/^"Onest Variable"/);
    expect(await css(page, "h1", "font-weight")).toBe("620");
    expect(await css(page, "body", "font-family")).toMatch(/^Inter/);
    expect(await css(page, "html", "font-synthesis-weight")).toBe("none");
    expect(violations).toEqual([]);
    await page.context().close();
  });
});
