import v8 from "node:v8";
import vm from "node:vm";
import { PerformanceObserver, performance } from "node:perf_hooks";
import { act, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAnimator, MAX_STEP_S, type AnimatorEnvironment, type FigureView } from "../../src/figure/animator";
import { EYE_SHAPES, POSES, resample, type Pose } from "../../src/figure/geometry";
import {
  createDrawing,
  createFigure,
  drawFigure,
  enterPose,
  frameFigure,
  moved,
  pointsText,
  restFigure,
  type FigureDrawing,
  type FigureState,
} from "../../src/figure/model";
import { SUCCESS_POSE_MS, syncPose, useJustSucceeded } from "../../src/figure/pose";
import { blink, snap, spring, step } from "../../src/figure/spring";
import type { SyncOverview } from "../../src/bridge/types";
import { LocaleProvider } from "../../src/i18n/locale";
import { ConnectedView } from "../../src/screens/ConnectedView";
import { Figure } from "../../src/screens/Figure";

const round = (points: Array<{ x: number; y: number }>) =>
  points.map((p) => [Math.round(p.x * 1e6) / 1e6 + 0, Math.round(p.y * 1e6) / 1e6 + 0]);

describe("resampling", () => {
  it("spaces 25 points evenly along an open path", () => {
    const points = resample([{ x: 0, y: 0 }, { x: 12, y: 0 }, { x: 12, y: 12 }], false);
    expect(points).toHaveLength(25);
    expect(round(points)).toEqual(
      Array.from({ length: 25 }, (_, k) => (k <= 12 ? [k, 0] : [12, k - 12])),
    );
  });

  it("closes a ring back to its first point", () => {
    const square = resample([{ x: 0, y: 0 }, { x: 12, y: 0 }, { x: 12, y: 12 }, { x: 0, y: 12 }], true);
    expect(round([square[0], square[6], square[12], square[18], square[24]])).toEqual([
      [0, 0],
      [12, 0],
      [12, 12],
      [0, 12],
      [0, 0],
    ]);
    // The error eyes: an ellipse 30 across and 42 high, starting at the top.
    const ring = round(EYE_SHAPES.ring.points as Array<{ x: number; y: number }>);
    expect([ring[0], ring[6], ring[12], ring[18], ring[24]]).toEqual([
      [0, -42],
      [30, 0],
      [0, 42],
      [-30, 0],
      [0, -42],
    ]);
  });

  it("gives 25 copies of the first point for a path without length", () => {
    expect(resample([{ x: 5, y: -3 }, { x: 5, y: -3 }], false)).toEqual(Array(25).fill({ x: 5, y: -3 }));
    expect(resample([{ x: 1, y: 2 }], true)).toEqual(Array(25).fill({ x: 1, y: 2 }));
  });
});

describe("spring", () => {
  it("takes one semi-implicit step exactly", () => {
    const s = spring(0, 140, 16);
    s.target = 1;
    s.velocity = 0.5;
    step(s, 0.01);
    // acceleration = 140 × 1 − 16 × 0.5 = 132; velocity = 0.5 + 1.32; value = 0.0182.
    expect(s.velocity).toBeCloseTo(1.82, 12);
    expect(s.value).toBeCloseTo(0.0182, 12);
  });

  it("snaps and blinks", () => {
    const s = spring(0.3, 900, 40);
    s.target = 1;
    s.velocity = 4;
    blink(s);
    expect([s.value, s.velocity, s.target]).toEqual([0.06, 0, 1]);
    snap(s);
    expect([s.value, s.velocity, s.target]).toEqual([1, 0, 1]);
    snap(s, 0.2);
    expect([s.value, s.velocity, s.target]).toEqual([0.2, 0, 0.2]);
  });
});

