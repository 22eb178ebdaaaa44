// The figure over the centred states and in the connected head: the brain
// picture with eyes and a mouth drawn over it, moved by the shared animator.
//
// The picture and its shadow never change once drawn; only the strokes over
// them and the body's transform do. Every move is written as a style
// property through the elements' own numbers (the transform's components, a
// width in pixels), so painting a frame makes no new strings or objects. A
// stroke's geometry itself (an eye's points) is written only when the eye
// changes its shape: the engine answers a change of an SVG element's geometry
// by ticking the page at every display frame for a while after, which costs
// as much again as the paint, and a style change does not. So each eye is its
// shape about its centre, moved and stretched by a transform, and the mouth a
// line from -1 to 1 moved and scaled; their widths do not follow the
// stretching (non-scaling strokes), so they stay round as before, and are
// given in the page's pixels.
import { useEffect, useId, useMemo, useRef, useState } from "preact/hooks";
import brainPicture from "../assets/halvenor-brain.webp";
import { sharedAnimator, type Animator, type FigureHandle } from "../figure/animator";
import { EYE_POINTS, MOUTH_WIDTH, type Pose } from "../figure/geometry";
import {
  copyDrawing,
  createDrawing,
  createFigure,
  drawFigure,
  pointsText,
  type EyeDrawing,
  type FigureDrawing,
} from "../figure/model";

type Paint = (drawing: FigureDrawing) => void;

/** The picture's side, in its own units. */
const PICTURE = 640;

/** An eye's transform as style text, for the first drawing. */
const eyeTransform = (eye: EyeDrawing) => `translate(${eye.x}px, ${eye.y}px) scale(${eye.across}, ${eye.down})`;
/** The mouth's transform as style text, for the first drawing. */
const mouthTransform = (mouth: FigureDrawing["mouth"]) =>
  `translate(${(mouth.x1 + mouth.x2) / 2}px, ${mouth.y}px) scale(${(mouth.x2 - mouth.x1) / 2})`;

/** A transform of a move and a stretch whose numbers are written in place. */
function stretchable() {
  const x = new CSSUnitValue(0, "px");
  const y = new CSSUnitValue(0, "px");
  const across = new CSSUnitValue(1, "number");
  const down = new CSSUnitValue(1, "number");
  return { x, y, across, down, value: new CSSTransformValue([new CSSTranslate(x, y), new CSSScale(across, down)]) };
}

/**
 * Paints drawings into the figure's elements once they are in the page; `unit` is the page's pixels per
 * unit of the picture. Only what changed is written.
 */
function painter(
  body: HTMLElement,
  eyes: readonly SVGPolylineElement[],
  mouth: SVGLineElement,
  unit: number,
  first: FigureDrawing,
): Paint {
  const points = eyes.map((eye) => Array.from({ length: EYE_POINTS }, (_, i) => eye.points.getItem(i)));
  const shown = createDrawing();
  const places = eyes.map(stretchable);
  const widths = eyes.map(() => new CSSUnitValue(0, "px"));
  const lips = stretchable();
  const shift = new CSSUnitValue(0, "percent");
  const turnY = new CSSUnitValue(0, "deg");
  const turnX = new CSSUnitValue(0, "deg");
  const tilt = new CSSUnitValue(0, "deg");
  const scaleX = new CSSUnitValue(1, "number");
  const scaleY = new CSSUnitValue(1, "number");
  const transform = new CSSTransformValue([
    new CSSTranslate(shift, new CSSUnitValue(0, "px")),
    new CSSRotate(0, 1, 0, turnY),
    new CSSRotate(1, 0, 0, turnX),
    new CSSRotate(tilt),
    new CSSScale(scaleX, scaleY),
  ]);
  copyDrawing(first, shown);
  return (drawing) => {
    for (let e = 0; e < eyes.length; e += 1) {
      const eye = drawing.eyes[e];
      const was = shown.eyes[e];
      let shape = false;
      for (let i = 0; i < EYE_POINTS && !shape; i += 1) shape = eye.xs[i] !== was.xs[i] || eye.ys[i] !== was.ys[i];
      if (shape) {
        const at = points[e];
        for (let i = 0; i < EYE_POINTS; i += 1) {
          at[i].x = eye.xs[i];
          at[i].y = eye.ys[i];
        }
        was.xs.set(eye.xs);
        was.ys.set(eye.ys);
      }
      if (eye.x !== was.x || eye.y !== was.y || eye.across !== was.across || eye.down !== was.down) {
        const place = places[e];
        place.x.value = was.x = eye.x;
        place.y.value = was.y = eye.y;
        place.across.value = was.across = eye.across;
        place.down.value = was.down = eye.down;
        eyes[e].attributeStyleMap.set("transform", place.value);
      }
      if (eye.width !== was.width) {
        widths[e].value = (was.width = eye.width) * unit;
        eyes[e].attributeStyleMap.set("stroke-width", widths[e]);
      }
    }
    const m = drawing.mouth;
    const said = shown.mouth;
    if (m.x1 !== said.x1 || m.x2 !== said.x2 || m.y !== said.y) {
      said.x1 = m.x1;
      said.x2 = m.x2;
      said.y = m.y;
      lips.x.value = (m.x1 + m.x2) / 2;
      lips.y.value = m.y;
      lips.across.value = lips.down.value = (m.x2 - m.x1) / 2;
      mouth.attributeStyleMap.set("transform", lips.value);
    }
    if (m.lit !== said.lit) {
      said.lit = m.lit;
      mouth.setAttribute("opacity", m.lit ? "1" : "0.15");
    }
    const b = drawing.body;
    const was = shown.body;
    if (
      b.shift !== was.shift ||
      b.turnY !== was.turnY ||
      b.turnX !== was.turnX ||
      b.tilt !== was.tilt ||
      b.scaleX !== was.scaleX ||
      b.scaleY !== was.scaleY
    ) {
      shift.value = was.shift = b.shift;
      turnY.value = was.turnY = b.turnY;
      turnX.value = was.turnX = b.turnX;
      tilt.value = was.tilt = b.tilt;
      scaleX.value = was.scaleX = b.scaleX;
      scaleY.value = was.scaleY = b.scaleY;
      body.attributeStyleMap.set("transform", transform);
    }
  };
}

