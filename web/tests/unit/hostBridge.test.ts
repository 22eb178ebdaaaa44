// The bridge script the program injects into its pages (src/host/bridge.js), run against a stand-in of
// the engine's message channel: every message is a promise that the "program" settles as WebKit does,
// rejecting with an Error whose message is the envelope, or resolving when the program dropped it. The
// bridge must keep nothing of a call once it has settled, nothing of a listener once it has ended, and
// no request open once nobody listens or the program has let the page go.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { setFlagsFromString } from "node:v8";
import { webcrypto } from "node:crypto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { HalvenorHost } from "../../src/bridge/host";

setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc") as () => void;

const SOURCE = readFileSync(join(__dirname, "../../../src/host/bridge.js"), "utf8");
const TOKEN = "t".repeat(64);

interface Message {
  kind: string;
  cmd?: string;
  args?: unknown;
  token: string;
  page: string;
}

interface Sent {
  message: Message;
  answer(ok: boolean, value: unknown): void;
  /** The program let the reply go unanswered: the engine resolves it. */
  drop(): void;
}

/** The engine's side of the channel: what the page posted and is still waiting for. */
class Engine {
  open: Sent[] = [];
  posted: Message[] = [];
  /** The channel throws, as it does when no handler is registered. */
  refuse = false;

  postMessage(text: string): Promise<unknown> {
    if (this.refuse) throw new Error("no handler");
    const message = JSON.parse(text) as Message;
    this.posted.push(message);
    return new Promise((resolve, reject) => {
      const sent: Sent = {
        message,
        answer: (ok, value) => {
          this.close(sent);
          reject(new Error(JSON.stringify(ok ? { ok, value } : { ok, error: value })));
        },
        drop: () => {
          this.close(sent);
          resolve(undefined);
        },
      };
      if (message.kind === "hello") sent.answer(true, null);
      else this.open.push(sent);
    });
  }

  private close(sent: Sent) {
    this.open = this.open.filter((s) => s !== sent);
  }

  waiting(kind: string): Sent[] {
    return this.open.filter((s) => s.message.kind === kind);
  }
}

/** A fresh document with the bridge injected at its start. */
function inject(): { engine: Engine; host: HalvenorHost } {
  const engine = new Engine();
  const page: { webkit: unknown; __HALVENOR__?: HalvenorHost } = {
    webkit: { messageHandlers: { halvenor: engine } },
  };
  const bridge = new Function("window", "crypto", `return (\n${SOURCE}\n);`)(page, webcrypto) as (config: object) => void;
  bridge({ channel: "halvenor", token: TOKEN });
  return { engine, host: page.__HALVENOR__! };
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

/** True once nothing holds what `probe` refers to any more. */
async function released(probe: WeakRef<object>): Promise<boolean> {
  // A WeakRef keeps its target until the job that read it ends.
  await new Promise((done) => setTimeout(done, 0));
  collect();
  return probe.deref() === undefined;
}

describe("the injected bridge", () => {
  // The bridge has no timer of its own: the tests wait for its answers with real ones.
  beforeEach(() => {
    vi.useRealTimers();
  });
  it("announces its document once, with the token and a page id of its own", async () => {
    const first = inject();
    const second = inject();
    await settle();
    expect(first.engine.posted).toHaveLength(1);
    expect(first.engine.posted[0]).toMatchObject({ kind: "hello", token: TOKEN });
    expect(first.engine.posted[0].page).toMatch(/^[0-9a-f]{32}$/);
    expect(second.engine.posted[0].page).not.toBe(first.engine.posted[0].page);
  });

  it.each([
    ["an answer", (s: Sent) => s.answer(true, { n: 1 }), { ok: true, value: { n: 1 } }],
    ["a failure", (s: Sent) => s.answer(false, { code: "x", message: "y" }), { ok: false, error: { code: "x", message: "y" } }],
    ["a text failure", (s: Sent) => s.answer(false, "plain"), { ok: false, error: "plain" }],
    ["a dropped call", (s: Sent) => s.drop(), { ok: false, error: "Halvenor: no answer from the program" }],
  ] as const)("keeps nothing of a call once %s has settled it", async (_name, answer, outcome) => {
    const { engine, host } = inject();
    let args: object | null = { big: new Array(1000).fill("x") };
    let seen: ((value: unknown) => void) | null = () => {};
    const probes = [new WeakRef(args), new WeakRef(seen)];
    const results: unknown[] = [];
    host.invoke("get_companion_snapshot", args as Record<string, unknown>).then(
      (value) => {
        seen?.(value);
        results.push({ ok: true, value });
      },
      (error) => results.push({ ok: false, error }),
    );
    args = null;
    seen = null;
    const [sent] = engine.waiting("invoke");
    expect(sent.message).toMatchObject({ cmd: "get_companion_snapshot", args: { big: expect.any(Array) } });
    answer(sent);
    await settle();
    expect(results).toEqual([outcome]);
    expect(engine.open).toEqual([]);
    for (const probe of probes) expect(await released(probe)).toBe(true);
  });

  it("rejects at once when the engine refuses the message", async () => {
    const { engine, host } = inject();
    engine.refuse = true;
    await expect(host.invoke("plugin:app|version")).rejects.toBe("Halvenor: no answer from the program");
    expect(engine.open).toEqual([]);
  });

  it("keeps one events request open while anyone listens, and none, nor any handler, after the last unlisten", async () => {
    const { engine, host } = inject();
    const got: unknown[] = [];
    let handler: ((payload: unknown) => void) | null = (payload) => got.push(payload);
    const probe = new WeakRef(handler);
    const listening = host.listen("sync-overview", handler);
    handler = null;
    engine.waiting("invoke")[0].answer(true, 7);
    await expect(listening).resolves.toBe(7);
    await settle();
    expect(engine.waiting("events")).toHaveLength(1);

    // A batch: each payload as the emitter's JSON text; the bridge asks again at once.
    engine.waiting("events")[0].answer(true, [["sync-overview", '{"state":"running"}'], ["other", "1"]]);
    await settle();
    expect(got).toEqual([{ state: "running" }]);
    expect(engine.waiting("events")).toHaveLength(1);

    const ending = host.unlisten(7);
    const [unlisten] = engine.waiting("invoke");
    expect(unlisten.message).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "sync-overview", eventId: 7 } });
    unlisten.answer(true, null);
    await ending;
    // The open request's next answer (the program's empty one for an older request) ends the pump.
    engine.waiting("events")[0].answer(true, [["sync-overview", '{"state":"late"}']]);
    await settle();
    expect(got).toEqual([{ state: "running" }]);
    expect(engine.open).toEqual([]);
    expect(await released(probe)).toBe(true);
  });

  it("stops asking for events when the program lets the page go, and starts again with the next listen", async () => {
    const { engine, host } = inject();
    const listening = host.listen("authorization-status", () => {});
    engine.waiting("invoke")[0].answer(true, 1);
    await listening;
    await settle();
    // The program dropped the page's waiting requests (a new document committed in the view).
    engine.waiting("events")[0].drop();
    await settle();
    expect(engine.open).toEqual([]);

    const again = host.listen("notification-settings", () => {});
    engine.waiting("invoke")[0].answer(true, 2);
    await again;
    await settle();
    expect(engine.waiting("events")).toHaveLength(1);
    expect(engine.open).toHaveLength(1);
  });
});
