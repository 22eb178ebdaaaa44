import type { Locale } from "./translate";

// date-time = full-date "T" full-time (RFC 3339, section 5.6); "t" and "z" are
// allowed in lower case by the same section, and a space stands for "T" as its
// note allows. The program reads the sync client's times in all these forms and
// passes them on as written, so the page reads the same ones.
const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

function daysInMonth(year: number, month: number): number {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

interface Instant {
  /** Milliseconds since the epoch of the whole second. */
  second: number;
  /** The digits after the decimal point, as written. */
  fraction: string;
}

function parseInstant(text: string): Instant | null {
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  // A leap second (60) is allowed and, as the program reads it, is the last instant of its own minute
  // whatever its fraction: after every other time of that minute, before the next one.
  if (hour > 23 || minute > 59 || second > 60) return null;
  let offsetMinutes = 0;
  if (!m[8]) {
    const offsetHour = Number(m[10]);
    const offsetMinute = Number(m[11]);
    if (offsetHour > 23 || offsetMinute > 59) return null;
    offsetMinutes = (m[9] === "-" ? -1 : 1) * (offsetHour * 60 + offsetMinute);
  }
  const date = new Date(0);
  // setUTCFullYear keeps years below 100 as they are (Date.UTC would add 1900).
  date.setUTCFullYear(year, month - 1, day);
  const leap = second === 60;
  date.setUTCHours(hour, minute, leap ? 59 : second, 0);
  return { second: date.getTime() - offsetMinutes * 60_000, fraction: leap ? "999999999" : (m[7] ?? "") };
}

/** Milliseconds since the epoch, or null when the text is not an RFC 3339 date-time. */
export function parseRfc3339(text: string): number | null {
  const instant = parseInstant(text);
  if (!instant) return null;
  return instant.second + (instant.fraction ? Math.floor(Number(`0.${instant.fraction}`) * 1000) : 0);
}

/**
 * Orders two RFC 3339 date-times as instants, the fraction at its full
 * precision (negative, zero or positive); null when either is unreadable.
 */
export function compareRfc3339(a: string, b: string): number | null {
  const x = parseInstant(a);
  const y = parseInstant(b);
  if (!x || !y) return null;
  if (x.second !== y.second) return x.second < y.second ? -1 : 1;
  const width = Math.max(x.fraction.length, y.fraction.length);
  const fx = x.fraction.padEnd(width, "0");
  const fy = y.fraction.padEnd(width, "0");
  return fx === fy ? 0 : fx < fy ? -1 : 1;
}

const formatters = new Map<Locale, Intl.DateTimeFormat>();

function formatter(locale: Locale): Intl.DateTimeFormat {
  let f = formatters.get(locale);
  if (!f) {
    f = new Intl.DateTimeFormat(locale === "ru" ? "ru-RU" : "en-GB", {
      day: "numeric",
      month: "long",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    });
    formatters.set(locale, f);
  }
  return f;
}

/** Day, full month name, hour and minute in local time; "" for no or bad input. */
export function formatDateTime(locale: Locale, time: string | null | undefined): string {
  if (!time) return "";
  const millis = parseRfc3339(time);
  return millis === null ? "" : formatter(locale).format(millis);
}
