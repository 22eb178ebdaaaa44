// The figure over the centred states and in the connected head: the brain
// picture with eyes and a mouth drawn over it, moved by the shared animator.
import { useEffect, useId, useMemo, useRef } from "preact/hooks";
import brainPicture from "../assets/halvenor-brain.webp";
import { sharedAnimator, type Animator, type FigureHandle } from "../figure/animator";
import type { Pose } from "../figure/geometry";
import { createFigure, drawFigure, type FigureDrawing } from "../figure/model";

export function Figure(props: { pose: Pose; size?: number; animator?: Animator }) {
  const size = props.size ?? 96;
  const filterId = `mascot-glow-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const eyes = [useRef<SVGPathElement>(null), useRef<SVGPathElement>(null)] as const;
  const mouth = useRef<SVGPathElement>(null);
  const handle = useRef<FigureHandle | null>(null);
  // The first drawing shows the pose at rest; from then on only the animator draws.
  const still = useMemo(() => drawFigure(createFigure(props.pose, () => 0), null), []);

  useEffect(() => {
    const animator = props.animator ?? sharedAnimator();
    const paint = (drawing: FigureDrawing) => {
      drawing.eyes.forEach((eye, index) => {
        eyes[index].current?.setAttribute("d", eye.d);
        eyes[index].current?.setAttribute("stroke-width", eye.width);
      });
      mouth.current?.setAttribute("d", drawing.mouth.d);
      mouth.current?.setAttribute("opacity", drawing.mouth.opacity);
      if (body.current) body.current.style.transform = drawing.transform;
    };
    handle.current = animator.register(
      {
        element: root.current!,
        paint,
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
          {still.eyes.map((eye, index) => (
            <path
              key={index}
              ref={eyes[index]}
              class="mascot-stroke"
              d={eye.d}
              stroke-width={eye.width}
              filter={`url(#${filterId})`}
            />
          ))}
          <path
            ref={mouth}
            class="mascot-stroke"
            d={still.mouth.d}
            stroke-width="26"
            opacity={still.mouth.opacity}
            filter={`url(#${filterId})`}
          />
        </svg>
      </div>
    </div>
  );
}