/** A drawing as plain values, to keep or compare. */
const snapshot = (d: FigureDrawing) => ({
  eyes: d.eyes.map((e) => ({ xs: [...e.xs], ys: [...e.ys], x: e.x, y: e.y, across: e.across, down: e.down, width: e.width })),
  mouth: { ...d.mouth },
  body: { ...d.body },
});
const draw = (figure: FigureState, time: number | null) => snapshot(drawFigure(figure, time, createDrawing()));
/** Where point `i` of an eye's stroke is shown, to one decimal. */
const point = (d: ReturnType<typeof draw>, eye: 0 | 1, i: number) => {
  const e = d.eyes[eye];
  return [Math.round((e.x + e.xs[i] * e.across) * 10) / 10 + 0, Math.round((e.y + e.ys[i] * e.down) * 10) / 10 + 0];
};

describe("drawing", () => {
  it("draws with fixed decimals", () => {
    const figure = createFigure("idle", () => 0.5);
    restFigure(figure);
    const rest = draw(figure, null);
    expect([point(rest, 0, 0), point(rest, 0, 1), point(rest, 0, 12)]).toEqual([[174, 302], [179.8, 305.3], [243, 342]]);
    expect([point(rest, 1, 0), point(rest, 1, 1)]).toEqual([[465, 302], [459.3, 305.3]]);
    expect(rest.eyes.map((e) => e.width)).toEqual([26, 26]);
    expect(rest.mouth).toEqual({ x1: 275, x2: 363, y: 395, lit: true });
    expect(rest.body).toEqual({ shift: 0, turnY: 0, turnX: 0, tilt: 0, scaleX: 1, scaleY: 1 });
    expect(pointsText(drawFigure(figure, null, createDrawing()).eyes[0]).startsWith("-32.0,-40.0 -26.2,-36.7 ")).toBe(true);

    figure.gazeX.value = 0.5;
    figure.gazeY.value = -0.25;
    figure.blink.value = 0.5;
    figure.shake.value = 10;
    figure.tilt.value = 3.14159;
    figure.scale.value = 1.1;
    figure.cursorOn = false;
    const moved = draw(figure, (900 * Math.PI) / 2);
    // Left eye narrows towards the gaze (0.84 wide), both eyes half open.
    expect([point(moved, 0, 0), point(moved, 0, 12), point(moved, 1, 0)]).toEqual([[219.1, 307.5], [277.1, 327.5], [497, 307.5]]);
    expect(moved.eyes.map((e) => e.width)).toEqual([14.3, 14.3]);
    expect(moved.mouth).toEqual({ x1: 303, x2: 391, y: 383.5, lit: false });
    expect(moved.body).toEqual({ shift: 0.6, turnY: 9, turnX: 3, tilt: 3.14, scaleX: 1.112, scaleY: 1.088 });
  });

  it.each([
    ["idle", "chevron", 44],
    ["working", "pill", 30],
    ["success", "happy", 44],
    ["error", "ring", 34],
  ] as const)("rests %s in %s eyes with a mouth of %d", (pose, shape, half) => {
    const figure = createFigure("working", Math.random);
    for (let i = 0; i < 10; i += 1) frameFigure(figure, 0.03, i * 30, Math.random);
    enterPose(figure, pose, Math.random);
    restFigure(figure);
    const left = EYE_SHAPES[shape].points;
    expect(figure.eyes[0].xs.map((s) => s.value)).toEqual(left.map((p) => p.x));
    expect(figure.eyes[1].xs.map((s) => s.value)).toEqual(left.map((p) => -p.x));
    expect(figure.eyes[0].width.value).toBe(EYE_SHAPES[shape].width);
    expect(figure.mouth.value).toBe(half);
    expect(POSES[pose].mouth).toBe(half);
    expect([draw(figure, null).body.scaleX, draw(figure, null).body.scaleY]).toEqual([1, 1]);
  });
});

