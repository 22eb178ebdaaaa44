import { ENGLISH_PAIRS } from "./table";

export type Locale = "ru" | "en";
export type TextValue = string | number;
export type Translate = (text: string, ...values: TextValue[]) => string;

export const ENGLISH: ReadonlyMap<string, string> = new Map(ENGLISH_PAIRS);

/**
 * Fills `{i}` with the i-th value, in order, each pass working on the result
 * of the earlier ones. Splitting and joining keeps the values literal: "$&",
 * "$1" and "$$" in a value must never be read as replacement patterns.
 */
export function fill(template: string, values: readonly TextValue[]): string {
  let result = template;
  values.forEach((value, index) => {
    result = result.split(`{${index}}`).join(String(value));
  });
  return result;
}

export function translate(locale: Locale, text: string, values: readonly TextValue[] = []): string {
  const base = locale === "en" ? (ENGLISH.get(text) ?? text) : text;
  return fill(base, values);
}

export function translator(locale: Locale): Translate {
  return (text, ...values) => translate(locale, text, values);
}
