// One figure: its springs, its schedule and what it draws. Pure: time and
// chance come from the caller. A frame allocates nothing: the springs are
// gathered once, and the drawing is written into numbers made once.
import {
  EYE_CENTRES,
  EYE_POINTS,
  EYE_POINTS_BY_SHAPE,
  EYE_SHAPES,
  MOUTH_CENTRE,
  POSES,
  type EyeShape,
  type Pose,
} from "./geometry";
import { blink, kick, snap, spring, step, type Spring } from "./spring";

/** Uniform in [0, 1). */
export type Random = () => number;

interface EyeSprings {
  readonly xs: Spring[];
  readonly ys: Spring[];
  readonly width: Spring;
  readonly hop: Spring;
  readonly squish: Spring;
  readonly wink: Spring;
}

interface Schedule {
  look: number;
  blink: number;
  quirk: number;
  revert: number | null;
  giggle: number;
  beat: number;
  wink: number;
}

export interface PointerTarget {
  readonly x: number;
  readonly y: number;
  /** Frame time in milliseconds until which it holds. */
  readonly until: number;
}

export interface FigureState {
  pose: Pose;
  readonly gazeX: Spring;
  readonly gazeY: Spring;
  readonly blink: Spring;
  readonly scale: Spring;
  readonly shake: Spring;
  readonly tilt: Spring;
  readonly mouth: Spring;
  readonly eyes: readonly [EyeSprings, EyeSprings];
  elapsed: number;
  readonly schedule: Schedule;
  cursorOn: boolean;
  pointer: PointerTarget | null;
  /** Every spring once, so that a frame steps them without gathering them. */
  readonly springs: readonly Spring[];
  /** For each spring of `springs`, how far one unit of it moves the drawing at most, in picture units. */
  readonly reach: Float64Array;
}

/**
 * One eye stroke: its 25 points as its shape's springs hold them, relative to its centre (one decimal),
 * stretched by `across` and `down` (four decimals) about the centre (`x`, `y`, one decimal); its width
 * (one decimal). Point i of the stroke is (x + xs[i] × across, y + ys[i] × down).
 */
export interface EyeDrawing {
  readonly xs: Float64Array;
  readonly ys: Float64Array;
  x: number;
  y: number;
  across: number;
  down: number;
  width: number;
}

/** The mouth stroke from (x1, y) to (x2, y), one decimal; dimmed when not lit. */
export interface MouthDrawing {
  x1: number;
  x2: number;
  y: number;
  lit: boolean;
}

/**
 * The body's transform, in this order: moved sideways by `shift` % of its width (three decimals),
 * turned by `turnY` degrees about the vertical axis and `turnX` about the horizontal one, by `tilt`
 * about the viewing axis (two decimals each), and scaled by `scaleX` across and `scaleY` down (four).
 */
export interface BodyDrawing {
  shift: number;
  turnY: number;
  turnX: number;
  tilt: number;
  scaleX: number;
  scaleY: number;
}

/** What a figure shows, in numbers that a frame writes into and the page copies from. */
export interface FigureDrawing {
  readonly eyes: readonly [EyeDrawing, EyeDrawing];
  readonly mouth: MouthDrawing;
  readonly body: BodyDrawing;
}

const eyeDrawing = (): EyeDrawing => ({
  xs: new Float64Array(EYE_POINTS),
  ys: new Float64Array(EYE_POINTS),
  x: 0,
  y: 0,
  across: 1,
  down: 1,
  width: 0,
});

/** A drawing to write frames into. */
export function createDrawing(): FigureDrawing {
  return {
    eyes: [eyeDrawing(), eyeDrawing()],
    mouth: { x1: 0, x2: 0, y: 0, lit: true },
    body: { shift: 0, turnY: 0, turnX: 0, tilt: 0, scaleX: 1, scaleY: 1 },
  };
}

function eyeSprings(shape: EyeShape, eye: 0 | 1): EyeSprings {
  const points = EYE_POINTS_BY_SHAPE[shape][eye];
  return {
    xs: points.map((p) => spring(p.x, 320, 22)),
    ys: points.map((p) => spring(p.y, 320, 22)),
    width: spring(EYE_SHAPES[shape].width, 320, 24),
    hop: spring(0, 520, 13),
    squish: spring(1, 600, 15),
    wink: spring(1, 220, 26),
  };
}

