// The figure that stands over the centred states and in the connected head.
// This is its still form; the animated one replaces the drawing, not the props.
export type FigurePose = "idle" | "working" | "success" | "error";

export function Figure(props: { pose: FigurePose; size?: number }) {
  const size = props.size ?? 96;
  return (
    <svg
      class={`figure figure-${props.pose}`}
      width={size}
      height={size}
      viewBox="0 0 96 96"
      fill="none"
      aria-hidden="true"
      focusable="false"
    >
      <circle class="figure-body" cx="48" cy="50" r="30" />
      <circle class="figure-eye" cx="38" cy="46" r="3" />
      <circle class="figure-eye" cx="58" cy="46" r="3" />
      <path class="figure-mouth" d={props.pose === "error" ? "M38 64q10-7 20 0" : "M38 60q10 7 20 0"} />
    </svg>
  );
}
