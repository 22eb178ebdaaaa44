// Keeping the keyboard focus in the page while the connected view changes under it.
import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

const TABBABLE = "button, input, select, textarea, a[href], summary, [tabindex]";

function tabbable(element: Element): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.matches(TABBABLE)) return false;
  if (element.tabIndex < 0 || (element as HTMLButtonElement).disabled) return false;
  // A closed disclosure hides what it holds.
  const details = element.parentElement?.closest("details");
  if (details && !details.open && element.tagName !== "SUMMARY") return false;
  // Not inside something hidden (engines without the check count everything as shown).
  return typeof element.checkVisibility === "function" ? element.checkVisibility() : true;
}

/**
 * The control that stands nearest to the place of a removed element, within `root`: the place is given
 * by the nodes that stood after and before it (`next`, `previous`) in `parent`. Inside its parent the
 * focus moves on to the first control after the place; at its parent's end it moves back to the last
 * control before it (the item above in a list); else whichever there is.
 */
export function controlNear(root: Element, next: Node | null, previous: Node | null, parent: Node): HTMLElement | null {
  const controls = [...root.querySelectorAll("*")].filter(tabbable);
  const follows = (node: Node, control: Element) => !!(node.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING);
  const inside = next !== null && next.isConnected;
  const after = (control: Element): boolean => {
    if (inside) return next === control || next.contains(control) || follows(next, control);
    if (previous && previous.isConnected) return !previous.contains(control) && follows(previous, control);
    return parent.contains(control) || follows(parent, control);
  };
  const following = controls.filter(after);
  const preceding = controls.filter((control) => !after(control));
  const back = preceding.length > 0 ? preceding[preceding.length - 1] : null;
  return inside ? (following[0] ?? back) : (back ?? following[0] ?? null);
}

/**
 * When the control that holds the focus leaves the page (a granted consent, a read notice, an
 * opened item), the focus goes to the control that now stands in its place instead of falling back
 * to the page itself, where a keyboard or screen-reader user would lose their place; `fallback`
 * takes it when no control is left.
 */
export function useFocusKeeper(root: RefObject<HTMLElement>, fallback: RefObject<HTMLElement>): void {
  useEffect(() => {
    const container = root.current;
    if (!container) return;
    let focused: Element | null = null;
    const remember = (event: FocusEvent) => {
      focused = event.target instanceof Element ? event.target : null;
    };
    // A focus the user moved away (a click on the background, another window) is theirs to keep;
    // a control that went away is still attached to nothing when this runs.
    const left = (event: FocusEvent) => {
      const from = event.target;
      if (event.relatedTarget !== null || !(from instanceof Element)) return;
      window.setTimeout(() => {
        if (focused === from && from.isConnected && document.activeElement !== from) focused = null;
      }, 0);
    };
    const lost = () => document.activeElement === null || document.activeElement === document.body;
    const observer = new MutationObserver((records) => {
      if (!focused || focused.isConnected || !lost()) return;
      const record = records.find((r) => [...r.removedNodes].some((node) => node === focused || node.contains(focused)));
      if (!record) return;
      const target = controlNear(container, record.nextSibling, record.previousSibling, record.target) ?? fallback.current;
      target?.focus();
    });
    container.addEventListener("focusin", remember);
    container.addEventListener("focusout", left);
    observer.observe(container, { childList: true, subtree: true });
    return () => {
      container.removeEventListener("focusin", remember);
      container.removeEventListener("focusout", left);
      observer.disconnect();
    };
  }, []);
}

/**
 * Props of a control that is unavailable for a while but keeps the focus it has: `disabled` would
 * drop that focus to the page. Assistive technology hears it as unavailable, and a press does
 * nothing.
 */
export function unavailableWhile(busy: boolean, onClick: () => void): { "aria-disabled"?: "true"; onClick: () => void } {
  return busy ? { "aria-disabled": "true", onClick: () => {} } : { onClick };
}
