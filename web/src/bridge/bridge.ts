import type { HalvenorHost } from "./host";

export function host(): HalvenorHost | undefined {
  return typeof window === "undefined" ? undefined : window.__HALVENOR__;
}

/** Whether the page runs inside the application window. Checked at every call. */
export function insideHost(): boolean {
  return host() !== undefined;
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) {
    return Promise.reject("Halvenor host is not available");
  }
  return h.invoke(cmd, args) as Promise<T>;
}

export interface Subscription {
  /** Settles once the host has registered the listener (true) or could not (false). */
  readonly ready: Promise<boolean>;
  dispose(): void;
}

/**
 * Subscribes to an event of the program. Outside the host nothing is
 * registered. After `dispose` the handler never runs again, and a listener id
 * that arrives only after `dispose` is unregistered at once.
 */
export function subscribe<T>(event: string, handler: (payload: T) => void): Subscription {
  const h = host();
  if (!h) {
    return { ready: Promise.resolve(false), dispose() {} };
  }
  let disposed = false;
  let id: number | null = null;
  const release = (listenerId: number) => {
    h.unlisten(listenerId).catch(() => {
      // The page is leaving or the host already dropped it; nothing to undo.
    });
  };
  const ready = h
    .listen(event, (payload) => {
      if (!disposed) handler(payload as T);
    })
    .then(
      (listenerId) => {
        if (disposed) {
          release(listenerId);
          return false;
        }
        id = listenerId;
        return true;
      },
      () => false,
    );
  return {
    ready,
    dispose() {
      if (disposed) return;
      disposed = true;
      if (id !== null) release(id);
    },
  };
}
