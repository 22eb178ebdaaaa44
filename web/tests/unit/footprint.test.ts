import { describe, expect, it } from "vitest";
import {
  FOOTPRINT_CATALOG,
  PLACE_WORDS,
  RAW_FOOTPRINT_CATALOG,
  folderContains,
  footprintAppsFor,
  footprintForScope,
  loadFootprintCatalog,
  agentSystemForUserAgent,
  systemForUserAgent,
  type FootprintCatalog,
} from "../../src/footprint/client-footprint";
import { unlockWords } from "../../src/screens/AuthorizationScreens";

const ids = (places: ReadonlyArray<{ id: string }>) => places.map((p) => p.id);
const app = (catalog: FootprintCatalog, id: string) => catalog.apps.find((a) => a.id === id);
const allPlaces = (catalog: FootprintCatalog) => [
  ...catalog.apps.flatMap((a) => a.places),
  ...catalog.computer,
  ...catalog.projects,
];

describe("footprint catalog", () => {
  it("lists the applications in its own order, each place with a text and its limit's text", () => {
    expect(FOOTPRINT_CATALOG.apps.map((a) => a.id)).toEqual(["claude", "codex", "kimi", "opencode"]);
    const places = allPlaces(FOOTPRINT_CATALOG);
    expect(places).toHaveLength(37);
    expect(new Set(ids(places)).size).toBe(places.length);
    for (const place of places) {
      expect(place.what.ru && place.what.en, place.id).toBeTruthy();
      expect(Boolean(place.when), place.id).toBe(place.condition !== undefined);
      expect(Boolean(place.inScope), place.id).toBe(place.scope !== undefined);
    }
    const schedule = FOOTPRINT_CATALOG.computer.find((p) => p.id === "computer-schedule")!;
    expect(schedule.when).toEqual({
      ru: "только при подключении из терминала",
      en: "only when the computer was connected from the terminal",
    });
    expect(app(FOOTPRINT_CATALOG, "kimi")?.name).toEqual({ ru: "Kimi Code", en: "Kimi Code" });
  });

  it("refuses to load a place without a text", () => {
    const words = { ...PLACE_WORDS };
    delete (words as Record<string, unknown>)["kimi-mode"];
    expect(() => loadFootprintCatalog(RAW_FOOTPRINT_CATALOG, words)).toThrow(
      new Error("client-footprint: no words for the place kimi-mode"),
    );
    // An inherited name is no text either.
    const raw = { ...RAW_FOOTPRINT_CATALOG, projects: [{ ...RAW_FOOTPRINT_CATALOG.projects[0], id: "constructor" }] };
    expect(() => loadFootprintCatalog(raw, PLACE_WORDS)).toThrow("client-footprint: no words for the place constructor");
  });

  it.each(["ru", "en"] as const)("puts the fourteen code folders into the third read item in %s", (locale) => {
    const folders =
      "~/Desktop, ~/Documents, ~/Developer, ~/projects, ~/Projects, ~/src, ~/code, ~/Code, ~/dev, ~/repos, ~/work, ~/git, ~/GitHub, ~/source";
    const text = FOOTPRINT_CATALOG.reads[2][locale];
    expect(text).toContain(`(${folders} `);
    expect(text).not.toContain("{codeFolders}");
    expect(RAW_FOOTPRINT_CATALOG.reads[2][locale]).toContain("{codeFolders}");
  });
});