// A turn of one degree moves the body's edge, half the picture from its middle, by 320 × π / 180;
// the eyes' opening scales strokes up to 42 high.
const DEGREE = (320 * Math.PI) / 180;
const EYE_HEIGHT = 42;

/** A new figure drawn in the pose's rest shapes, then entered into the pose. */
export function createFigure(pose: Pose, random: Random): FigureState {
  const form = POSES[pose];
  const gazeX = spring(0, 140, 16);
  const gazeY = spring(0, 140, 16);
  const blinking = spring(1, 900, 40);
  const scale = spring(1, 380, 14);
  const shake = spring(0, 900, 10);
  const tilt = spring(0, 240, 11);
  const mouth = spring(form.mouth, 300, 22);
  const eyes = [eyeSprings(form.rest, 0), eyeSprings(form.rest, 1)] as const;
  const reaches: Array<[Spring, number]> = [
    [gazeX, Math.max(80, 18 * DEGREE)],
    [gazeY, Math.max(58, 12 * DEGREE)],
    [blinking, EYE_HEIGHT],
    [scale, 320],
    [shake, 0.0006 * 640],
    [tilt, DEGREE],
    [mouth, 1],
  ];
  for (const eye of eyes) {
    // A fast gaze stretches the points by up to 1.35; half of a width shows on each side of a stroke.
    for (const s of [...eye.xs, ...eye.ys]) reaches.push([s, 1.35]);
    reaches.push([eye.width, 0.55], [eye.hop, 1], [eye.squish, EYE_HEIGHT], [eye.wink, EYE_HEIGHT]);
  }
  const figure: FigureState = {
    pose,
    gazeX,
    gazeY,
    blink: blinking,
    scale,
    shake,
    tilt,
    mouth,
    eyes,
    elapsed: 0,
    schedule: { look: 0, blink: 0, quirk: 0, revert: null, giggle: 0, beat: 0, wink: 0 },
    cursorOn: true,
    pointer: null,
    springs: reaches.map(([s]) => s),
    reach: Float64Array.from(reaches, ([, r]) => r),
  };
  enterPose(figure, pose, random);
  return figure;
}

export function setShape(figure: FigureState, shape: EyeShape): void {
  const width = EYE_SHAPES[shape].width;
  for (let index = 0; index < 2; index += 1) {
    const eye = figure.eyes[index];
    const points = EYE_POINTS_BY_SHAPE[shape][index];
    for (let i = 0; i < EYE_POINTS; i += 1) {
      eye.xs[i].target = points[i].x;
      eye.ys[i].target = points[i].y;
    }
    eye.width.target = width;
  }
}

/** Restarts the schedule and the targets; spring values stay, so the eyes morph from where they are. */
export function enterPose(figure: FigureState, pose: Pose, random: Random): void {
  const form = POSES[pose];
  const schedule = figure.schedule;
  figure.pose = pose;
  figure.elapsed = 0;
  schedule.look = 0.6;
  schedule.blink = 1.8 + random() * 2;
  schedule.quirk = 6 + random() * 4;
  schedule.revert = null;
  schedule.giggle = 0.3;
  schedule.beat = 0;
  schedule.wink = 1.4 + random() * 1;
  figure.gazeX.target = 0;
  figure.gazeY.target = 0;
  figure.tilt.target = 0;
  figure.cursorOn = true;
  figure.mouth.target = form.mouth;
  setShape(figure, form.running);
  if (pose === "working") {
    figure.gazeX.target = 0.5;
    figure.gazeY.target = -0.5;
  } else if (pose === "success") {
    kick(figure.scale, 3.2);
    figure.gazeY.target = -0.3;
  } else if (pose === "error") {
    kick(figure.shake, 160);
  }
}

/** The still picture: the pose's rest shape with every spring settled. */
export function restFigure(figure: FigureState): void {
  setShape(figure, POSES[figure.pose].rest);
  // Eye points, widths, hops, squishes and winks settle on their targets; the others below.
  for (const s of figure.springs) snap(s);
  snap(figure.gazeX, 0);
  snap(figure.gazeY, 0);
  snap(figure.shake, 0);
  snap(figure.tilt, 0);
  snap(figure.blink, 1);
  snap(figure.scale, 1);
  snap(figure.mouth, POSES[figure.pose].mouth);
  figure.cursorOn = true;
}