describe("behaviour", () => {
  const run = (pose: Pose, seconds: number, random: () => number, now = 0) => {
    const figure = createFigure(pose, random);
    for (let t = 0; t < seconds; t += 0.01) frameFigure(figure, 0.01, now, random);
    return figure;
  };

  it("schedules from the moment a pose is entered", () => {
    const figure = createFigure("idle", () => 0.5);
    expect(figure.schedule).toEqual({ look: 0.6, blink: 2.8, quirk: 8, revert: null, giggle: 0.3, beat: 0, wink: 1.9 });
    expect(figure.eyes[0].width.target).toBe(EYE_SHAPES.dot.width);
    enterPose(figure, "working", () => 0.5);
    expect([figure.gazeX.target, figure.gazeY.target, figure.mouth.target]).toEqual([0.5, -0.5, 30]);
    enterPose(figure, "error", () => 0.5);
    expect(figure.shake.velocity).toBe(160);
  });

  it("sweeps like reading while working and blinks the mouth as a cursor", () => {
    const figure = run("working", 0.61, () => 0.5);
    // At 0.6 s the sweep moved 0.3 to the right of 0.5 and looked slightly up.
    expect(figure.gazeX.target).toBeCloseTo(0.8, 10);
    expect(figure.gazeY.target).toBeCloseTo(-0.45, 10);
    expect(figure.cursorOn).toBe(false);
  });

  it("giggles with alternating eyes and tilts during the first 2.4 s of success", () => {
    const figure = createFigure("success", () => 0.01);
    const tilts: number[] = [];
    let beat = 0;
    for (let t = 0; t < 4; t += 0.01) {
      const before = figure.tilt.velocity;
      frameFigure(figure, 0.01, 0, () => 0.01);
      if (figure.schedule.beat !== beat) {
        beat = figure.schedule.beat;
        tilts.push(Math.sign(figure.tilt.velocity - before));
      }
    }
    expect(tilts.slice(0, 4)).toEqual([-1, 1, -1, 1]);
    // Six quick beats, a pause of 0.8 s and a little, two more beats, and none after 2.4 s.
    expect(figure.schedule.beat).toBe(8);
  });

  it("follows a pointer only in idle and drops it when its time has passed", () => {
    for (const pose of ["idle", "working", "error"] as const) {
      const figure = createFigure(pose, () => 0.5);
      figure.pointer = { x: 0.7, y: -0.2, until: 1000 };
      frameFigure(figure, 0.01, 1000, () => 0.5);
      expect(figure.gazeX.target === 0.7, pose).toBe(pose === "idle");
      frameFigure(figure, 0.01, 1001, () => 0.5);
      expect(figure.pointer, pose).toBeNull();
    }
  });
});

describe("pose of the connected view", () => {
  it.each([
    [null, false, "idle"],
    ["never", false, "idle"],
    ["running", true, "working"],
    ["failed", true, "error"],
    ["interrupted", false, "error"],
    ["succeeded", true, "success"],
    ["succeeded", false, "idle"],
    ["never", true, "idle"],
  ] as const)("state %s, just succeeded %s → %s", (state, flag, pose) => {
    expect(syncPose(state, flag)).toBe(pose);
  });

  function Watcher(props: { state: string | null }) {
    return <p>{syncPose(props.state, useJustSucceeded(props.state))}</p>;
  }

  it("celebrates for 4 s after a sync it watched ends well", () => {
    vi.useFakeTimers();
    const { rerender } = render(<Watcher state="running" />);
    expect(screen.getByText("working")).toBeTruthy();
    rerender(<Watcher state="succeeded" />);
    expect(screen.getByText("success")).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(SUCCESS_POSE_MS - 1);
    });
    expect(screen.getByText("success")).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByText("idle")).toBeTruthy();
  });

  it("does not celebrate a success it first saw, nor keep the flag past another state", () => {
    vi.useFakeTimers();
    const { unmount } = render(<Watcher state="succeeded" />);
    expect(screen.getByText("idle")).toBeTruthy();
    unmount();
    const second = render(<Watcher state="running" />);
    second.rerender(<Watcher state="succeeded" />);
    second.rerender(<Watcher state="failed" />);
    expect(screen.getByText("error")).toBeTruthy();
    second.rerender(<Watcher state="succeeded" />);
    expect(screen.getByText("idle")).toBeTruthy();
  });
});

