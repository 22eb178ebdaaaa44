// A screen held in sight while the next one is built out of sight: it stays as it is, readable and
// unchanged to the eye and to assistive technology, but takes no input.
import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

/** What takes input: controls, a label that works its control, anything put in the tab order. */
const TAKES_INPUT =
  "a[href], button, input, select, textarea, label, summary, [contenteditable], [tabindex]:not([tabindex='-1'])";

/**
 * Held in the page's styles (`label[data-held]`): it takes no pointer, and a click sent to it otherwise
 * (assistive technology's press, a script's) is cancelled. A label is the name of its control and often
 * the only text of a tile: made inert, it would leave the accessibility tree with its text, and a click
 * on it works its control even when that control is inert.
 */
const HELD_LABEL = "data-held";

/** A disabled control takes no input already, and a label can only work a control that does. */
function takesInput(element: Element): boolean {
  if (element.matches(":disabled")) return false;
  if (element instanceof HTMLLabelElement) return element.control !== null && !element.control.matches(":disabled");
  return true;
}

/**
 * While `held`, every control in `root` is inert: no click, key or typing reaches it, and the keyboard
 * passes it by; a label takes no pointer. The rest stays as it was, so that a screen reader still finds
 * the screen's headings, texts and labels, and its live regions still speak. A focus on a control is not dropped to the page (WebKit, which
 * does so, even goes on typing into the text field that had it): it moves to the first of `headings`
 * that the screen shows. A heading has nothing to act on, so the screen takes no input, and the next
 * screen finds the focus where a new screen takes it from.
 */
export function useHeld(root: RefObject<HTMLElement>, held: boolean, headings: readonly string[]): void {
  useLayoutEffect(() => {
    const screen = root.current;
    if (!held || !screen) return;
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused !== screen && screen.contains(focused) && !focused.matches(headings.join(", "))) {
      const heading = headings.map((selector) => screen.querySelector<HTMLElement>(selector)).find((e) => e !== null);
      // A screen with no heading to keep it: the focus goes to the page, from the text field too.
      if (heading) heading.focus({ preventScroll: true });
      else focused.blur();
    }
    const made: [Element, string][] = [];
    const hold = () => {
      for (const element of screen.querySelectorAll(TAKES_INPUT)) {
        if (element.closest("[inert]") || element.hasAttribute(HELD_LABEL) || !takesInput(element)) continue;
        const attribute = element instanceof HTMLLabelElement ? HELD_LABEL : "inert";
        element.setAttribute(attribute, "");
        made.push([element, attribute]);
      }
    };
    hold();
    // A control that comes in while the screen is held (a part loaded late) is held as well.
    const arrivals = new MutationObserver(hold);
    arrivals.observe(screen, { childList: true, subtree: true });
    const refuse = (event: Event) => {
      if (event.target instanceof Element && event.target.closest(`label[${HELD_LABEL}]`)) event.preventDefault();
    };
    screen.addEventListener("click", refuse, true);
    return () => {
      arrivals.disconnect();
      screen.removeEventListener("click", refuse, true);
      for (const [element, attribute] of made) element.removeAttribute(attribute);
    };
  }, [held]);
}
