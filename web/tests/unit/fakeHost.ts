import type { HalvenorHost } from "../../src/bridge/host";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A stand-in for the injected host object. Commands answer from `handlers`
 * (a handler may return a promise or throw to reject with that exact value);
 * `holdListen` keeps listener ids back until `releaseListens` is called.
 */
export class FakeHost implements HalvenorHost {
  calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  unlistened: number[] = [];
  holdListen = false;
  private pendingListens: Array<() => void> = [];
  private nextId = 1;

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject({ code: "unknown_command", message: `no handler for ${cmd}` });
    try {
      return Promise.resolve(handler(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    // The bridge sends a subscription as a call of its own, in order with the others.
    this.calls.push({ cmd: "plugin:event|listen", args: { event } });
    const id = this.nextId++;
    const register = () => this.listeners.set(id, { event, handler });
    if (!this.holdListen) {
      register();
      return Promise.resolve(id);
    }
    const gate = deferred<number>();
    this.pendingListens.push(() => {
      register();
      gate.resolve(id);
    });
    return gate.promise;
  }

  unlisten(id: number): Promise<void> {
    this.unlistened.push(id);
    this.listeners.delete(id);
    return Promise.resolve();
  }

  releaseListens(): void {
    const pending = this.pendingListens;
    this.pendingListens = [];
    pending.forEach((release) => release());
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...this.listeners.values()]) {
      if (listener.event === event) listener.handler(payload);
    }
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

export function installHost(host: FakeHost | null): void {
  if (host) window.__HALVENOR__ = host;
  else delete window.__HALVENOR__;
}