// The working mouth blinks like a text cursor with this half period; success giggles this long.
const CURSOR_PERIOD_S = 0.53;
const GIGGLE_S = 2.4;

function behave(figure: FigureState, random: Random): void {
  const n = figure.elapsed;
  const s = figure.schedule;
  const pointer = figure.pointer;
  switch (figure.pose) {
    case "idle": {
      if (pointer) {
        figure.gazeX.target = pointer.x;
        figure.gazeY.target = pointer.y;
      } else if (n >= s.look) {
        if (random() < 0.3) {
          figure.gazeX.target = 0;
          figure.gazeY.target = 0;
        } else {
          figure.gazeX.target = -0.9 + random() * 1.8;
          figure.gazeY.target = -0.6 + random() * 1.2;
        }
        s.look = n + 0.9 + random() * 2.2;
      }
      if (n >= s.blink) {
        blink(figure.blink);
        s.blink = n + (random() < 0.2 ? 0.22 : 2 + random() * 3.5);
      }
      if (s.revert !== null && n >= s.revert) {
        setShape(figure, "dot");
        s.revert = null;
      }
      if (n >= s.quirk && !pointer) {
        if (random() < 0.6) {
          setShape(figure, "chevron");
          kick(figure.scale, -1.6);
          s.revert = n + 0.65;
        } else {
          setShape(figure, "happy");
          kick(figure.scale, 2.2);
          s.revert = n + 0.9;
        }
        figure.gazeX.target = 0;
        figure.gazeY.target = 0;
        s.quirk = n + 7 + random() * 6;
        s.look = n + 1.2;
      }
      break;
    }
    case "working": {
      if (n >= s.look) {
        figure.gazeX.target = figure.gazeX.target > 0.55 ? -0.6 : figure.gazeX.target + 0.3;
        figure.gazeY.target = -0.45 + (random() * 0.15 - 0.075);
        s.look = n + (figure.gazeX.target < -0.5 ? 0.5 : 0.28 + random() * 0.25);
      }
      figure.cursorOn = Math.floor(n / CURSOR_PERIOD_S) % 2 === 0;
      if (n >= s.blink) {
        blink(figure.blink);
        s.blink = n + 3 + random() * 3;
      }
      break;
    }
    case "success": {
      if (n < GIGGLE_S && n >= s.giggle) {
        const eye = figure.eyes[s.beat % 2];
        kick(eye.hop, -460);
        kick(eye.squish, 7);
        kick(figure.tilt, 95 * (s.beat % 2 === 1 ? 1 : -1));
        kick(figure.mouth, 140);
        kick(figure.scale, 0.9);
        s.beat += 1;
        s.giggle = n + (s.beat % 6 === 0 ? 0.8 + random() * 0.6 : 0.19);
      }
      if (n >= s.wink) {
        blink(figure.eyes[random() < 0.5 ? 0 : 1].wink);
        s.wink = n + 2 + random() * 1.6;
      }
      break;
    }
    case "error": {
      if (n >= s.blink) {
        blink(figure.blink);
        s.blink = n + 3 + random() * 2;
      }
      break;
    }
  }
}

/** One display frame: behaviour at frame time `now` (ms), then one step of every spring. */
export function frameFigure(figure: FigureState, dt: number, now: number, random: Random): void {
  figure.elapsed += dt;
  figure.blink.target = 1;
  if (figure.pointer && now > figure.pointer.until) figure.pointer = null;
  behave(figure, random);
  const springs = figure.springs;
  for (let i = 0; i < springs.length; i += 1) step(springs[i], dt);
}

/**
 * The figure's clock goes on by `seconds` without a frame, for time in which it stood still (see
 * `settled`): its schedule keeps its moments.
 */
export function passTime(figure: FigureState, seconds: number): void {
  figure.elapsed += seconds;
}

/**
 * Whether no spring will move the drawing by `tolerance` picture units or more until the behaviour
 * next does something: each is that close to its target and too slow to swing further.
 */
export function settled(figure: FigureState, tolerance: number): boolean {
  const { springs, reach } = figure;
  for (let i = 0; i < springs.length; i += 1) {
    const s = springs[i];
    const away = Math.abs(s.target - s.value) + Math.abs(s.velocity) / Math.sqrt(s.k);
    if (away * reach[i] >= tolerance) return false;
  }
  return true;
}

