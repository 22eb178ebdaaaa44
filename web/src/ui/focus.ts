// Keyboard focus across the window: busy controls that keep it, and new screens that take it.

/**
 * Props of a control that is unavailable for a while but keeps the focus it has: `disabled` would
 * drop that focus to the page. Assistive technology hears it as unavailable, and a press does
 * nothing.
 */
export function unavailableWhile(busy: boolean, onClick: () => void): { "aria-disabled"?: "true"; onClick: () => void } {
  return busy ? { "aria-disabled": "true", onClick: () => {} } : { onClick };
}

/** Whether the keyboard focus rests on nothing but the page itself. */
export function focusLost(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

/**
 * Puts the focus on `target` (a new screen's heading, focusable by script) when the screen that had it
 * has gone and left it on the page; a focus the user keeps elsewhere (the side rail, the footer) stays.
 * The heading is brought into view by the caller's rule: the top of the window for a whole new view
 * (`top`), which starts there, else as little scrolling as shows it. WebKit leaves the scroll where it
 * was when the focus goes to an element laid out in the same task.
 */
export function focusNewScreen(target: HTMLElement | null | undefined, top = false): void {
  if (!target || !focusLost()) return;
  target.focus({ preventScroll: true });
  if (top) window.scrollTo(0, 0);
  else target.scrollIntoView?.({ block: "nearest" });
}
