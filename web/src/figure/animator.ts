// The one frame loop, pointer listener and visibility observer that every
// figure on screen shares. The page's clock, chance, frames, timers and
// observers come in through `AnimatorEnvironment`, so the loop runs the same
// under test.
//
// Painting is what costs: without a GPU the web view paints on the processor,
// and every frame that changes the page has it lay out, paint and show the
// window again, several milliseconds whatever changed. So frames come every
// 30 ms, not every display frame, with the springs stepping as on a 60 Hz
// display; a frame paints a figure only when its drawing moved by a quarter
// of a device pixel or more since it was last painted; and while every figure
// on screen stands still (its springs settled, only the slow breathing left)
// the loop asks for no frames: it sleeps until the next moment of a figure's
// schedule, the end of a pointer target, or the breathing's next
// quarter-pixel step, whichever comes first, and the figures' clocks then go
// on by the time slept.
import type { Pose } from "./geometry";
import {
  breathMoves,
  copyDrawing,
  createDrawing,
  createFigure,
  drawFigure,
  enterPose,
  frameFigure,
  moved,
  nextMoment,
  passTime,
  reshaped,
  restFigure,
  settled,
  type FigureDrawing,
  type FigureState,
  type Random,
} from "./model";

/** A frame's time step never exceeds this, so a frame after a pause does not jump. */
export const MAX_STEP_S = 0.033;
/**
 * The springs step at most this far at a time, a frame of a 60 Hz display, whatever the rate of the
 * frames: a longer frame takes two steps, so a blink closes as deep and a kick swings as far.
 */
export const SPRING_STEP_S = 1 / 60;
export const POINTER_HOLD_MS = 1500;
/** The smallest move of a figure's drawing, in device pixels, that is painted. */
export const PAINTED_MOVE_PX = 0.25;
/**
 * While a figure moves, a frame comes this long after the last one: a little under the longest step,
 * so that the time a timer fires late still counts.
 */
export const FRAME_INTERVAL_MS = 30;
// The steps in which the breathing of a still figure is followed ahead of time.
const BREATH_LOOKAHEAD_MS = 50;

export interface Watch<T> {
  get(): T;
  /** Calls back on every change; returns the unsubscription. */
  subscribe(listener: (value: T) => void): () => void;
}

export interface VisibilityObserver {
  observe(element: Element): void;
  unobserve(element: Element): void;
  disconnect(): void;
}

export interface AnimatorEnvironment {
  /** Milliseconds on the same clock as the frame times. */
  now(): number;
  random: Random;
  requestFrame(callback: (time: number) => void): number;
  cancelFrame(id: number): void;
  /** Calls back once, `ms` from now. */
  setTimer(callback: () => void, ms: number): number;
  cancelTimer(id: number): void;
  observeVisibility(report: (changes: ReadonlyArray<{ element: Element; visible: boolean }>) => void): VisibilityObserver;
  reducedMotion: Watch<boolean>;
  /** Whether the window is shown at all (not hidden or minimised). */
  windowShown: Watch<boolean>;
  onPointerMove(listener: (x: number, y: number) => void): () => void;
  viewport(): { width: number; height: number };
}

/** What a figure's component gives the animator. */
export interface FigureView {
  readonly element: Element;
  /** The figure's side in device pixels. */
  readonly pixels: number;
  /** Shows `drawing`, which stays the animator's: it is written again by later frames. */
  paint(drawing: FigureDrawing): void;
  /** The figure's centre in window coordinates. */
  centre(): { x: number; y: number };
}

export interface FigureHandle {
  setPose(pose: Pose): void;
  unregister(): void;
}

export interface Animator {
  register(view: FigureView, pose: Pose): FigureHandle;
  /** Whether a frame is requested now. */
  running(): boolean;
  /** Whether the loop waits, without frames, for the next moment a figure moves. */
  sleeping(): boolean;
}

interface Entry {
  readonly view: FigureView;
  readonly figure: FigureState;
  onScreen: boolean;
  /** Each frame's drawing, and the one last painted. */
  readonly drawn: FigureDrawing;
  readonly painted: FigureDrawing;
  /** The smallest move that is painted, in picture units. */
  readonly tolerance: number;
}

