import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialLocale, localeFromTag } from "../../src/i18n/choose";
import { compareRfc3339, formatDateTime, parseRfc3339 } from "../../src/i18n/datetime";
import { LocaleProvider, useLocale } from "../../src/i18n/locale";
import { appCount } from "../../src/i18n/plural";
import { translator } from "../../src/i18n/translate";

function withStorage(value: string | null | "throws", tag: string) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
  if (value === "throws") {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
  } else {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation((key) =>
      key === "hv-locale" ? value : null,
    );
  }
}

describe("language at start", () => {
  afterEach(() => localStorage.clear());

  // Storage wins only when it holds exactly "ru" or "en"; otherwise the tag decides.
  const stored: Array<[string | null | "throws", "ru" | "en" | null]> = [
    ["ru", "ru"],
    ["en", "en"],
    ["RU", null],
    ["de", null],
    [null, null],
    ["throws", null],
  ];
  const tags: Array<[string, "ru" | "en"]> = [
    ["ru-UA", "ru"],
    ["RU", "ru"],
    ["uk-UA", "en"],
    ["", "en"],
  ];
  const cases = stored.flatMap(([value, fromStorage]) =>
    tags.map(([tag, fromTag]) => [value, tag, fromStorage ?? fromTag] as const),
  );

  it.each(cases)("storage %j, tag %j → %s", (value, tag, expected) => {
    withStorage(value, tag);
    expect(initialLocale()).toBe(expected);
  });

  it("treats a missing tag as English", () => {
    expect(localeFromTag(undefined)).toBe("en");
  });
});

function Probe() {
  const { t, locale, setLocale } = useLocale();
  return (
    <div>
      <span data-testid="text">{t("Закрыть")}</span>
      <button type="button" onClick={() => setLocale(locale === "ru" ? "en" : "ru")}>
        switch
      </button>
    </div>
  );
}

describe("language switch", () => {
  afterEach(() => localStorage.clear());

  it("redraws at once and stores the choice", () => {
    render(
      <LocaleProvider initial="ru">
        <Probe />
      </LocaleProvider>,
    );
    expect(screen.getByTestId("text").textContent).toBe("Закрыть");
    fireEvent.click(screen.getByText("switch"));
    expect(screen.getByTestId("text").textContent).toBe("Close");
    expect(localStorage.getItem("hv-locale")).toBe("en");
  });

  it("still switches when the storage cannot be written", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    render(
      <LocaleProvider initial="en">
        <Probe />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByText("switch"));
    expect(screen.getByTestId("text").textContent).toBe("Закрыть");
  });

  it("refuses use outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useLocale outside LocaleProvider");
  });
});

describe("appCount", () => {
  const ru = translator("ru");
  const en = translator("en");
  it.each([
    [0, "0 приложений", "0 apps"],
    [1, "1 приложение", "1 app"],
    [3, "3 приложения", "3 apps"],
    [5, "5 приложений", "5 apps"],
    [11, "11 приложений", "11 apps"],
    [12, "12 приложений", "12 apps"],
    [14, "14 приложений", "14 apps"],
    [21, "21 приложение", "21 app"],
    [22, "22 приложения", "22 apps"],
    [111, "111 приложений", "111 apps"],
    [112, "112 приложений", "112 apps"],
  ])("%i", (count, russian, english) => {
    expect(appCount(ru, count)).toBe(russian);
    expect(appCount(en, count)).toBe(english);
  });
});

describe("formatDateTime", () => {
  // The tests run in Asia/Yekaterinburg (UTC+5, no daylight saving).
  it("is empty for no time and for text that is no date", () => {
    for (const text of ["", null, undefined, "garbage", "2026-12-05", "2026-13-05T10:00:00Z"]) {
      expect(formatDateTime("ru", text)).toBe("");
    }
  });

  it.each([
    ["ru", "2026-12-05T09:07:00Z", ["5", "декабря", "14", "07"]],
    ["en", "2026-12-05T09:07:00Z", ["5", "December", "14", "07"]],
    ["ru", "2026-03-31T19:30:00Z", ["1", "апреля", "00", "30"]],
    ["en", "2026-06-01T00:05:59.999+03:00", ["1", "June", "02", "05"]],
  ] as const)("%s %s", (locale, text, parts) => {
    const shown = formatDateTime(locale, text);
    // Separators and joining words ("at", "в") belong to the platform's
    // formatting; the parts and their order are ours.
    const tokens = shown.split(/[^0-9A-Za-zА-Яа-яЁё]+/).filter(Boolean);
    const positions = parts.map((part) => tokens.indexOf(part));
    expect(positions.every((p) => p >= 0), shown).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    expect(shown).not.toMatch(/2026|Sat|суб|:\d\d:/);
  });

  it("writes midnight as 00, never 24", () => {
    expect(formatDateTime("en", "2026-12-04T19:00:00Z")).toMatch(/\b00\D00\b/);
  });
});

