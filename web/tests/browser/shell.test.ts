import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST, FAKE_HOST, openPage, servedInChromium } from "./harness";
import { halvenorVersion } from "../../version";

const site = servedInChromium();

const buildVersion = halvenorVersion();

describe("built page", () => {
  it("has one entry script, one stylesheet and nothing inline", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    expect(html.match(/<script\b/g)).toHaveLength(1);
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).not.toMatch(/<style\b|\sstyle=|\son\w+=/i);
    expect(html).toContain('<html lang="ru">');
    expect(html).toContain("<title>Halvenor</title>");
    // The page's icon is the 32 x 32 application icon, packed under its content hash.
    const icon = /<link rel="icon" type="image\/png" href="\.\/assets\/(32x32-[\w-]+\.png)" \/>/.exec(html);
    expect(icon).not.toBeNull();
    expect(readFileSync(join(DIST, "assets", icon![1]))).toEqual(
      readFileSync(join(__dirname, "../../../resources/desktop/icons/32x32.png")),
    );
    const assets = readdirSync(join(DIST, "assets"));
    // The entry holds the first screen; the connected view, the figure and the fixture page are chunks of
    // their own beside it, which the first screen does not load.
    const scripts = assets.filter((f) => f.endsWith(".js"));
    const entry = scripts.filter((f) => /^index-[\w-]+\.js$/.test(f));
    expect(entry).toHaveLength(1);
    const entryText = readFileSync(join(DIST, "assets", entry[0]), "utf8");
    expect(entryText).toContain("setup-form");
    const chunkOf = (marker: string) =>
      scripts.filter((f) => readFileSync(join(DIST, "assets", f), "utf8").includes(marker));
    expect(chunkOf("ready-workspace")).toEqual([expect.stringMatching(/^ConnectedView-[\w-]+\.js$/)]);
    expect(chunkOf("mascot-glow")).toEqual([expect.stringMatching(/^Figure-[\w-]+\.js$/)]);
    expect(entryText).not.toMatch(/import\s*\{[^}]*\}\s*from\s*"\.\/(ConnectedView|Figure|Fixture)-/);
    expect(assets.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    const stylesheet = readFileSync(join(DIST, "assets", assets.find((f) => f.endsWith(".css"))!), "utf8");
    expect(stylesheet).not.toContain("data:font");
    expect(stylesheet).not.toContain("data:application");
  });
});

describe("outside the host", () => {
  it("shows the setup form in Russian with the build's version and no policy violation", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" });
    expect(await page.title()).toBe("Halvenor");
    expect(await page.getAttribute("html", "lang")).toBe("ru");
    await page.getByRole("button", { name: "Подключить через браузер" }).waitFor();
    await page.getByText(`Версия ${buildVersion}`).waitFor();
    expect(await page.getByRole("switch").isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Подключить через браузер" }).click();
    await page.getByText("Подключение доступно только в установленном приложении Halvenor.").waitFor();
    expect(violations).toEqual([]);
    await page.context().close();
  });

  it("reads the build's version, shows no update banner, and a manual check finds the latest installed", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" });
    // The project's version (0.7.1 in this release), as the program reports it inside the host.
    const version = page.getByTitle("Проверить обновления");
    await version.getByText(`Версия ${buildVersion}`).waitFor();
    await version.click();
    await page.getByText("Установлена последняя версия").waitFor();
    expect(await page.locator(".update-notice").count()).toBe(0);
    expect(await page.getByText("Доступно обновление").count()).toBe(0);
    expect(violations).toEqual([]);
    await page.context().close();
  });

  it("switches to English at once and keeps it after a reload", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "ru-RU" });
    await page.getByRole("button", { name: "En" }).click();
    await page.getByRole("button", { name: "Connect through the browser" }).waitFor();
    expect(await page.getByRole("button", { name: "En" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByRole("textbox").inputValue()).toBe("Мой компьютер");
    await page.reload();
    await page.getByRole("button", { name: "Connect through the browser" }).waitFor();
    expect(await page.getByRole("textbox").inputValue()).toBe("My computer");
    expect(await page.getAttribute("html", "lang")).toBe("ru");
    await page.context().close();
  });

  it("follows an English browser when nothing is stored", async () => {
    const { page } = await openPage(site.browser, site.origin, { locale: "uk-UA" });
    await page.getByRole("button", { name: "Connect through the browser" }).waitFor();
    await page.context().close();
  });
});

describe("inside a host", () => {
  it("turns to the connected view on a ready status and shows service text as text", async () => {
    const { page, violations } = await openPage(site.browser, site.origin, { locale: "ru-RU" }, FAKE_HOST);
    await page.getByText("Версия 3.1.4").waitFor();
    expect(await page.getByRole("switch").isChecked()).toBe(true);
    await page.evaluate(() => (window as unknown as { __emit(e: string, p: unknown): void }).__emit(
      "authorization-status",
      { version: 1, phase: "ready" },
    ));
    await page.getByRole("heading", { name: "Компьютер подключён" }).waitFor();
    await page.getByText("«<b>Орг</b>»").waitFor();
    expect(await page.locator(".connected-account b").count()).toBe(0);
    const calls = await page.evaluate(() => (window as unknown as { __calls: string[] }).__calls);
    expect(calls).toContain("get_sync_overview");
    expect(violations).toEqual([]);
    await page.context().close();
  });
});
