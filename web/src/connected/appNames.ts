// Names of the AI applications by provider id. They read the same in both
// languages, except the chat, whose name is translated.
import type { Translate } from "../i18n/translate";

const NAMES: Readonly<Record<string, string>> = {
  codex: "Codex",
  claude: "Claude Code",
  kimi: "Kimi Code",
  opencode: "OpenCode",
  cursor: "Cursor",
  antigravity: "Antigravity",
  zcode: "ZCode",
};

/** The application's name, or null when the id has none. */
export function knownAppName(t: Translate, id: string): string | null {
  if (id === "claude-desktop") return t("Claude (чат)");
  return Object.hasOwn(NAMES, id) ? NAMES[id] : null;
}

/** The application's name; an id without a name is shown as it is. */
export function appName(t: Translate, id: string): string {
  return knownAppName(t, id) ?? id;
}