export function createAnimator(env: AnimatorEnvironment): Animator {
  const entries: Entry[] = [];
  let frame: number | null = null;
  let timer: number | null = null;
  // The last frame's time, as a field: it changes every frame, and a field takes a number in place.
  const clock = { last: 0 };
  let reduced = false;
  let shown = true;
  let observer: VisibilityObserver | null = null;
  let stopWatching: Array<() => void> = [];

  const anyOnScreen = () => {
    for (let i = 0; i < entries.length; i += 1) if (entries[i].onScreen) return true;
    return false;
  };
  const paint = (entry: Entry) => {
    // An eye's shape that moved less than the tolerance stays as painted: the page then writes only
    // where the eye stands and how far it is stretched.
    for (let index = 0; index < 2; index += 1) {
      if (reshaped(entry.drawn, entry.painted, index, entry.tolerance)) continue;
      const drawn = entry.drawn.eyes[index];
      const painted = entry.painted.eyes[index];
      // Point by point: a typed array's set() here made the test engine allocate at every frame.
      for (let i = 0; i < drawn.xs.length; i += 1) {
        drawn.xs[i] = painted.xs[i];
        drawn.ys[i] = painted.ys[i];
      }
    }
    copyDrawing(entry.drawn, entry.painted);
    entry.view.paint(entry.painted);
  };
  const rest = (entry: Entry) => {
    restFigure(entry.figure);
    drawFigure(entry.figure, null, entry.drawn);
    paint(entry);
  };
  const cancel = () => {
    if (frame !== null) env.cancelFrame(frame);
    if (timer !== null) env.cancelTimer(timer);
    frame = null;
    timer = null;
  };

  /** When the entry's drawing next moves by its tolerance, at the earliest (ms); the entry stands still. */
  const wakeTime = (entry: Entry, time: number) => {
    const figure = entry.figure;
    let wake = clock.last + (nextMoment(figure) - figure.elapsed) * 1000;
    if (figure.pointer !== null) wake = Math.min(wake, figure.pointer.until + 1);
    return breathMoves(figure, entry.painted, time + BREATH_LOOKAHEAD_MS, wake, BREATH_LOOKAHEAD_MS, entry.tolerance);
  };

  // After a frame: the next frame while a figure on screen moves, else a sleep until one will.
  const plan = (time: number) => {
    if (reduced || !shown) return;
    let wake = Infinity;
    let any = false;
    for (let i = 0; i < entries.length; i += 1) {
      const entry = entries[i];
      if (!entry.onScreen) continue;
      any = true;
      if (!settled(entry.figure, entry.tolerance)) {
        frame = env.requestFrame(tick);
        return;
      }
      wake = Math.min(wake, wakeTime(entry, time));
    }
    if (!any || wake === Infinity) return;
    if (wake - time < FRAME_INTERVAL_MS) frame = env.requestFrame(tick);
    else timer = env.setTimer(awake, wake - time);
  };

  function tick(time: number) {
    frame = null;
    const dt = Math.min(MAX_STEP_S, Math.max(0, (time - clock.last) / 1000));
    const steps = Math.max(1, Math.ceil(dt / SPRING_STEP_S - 1e-6));
    const step = dt / steps;
    clock.last = time;
    for (let i = 0; i < entries.length; i += 1) {
      const entry = entries[i];
      if (!entry.onScreen) continue;
      for (let k = 0; k < steps; k += 1) frameFigure(entry.figure, step, time, env.random);
      drawFigure(entry.figure, time, entry.drawn);
      if (moved(entry.drawn, entry.painted, entry.tolerance)) paint(entry);
    }
    plan(time);
  }

  // Ends a sleep: the figures on screen stood still, and their clocks go on by the time slept.
  const wakeUp = () => {
    if (timer === null) return;
    env.cancelTimer(timer);
    timer = null;
    const now = env.now();
    for (let i = 0; i < entries.length; i += 1) {
      if (entries[i].onScreen) passTime(entries[i].figure, (now - clock.last) / 1000);
    }
    clock.last = now;
  };

  const startLoop = () => {
    if (frame !== null || timer !== null || reduced || !shown || !anyOnScreen()) return;
    clock.last = env.now();
    frame = env.requestFrame(tick);
  };

  function awake() {
    wakeUp();
    startLoop();
  }

  const watch = () => {
    reduced = env.reducedMotion.get();
    shown = env.windowShown.get();
    observer = env.observeVisibility((changes) => {
      wakeUp();
      for (const change of changes) {
        for (const entry of entries) if (entry.view.element === change.element) entry.onScreen = change.visible;
      }
      startLoop();
    });
    stopWatching = [
      env.reducedMotion.subscribe((value) => {
        reduced = value;
        if (value) {
          cancel();
          entries.forEach(rest);
        } else {
          startLoop();
        }
      }),
      env.windowShown.subscribe((value) => {
        shown = value;
        if (value) startLoop();
        else cancel();
      }),
      env.onPointerMove((x, y) => {
        const { width, height } = env.viewport();
        const until = env.now() + POINTER_HOLD_MS;
        wakeUp();
        for (const entry of entries) {
          if (!entry.onScreen) continue;
          const c = entry.view.centre();
          const along = (offset: number, half: number) => Math.min(1, Math.max(-1, (offset / half) * 1.6));
          entry.figure.pointer = { x: along(x - c.x, width / 2), y: along(y - c.y, height / 2), until };
        }
        startLoop();
      }),
    ];
  };

  const unwatch = () => {
    cancel();
    observer?.disconnect();
    observer = null;
    stopWatching.forEach((stop) => stop());
    stopWatching = [];
  };

  return {
    register(view, pose) {
      if (entries.length === 0) watch();
      const figure = createFigure(pose, env.random);
      const entry: Entry = {
        view,
        figure,
        onScreen: false,
        drawn: createDrawing(),
        // What the figure's component shows first: the pose at rest.
        painted: drawFigure(figure, null, createDrawing()),
        tolerance: (PAINTED_MOVE_PX * 640) / Math.max(1, view.pixels),
      };
      entries.push(entry);
      observer?.observe(view.element);
      if (reduced) rest(entry);
      return {
        setPose(next) {
          if (!entries.includes(entry)) return;
          wakeUp();
          enterPose(entry.figure, next, env.random);
          if (reduced) rest(entry);
          else startLoop();
        },
        unregister() {
          const at = entries.indexOf(entry);
          if (at < 0) return;
          entries.splice(at, 1);
          observer?.unobserve(view.element);
          if (entries.length === 0) unwatch();
        },
      };
    },
    running: () => frame !== null,
    sleeping: () => timer !== null,
  };
}