/**
 * Whether the picture is ready to be drawn. The face waits for it: white strokes drawn before the picture
 * that carries them float over the page, and on the light theme hardly show at all. A picture that cannot
 * be loaded leaves the figure empty.
 */
function usePictured(picture: { current: HTMLImageElement | null }): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const image = picture.current;
    if (!image) return;
    let gone = false;
    const show = () => {
      if (!gone) setReady(true);
    };
    // An engine without decode() draws an image as soon as it has it.
    if (typeof image.decode !== "function") show();
    else
      image.decode().then(show, () => {
        // Decoding may be refused while the image is in use; what counts is that it is there.
        if (image.complete && image.naturalWidth > 0) show();
      });
    return () => {
      gone = true;
    };
  }, []);
  return ready;
}

export function Figure(props: { pose: Pose; size?: number; animator?: Animator }) {
  const size = props.size ?? 96;
  const unit = size / PICTURE;
  const filterId = `mascot-glow-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const eyes = [useRef<SVGPolylineElement>(null), useRef<SVGPolylineElement>(null)] as const;
  const mouth = useRef<SVGLineElement>(null);
  const handle = useRef<FigureHandle | null>(null);
  const picture = useRef<HTMLImageElement>(null);
  const pictured = usePictured(picture);
  // The first drawing shows the pose at rest; from then on only the animator draws.
  const still = useMemo(() => drawFigure(createFigure(props.pose, () => 0), null, createDrawing()), []);

  useEffect(() => {
    const animator = props.animator ?? sharedAnimator();
    let paint: Paint | null = null;
    handle.current = animator.register(
      {
        element: root.current!,
        pixels: size * (window.devicePixelRatio || 1),
        paint(drawing) {
          paint ??= painter(body.current!, [eyes[0].current!, eyes[1].current!], mouth.current!, unit, still);
          paint(drawing);
        },
        centre() {
          const box = root.current!.getBoundingClientRect();
          return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
        },
      },
      props.pose,
    );
    return () => {
      handle.current?.unregister();
      handle.current = null;
    };
  }, []);

  const entered = useRef(props.pose);
  useEffect(() => {
    if (entered.current === props.pose) return;
    entered.current = props.pose;
    handle.current?.setPose(props.pose);
  }, [props.pose]);

  const glow = `url(#${filterId})`;
  return (
    <div
      ref={root}
      class={pictured ? "mascot" : "mascot unpictured"}
      data-memory-state={props.pose}
      aria-hidden="true"
      style={{ width: `${size}px`, height: `${size}px` }}
    >
      <div ref={body} class="mascot-body">
        <img ref={picture} class="mascot-art" src={brainPicture} alt="" width={PICTURE} height={PICTURE} draggable={false} />
        <svg class="mascot-face" viewBox="0 0 640 640" focusable="false">
          <defs>
            {/* In the layer's own units: a straight stroke has no height (or width) to take a share of. */}
            <filter id={filterId} filterUnits="userSpaceOnUse" x="-64" y="-64" width="768" height="768">
              <feGaussianBlur stdDeviation="5" result="glow" />
              <feMerge>
                <feMergeNode in="glow" />
                <feMergeNode in="SourceGraphic" />
              </feMerge>
            </filter>
          </defs>
          {/* The glow falls in the layer's units, around each stroke as drawn: on a group about it, so that
              the stroke's own stretching does not stretch the blur. */}
          {still.eyes.map((eye, index) => (
            <g key={index} class="mascot-glow" filter={glow}>
              <polyline
                ref={eyes[index]}
                class="mascot-stroke"
                points={pointsText(eye)}
                style={{ transform: eyeTransform(eye), strokeWidth: `${eye.width * unit}px` }}
              />
            </g>
          ))}
          <g class="mascot-glow" filter={glow}>
            <line
              ref={mouth}
              class="mascot-stroke"
              x1={-1}
              y1={0}
              x2={1}
              y2={0}
              style={{ transform: mouthTransform(still.mouth), strokeWidth: `${MOUTH_WIDTH * unit}px` }}
              opacity={still.mouth.lit ? "1" : "0.15"}
            />
          </g>
        </svg>
      </div>
    </div>
  );
}
