// The connected view is painted once the first answers of its panels are in, so that its first frame
// already holds every panel that has something to show, the account sentence chosen by the account's
// answer, and nothing below moves when a late panel comes in. A panel whose first answer comes only
// after the view is shown comes in at the view's foot, below everything shown: put in its own place it
// would push down what the user is reading or has focused. When its own place lies below what the
// window shows, it comes in there, so that the view reads in the same order however its answers came.
import { createContext, type ComponentChildren, type VNode } from "preact";
import { createPortal } from "preact/compat";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { belowSight } from "../ui/focusKeeping";

export type FirstAnswer = "overview" | "account" | "check" | "notifications" | "terminal" | "consents" | "firstUse";

const EXPECTED: readonly FirstAnswer[] = ["overview", "account", "check", "notifications", "terminal", "consents", "firstUse"];

/** The view is shown after this long whatever is still out: a slow service must not keep it away. */
export const FIRST_ANSWERS_LIMIT_MS = 2000;

export interface FirstAnswers {
  /** Takes the first answer of `name` (a failure counts); true when it came after the view was shown. */
  report(name: FirstAnswer): boolean;
  /** Where late panels come in, in the order of their arrival; null before the view is in the page. */
  foot(): HTMLElement | null;
}

/** Where the panels report their first answer; outside a view, nowhere, and nothing is late. */
export const FirstAnswerContext = createContext<FirstAnswers>({ report: () => false, foot: () => null });

/**
 * Reports the first answer of `name`, once (a later call does nothing), and tells whether it came late.
 * Call it in the same task that stores the answer, so that the panel's first drawing is already in the
 * place its lateness chooses.
 */
export function useFirstAnswer(name: FirstAnswer): [answered: () => void, late: boolean] {
  const { report } = useContext(FirstAnswerContext);
  const reported = useRef(false);
  const [late, setLate] = useState(false);
  const answered = () => {
    if (reported.current) return;
    reported.current = true;
    if (report(name)) setLate(true);
  };
  return [answered, late];
}

/**
 * What a panel shows: in its own place, or at the view's foot when its first answer came late and its
 * place was in sight then. The place is marked by an empty element, measured as the late answer is drawn.
 */
export function InPlaceOrAtFoot(props: { late: boolean; children: ComponentChildren }): VNode {
  const { foot } = useContext(FirstAnswerContext);
  const place = useRef<HTMLSpanElement>(null);
  const atFoot = useRef<boolean | null>(null);
  if (props.late && atFoot.current === null) atFoot.current = !belowSight(place.current);
  const at = props.late && atFoot.current ? foot() : null;
  return (
    <>
      <span class="panel-place" ref={place} aria-hidden="true" />
      {at ? createPortal(<>{props.children}</>, at) : props.children}
    </>
  );
}

/**
 * Gathers one showing's first answers; `onSettled` runs once, when every one is in or the limit has
 * passed. From then on every first answer still out counts as late.
 */
export function useFirstAnswers(onSettled: () => void, foot: () => HTMLElement | null): FirstAnswers {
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

  return useRef<FirstAnswers>({
    report(name) {
      if (settled.current) return waiting.current.delete(name);
      waiting.current.delete(name);
      if (waiting.current.size === 0) settle();
      return false;
    },
    foot,
  }).current;
}
