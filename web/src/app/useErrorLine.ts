// The window's one error line: what it says, and where the connected view puts it.
import { useCallback, useState } from "preact/hooks";
import { useLocale } from "../i18n/locale";
import { errorText } from "./errors";

export interface ErrorLine {
  text: string | null;
  /** The text tells of a failed sync or restore: the connected view shows it by the status panel
   * whose button the user pressed, not at its foot out of sight. */
  nearSync: boolean;
  show(text: string | null, nearSync?: boolean): void;
  /** Shows the text of a failed call (errors.ts), in the language of the moment it is called. */
  fail(failure: unknown, nearSync?: boolean): void;
  clear(): void;
}

interface Line {
  text: string | null;
  nearSync: boolean;
}

const EMPTY: Line = { text: null, nearSync: false };

export function useErrorLine(): ErrorLine {
  const { t } = useLocale();
  const [line, setLine] = useState<Line>(EMPTY);
  const show = useCallback((text: string | null, nearSync = false) => setLine(text === null ? EMPTY : { text, nearSync }), []);
  const clear = useCallback(() => setLine(EMPTY), []);
  return {
    text: line.text,
    nearSync: line.nearSync,
    show,
    fail: (failure, nearSync = false) => show(errorText(t, failure), nearSync),
    clear,
  };
}
