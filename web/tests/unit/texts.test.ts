import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { CHECK_FAILURE_TEXTS, GENERIC_FAILURE } from "../../src/app/errors";
import { STEP_TITLES } from "../../src/connected/firstSteps";
import * as status from "../../src/connected/status";
import { FAILURE_TEXTS } from "../../src/screens/AuthorizationScreens";
import { KIND_LABELS } from "../../src/screens/Footprint";
import { CHECK_TEXTS } from "../../src/screens/Footer";
import { SCOPE_OPTIONS } from "../../src/screens/SetupForm";
import { ENGLISH_PAIRS } from "../../src/i18n/table";
import { ENGLISH, translate } from "../../src/i18n/translate";

const placeholders = (text: string) => [...new Set(text.match(/\{\d+\}/g) ?? [])].sort();

describe("English table", () => {
  it("holds 252 distinct keys with the same placeholders on both sides", () => {
    expect(ENGLISH_PAIRS).toHaveLength(252);
    expect(ENGLISH.size).toBe(252);
    for (const [ru, en] of ENGLISH_PAIRS) {
      expect(placeholders(en), ru).toEqual(placeholders(ru));
      expect(en.trim(), ru).not.toBe("");
    }
  });

  it("keeps the keys whose blank belongs to the text", () => {
    expect(ENGLISH.get(" (код {0})")).toBe(" (code {0})");
    expect(ENGLISH.get("Компьютер отключён. ")).toBe("The computer is disconnected. ");
    const padded = ENGLISH_PAIRS.filter(([ru]) => ru !== ru.trim()).map(([ru]) => ru);
    expect(padded.sort()).toEqual([" (код {0})", "Компьютер отключён. "].sort());
  });

  it("keeps typography exactly", () => {
    expect(ENGLISH.has("Проверяем обновления…")).toBe(true);
    expect(ENGLISH.has("Есть обновление — нажмите «Установить» вверху окна")).toBe(true);
    expect(ENGLISH.has("Синхронизация ещё не установлена")).toBe(true);
  });
});

describe("t", () => {
  it.each([
    ["ru passthrough", "ru", "Версия {0}", ["0.7.1"], "Версия 0.7.1"],
    ["en hit", "en", "Версия {0}", ["0.7.1"], "Version 0.7.1"],
    ["en with two values", "en", "{0} из {1}", [2, 4], "2 of 4"],
    ["miss falls back to Russian", "en", "Такого текста нет {0}", ["x"], "Такого текста нет x"],
    ["repeated placeholder", "ru", "{0} и снова {0}", ["а"], "а и снова а"],
    ["value holding the next placeholder", "ru", "{0} из {1}", ["{1}", "9"], "9 из 9"],
    ["$& is literal", "en", "Версия {0}", ["$&"], "Version $&"],
    ["$1 is literal", "ru", "{0} или {1}", ["$1", "$2"], "$1 или $2"],
    ["$$ is literal", "en", "Синхронизировано {0}", ["$$"], "Synchronized $$"],
    ["$` and $' are literal", "ru", "{0}", ["$`$'"], "$`$'"],
    ["no values", "en", "Закрыть", [], "Close"],
  ] as const)("%s", (_name, locale, text, values, expected) => {
    expect(translate(locale, text, values)).toBe(expected);
  });
});

// Every Russian text written in the sources is either a key of the table or
// one of the few texts that read the same in both languages.
const UNTRANSLATED = new Set(["Мой компьютер", "Ру", "проект"]);
const SRC = join(__dirname, "../../src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    // The table itself, and the footprint catalog, which carries both languages of its own texts.
    const ownTexts = [join("i18n", "table.ts"), join("footprint", "client-footprint.ts")];
    return /\.(ts|tsx)$/.test(name) && !ownTexts.some((own) => path.endsWith(own)) ? [path] : [];
  });
}

describe("source scan", () => {
  const files = sources(SRC).map((path) => ({ path, text: readFileSync(path, "utf8") }));

  it("finds the sources", () => {
    expect(files.length).toBeGreaterThan(15);
  });

  it("passes only table keys to t", () => {
    const literals = files.flatMap(({ path, text }) =>
      [...text.matchAll(/\bt\(\s*("(?:[^"\\\n]|\\.)*")/g)].map((m) => ({ path, value: JSON.parse(m[1]) as string })),
    );
    expect(literals.length).toBeGreaterThan(100);
    const missing = literals.filter(({ value }) => !ENGLISH.has(value));
    expect(missing).toEqual([]);
  });

  it("writes every Russian text as a key of the table", () => {
    const cyrillic = /[А-Яа-яЁё]/;
    const found = files.flatMap(({ path, text }) =>
      [...text.matchAll(/"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\]|\\.)*)`/g)]
        .map((m) => (m[1] !== undefined ? (JSON.parse(`"${m[1]}"`) as string) : m[2]))
        .filter((value) => cyrillic.test(value))
        .map((value) => ({ path, value })),
    );
    const strays = found.filter(({ value }) => !ENGLISH.has(value) && !UNTRANSLATED.has(value));
    expect(strays).toEqual([]);
  });

  it("has no Russian text written straight into markup", () => {
    const strays = files.flatMap(({ path, text }) =>
      [...text.matchAll(/>([^<>{}"`]*[А-Яа-яЁё][^<>{}"`]*)</g)].map((m) => ({ path, value: m[1] })),
    );
    expect(strays).toEqual([]);
  });

  it("keeps every fixed text map within the table", () => {
    const values = [
      GENERIC_FAILURE,
      ...Object.values(CHECK_FAILURE_TEXTS),
      ...Object.values(FAILURE_TEXTS).flat(),
      ...Object.values(CHECK_TEXTS),
      ...SCOPE_OPTIONS.map(([, label]) => label),
      ...Object.values(KIND_LABELS),
      ...[
        status.COMPANION_FAILURE_TEXTS,
        status.STAGE_TEXTS,
        status.COMPOSITE_SERVICES,
        status.COMPOSITE_STEPS,
        status.CHECK_REASON_TEXTS,
        status.FOLDER_REASON_TEXTS,
        status.SERVICE_LABELS,
        STEP_TITLES,
      ].flatMap((map) => Object.values(map)),
    ];
    expect(values.filter((value) => !ENGLISH.has(value))).toEqual([]);
  });

  it("never renders markup from text", () => {
    const offenders = files.filter(({ text }) => /dangerouslySetInnerHTML|innerHTML|insertAdjacentHTML/.test(text));
    expect(offenders.map((f) => f.path)).toEqual([]);
  });
});