describe("figure of the connected view", () => {
  const overview = (state: string): SyncOverview => ({ installed: true, state, owner: "companion" });
  const connected = (sync: SyncOverview | null) => (
    <LocaleProvider initial="ru">
      <ConnectedView
        error={null}
        onDismissError={() => {}}
        sync={sync}
        onSync={() => {}}
        onRestore={() => {}}
        launchAtLogin={false}
        nativeRuntime={false}
        onToggleLaunchAtLogin={() => {}}
        onDisconnected={() => {}}
      />
    </LocaleProvider>
  );
  const pose = () => document.querySelector(".ready-head .mascot")!.getAttribute("data-memory-state");

  it("works through a sync, celebrates its success for 4 s, and shows a failure while it lasts", () => {
    vi.useFakeTimers();
    const { rerender } = render(connected(null));
    expect(pose()).toBe("idle");
    rerender(connected(overview("running")));
    expect(pose()).toBe("working");
    rerender(connected(overview("succeeded")));
    expect(pose()).toBe("success");
    act(() => {
      vi.advanceTimersByTime(SUCCESS_POSE_MS);
    });
    expect(pose()).toBe("idle");
    rerender(connected(overview("interrupted")));
    expect(pose()).toBe("error");
  });
});

class FakeEnvironment implements AnimatorEnvironment {
  time = 1000;
  frames = new Map<number, (time: number) => void>();
  requested = 0;
  private nextFrame = 1;
  report: ((changes: ReadonlyArray<{ element: Element; visible: boolean }>) => void) | null = null;
  observed = new Set<Element>();
  reduced = false;
  shown = true;
  reducedListeners = new Set<(value: boolean) => void>();
  shownListeners = new Set<(value: boolean) => void>();
  pointer: ((x: number, y: number) => void) | null = null;

  now = () => this.time;
  random = () => 0.5;
  requestFrame = (callback: (time: number) => void) => {
    this.requested += 1;
    const id = this.nextFrame++;
    this.frames.set(id, callback);
    return id;
  };
  cancelFrame = (id: number) => {
    this.frames.delete(id);
  };
  /** Pending timers: callback and due time. */
  timers = new Map<number, { callback: () => void; at: number }>();
  setTimer = (callback: () => void, ms: number) => {
    const id = this.nextFrame++;
    this.timers.set(id, { callback, at: this.time + ms });
    return id;
  };
  cancelTimer = (id: number) => {
    this.timers.delete(id);
  };
  observeVisibility(report: (changes: ReadonlyArray<{ element: Element; visible: boolean }>) => void) {
    this.report = report;
    return {
      observe: (el: Element) => this.observed.add(el),
      unobserve: (el: Element) => this.observed.delete(el),
      disconnect: () => {
        this.observed.clear();
        this.report = null;
      },
    };
  }
  reducedMotion = {
    get: () => this.reduced,
    subscribe: (l: (v: boolean) => void) => {
      this.reducedListeners.add(l);
      return () => this.reducedListeners.delete(l);
    },
  };
  windowShown = {
    get: () => this.shown,
    subscribe: (l: (v: boolean) => void) => {
      this.shownListeners.add(l);
      return () => this.shownListeners.delete(l);
    },
  };
  onPointerMove(listener: (x: number, y: number) => void) {
    this.pointer = listener;
    return () => {
      this.pointer = null;
    };
  }
  viewport = () => ({ width: 800, height: 600 });

