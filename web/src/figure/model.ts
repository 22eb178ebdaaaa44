// One figure: its springs, its schedule and what it draws. Pure: time and
// chance come from the caller.
import {
  EYE_CENTRES,
  EYE_POINTS,
  MOUTH_CENTRE,
  POSES,
  eyePoints,
  EYE_SHAPES,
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
}

export interface EyeDrawing {
  readonly d: string;
  readonly width: string;
}

export interface FigureDrawing {
  readonly eyes: readonly [EyeDrawing, EyeDrawing];
  readonly mouth: { readonly d: string; readonly opacity: string };
  readonly transform: string;
}

function eyeSprings(shape: EyeShape, eye: 0 | 1): EyeSprings {
  const points = eyePoints(shape, eye);
  return {
    xs: points.map((p) => spring(p.x, 320, 22)),
    ys: points.map((p) => spring(p.y, 320, 22)),
    width: spring(EYE_SHAPES[shape].width, 320, 24),
    hop: spring(0, 520, 13),
    squish: spring(1, 600, 15),
    wink: spring(1, 220, 26),
  };
}

/** A new figure drawn in the pose's rest shapes, then entered into the pose. */
export function createFigure(pose: Pose, random: Random): FigureState {
  const form = POSES[pose];
  const figure: FigureState = {
    pose,
    gazeX: spring(0, 140, 16),
    gazeY: spring(0, 140, 16),
    blink: spring(1, 900, 40),
    scale: spring(1, 380, 14),
    shake: spring(0, 900, 10),
    tilt: spring(0, 240, 11),
    mouth: spring(form.mouth, 300, 22),
    eyes: [eyeSprings(form.rest, 0), eyeSprings(form.rest, 1)],
    elapsed: 0,
    schedule: { look: 0, blink: 0, quirk: 0, revert: null, giggle: 0, beat: 0, wink: 0 },
    cursorOn: true,
    pointer: null,
  };
  enterPose(figure, pose, random);
  return figure;
}

export function setShape(figure: FigureState, shape: EyeShape): void {
  figure.eyes.forEach((eye, index) => {
    eyePoints(shape, index as 0 | 1).forEach((p, i) => {
      eye.xs[i].target = p.x;
      eye.ys[i].target = p.y;
    });
    eye.width.target = EYE_SHAPES[shape].width;
  });
}

/** Restarts the schedule and the targets; spring values stay, so the eyes morph from where they are. */
export function enterPose(figure: FigureState, pose: Pose, random: Random): void {
  const form = POSES[pose];
  figure.pose = pose;
  figure.elapsed = 0;
  Object.assign(figure.schedule, {
    look: 0.6,
    blink: 1.8 + random() * 2,
    quirk: 6 + random() * 4,
    revert: null,
    giggle: 0.3,
    beat: 0,
    wink: 1.4 + random() * 1,
  });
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

function allSprings(figure: FigureState): Spring[] {
  const { gazeX, gazeY, scale, shake, tilt, mouth } = figure;
  return [
    gazeX,
    gazeY,
    figure.blink,
    scale,
    shake,
    tilt,
    mouth,
    ...figure.eyes.flatMap((e) => [...e.xs, ...e.ys, e.width, e.hop, e.squish, e.wink]),
  ];
}

/** The still picture: the pose's rest shape with every spring settled. */
export function restFigure(figure: FigureState): void {
  setShape(figure, POSES[figure.pose].rest);
  for (const eye of figure.eyes) {
    [...eye.xs, ...eye.ys, eye.width, eye.hop, eye.squish, eye.wink].forEach((s) => snap(s));
  }
  snap(figure.gazeX, 0);
  snap(figure.gazeY, 0);
  snap(figure.shake, 0);
  snap(figure.tilt, 0);
  snap(figure.blink, 1);
  snap(figure.scale, 1);
  snap(figure.mouth, POSES[figure.pose].mouth);
  figure.cursorOn = true;
}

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
      figure.cursorOn = Math.floor(n / 0.53) % 2 === 0;
      if (n >= s.blink) {
        blink(figure.blink);
        s.blink = n + 3 + random() * 3;
      }
      break;
    }
    case "success": {
      if (n < 2.4 && n >= s.giggle) {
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
  for (const s of allSprings(figure)) step(s, dt);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Fixed decimals, without a sign on a zero. */
export function fixed(value: number, digits: number): string {
  const text = value.toFixed(digits);
  return /^-0(\.0+)?$/.test(text) ? text.slice(1) : text;
}

/** The attributes and the transform for the figure's state; `time` is the frame time in ms, null at rest. */
export function drawFigure(figure: FigureState, time: number | null): FigureDrawing {
  const gx = figure.gazeX.value;
  const gy = figure.gazeY.value;
  const vx = figure.gazeX.velocity;
  const vy = figure.gazeY.velocity;
  const open = clamp(figure.blink.value, 0.08, 1.1);
  const length = Math.hypot(vx, vy);
  const speed = length || 1;
  const u = Math.min(1, length / 8);
  const stretchX = 1 + (0.35 * u * Math.abs(vx)) / speed;
  const stretchY = 1 + (0.35 * u * Math.abs(vy)) / speed;

  const eye = (index: 0 | 1): EyeDrawing => {
    const springs = figure.eyes[index];
    const wink = clamp(springs.wink.value, 0.08, 1.1);
    const narrowing = index === 0 ? Math.max(0, gx) : Math.max(0, -gx);
    const widthFactor = (1 - 0.32 * narrowing) * stretchX;
    const heightFactor = open * wink * springs.squish.value * stretchY;
    const inward = index === 0 ? 8 * Math.abs(gx) : -8 * Math.abs(gx);
    const cx = EYE_CENTRES[index].x + 72 * gx + inward;
    const cy = EYE_CENTRES[index].y + 58 * gy + springs.hop.value;
    let d = "";
    for (let i = 0; i < EYE_POINTS; i += 1) {
      const x = cx + springs.xs[i].value * widthFactor;
      const y = cy + springs.ys[i].value * heightFactor;
      d += `${i === 0 ? "M" : "L"}${fixed(x, 1)} ${fixed(y, 1)}`;
    }
    return { d, width: fixed(springs.width.value * Math.max(0.55, Math.min(open, wink)), 1) };
  };

  const mouthX = MOUTH_CENTRE.x + 56 * gx;
  const mouthY = fixed(MOUTH_CENTRE.y + 46 * gy, 1);
  const half = figure.mouth.value;

  const breath = time === null ? 0 : Math.sin(time / 900) * 0.012;
  const s = figure.scale.value;
  const transform =
    `translateX(${fixed(0.06 * figure.shake.value, 3)}%) ` +
    `rotateY(${fixed(18 * gx, 2)}deg) rotateX(${fixed(-12 * gy, 2)}deg) ` +
    `rotate(${fixed(figure.tilt.value, 2)}deg) ` +
    `scale(${fixed(s + breath, 4)}, ${fixed(s - breath, 4)})`;

  return {
    eyes: [eye(0), eye(1)],
    mouth: {
      d: `M${fixed(mouthX - half, 1)} ${mouthY}L${fixed(mouthX + half, 1)} ${mouthY}`,
      opacity: figure.cursorOn ? "1" : "0.15",
    },
    transform,
  };
}
