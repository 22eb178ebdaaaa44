// Keeping the keyboard focus in place while the connected view changes under it: a control that leaves
// hands the focus to the one in its place, and a control that stays keeps its place in the window.
import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";
import { focusLost } from "./focus";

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
 * by the nodes that stood after and before it (`next`, `previous`) in `parent`. A control that now
 * stands in that very place takes it; otherwise, inside its parent the focus moves on to the first
 * control after the place; at its parent's end it moves back to the last control before it (the item
 * above in a list); else whichever there is.
 */
export function controlNear(root: Element, next: Node | null, previous: Node | null, parent: Node): HTMLElement | null {
  const controls = [...root.querySelectorAll("*")].filter(tabbable);
  const follows = (node: Node, control: Node) => !!(node.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING);
  // What came in where the element stood (a consent replaced by another in the same answer) stands in
  // its place: the gap between its old neighbours, when those are still there.
  const standing = (node: Node | null) => node === null || (node.isConnected && node.parentNode === parent);
  if (standing(next) && standing(previous)) {
    const replacement = controls.find(
      (control) =>
        parent.contains(control) &&
        (previous === null || (!previous.contains(control) && follows(previous, control))) &&
        (next === null || (!next.contains(control) && follows(control, next))),
    );
    if (replacement) return replacement;
  }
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
    const observer = new MutationObserver((records) => {
      if (!focused || focused.isConnected || !focusLost()) return;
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

/** Room left between a control brought back into the window and the window's edge. */
export const EDGE_ROOM = 16;

/**
 * Where what the window shows of the page ends: the window's foot, or above it the footer, which stays
 * there over a long page (a control under it is out of sight).
 */
export function sightBottom(): number {
  const footer = document.querySelector(".app-shell > .app-footer");
  const top = footer && laidOut(footer) ? footer.getBoundingClientRect().top : Number.POSITIVE_INFINITY;
  return Math.min(window.innerHeight, top);
}

/** Where the window stops showing `element`: a control of the footer, which stays at its foot, is in sight down to its edge. */
function sightBottomFor(element: Element): number {
  return element.closest(".app-footer") ? window.innerHeight : sightBottom();
}

/** Whether `element` begins below what the window shows: something put there moves nothing in sight. */
export function belowSight(element: Element | null | undefined): boolean {
  return !!element && laidOut(element) && element.getBoundingClientRect().top >= sightBottom();
}

/** Whether the window shows `element` whole. */
function inSight(element: Element): boolean {
  const box = element.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= sightBottomFor(element);
}

/**
 * How far the window scrolls to show `element` whole, with room at the edge it came from: down when
 * positive, up when negative, nothing when it is in sight (or when it is taller than what the window
 * shows and begins in it).
 */
export function distanceToSight(element: Element): number {
  if (!laidOut(element)) return 0;
  const box = element.getBoundingClientRect();
  const bottom = sightBottomFor(element);
  if (box.bottom > bottom && box.top >= 0) return Math.min(box.bottom - bottom + EDGE_ROOM, box.top);
  if (box.top < 0) return box.top - EDGE_ROOM;
  return 0;
}

function laidOut(element: Element): boolean {
  return element.isConnected && element.getClientRects().length > 0;
}

/**
 * Keeps the focused control of `root` in the window while content above it changes size (a panel that
 * grows when a sync ends, one that comes in late): WebKit has no scroll anchoring, and the control would
 * slip out of the window under the user's hands. The window scrolls only as far as the control needs, so
 * what came in above stays in sight as far as it can; a control the user had scrolled out of sight is
 * left alone. `lists` are the elements, found in `root` as the page changes, whose children are watched
 * each: one child that grows while another shrinks leaves their parent's size.
 */
export function useFocusAnchor(root: RefObject<HTMLElement>, lists: string): void {
  useEffect(() => {
    const container = root.current;
    if (!container || typeof ResizeObserver !== "function") return;
    let anchor: Element | null = null;
    let inView = false;
    const note = () => {
      const focused = document.activeElement;
      anchor = focused && focused !== container && container.contains(focused) ? focused : null;
      if (anchor) inView = inSight(anchor);
    };
    const sizes = new ResizeObserver(() => {
      if (anchor && anchor === document.activeElement && anchor.isConnected && inView) {
        const by = distanceToSight(anchor);
        if (by !== 0) window.scrollBy(0, by);
      }
      note();
    });
    const watch = () => {
      sizes.observe(container);
      for (const child of container.children) sizes.observe(child);
      for (const list of container.querySelectorAll(lists)) {
        sizes.observe(list);
        for (const child of list.children) sizes.observe(child);
      }
    };
    const children = new MutationObserver(watch);
    watch();
    children.observe(container, { childList: true, subtree: true });
    container.addEventListener("focusin", note);
    window.addEventListener("scroll", note, { passive: true });
    window.addEventListener("resize", note);
    return () => {
      sizes.disconnect();
      children.disconnect();
      container.removeEventListener("focusin", note);
      window.removeEventListener("scroll", note);
      window.removeEventListener("resize", note);
    };
  }, []);
}
