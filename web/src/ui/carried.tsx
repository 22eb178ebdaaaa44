// One element that stands in one of two places of the page and moves between them whole: the control
// inside it keeps the focus it has, and a press under way on it is not cut off by the move.
import type { ComponentChildren, RefObject, VNode } from "preact";
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

export type Place = "top" | "foot";

export interface Carried {
  /** The two places, each an element of the page whose only child the carried element becomes. */
  top: RefObject<HTMLDivElement>;
  foot: RefObject<HTMLDivElement>;
  /** What the carried element shows, rendered into it wherever it stands. */
  content(children: ComponentChildren): VNode;
}

interface Carrier {
  element: HTMLDivElement;
  pressed: boolean;
  move(): void;
}

/**
 * Carries one element to `place`. A new element in the other place would take the focus from a control
 * the user is on (the page's own focus falls to the page) and lose a press begun on the old one: the
 * element itself moves instead, the focus is given back to the control that had it, and a move that
 * comes while a pointer or a key is down on it waits until the press has ended (its click included).
 */
export function useCarried(place: Place): Carried {
  const top = useRef<HTMLDivElement>(null);
  const foot = useRef<HTMLDivElement>(null);
  const carrier = useRef<Carrier | null>(null);
  if (carrier.current === null) {
    const element = document.createElement("div");
    element.className = "carried";
    carrier.current = { element, pressed: false, move: () => {} };
  }
  const held = carrier.current;
  held.move = () => {
    const slot = (place === "top" ? top : foot).current;
    if (held.pressed || !slot || held.element.parentNode === slot) return;
    const active = document.activeElement;
    const focused = active instanceof HTMLElement && held.element.contains(active) ? active : null;
    slot.appendChild(held.element);
    // Brought into sight as any focus is: the user is on it.
    focused?.focus();
  };
  useLayoutEffect(() => held.move());

  useEffect(() => {
    const { element } = held;
    const press = (event: Event) => {
      if (event instanceof KeyboardEvent && event.key !== " " && event.key !== "Enter") return;
      held.pressed = true;
    };
    // After the task of the release, in which the click is dispatched. The window's own blur ends a press
    // too (its release is not seen); a control's, which the press itself causes, does not.
    const release = (event: Event) => {
      if (!held.pressed || (event.type === "blur" && event.target !== window)) return;
      held.pressed = false;
      window.setTimeout(() => held.move(), 0);
    };
    element.addEventListener("pointerdown", press);
    element.addEventListener("keydown", press);
    const ends = ["pointerup", "pointercancel", "keyup", "blur"] as const;
    for (const end of ends) window.addEventListener(end, release, true);
    return () => {
      element.removeEventListener("pointerdown", press);
      element.removeEventListener("keydown", press);
      for (const end of ends) window.removeEventListener(end, release, true);
      element.remove();
    };
  }, []);

  return { top, foot, content: (children) => createPortal(<>{children}</>, held.element) };
}
