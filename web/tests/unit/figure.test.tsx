import { act, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { createAnimator, MAX_STEP_S, type AnimatorEnvironment, type FigureView } from "../../src/figure/animator";
import { EYE_SHAPES, POSES, resample, type Pose } from "../../src/figure/geometry";
import { createFigure, drawFigure, enterPose, frameFigure, restFigure, type FigureDrawing } from "../../src/figure/model";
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

describe("drawing", () => {
  it("writes fixed attribute and transform strings", () => {
    const figure = createFigure("idle", () => 0.5);
    restFigure(figure);
    const rest = drawFigure(figure, null);
    expect(rest.eyes[0].d.startsWith("M174.0 302.0L179.8 305.3L")).toBe(true);
    expect(rest.eyes[0].d.split("L")[12]).toBe("243.0 342.0");
    expect(rest.eyes[1].d.startsWith("M465.0 302.0L459.3 305.3L")).toBe(true);
    expect(rest.eyes.map((e) => e.width)).toEqual(["26.0", "26.0"]);
    expect(rest.mouth).toEqual({ d: "M275.0 395.0L363.0 395.0", opacity: "1" });
    expect(rest.transform).toBe("translateX(0.000%) rotateY(0.00deg) rotateX(0.00deg) rotate(0.00deg) scale(1.0000, 1.0000)");

    figure.gazeX.value = 0.5;
    figure.gazeY.value = -0.25;
    figure.blink.value = 0.5;
    figure.shake.value = 10;
    figure.tilt.value = 3.14159;
    figure.scale.value = 1.1;
    figure.cursorOn = false;
    const moved = drawFigure(figure, (900 * Math.PI) / 2);
    // Left eye narrows towards the gaze (0.84 wide), both eyes half open.
    expect(moved.eyes[0].d.split("L")[0]).toBe("M219.1 307.5");
    expect(moved.eyes[0].d.split("L")[12]).toBe("277.1 327.5");
    expect(moved.eyes[1].d.split("L")[0]).toBe("M497.0 307.5");
    expect(moved.eyes.map((e) => e.width)).toEqual(["14.3", "14.3"]);
    expect(moved.mouth).toEqual({ d: "M303.0 383.5L391.0 383.5", opacity: "0.15" });
    expect(moved.transform).toBe(
      "translateX(0.600%) rotateY(9.00deg) rotateX(3.00deg) rotate(3.14deg) scale(1.1120, 1.0880)",
    );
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
    expect(drawFigure(figure, null).transform).toContain("scale(1.0000, 1.0000)");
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

function view(): FigureView & { drawings: FigureDrawing[] } {
  const drawings: FigureDrawing[] = [];
  return {
    element: document.createElement("div"),
    drawings,
    paint: (d) => drawings.push(d),
    centre: () => ({ x: 100, y: 100 }),
  };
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
    const twin = createFigure("working", () => 0.5);
    frameFigure(twin, MAX_STEP_S, env.time, () => 0.5);
    expect(a.drawings[0]).toEqual(drawFigure(twin, env.time));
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
    expect(a.drawings[0].mouth.d).toBe("M275.0 395.0L363.0 395.0");
    expect(a.drawings[0].eyes[0].d).toBe(drawFigure(createFigure("idle", () => 0), null).eyes[0].d);
    handle.setPose("error");
    expect(a.drawings).toHaveLength(2);
    expect(a.drawings[1].eyes[0].d.startsWith("M206.0 300.0")).toBe(true);
    expect(env.requested).toBe(0);

    env.setReduced(false);
    expect(env.frames.size).toBe(1);
    env.setReduced(true);
    expect(env.frames.size).toBe(0);
    expect(a.drawings.at(-1)!.transform).toContain("scale(1.0000, 1.0000)");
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
    expect(a.drawings[0]).toEqual(drawFigure(figure, 1016));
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
    const strokes = first.querySelectorAll("path.mascot-stroke");
    expect(strokes).toHaveLength(3);
    strokes.forEach((s) => expect(s.getAttribute("filter")).toBe(`url(#${ids[0]})`));
    expect(strokes[0].getAttribute("d")).toBe(drawFigure(createFigure("error", () => 0), null).eyes[0].d);
    expect(first.querySelector("[tabindex]")).toBeNull();
  });
});
