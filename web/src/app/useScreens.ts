// Which screen the window shows, and the focus that a new screen takes.
// - The start: the page stays blank for a moment while the first snapshot comes (and, when it says
//   connected, while the view's first answers come), then shows the checking screen.
// - The connected view is built out of sight until its first answers are in; meanwhile the screen shown
//   before it is held: the onboarding's last screen, or the blank start.
// - Each new screen takes the focus that the one before left on the page.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { AuthorizationStatus } from "../bridge/types";
import { focusNewScreen } from "../ui/focus";
import { primaryScreen } from "./shell";

/** How long the page stays blank for the first snapshot before it shows the checking screen. */
export const FIRST_SNAPSHOT_GRACE_MS = 150;

export interface ScreenInputs {
  loading: boolean;
  authorization: AuthorizationStatus | null;
  connected: boolean;
}

export interface Screens {
  /** Nothing drawn yet: the first snapshot is on its way and the grace has not run out. */
  blank: boolean;
  /** The connected view is in the page, out of sight until it is ready. */
  viewReady: boolean;
  /** The connected view is shown. */
  viewShown: boolean;
  /** Called by the connected view once its first answers are in. */
  viewSettled(): void;
  /** What the onboarding workspace shows: the current state, or the one held while the view is built. */
  onboarding: { loading: boolean; authorization: AuthorizationStatus | null };
  /** The onboarding workspace is held in sight while the connected view is built: it takes no input. */
  held: boolean;
}

export function useScreens({ loading, authorization, connected }: ScreenInputs): Screens {
  const [slowStart, setSlowStart] = useState(false);
  // The connected view's first answers are in: until then it is kept out of sight and the screen before
  // it stays, so that no frame shows the page empty or the view half filled.
  const [viewReady, setViewReady] = useState(false);

  // The first snapshot comes within milliseconds on most starts: the first screen is then painted once,
  // from it, rather than as the checking screen and again a frame later. A slow one (a keyring that
  // takes its time) still gets the checking screen, after a moment too short to look like a hang.
  useEffect(() => {
    if (!connected) setViewReady(false);
  }, [connected]);

  const held = useRef({ loading, authorization });
  if (!connected) held.current = { loading, authorization };
  const onboarding = connected ? held.current : { loading, authorization };
  const viewShown = connected && viewReady;
  // Nothing to show yet: the snapshot is out, or it came at once with the connection and the view
  // gathers its first answers. The grace runs over both: a fast snapshot must not leave the page blank
  // for as long as slow answers take.
  const starting = !viewShown && onboarding.loading;
  useEffect(() => {
    if (!starting) return;
    const timer = window.setTimeout(() => setSlowStart(true), FIRST_SNAPSHOT_GRACE_MS);
    return () => window.clearTimeout(timer);
  }, [starting]);
  const blank = starting && !slowStart;

  useNewScreenFocus(blank ? null : viewShown ? "connected" : primaryScreen(onboarding.loading, onboarding.authorization));

  return { blank, viewReady, viewShown, viewSettled: () => setViewReady(true), onboarding, held: connected && !viewShown };
}

/**
 * Each new screen takes the focus that the one before left on the page: the heading of the connected
 * view, of the onboarding workspace when it replaces that view, or of the primary panel's new screen.
 * The first screen of the page that the user can act on leaves the focus where it is, whatever was shown
 * before it: the checking screen of a slow start counts for nothing. Only a focus that was put inside
 * the page meanwhile (the side rail beside the checking screen) and went with it is taken up by that
 * screen. `onScreen` is null while nothing is drawn.
 */
function useNewScreenFocus(onScreen: string | null): void {
  const lastScreen = useRef<string | null>(null);
  const focusedInPage = useRef(false);
  useEffect(() => {
    const note = () => {
      focusedInPage.current = true;
    };
    document.addEventListener("focusin", note);
    return () => document.removeEventListener("focusin", note);
  }, []);
  useLayoutEffect(() => {
    if (onScreen === null || onScreen === "loading") return;
    const before = lastScreen.current;
    lastScreen.current = onScreen;
    if (before === onScreen || (before === null && !focusedInPage.current)) return;
    // A whole view that replaces another starts at the window's top.
    const whole = onScreen === "connected" || before === "connected";
    const heading = onScreen === "connected" ? ".ready-head h1" : whole ? ".intro h1" : ".primary-panel h2";
    focusNewScreen(document.querySelector<HTMLElement>(heading), whole);
  });
}