  /** Runs the pending frames at `ms` after the current time. */
  frame(ms: number) {
    this.time += ms;
    const pending = [...this.frames.values()];
    this.frames.clear();
    pending.forEach((callback) => callback(this.time));
  }
  /** Runs the loop as the page would, frames 30 ms apart and timers when due, until `until`. */
  runUntil(until: number) {
    while (this.time < until) {
      const timer = [...this.timers].sort((a, b) => a[1].at - b[1].at)[0];
      if (this.frames.size > 0) this.frame(30);
      else if (timer && timer[1].at <= until) {
        this.timers.delete(timer[0]);
        this.time = Math.max(this.time, timer[1].at);
        timer[1].callback();
      } else this.time = until;
    }
  }
  visible(element: Element, visible: boolean) {
    this.report?.([{ element, visible }]);
  }
  setReduced(value: boolean) {
    this.reduced = value;
    this.reducedListeners.forEach((l) => l(value));
  }
  setShown(value: boolean) {
    this.shown = value;
    this.shownListeners.forEach((l) => l(value));
  }
}

/**
 * A figure's view that keeps every drawing painted, with the time it was painted at. By default so large
 * that every change of a drawing is painted.
 */
function view(pixels = 1e9, env?: FakeEnvironment) {
  const drawings: Array<ReturnType<typeof snapshot>> = [];
  const times: number[] = [];
  return {
    element: document.createElement("div"),
    pixels,
    drawings,
    times,
    paint: (d: FigureDrawing) => {
      drawings.push(snapshot(d));
      times.push(env?.time ?? 0);
    },
    centre: () => ({ x: 100, y: 100 }),
  } satisfies FigureView & Record<string, unknown>;
}

describe("shared animator", () => {
  it("runs one loop for several figures, only while one is on screen and the window is shown", () => {
    const env = new FakeEnvironment();
    const animator = createAnimator(env);
    const a = view();
    const b = view();
    const ha = animator.register(a, "idle");
    animator.register(b, "working");
    expect(env.requested).toBe(0);
    env.visible(a.element, true);
    env.visible(b.element, true);
    expect(env.frames.size).toBe(1);
    env.frame(16);
    expect([a.drawings.length, b.drawings.length]).toEqual([1, 1]);
    expect(env.frames.size).toBe(1);

    env.visible(a.element, false);
    env.frame(16);
    expect([a.drawings.length, b.drawings.length]).toEqual([1, 2]);

    env.setShown(false);
    expect(env.frames.size).toBe(0);
    env.visible(b.element, true);
    expect(env.frames.size).toBe(0);
    env.setShown(true);
    expect(env.frames.size).toBe(1);

    env.visible(b.element, false);
    env.frame(16);
    expect(env.frames.size).toBe(0);
    expect(animator.running()).toBe(false);

    ha.unregister();
    expect(env.observed.size).toBe(1);
    expect(env.pointer).not.toBeNull();
  });

  it("clamps the step after a pause and stops everything when the last figure goes", () => {
    const env = new FakeEnvironment();
    const animator = createAnimator(env);
    const a = view();
    const handle = animator.register(a, "working");
    env.visible(a.element, true);
    env.frame(5000);
    // One frame of at most 0.033 s, in two steps of a 60 Hz display's frame.
    const twin = createFigure("working", () => 0.5);
    frameFigure(twin, MAX_STEP_S / 2, env.time, () => 0.5);
    frameFigure(twin, MAX_STEP_S / 2, env.time, () => 0.5);
    expect(a.drawings[0]).toEqual(draw(twin, env.time));
    handle.unregister();
    expect(env.frames.size).toBe(0);
    expect(env.report).toBeNull();
    expect(env.pointer).toBeNull();
    expect(env.reducedListeners.size + env.shownListeners.size).toBe(0);
  });

  it("rests at once and asks for no frame under reduced motion", () => {
    const env = new FakeEnvironment();
    env.reduced = true;
    const animator = createAnimator(env);
    const a = view();
    const handle = animator.register(a, "idle");
    env.visible(a.element, true);
    expect(env.requested).toBe(0);
    expect(a.drawings).toHaveLength(1);
    expect(a.drawings[0].mouth).toEqual({ x1: 275, x2: 363, y: 395, lit: true });
    expect(a.drawings[0].eyes[0]).toEqual(draw(createFigure("idle", () => 0), null).eyes[0]);
    handle.setPose("error");
    expect(a.drawings).toHaveLength(2);
    expect(point(a.drawings[1], 0, 0)).toEqual([206, 300]);
    expect(env.requested).toBe(0);

    env.setReduced(false);
    expect(env.frames.size).toBe(1);
    env.setReduced(true);
    expect(env.frames.size).toBe(0);
    expect([a.drawings.at(-1)!.body.scaleX, a.drawings.at(-1)!.body.scaleY]).toEqual([1, 1]);
  });

  it("gives figures on screen a pointer target for 1,500 ms, scaled and kept within -1..1", () => {
    const env = new FakeEnvironment();
    const animator = createAnimator(env);
    const a = view();
    animator.register(a, "idle");
    env.visible(a.element, true);
    env.pointer!(300, -200);
    env.frame(16);
    // (300 − 100) / 400 × 1.6 = 0.8; (−200 − 100) / 300 × 1.6 → −1.
    expect(a.drawings[0]).toBeTruthy();
    const figure = createFigure("idle", () => 0.5);
    figure.pointer = { x: 0.8, y: -1, until: 1000 + 1500 };
    frameFigure(figure, 0.016, 1016, () => 0.5);
    expect(a.drawings[0]).toEqual(draw(figure, 1016));
  });
});