describe("footprintForScope", () => {
  it("keeps every application place and folder under all projects, dropping only the selected-projects places", () => {
    const scoped = footprintForScope("all_projects");
    expect(scoped.apps.map((a) => [a.id, ids(a.places), a.folders])).toEqual(
      FOOTPRINT_CATALOG.apps.map((a) => [a.id, ids(a.places), a.folders]),
    );
    expect(ids(scoped.computer)).toEqual([
      "computer-client",
      "computer-keys",
      "computer-releases",
      "computer-space",
      "computer-schedule",
      "computer-agent-work",
    ]);
    expect(ids(scoped.projects)).toEqual(["project-skills", "project-grants"]);
  });

  it("keeps what selected projects need: no Codex, the connections and mode commands with their folders", () => {
    const scoped = footprintForScope("selected_projects");
    expect(scoped.apps.map((a) => [a.id, ids(a.places), a.folders.windows, a.folders.macos])).toEqual([
      [
        "claude",
        ["claude-connections", "claude-mode"],
        ["%USERPROFILE%\\.claude.json", "%USERPROFILE%\\.local\\bin\\"],
        ["~/.claude.json", "~/.local/bin/"],
      ],
      ["kimi", ["kimi-mode"], ["%USERPROFILE%\\.local\\bin\\"], ["~/.local/bin/"]],
      ["opencode", ["opencode-mode"], ["%USERPROFILE%\\.local\\bin\\"], ["~/.local/bin/"]],
    ]);
    expect(ids(scoped.computer)).toEqual(ids(FOOTPRINT_CATALOG.computer));
    expect(ids(scoped.projects)).toEqual(["project-skills", "project-grants", "project-activation"]);
    // Facts are not reduced by a scope.
    expect(scoped.reads).toBe(FOOTPRINT_CATALOG.reads);
    expect(scoped.dataInService).toBe(FOOTPRINT_CATALOG.dataInService);
  });
});

describe("folderContains", () => {
  it.each([
    ["%USERPROFILE%\\.claude\\", "%USERPROFILE%\\.claude\\skills\\", true],
    ["%USERPROFILE%\\.claude\\", "%USERPROFILE%\\.claude", true],
    ["%USERPROFILE%\\.claude\\", "%USERPROFILE%\\.claude.json", false],
    ["~/.claude/", "~/.claude/CLAUDE.md", true],
    ["~/.claude/", "~/.claude", true],
    ["~/.claude/", "~/.claude.json", false],
    ["%USERPROFILE%\\.claude.json", "%USERPROFILE%\\.claude.json", true],
    ["%USERPROFILE%\\.claude.json", "%USERPROFILE%\\.claude.json.bak", false],
    ["~/.local/bin", "~/.local/bin/claude-mode", false],
    ["~/.local/bin", "~/.local/bin", true],
    ["~/.config/", "~/.config/opencode/zentrik/", true],
  ])("%s holds %s: %s", (folder, path, expected) => {
    expect(folderContains(folder, path)).toBe(expected);
  });
});

describe("footprintAppsFor", () => {
  it("returns the catalog's order whatever the order of the list", () => {
    const scoped = footprintForScope("all_projects");
    expect(footprintAppsFor(["kimi", "claude"], scoped).map((a) => a.id)).toEqual(["claude", "kimi"]);
    expect(footprintAppsFor(["codex", "kimi", "claude"], scoped).map((a) => a.id)).toEqual(["claude", "codex", "kimi"]);
    expect(footprintAppsFor(["cursor"], scoped)).toEqual([]);
    expect(footprintAppsFor(["codex"], footprintForScope("selected_projects"))).toEqual([]);
  });
});

describe("system column", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "windows"],
    ["SOMETHING ON WINDOWS", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)", "macos"],
    // The window on Linux: WebKitGTK names X11 and Linux, never Windows.
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "macos"],
    ["", "macos"],
  ] as const)("%s → %s", (agent, system) => {
    expect(systemForUserAgent(agent)).toBe(system);
  });
});

describe("unlock words by the agent's system", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)", "macos"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko)", "macos"],
    ["", "macos"],
  ] as const)("%s → %s", (agent, system) => {
    expect(agentSystemForUserAgent(agent)).toBe(system);
  });

  it("names the keyring on Linux and keeps the macOS words elsewhere", () => {
    expect(unlockWords("linux")).toEqual({
      body: "Система попросит пароль от связки ключей, чтобы открыть сохранённую запись Halvenor.",
      button: "Разблокировать связку ключей",
    });
    for (const system of ["macos", "windows"] as const) {
      expect(unlockWords(system)).toEqual({
        body: "macOS попросит пароль пользователя, чтобы открыть сохранённую запись Halvenor.",
        button: "Продолжить в macOS",
      });
    }
  });
});
