import type { Locale } from "./translate";

export const LOCALE_STORAGE_KEY = "hv-locale";

/** The stored choice, or null when there is none or the storage is unusable. */
export function readStoredLocale(): Locale | null {
  try {
    const value = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return value === "ru" || value === "en" ? value : null;
  } catch {
    return null;
  }
}

export function writeStoredLocale(locale: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // A page without usable storage still switches for its own lifetime.
  }
}

export function localeFromTag(tag: string | null | undefined): Locale {
  return typeof tag === "string" && tag.toLowerCase().startsWith("ru") ? "ru" : "en";
}

export function initialLocale(): Locale {
  const tag = typeof navigator === "undefined" ? undefined : navigator.language;
  return readStoredLocale() ?? localeFromTag(tag);
}
