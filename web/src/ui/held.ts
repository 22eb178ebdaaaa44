// A screen held in sight while the next one is built out of sight: it stays as it is, readable and
// unchanged to the eye, but takes no input.
import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

/**
 * While `held`, everything in `root` is inert: no click, key or typing reaches it, and the keyboard passes
 * it by. A focus inside it is not dropped to the page (WebKit, which does so, even goes on typing into the
 * text field that had it): it moves to the first of `headings` that the screen shows, unless it is on one
 * already, and that heading alone stays out of the inert parts. A heading has nothing to act on, so the
 * screen takes no input, and the next screen finds the focus where a new screen takes it from.
 */
export function useHeld(root: RefObject<HTMLElement>, held: boolean, headings: readonly string[]): void {
  useLayoutEffect(() => {
    const screen = root.current;
    if (!held || !screen) return;
    const focused = document.activeElement;
    const inside = focused instanceof HTMLElement && focused !== screen && screen.contains(focused);
    const kept = !inside
      ? null
      : focused.matches(headings.join(", "))
        ? focused
        : headings.map((selector) => screen.querySelector<HTMLElement>(selector)).find((e) => e !== null) ?? null;
    const made: Element[] = [];
    const makeInert = (element: Element) => {
      if (element.hasAttribute("inert")) return;
      element.setAttribute("inert", "");
      made.push(element);
    };
    if (kept) {
      if (kept !== focused) kept.focus({ preventScroll: true });
      // Everything but the path to the kept heading.
      for (let node: Element = kept; node !== screen && node.parentElement; node = node.parentElement) {
        for (const sibling of node.parentElement.children) if (sibling !== node) makeInert(sibling);
      }
    } else {
      // A screen with no heading to keep: the focus goes to the page, from the text field too.
      if (inside) focused.blur();
      makeInert(screen);
    }
    return () => {
      for (const element of made) element.removeAttribute("inert");
    };
  }, [held]);
}
