// One element that stands in one of two places of the page and moves between them whole: the control
// inside it keeps the focus it has, a press under way on it is not cut off by the move, and a press that
// was on its way before it came into sight where it stands does nothing.
import type { ComponentChildren, RefObject, VNode } from "preact";
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { distanceToSight } from "./focusKeeping";

export type Place = "top" | "foot";

/**
 * How long the element stands in sight in a new place before a press on it counts (ms): a click aimed
 * at what stood there before takes a moment from the user's decision to the press.
 */
export const PRESS_SETTLE_MS = 500;

export interface Carried {
  /** The two places, each an element of the page whose only child the carried element becomes. */
  top: RefObject<HTMLDivElement>;
  foot: RefObject<HTMLDivElement>;
  /** What the carried element shows, rendered into it wherever it stands. */
  content(children: ComponentChildren): VNode;
  /** A press on it counts from now on: it has stood in sight where it stands long enough (its controls show it). */
  takesPresses: boolean;
  /** Brings it wholly into sight where it stands, as when it is placed there: what the page says points to it. */
  bringIntoSight(): void;
}

interface Carrier {
  element: HTMLDivElement;
  /** A pointer or key is down on the element: a move waits for it. */
  pressed: boolean;
  /** From when a press on the element counts (the page's clock): some time after it was first drawn where it stands. */
  pressesFrom: number;
  /** Placed while the window was hidden: brought into sight again once it is shown. */
  placedUnseen: boolean;
  /** The frame and the timer that end the wait for presses after the last placing. */
  frame: number;
  timer: number;
  move(): void;
}

/**
 * How long before its handling an input's own time is believed (ms): far longer than any page is kept
 * from its input, far shorter than a wrap. The engine takes that time from the display server, whose
 * milliseconds have a base of their own and 32 bits: wrapped after 49.7 days, they put the input weeks
 * back (or at the page's start, where the engine stops them), and every press would seem to have begun
 * before the element came.
 */
const INPUT_TIME_BELIEVED_MS = 600_000;

/**
 * The moment a press began, on the clock of `performance.now()`: the event's own time where the engine
 * gives it on that clock (the input's, earlier than its handling on a busy page) and it can be believed,
 * else the handling's.
 */
function pressTime(event: Event): number {
  const handled = performance.now();
  const lag = handled - event.timeStamp;
  return event.timeStamp > 0 && lag >= 0 && lag <= INPUT_TIME_BELIEVED_MS ? event.timeStamp : handled;
}

/**
 * Carries one element to `place`. A new element in the other place would take the focus from a control
 * the user is on (the page's own focus falls to the page) and lose a press begun on the old one: the
 * element itself moves instead, the focus is given back to the control that had it, and a move that
 * comes while a pointer or a key is down on it waits until the press has ended (its click included).
 * Wherever it comes to stand with something in it, it is brought wholly into sight, and a press on it
 * counts only once it has been drawn there for `PRESS_SETTLE_MS` (`takesPresses` tells when, for its
 * controls to show): a click on its way to what stood there before would otherwise act on it.
 */
