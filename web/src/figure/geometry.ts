// The figure's fixed shapes, in the picture's own 640 by 640 space.
export interface Point {
  readonly x: number;
  readonly y: number;
}

export type Pose = "idle" | "working" | "success" | "error";
export type EyeShape = "chevron" | "dot" | "pill" | "happy" | "ring";

export const EYE_POINTS = 25;
export const EYE_CENTRES: readonly [Point, Point] = [
  { x: 206, y: 342 },
  { x: 433, y: 342 },
];
export const MOUTH_CENTRE: Point = { x: 319, y: 395 };
export const MOUTH_WIDTH = 26;

/**
 * `count` points spaced evenly along the path (closed back to its first point
 * when `closed`); a path without length gives copies of its first point.
 */
export function resample(path: readonly Point[], closed: boolean, count = EYE_POINTS): Point[] {
  const points = closed ? [...path, path[0]] : [...path];
  const lengths = points.slice(1).map((p, i) => Math.hypot(p.x - points[i].x, p.y - points[i].y));
  const total = lengths.reduce((a, b) => a + b, 0);
  if (total === 0) return Array.from({ length: count }, () => ({ x: path[0].x, y: path[0].y }));
  const out: Point[] = [];
  let segment = 0;
  let before = 0; // length of the segments ahead of `segment`
  for (let k = 0; k < count; k += 1) {
    const at = (total * k) / (count - 1);
    while (segment < lengths.length - 1 && before + lengths[segment] < at) {
      before += lengths[segment];
      segment += 1;
    }
    const f = lengths[segment] === 0 ? 0 : Math.min(1, (at - before) / lengths[segment]);
    const a = points[segment];
    const b = points[segment + 1];
    out.push({ x: a.x + (b.x - a.x) * f, y: a.y + (b.y - a.y) * f });
  }
  return out;
}

function ellipse(rx: number, ry: number, n: number): Point[] {
  // Starts at the top and runs clockwise on screen.
  return Array.from({ length: n }, (_, i) => {
    const angle = (2 * Math.PI * i) / n;
    return { x: rx * Math.sin(angle), y: -ry * Math.cos(angle) };
  });
}

export interface EyeForm {
  /** Points of the left eye relative to its centre; the right eye mirrors them. */
  readonly points: readonly Point[];
  readonly width: number;
}

export const EYE_SHAPES: Readonly<Record<EyeShape, EyeForm>> = {
  chevron: {
    points: resample(
      [
        { x: -32, y: -40 },
        { x: 37, y: 0 },
        { x: -32, y: 40 },
      ],
      false,
    ),
    width: 26,
  },
  dot: { points: resample([{ x: 0, y: -5 }, { x: 0, y: 5 }], false), width: 46 },
  pill: { points: resample([{ x: 0, y: -24 }, { x: 0, y: 18 }], false), width: 34 },
  happy: {
    points: resample(
      [
        { x: -36, y: 16 },
        { x: 0, y: -20 },
        { x: 36, y: 16 },
      ],
      false,
    ),
    width: 26,
  },
  ring: { points: resample(ellipse(30, 42, 48), true), width: 26 },
};

export interface PoseForm {
  readonly running: EyeShape;
  readonly rest: EyeShape;
  readonly mouth: number;
}

export const POSES: Readonly<Record<Pose, PoseForm>> = {
  idle: { running: "dot", rest: "chevron", mouth: 44 },
  working: { running: "pill", rest: "pill", mouth: 30 },
  success: { running: "happy", rest: "happy", mouth: 44 },
  error: { running: "ring", rest: "ring", mouth: 34 },
};

const bothEyes = (shape: EyeShape): readonly [readonly Point[], readonly Point[]] => {
  const left = EYE_SHAPES[shape].points;
  return [left, left.map((p) => ({ x: -p.x, y: p.y }))];
};

/** Each shape's points for eye 0 (left) and eye 1 (right, mirrored), made once. */
export const EYE_POINTS_BY_SHAPE: Readonly<Record<EyeShape, readonly [readonly Point[], readonly Point[]]>> = {
  chevron: bothEyes("chevron"),
  dot: bothEyes("dot"),
  pill: bothEyes("pill"),
  happy: bothEyes("happy"),
  ring: bothEyes("ring"),
};