function mediaWatch(query: string): Watch<boolean> {
  const list = typeof window.matchMedia === "function" ? window.matchMedia(query) : null;
  return {
    get: () => list?.matches ?? false,
    subscribe(listener) {
      if (!list) return () => {};
      const onChange = (event: MediaQueryListEvent) => listener(event.matches);
      list.addEventListener("change", onChange);
      return () => list.removeEventListener("change", onChange);
    },
  };
}

/** The page's own clock, frames, timers, observers and pointer. */
export function browserEnvironment(): AnimatorEnvironment {
  return {
    now: () => performance.now(),
    random: Math.random,
    // Frames from a timer: the web view's display-frame callbacks cost as much again as the frame
    // itself when they start and stop, as they do between a still figure's moves.
    requestFrame: (callback) => window.setTimeout(() => callback(performance.now()), FRAME_INTERVAL_MS),
    cancelFrame: (id) => window.clearTimeout(id),
    setTimer: (callback, ms) => window.setTimeout(callback, ms),
    cancelTimer: (id) => window.clearTimeout(id),
    observeVisibility(report) {
      if (typeof IntersectionObserver === "undefined") {
        // Without an observer nothing counts as on screen, and nothing animates.
        return { observe() {}, unobserve() {}, disconnect() {} };
      }
      const observer = new IntersectionObserver((records) =>
        report(records.map((r) => ({ element: r.target, visible: r.isIntersecting }))),
      );
      return observer;
    },
    reducedMotion: mediaWatch("(prefers-reduced-motion: reduce)"),
    windowShown: {
      get: () => document.visibilityState !== "hidden",
      subscribe(listener) {
        const onChange = () => listener(document.visibilityState !== "hidden");
        document.addEventListener("visibilitychange", onChange);
        return () => document.removeEventListener("visibilitychange", onChange);
      },
    },
    onPointerMove(listener) {
      const onMove = (event: PointerEvent) => listener(event.clientX, event.clientY);
      window.addEventListener("pointermove", onMove, { passive: true });
      return () => window.removeEventListener("pointermove", onMove);
    },
    viewport: () => ({ width: window.innerWidth, height: window.innerHeight }),
  };
}

let shared: Animator | null = null;

/** The page's one animator, made on first use. */
export function sharedAnimator(): Animator {
  shared ??= createAnimator(browserEnvironment());
  return shared;
}
