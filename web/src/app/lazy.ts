// Parts of the interface in chunks of their own: the first screen loads only what it shows.
import { h, type ComponentType, type VNode } from "preact";
import { useEffect, useState } from "preact/hooks";

export interface LazyPart<P> {
  /** The part, or nothing until its chunk is in; the first rendering starts loading it. */
  Component: (props: P) => VNode | null;
  /** Loads the chunk; once it has settled, the part renders at once. */
  preload(): Promise<void>;
}

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  const preload = (): Promise<void> => {
    loading ??= load().then(
      (component) => {
        loaded = component;
      },
      (failure: unknown) => {
        // A later showing tries again.
        loading = null;
        throw failure;
      },
    );
    return loading;
  };
  function Component(props: P): VNode | null {
    const [, setArrived] = useState(0);
    // Whether the first drawing had the part: the effect below runs only after the next frame, and a
    // chunk that came in meanwhile must still be drawn.
    const [drawnAtOnce] = useState(loaded !== null);
    if (loaded === null) void preload().catch(() => {});
    useEffect(() => {
      if (drawnAtOnce) return;
      let alive = true;
      preload().then(
        () => alive && setArrived((n) => n + 1),
        () => {},
      );
      return () => {
        alive = false;
      };
    }, []);
    return loaded === null ? null : (h(loaded, props) as VNode);
  }
  return { Component, preload };
}
