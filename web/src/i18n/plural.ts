import type { Translate } from "./translate";

export function appWord(count: number): "приложение" | "приложения" | "приложений" {
  const a = count % 100;
  const b = count % 10;
  if (b === 1 && a !== 11) return "приложение";
  if (b >= 2 && b <= 4 && (a < 12 || a > 14)) return "приложения";
  return "приложений";
}

/** The count and its word: 3 приложения, 3 apps. */
export function appCount(t: Translate, count: number): string {
  return `${count} ${t(appWord(count))}`;
}