describe("figure element", () => {
  it("is hidden from assistive technology and draws the pose at rest with its own glow", () => {
    render(
      <div>
        <Figure pose="error" />
        <Figure pose="idle" size={52} />
      </div>,
    );
    const [first, second] = [...document.querySelectorAll(".mascot")] as HTMLElement[];
    expect(first.getAttribute("aria-hidden")).toBe("true");
    expect(first.getAttribute("data-memory-state")).toBe("error");
    expect([first.style.width, second.style.width]).toEqual(["96px", "52px"]);
    const img = first.querySelector("img")!;
    expect([img.getAttribute("alt"), img.getAttribute("draggable")]).toEqual(["", "false"]);
    expect(img.getAttribute("src")).toMatch(/halvenor-brain.*\.webp$/);
    const ids = [first, second].map((f) => f.querySelector("filter")!.id);
    expect(ids[0]).toMatch(/^mascot-glow-[A-Za-z0-9_-]+$/);
    expect(ids[0]).not.toBe(ids[1]);
    const strokes = first.querySelectorAll(".mascot-stroke");
    expect(strokes).toHaveLength(3);
    // The glow is on a group about each stroke, so that a stroke's own stretching does not stretch it.
    strokes.forEach((s) => expect(s.parentElement!.getAttribute("filter")).toBe(`url(#${ids[0]})`));
    expect(strokes[0].getAttribute("points")).toBe(pointsText(drawFigure(createFigure("error", () => 0), null, createDrawing()).eyes[0]));
    expect(first.querySelector("[tabindex]")).toBeNull();
  });
});

