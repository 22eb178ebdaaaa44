// The figure over the centred states and in the connected head: the brain
// picture with eyes and a mouth drawn over it, moved by the shared animator.
//
// The picture and its shadow never change once drawn; only the strokes over
// them (a layer of their own) and the body's transform do. Strokes and
// transform are written through the elements' own numbers (the points of the
// eye strokes, the mouth's ends, the transform's components), so painting a
// frame makes no new strings or objects.
import { useEffect, useId, useMemo, useRef } from "preact/hooks";
import brainPicture from "../assets/halvenor-brain.webp";
import { sharedAnimator, type Animator, type FigureHandle } from "../figure/animator";
import { EYE_POINTS, type Pose } from "../figure/geometry";
import { createDrawing, createFigure, drawFigure, oneDecimal, pointsText, type FigureDrawing } from "../figure/model";

type Paint = (drawing: FigureDrawing) => void;

/** Paints drawings into the figure's elements once they are in the page. */
function painter(body: HTMLElement, eyes: readonly SVGPolylineElement[], mouth: SVGLineElement, lit: boolean): Paint {
  const points = eyes.map((eye) => Array.from({ length: EYE_POINTS }, (_, i) => eye.points.getItem(i)));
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
  return (drawing) => {
    for (let e = 0; e < eyes.length; e += 1) {
      const eye = drawing.eyes[e];
      const shown = points[e];
      for (let i = 0; i < EYE_POINTS; i += 1) {
        shown[i].x = eye.xs[i];
        shown[i].y = eye.ys[i];
      }
      eyes[e].setAttribute("stroke-width", oneDecimal(eye.width));
    }
    mouth.x1.baseVal.value = drawing.mouth.x1;
    mouth.x2.baseVal.value = drawing.mouth.x2;
    mouth.y1.baseVal.value = drawing.mouth.y;
    mouth.y2.baseVal.value = drawing.mouth.y;
    if (drawing.mouth.lit !== lit) {
      lit = drawing.mouth.lit;
      mouth.setAttribute("opacity", lit ? "1" : "0.15");
    }
    const { body: b } = drawing;
    shift.value = b.shift;
    turnY.value = b.turnY;
    turnX.value = b.turnX;
    tilt.value = b.tilt;
    scaleX.value = b.scaleX;
    scaleY.value = b.scaleY;
    body.attributeStyleMap.set("transform", transform);
  };
}

export function Figure(props: { pose: Pose; size?: number; animator?: Animator }) {
  const size = props.size ?? 96;
  const filterId = `mascot-glow-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const eyes = [useRef<SVGPolylineElement>(null), useRef<SVGPolylineElement>(null)] as const;
  const mouth = useRef<SVGLineElement>(null);
  const handle = useRef<FigureHandle | null>(null);
  // The first drawing shows the pose at rest; from then on only the animator draws.
  const still = useMemo(() => {
    const drawing = drawFigure(createFigure(props.pose, () => 0), null, createDrawing());
    return { drawing, points: drawing.eyes.map(pointsText), widths: drawing.eyes.map((eye) => oneDecimal(eye.width)) };
  }, []);

  useEffect(() => {
    const animator = props.animator ?? sharedAnimator();
    let paint: Paint | null = null;
    handle.current = animator.register(
      {
        element: root.current!,
        pixels: size * (window.devicePixelRatio || 1),
        paint(drawing) {
          paint ??= painter(body.current!, [eyes[0].current!, eyes[1].current!], mouth.current!, still.drawing.mouth.lit);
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

  const { mouth: lips } = still.drawing;
  return (
    <div
      ref={root}
      class="mascot"
      data-memory-state={props.pose}
      aria-hidden="true"
      style={{ width: `${size}px`, height: `${size}px` }}
    >
      <div ref={body} class="mascot-body">
        <img class="mascot-art" src={brainPicture} alt="" width={640} height={640} draggable={false} />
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
          {still.points.map((points, index) => (
            <polyline
              key={index}
              ref={eyes[index]}
              class="mascot-stroke"
              points={points}
              stroke-width={still.widths[index]}
              filter={`url(#${filterId})`}
            />
          ))}
          <line
            ref={mouth}
            class="mascot-stroke"
            x1={lips.x1}
            y1={lips.y}
            x2={lips.x2}
            y2={lips.y}
            stroke-width="26"
            opacity={lips.lit ? "1" : "0.15"}
            filter={`url(#${filterId})`}
          />
        </svg>
      </div>
    </div>
  );
}
