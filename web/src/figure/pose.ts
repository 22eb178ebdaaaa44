// The connected view's figure follows the last sync.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Pose } from "./geometry";

export const SUCCESS_POSE_MS = 4000;

/** The pose for the overview's state; `justSucceeded` counts only while the state is still "succeeded". */
export function syncPose(state: string | null | undefined, justSucceeded: boolean): Pose {
  if (state === "running") return "working";
  if (state === "failed" || state === "interrupted") return "error";
  if (justSucceeded && state === "succeeded") return "success";
  return "idle";
}

/**
 * True for 4 s after the state went from "running" to "succeeded" while this
 * component watched; a state first seen as "succeeded" does not count.
 */
export function useJustSucceeded(state: string | null | undefined): boolean {
  const previous = useRef(state);
  const [flag, setFlag] = useState(false);
  useEffect(() => {
    const before = previous.current;
    previous.current = state;
    if (before === state) return;
    if (before !== "running" || state !== "succeeded") {
      setFlag(false);
      return;
    }
    setFlag(true);
    const timer = window.setTimeout(() => setFlag(false), SUCCESS_POSE_MS);
    return () => window.clearTimeout(timer);
  }, [state]);
  return flag;
}
