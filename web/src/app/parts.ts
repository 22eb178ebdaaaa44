// The parts of the root's screens that come in chunks of their own.
import { lazyPart } from "./lazy";

/** The connected view, with the figure and the connected panels: loaded when shown, or when it is next. */
export const connectedViewPart = lazyPart(() => import("../screens/ConnectedView").then((m) => m.ConnectedView));