/**
 * The figure's elapsed time at which its behaviour next does something (Infinity for never); a held
 * pointer target ends at its own time (`PointerTarget.until`).
 */
export function nextMoment(figure: FigureState): number {
  const s = figure.schedule;
  switch (figure.pose) {
    case "idle": {
      // While a pointer target holds, the gaze follows it and no quirk starts.
      const free = figure.pointer === null ? Math.min(s.look, s.quirk) : Infinity;
      return Math.min(free, s.blink, s.revert ?? Infinity);
    }
    case "working":
      return Math.min(s.look, s.blink, (Math.floor(figure.elapsed / CURSOR_PERIOD_S) + 1) * CURSOR_PERIOD_S);
    case "success":
      return Math.min(s.giggle < GIGGLE_S ? s.giggle : Infinity, s.wink);
    case "error":
      return s.blink;
  }
}

/** Rounded to 1 / `scale` (10: one decimal, 100: two…), without a sign on a zero. */
const rounded = (value: number, scale: number) => Math.round(value * scale) / scale + 0;

/**
 * Writes what the figure's state shows into `into` and returns it; `time` is the frame time in ms, null
 * at rest (no breathing).
 */
export function drawFigure(figure: FigureState, time: number | null, into: FigureDrawing): FigureDrawing {
  const gx = figure.gazeX.value;
  const gy = figure.gazeY.value;
  const vx = figure.gazeX.velocity;
  const vy = figure.gazeY.velocity;
  // Kept within 0.08..1.1, written out rather than through a helper: some engines box a number that
  // a call returns.
  const open = Math.min(1.1, Math.max(0.08, figure.blink.value));
  const length = Math.sqrt(vx * vx + vy * vy);
  const speed = length || 1;
  const u = Math.min(1, length / 8);
  const stretchX = 1 + (0.35 * u * Math.abs(vx)) / speed;
  const stretchY = 1 + (0.35 * u * Math.abs(vy)) / speed;

  for (let index = 0; index < 2; index += 1) {
    const springs = figure.eyes[index];
    const drawn = into.eyes[index];
    const wink = Math.min(1.1, Math.max(0.08, springs.wink.value));
    // The eye on the far side of the gaze narrows; both move 8 × |gx| towards the middle.
    const narrowing = index === 0 ? Math.max(0, gx) : Math.max(0, -gx);
    const widthFactor = (1 - 0.32 * narrowing) * stretchX;
    const heightFactor = open * wink * springs.squish.value * stretchY;
    const inward = index === 0 ? 8 * Math.abs(gx) : -8 * Math.abs(gx);
    drawn.x = rounded(EYE_CENTRES[index].x + 72 * gx + inward, 10);
    drawn.y = rounded(EYE_CENTRES[index].y + 58 * gy + springs.hop.value, 10);
    drawn.across = rounded(widthFactor, 10000);
    drawn.down = rounded(heightFactor, 10000);
    for (let i = 0; i < EYE_POINTS; i += 1) {
      drawn.xs[i] = rounded(springs.xs[i].value, 10);
      drawn.ys[i] = rounded(springs.ys[i].value, 10);
    }
    drawn.width = rounded(springs.width.value * Math.max(0.55, Math.min(open, wink)), 10);
  }

  const mouthX = MOUTH_CENTRE.x + 56 * gx;
  const half = figure.mouth.value;
  const mouth = into.mouth;
  mouth.x1 = rounded(mouthX - half, 10);
  mouth.x2 = rounded(mouthX + half, 10);
  mouth.y = rounded(MOUTH_CENTRE.y + 46 * gy, 10);
  mouth.lit = figure.cursorOn;

  // Breathing: this much wider and as much less high (also in `breathMoves`).
  const b = time === null ? 0 : Math.sin(time / 900) * 0.012;
  const s = figure.scale.value;
  const body = into.body;
  body.shift = rounded(0.06 * figure.shake.value, 1000);
  body.turnY = rounded(18 * gx, 100);
  body.turnX = rounded(-12 * gy, 100);
  body.tilt = rounded(figure.tilt.value, 100);
  body.scaleX = rounded(s + b, 10000);
  body.scaleY = rounded(s - b, 10000);
  return into;
}

/**
 * Whether drawing `a` lies `tolerance` picture units or more from `b`: a stroke's point or edge moved
 * that far, or the body's edge under its transform, or the mouth was lit or dimmed.
 */