describe("frames that cost little", () => {
  // The frames run on a clock of the test's own; real timers only let the engine collect between runs.
  beforeEach(() => {
    vi.useRealTimers();
  });
  // The connected view's figure; a drawing that moved less than a quarter of its pixels is not painted.
  const SIZE = 52;
  const QUARTER = (0.25 * 640) / SIZE;
  const height = (d: ReturnType<typeof snapshot>) => (Math.max(...d.eyes[0].ys) - Math.min(...d.eyes[0].ys)) * d.eyes[0].down;
  const movedBy = (a: ReturnType<typeof snapshot>, b: ReturnType<typeof snapshot>, tolerance: number) => {
    const drawing = (d: ReturnType<typeof snapshot>): FigureDrawing => ({
      eyes: [0, 1].map((i) => ({ ...d.eyes[i], xs: Float64Array.from(d.eyes[i].xs), ys: Float64Array.from(d.eyes[i].ys) })) as unknown as FigureDrawing["eyes"],
      mouth: { ...d.mouth },
      body: { ...d.body },
    });
    return moved(drawing(a), drawing(b), tolerance);
  };

  it("asks for no frame while the figure stands still, paints its breathing by quarter pixels, and keeps its schedule's time", () => {
    const env = new FakeEnvironment();
    const animator = createAnimator(env);
    const a = view(SIZE, env);
    animator.register(a, "idle");
    const start = env.time;
    env.visible(a.element, true);
    // With every draw 0.5 the dot eyes are in place well within a second and every look goes straight
    // ahead: until the first blink, 2.8 s in, only the breathing moves.
    env.runUntil(start + 1200);
    const still = a.drawings.length;
    expect(animator.sleeping()).toBe(true);
    expect(env.frames.size).toBe(0);
    env.runUntil(start + 2790);
    const breathing = a.drawings.slice(still - 1);
    expect(breathing.length).toBeGreaterThan(2);
    for (let i = 1; i < breathing.length; i += 1) {
      expect(movedBy(breathing[i], breathing[i - 1], QUARTER)).toBe(true);
      expect(breathing[i].body.scaleX).not.toBe(breathing[i - 1].body.scaleX);
    }
    // The blink comes on time although no frame ran for most of the time before it.
    env.runUntil(start + 3500);
    const open = height(breathing[0]);
    const blinked = a.times.find((time, i) => time > start + 2790 && height(a.drawings[i]) < 0.7 * open)!;
    expect(blinked - start).toBeGreaterThanOrEqual(2800);
    expect(blinked - start).toBeLessThanOrEqual(2800 + 2 * 30);
  });

  it("wakes for a pointer, a pose and a figure coming into view, and sleeps through a hidden window", () => {
    const env = new FakeEnvironment();
    const animator = createAnimator(env);
    const a = view(SIZE, env);
    const b = view(SIZE, env);
    const handle = animator.register(a, "idle");
    animator.register(b, "idle");
    const start = env.time;
    env.visible(a.element, true);
    env.runUntil(start + 1500);
    expect(animator.sleeping()).toBe(true);

    env.pointer!(700, 100);
    expect([animator.sleeping(), animator.running()]).toEqual([false, true]);
    env.runUntil(start + 2000);
    expect(a.drawings.at(-1)!.body.turnY).toBeGreaterThan(5);

    env.runUntil(start + 6000);
    expect(animator.sleeping()).toBe(true);
    env.visible(b.element, true);
    expect(animator.running()).toBe(true);
    env.runUntil(start + 7000);
    expect(b.drawings.length).toBeGreaterThan(0);

    env.runUntil(start + 7500);
    const paintedBefore = a.drawings.length;
    handle.setPose("error");
    expect(animator.running()).toBe(true);
    env.runUntil(start + 7600);
    expect(a.drawings.length).toBeGreaterThan(paintedBefore);

    env.runUntil(start + 12000);
    env.setShown(false);
    expect([animator.sleeping(), animator.running(), env.timers.size]).toEqual([false, false, 0]);
    env.setShown(true);
    expect(animator.running()).toBe(true);
  });

  it("makes no strings, arrays or objects in its frames, moving or standing still", async () => {
    // Until the engine has optimised the frames they box every number they compute, several kilobytes a
    // frame; optimised on a helper thread, they would stay so for as long as a busy machine keeps it
    // waiting. The config has the engine optimise on this thread (see vitest.config.ts).
    expect(process.execArgv).toContain("--no-concurrent-recompilation");
    v8.setFlagsFromString("--expose-gc");
    const gc = vm.runInNewContext("gc") as () => void;
    // An environment that allocates nothing itself: one frame or timer waits at a time.
    const clock = { time: 0, due: 0 };
    let frame: ((time: number) => void) | null = null;
    let timer: (() => void) | null = null;
    let report: ((changes: ReadonlyArray<{ element: Element; visible: boolean }>) => void) | null = null;
    const seed = new Float64Array([42]);
    const env: AnimatorEnvironment = {
      now: () => clock.time,
      random: () => (seed[0] = (seed[0] * 16807) % 2147483647) / 2147483647,
      requestFrame: (callback) => ((frame = callback), 1),
      cancelFrame: () => (frame = null),
      setTimer: (callback, ms) => ((timer = callback), (clock.due = clock.time + ms), 2),
      cancelTimer: () => (timer = null),
      observeVisibility: (r) => ((report = r), { observe() {}, unobserve() {}, disconnect() {} }),
      reducedMotion: { get: () => false, subscribe: () => () => {} },
      windowShown: { get: () => true, subscribe: () => () => {} },
      onPointerMove: () => () => {},
      viewport: () => ({ width: 800, height: 600 }),
    };
    const animator = createAnimator(env);
    let paints = 0;
    let slept = 0;
    const figures = (["idle", "working", "success", "error"] as const).map((pose) => {
      const v = { element: document.createElement("div"), pixels: 52, paint: () => void (paints += 1), centre: () => ({ x: 0, y: 0 }) };
      const handle = animator.register(v, pose);
      report!([{ element: v.element, visible: true }]);
      return { v, handle };
    });
    /** Runs `count` frames or wake-ups, 30 ms apart or when due. */
    const run = (count: number) => {
      for (let i = 0; i < count; i += 1) {
        if (frame) {
          const next = frame;
          frame = null;
          clock.time += 30;
          next(clock.time);
        } else if (timer) {
          const next = timer;
          timer = null;
          slept += clock.due - clock.time;
          clock.time = clock.due;
          next();
        }
      }
    };
    const collections: number[] = [];
    const watcher = new PerformanceObserver((list) => list.getEntries().forEach((e) => collections.push(e.startTime)));
    watcher.observe({ entryTypes: ["gc"] });
    const settle = () => new Promise((done) => setTimeout(done, 20));
    /**
     * The least the heap grows per figure and frame over 1,000 frames, in bytes, or "collected" when
     * that much made the engine collect. The frames run first until the engine has optimised them, and
     * the quietest of a few runs counts. This engine also keeps numbers passed between functions in boxes
     * of their own (the page's engine does not): a few per frame.
     */
    const growth = async (onScreen: number) => {
      let least: number | "collected" = "collected";
      for (let attempt = 0; attempt < 10; attempt += 1) {
        run(3000);
        await settle();
        gc();
        const from = performance.now();
        const before = v8.getHeapStatistics().used_heap_size;
        run(1000);
        const grown = (v8.getHeapStatistics().used_heap_size - before) / 1000 / onScreen;
        const to = performance.now();
        await settle();
        if (!collections.some((at) => at >= from && at <= to)) least = Math.min(least === "collected" ? Infinity : least, grown);
      }
      return least;
    };
    // Every pose moving, each frame painting; then the idle figure alone, standing still between its moves.
    const moving = await growth(4);
    for (const { v, handle } of figures.slice(1)) {
      report!([{ element: v.element, visible: false }]);
      handle.setPose("idle");
    }
    const standing = await growth(1);
    watcher.disconnect();
    expect([moving, standing]).toEqual([expect.any(Number), expect.any(Number)]);
    // A text of the strokes' points, or the springs gathered into an array, each frame: a kilobyte and more.
    expect(Math.max(moving as number, standing as number)).toBeLessThan(512);
    expect(paints).toBeGreaterThan(10000);
    expect(slept).toBeGreaterThan(60000);
  });
});