// Every form the program reads in the sync client's times: "T", "t" or a space
// between date and time, any fraction, "Z", "z" or a numeric offset.
describe("date reader", () => {
  const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) => Date.UTC(y, mo - 1, d, h, mi, s, ms);
  it.each([
    ["T and Z", "2026-12-05T09:07:00Z", at(2026, 12, 5, 9, 7)],
    ["t and z", "2026-12-05t09:07:00z", at(2026, 12, 5, 9, 7)],
    ["a space", "2026-12-05 09:07:00Z", at(2026, 12, 5, 9, 7)],
    ["a space and an offset", "2026-12-05 12:07:00+03:00", at(2026, 12, 5, 9, 7)],
    ["a negative offset across midnight", "2026-12-04T23:30:00-09:37", at(2026, 12, 5, 9, 7)],
    ["minus zero", "2024-02-29T00:00:00-00:00", at(2024, 2, 29)],
    ["a fraction and a half-hour offset", "2026-12-05T09:07:00.25+01:30", at(2026, 12, 5, 7, 37, 0, 250)],
    ["a space and a long fraction", "2026-12-05 09:07:00.123456789Z", at(2026, 12, 5, 9, 7, 0, 123)],
    ["a one-digit fraction", "2026-12-05t09:07:00.5z", at(2026, 12, 5, 9, 7, 0, 500)],
    ["a leap second", "2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, 999)],
    ["a leap second with a fraction", "2016-12-31T23:59:60.5Z", at(2016, 12, 31, 23, 59, 59, 999)],
    ["a leap second with an offset", "2017-01-01 02:59:60.999+03:00", at(2016, 12, 31, 23, 59, 59, 999)],
  ])("reads %s: %j", (_name, text, millis) => {
    expect(parseRfc3339(text)).toBe(millis);
  });

  it("keeps years below 100 as written", () => {
    expect(new Date(parseRfc3339("0050-01-01 00:00:00Z")!).getUTCFullYear()).toBe(50);
  });

  it.each([
    ["no offset", "2026-12-05T09:07:00"],
    ["no offset after a space", "2026-12-05 09:07:00"],
    ["two spaces", "2026-12-05  09:07:00Z"],
    ["an underscore", "2026-12-05_09:07:00Z"],
    ["a tab", "2026-12-05\t09:07:00Z"],
    ["a one-digit hour", "2026-12-05T9:07:00Z"],
    ["no seconds", "2026-12-05T09:07Z"],
    ["a point without digits", "2026-12-05T09:07:00.Z"],
    ["a comma for the point", "2026-12-05T09:07:00,5Z"],
    ["no leap day", "2026-02-29T00:00:00Z"],
    ["April 31", "2026-04-31T00:00:00Z"],
    ["hour 24", "2026-12-05T24:00:00Z"],
    ["minute 60", "2026-12-05T23:60:00Z"],
    ["offset hour 24", "2026-12-05T23:00:00+24:00"],
    ["offset without a colon", "2026-12-05T23:00:00+0500"],
    ["a blank before", " 2026-12-05T09:07:00Z"],
    ["a line break after", "2026-12-05T09:07:00Z\n"],
    ["a date only", "2026-12-05"],
    ["mail form", "Sat, 05 Dec 2026 09:07:00 GMT"],
    ["seconds since the epoch", "1733389620"],
    ["empty", ""],
  ])("refuses %s: %j", (_name, text) => {
    expect(parseRfc3339(text)).toBeNull();
    expect(formatDateTime("ru", text)).toBe("");
  });

  it("orders a space form and a T form as the instants they are", () => {
    expect(compareRfc3339("2026-12-05 09:07:00Z", "2026-12-05T09:07:00Z")).toBe(0);
    expect(compareRfc3339("2026-12-05 10:07:00+01:00", "2026-12-05t09:07:00.000z")).toBe(0);
    expect(compareRfc3339("2026-12-05 09:07:00.1Z", "2026-12-05T09:07:00.09999Z")).toBeGreaterThan(0);
    expect(compareRfc3339("2026-12-05 09:07:00Z", "2026-12-05_09:07:00Z")).toBeNull();
  });

  // As the program reads it: the last instant of its own minute, whatever its fraction.
  it.each([
    ["2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999Z", 1],
    ["2016-12-31T23:59:60.5Z", "2016-12-31T23:59:59.999999Z", 1],
    ["2016-12-31T23:59:60.999Z", "2017-01-01T00:00:00Z", -1],
    ["2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000001Z", -1],
    ["2016-12-31T23:59:60.2Z", "2016-12-31T23:59:60.7Z", 0],
    ["2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z", 0],
  ])("orders the leap second %j against %j as %i", (leap, other, order) => {
    expect(Math.sign(compareRfc3339(leap, other)!)).toBe(order);
  });

  it("shows a space form as its T form", () => {
    for (const locale of ["ru", "en"] as const) {
      expect(formatDateTime(locale, "2026-12-05 09:07:00Z")).toBe(formatDateTime(locale, "2026-12-05T09:07:00Z"));
      expect(formatDateTime(locale, "2026-12-05 09:07:00Z")).not.toBe("");
    }
  });
});