export function moved(a: FigureDrawing, b: FigureDrawing, tolerance: number): boolean {
  if (a.mouth.lit !== b.mouth.lit) return true;
  let most = 0;
  for (let index = 0; index < 2; index += 1) {
    const ea = a.eyes[index];
    const eb = b.eyes[index];
    for (let i = 0; i < EYE_POINTS; i += 1) {
      const dx = ea.x + ea.xs[i] * ea.across - (eb.x + eb.xs[i] * eb.across);
      const dy = ea.y + ea.ys[i] * ea.down - (eb.y + eb.ys[i] * eb.down);
      most = Math.max(most, Math.abs(dx), Math.abs(dy));
    }
    most = Math.max(most, Math.abs(ea.width - eb.width) / 2);
  }
  const p = a.body;
  const q = b.body;
  most = Math.max(
    most,
    Math.abs(a.mouth.x1 - b.mouth.x1),
    Math.abs(a.mouth.x2 - b.mouth.x2),
    Math.abs(a.mouth.y - b.mouth.y),
    Math.abs(p.shift - q.shift) * 6.4,
    (Math.abs(p.turnY - q.turnY) + Math.abs(p.turnX - q.turnX) + Math.abs(p.tilt - q.tilt)) * DEGREE,
    breathMove(p.scaleX, p.scaleY, q),
  );
  return most >= tolerance;
}

// How far the body's edge moves between two scales, in picture units: the middle of a side moves the
// farthest, across for the width's scale and down for the height's (the picture's corners are empty).
const breathMove = (scaleX: number, scaleY: number, from: BodyDrawing) =>
  Math.max(Math.abs(scaleX - from.scaleX), Math.abs(scaleY - from.scaleY)) * 320;

/**
 * For a figure that stands still: the first time from `from` on, in steps of `stepMs` and before
 * `until` (ms), at which its breathing moves its drawing `tolerance` picture units from `painted`;
 * `until` when it does not.
 */
export function breathMoves(
  figure: FigureState,
  painted: FigureDrawing,
  from: number,
  until: number,
  stepMs: number,
  tolerance: number,
): number {
  const s = figure.scale.value;
  for (let at = from; at < until; at += stepMs) {
    const b = Math.sin(at / 900) * 0.012;
    if (breathMove(rounded(s + b, 10000), rounded(s - b, 10000), painted.body) >= tolerance) return at;
  }
  return until;
}

/**
 * Whether eye `index`'s shape in drawing `a` lies `tolerance` picture units or more from its shape in `b`,
 * once stretched as in `a`: a shape that moved less is not written again, only where it stands and how
 * far it is stretched.
 */
export function reshaped(a: FigureDrawing, b: FigureDrawing, index: number, tolerance: number): boolean {
  const ea = a.eyes[index];
  const eb = b.eyes[index];
  for (let i = 0; i < EYE_POINTS; i += 1) {
    if (Math.abs(ea.xs[i] - eb.xs[i]) * ea.across >= tolerance) return true;
    if (Math.abs(ea.ys[i] - eb.ys[i]) * ea.down >= tolerance) return true;
  }
  return false;
}

export function copyDrawing(from: FigureDrawing, to: FigureDrawing): void {
  for (let index = 0; index < 2; index += 1) {
    const eye = from.eyes[index];
    const into = to.eyes[index];
    into.xs.set(eye.xs);
    into.ys.set(eye.ys);
    into.x = eye.x;
    into.y = eye.y;
    into.across = eye.across;
    into.down = eye.down;
    into.width = eye.width;
  }
  const { mouth, body } = from;
  to.mouth.x1 = mouth.x1;
  to.mouth.x2 = mouth.x2;
  to.mouth.y = mouth.y;
  to.mouth.lit = mouth.lit;
  to.body.shift = body.shift;
  to.body.turnY = body.turnY;
  to.body.turnX = body.turnX;
  to.body.tilt = body.tilt;
  to.body.scaleX = body.scaleX;
  to.body.scaleY = body.scaleY;
}

/** An eye stroke's shape (its points about its centre) as the text of its attribute, for the first drawing. */
export function pointsText(eye: EyeDrawing): string {
  return Array.from(eye.xs, (x, i) => `${x.toFixed(1)},${eye.ys[i].toFixed(1)}`).join(" ");
}
