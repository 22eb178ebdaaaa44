// The one frame loop, pointer listener and visibility observer that every
// figure on screen shares. The page's clock, chance, frames and observers come
// in through `AnimatorEnvironment`, so the loop runs the same under test.
import type { Pose } from "./geometry";
import {
  createFigure,
  drawFigure,
  enterPose,
  frameFigure,
  restFigure,
  type FigureDrawing,
  type FigureState,
  type Random,
} from "./model";

/** A frame's time step never exceeds this, so a frame after a pause does not jump. */
export const MAX_STEP_S = 0.033;
export const POINTER_HOLD_MS = 1500;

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
}

interface Entry {
  readonly view: FigureView;
  readonly figure: FigureState;
  onScreen: boolean;
}

export function createAnimator(env: AnimatorEnvironment): Animator {
  const entries = new Set<Entry>();
  let frame: number | null = null;
  let lastTime = 0;
  let reduced = false;
  let shown = true;
  let observer: VisibilityObserver | null = null;
  let stopWatching: Array<() => void> = [];

  const anyOnScreen = () => [...entries].some((e) => e.onScreen);
  const rest = (entry: Entry) => {
    restFigure(entry.figure);
    entry.view.paint(drawFigure(entry.figure, null));
  };
  const cancel = () => {
    if (frame !== null) env.cancelFrame(frame);
    frame = null;
  };

  const tick = (time: number) => {
    frame = null;
    const dt = Math.min(MAX_STEP_S, Math.max(0, (time - lastTime) / 1000));
    lastTime = time;
    for (const entry of entries) {
      if (!entry.onScreen) continue;
      frameFigure(entry.figure, dt, time, env.random);
      entry.view.paint(drawFigure(entry.figure, time));
    }
    if (!reduced && shown && anyOnScreen()) frame = env.requestFrame(tick);
  };

  const startLoop = () => {
    if (frame !== null || reduced || !shown || !anyOnScreen()) return;
    lastTime = env.now();
    frame = env.requestFrame(tick);
  };

  const watch = () => {
    reduced = env.reducedMotion.get();
    shown = env.windowShown.get();
    observer = env.observeVisibility((changes) => {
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
        for (const entry of entries) {
          if (!entry.onScreen) continue;
          const c = entry.view.centre();
          const along = (offset: number, half: number) => Math.min(1, Math.max(-1, (offset / half) * 1.6));
          entry.figure.pointer = { x: along(x - c.x, width / 2), y: along(y - c.y, height / 2), until };
        }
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
      if (entries.size === 0) watch();
      const entry: Entry = { view, figure: createFigure(pose, env.random), onScreen: false };
      entries.add(entry);
      observer?.observe(view.element);
      if (reduced) rest(entry);
      return {
        setPose(next) {
          if (!entries.has(entry)) return;
          enterPose(entry.figure, next, env.random);
          if (reduced) rest(entry);
        },
        unregister() {
          if (!entries.delete(entry)) return;
          observer?.unobserve(view.element);
          if (entries.size === 0) unwatch();
        },
      };
    },
    running: () => frame !== null,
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

/** The page's own clock, frames, observers and pointer. */
export function browserEnvironment(): AnimatorEnvironment {
  return {
    now: () => performance.now(),
    random: Math.random,
    requestFrame: (callback) => window.requestAnimationFrame(callback),
    cancelFrame: (id) => window.cancelAnimationFrame(id),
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