export function useCarried(place: Place): Carried {
  const top = useRef<HTMLDivElement>(null);
  const foot = useRef<HTMLDivElement>(null);
  const carrierRef = useRef<Carrier | null>(null);
  if (carrierRef.current === null) {
    const element = document.createElement("div");
    element.className = "carried";
    carrierRef.current = {
      element,
      pressed: false,
      pressesFrom: Number.POSITIVE_INFINITY,
      placedUnseen: false,
      frame: 0,
      timer: 0,
      move: () => {},
    };
  }
  const carrier = carrierRef.current;
  const [takesPresses, setTakesPresses] = useState(false);

  // At once, as every move of the page that the page makes itself (none is animated).
  const bringIntoSight = () => {
    const by = distanceToSight(carrier.element);
    if (by !== 0) window.scrollBy(0, by);
  };

  // Drawn anew in its place: a press counts from a while after its first frame there, and what the
  // window shows of the page moves to show it whole (at the window's top, above a page scrolled down).
  const placed = () => {
    if (carrier.element.firstElementChild === null) return;
    carrier.pressesFrom = Number.POSITIVE_INFINITY;
    setTakesPresses(false);
    cancelAnimationFrame(carrier.frame);
    window.clearTimeout(carrier.timer);
    // The first frame of a hidden window is drawn once it is shown. The clock decides a press; the timer
    // only tells the controls, which look unavailable until then.
    carrier.frame = requestAnimationFrame(() => {
      carrier.pressesFrom = performance.now() + PRESS_SETTLE_MS;
      const settle = () => {
        const left = carrier.pressesFrom - performance.now();
        if (left > 0) carrier.timer = window.setTimeout(settle, left);
        else setTakesPresses(true);
      };
      carrier.timer = window.setTimeout(settle, PRESS_SETTLE_MS);
    });
    carrier.placedUnseen = document.visibilityState === "hidden";
    bringIntoSight();
  };

  carrier.move = () => {
    const slot = (place === "top" ? top : foot).current;
    if (carrier.pressed || !slot || carrier.element.parentNode === slot) return;
    const active = document.activeElement;
    const focused = active instanceof HTMLElement && carrier.element.contains(active) ? active : null;
    slot.appendChild(carrier.element);
    // The user is on it: the focus stays, and the element is brought into sight whole, not only its control.
    focused?.focus({ preventScroll: true });
    placed();
  };
  useLayoutEffect(() => carrier.move());

  useEffect(() => {
    const { element } = carrier;
    // Where a press on the element began, until its click has been told.
    let pressBegan: number | null = null;
    const press = (event: Event) => {
      if (event instanceof KeyboardEvent && event.key !== " " && event.key !== "Enter") return;
      carrier.pressed = true;
      // A key held down repeats: the press began with its first stroke.
      if (!(event instanceof KeyboardEvent && event.repeat)) pressBegan = pressTime(event);
    };
    // A click with no press before it (assistive technology's action) began as it came.
    const click = (event: Event) => {
      const began = pressBegan ?? pressTime(event);
      pressBegan = null;
      if (began >= carrier.pressesFrom) return;
      event.preventDefault();
      event.stopPropagation();
    };
    // After the task of the release, in which the click is dispatched. The window's own blur ends a press
    // too (its release is not seen); a control's, which the press itself causes, does not.
    const release = (event: Event) => {
      if (!carrier.pressed || (event.type === "blur" && event.target !== window)) return;
      carrier.pressed = false;
      window.setTimeout(() => {
        pressBegan = null;
        carrier.move();
      }, 0);
    };
    // Something drawn into the element where it stands: the first offer found, say.
    const filled = new MutationObserver((records) => {
      if (records.some((record) => record.addedNodes.length > 0)) placed();
    });
    const shown = () => {
      if (document.visibilityState !== "visible" || !carrier.placedUnseen) return;
      carrier.placedUnseen = false;
      const by = distanceToSight(element);
      if (by !== 0) window.scrollBy(0, by);
    };
    element.addEventListener("pointerdown", press);
    element.addEventListener("keydown", press);
    element.addEventListener("click", click, true);
    filled.observe(element, { childList: true });
    document.addEventListener("visibilitychange", shown);
    const ends = ["pointerup", "pointercancel", "keyup", "blur"] as const;
    for (const end of ends) window.addEventListener(end, release, true);
    return () => {
      element.removeEventListener("pointerdown", press);
      element.removeEventListener("keydown", press);
      element.removeEventListener("click", click, true);
      filled.disconnect();
      document.removeEventListener("visibilitychange", shown);
      for (const end of ends) window.removeEventListener(end, release, true);
      cancelAnimationFrame(carrier.frame);
      window.clearTimeout(carrier.timer);
      element.remove();
    };
  }, []);

  return { top, foot, content: (children) => createPortal(<>{children}</>, carrier.element), takesPresses, bringIntoSight };
}
