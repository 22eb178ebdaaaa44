// The connected view is painted once the first answers of its panels are in, so that its first frame
// already holds every panel that has something to show, the account sentence chosen by the account's
// answer, and nothing below moves when a late panel comes in.
import { createContext } from "preact";
import { useContext, useEffect, useRef } from "preact/hooks";

export type FirstAnswer = "overview" | "account" | "check" | "notifications" | "terminal" | "consents" | "firstUse";

const EXPECTED: readonly FirstAnswer[] = ["overview", "account", "check", "notifications", "terminal", "consents", "firstUse"];

/** The view is shown after this long whatever is still out: a slow service must not keep it away. */
export const FIRST_ANSWERS_LIMIT_MS = 2000;

/** Where the panels report their first answer (a failure counts); outside a view, nowhere. */
export const FirstAnswerContext = createContext<(name: FirstAnswer) => void>(() => {});

/** Reports the first answer of `name`, once; a later call does nothing. */
export function useFirstAnswer(name: FirstAnswer): () => void {
  const report = useContext(FirstAnswerContext);
  const reported = useRef(false);
  return () => {
    if (reported.current) return;
    reported.current = true;
    report(name);
  };
}

/**
 * Gathers one showing's first answers; `onSettled` runs once, when every one is in or the limit has
 * passed.
 */
export function useFirstAnswers(onSettled: () => void): (name: FirstAnswer) => void {
  const waiting = useRef(new Set(EXPECTED));
  const settled = useRef(false);
  const latest = useRef(onSettled);
  latest.current = onSettled;
  const settle = () => {
    if (settled.current) return;
    settled.current = true;
    latest.current();
  };

  useEffect(() => {
    const timer = window.setTimeout(settle, FIRST_ANSWERS_LIMIT_MS);
    return () => window.clearTimeout(timer);
  }, []);

  return useRef((name: FirstAnswer) => {
    waiting.current.delete(name);
    if (waiting.current.size === 0) settle();
  }).current;
}
