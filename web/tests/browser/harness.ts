// Serves the built interface under a strict content security policy and
// drives Debian's Chromium against it.
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

export const DIST = resolve(__dirname, "../../dist");

// The policy the program sends with every page, word for word.
export const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";

// Sent beside it, so that both apply: the interface also needs no inline style
// or script at all and nothing from elsewhere, whatever the program allows.
export const STRICT_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; " +
  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const POLICIES = [CSP, STRICT_CSP];

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webp": "image/webp",
};

export interface Served {
  origin: string;
  requests: string[];
  close(): Promise<void>;
}

export async function serveDist(): Promise<Served> {
  const requests: string[] = [];
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    requests.push(path);
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": POLICIES,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": POLICIES }).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

export interface Site {
  readonly browser: Browser;
  readonly origin: string;
}

/** Serves the built interface and starts Chromium once for the calling test file. */
export function servedInChromium(): Site {
  let served: Served | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    served = await serveDist();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });
  const started = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error("the browser and server start in beforeAll");
    return value;
  };
  return {
    get browser() {
      return started(browser);
    },
    get origin() {
      return started(served).origin;
    },
  };
}

export interface Opened {
  page: Page;
  violations: string[];
}

/** Opens a page that records every policy violation it meets. */
export async function openPage(
  browser: Browser,
  url: string,
  options: BrowserContextOptions = {},
  initScript?: string,
): Promise<Opened> {
  const context = await browser.newContext({ colorScheme: "dark", ...options });
  // Every wait is for an element or event; the bound is only against a hang on a loaded machine.
  context.setDefaultTimeout(90_000);
  const page = await context.newPage();
  const violations: string[] = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  await page.exposeFunction("__reportViolation", (text: string) => violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      (window as unknown as { __reportViolation(t: string): void }).__reportViolation(
        `${event.violatedDirective} ${event.blockedURI}`,
      );
    });
  });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(url);
  await page.waitForSelector(".app-shell, .fixture");
  return { page, violations };
}

/** A host object in the page: commands answer from a table, events are sent by `__emit`. */
export const FAKE_HOST = `
(() => {
  const listeners = new Map();
  let next = 1;
  window.__calls = [];
  window.__invocations = [];
  window.__answers = {
    "plugin:app|version": "3.1.4",
    "plugin:updater|check": null,
    "get_companion_snapshot": { authorization: null, launchAtLogin: true, nativeRuntime: true },
    "get_sync_overview": { installed: true, state: "succeeded", completedAt: "2026-12-05T09:07:00Z", owner: "companion", nextRunAt: null, lastSuccessAt: null },
    "get_connected_account": { organizationName: "<b>Орг</b>", computerName: "Ноутбук" },
  };
  window.__HALVENOR__ = {
    invoke(cmd, args) {
      window.__calls.push(cmd);
      window.__invocations.push({ cmd, args });
      if (!(cmd in window.__answers)) return Promise.reject({ code: "unknown", message: cmd });
      // An answer may be a function of the arguments that returns a value or a promise.
      const answer = window.__answers[cmd];
      return typeof answer === "function" ? Promise.resolve().then(() => answer(args)) : Promise.resolve(answer);
    },
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(id) {
      listeners.delete(id);
      return Promise.resolve();
    },
  };
  window.__emit = (event, payload) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
})();
`;

/**
 * An init script that holds the program's timers of these lengths (ms) until the test lets them run with
 * `runHeldTimers`: the state they would end (the screen held while the connected view gathers its first
 * answers, say) then lasts as long as the test needs, however slowly the machine runs its steps.
 */
export const holdTimers = (lengths: readonly number[]) => `
(() => {
  const lengths = new Set(${JSON.stringify(lengths)});
  const held = new Map();
  const set = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  let next = -1;
  window.setTimeout = (callback, ms, ...rest) => {
    if (!lengths.has(ms)) return set(callback, ms, ...rest);
    const id = next--;
    held.set(id, () => callback(...rest));
    return id;
  };
  window.clearTimeout = (id) => (held.delete(id) ? undefined : clear(id));
  window.__heldTimers = () => held.size;
  window.__runHeldTimers = () => {
    const due = [...held.values()];
    held.clear();
    for (const run of due) run();
  };
})();
`;

/** Runs the timers that `holdTimers` holds, as their time had come. */
export const runHeldTimers = (page: Page) =>
  page.evaluate(() => (window as unknown as { __runHeldTimers(): void }).__runHeldTimers());

/** Sends an event of the program to the page, through the fake host's `__emit`. */
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit(e: string, p: unknown): void }).__emit(e as string, p), [
    event,
    payload,
  ] as const);

/** An init script that samples the page's layout from its first frame on (see frame-log.js). */
export const FRAME_LOG = readFileSync(join(__dirname, "frame-log.js"), "utf8");

export interface FrameWindow {
  screen: string;
  frames: number;
  done: boolean;
  leftFor?: string;
  moved: Record<string, number>;
}

/** The `index`-th window of `screen` that FRAME_LOG keeps, once its 2 s are over. */
export async function framesOf(page: Page, screen: string, index = 0): Promise<FrameWindow> {
  const handle = await page.waitForFunction(
    ([s, i]) => {
      const windows = (window as unknown as { __frameLog: { windows: FrameWindow[] } }).__frameLog.windows.filter(
        (w) => w.screen === s,
      );
      return windows[i as number]?.done ? windows[i as number] : null;
    },
    [screen, index] as const,
  );
  return (await handle.jsonValue()) as FrameWindow;
}

/**
 * Resolves once the effects of what the page has drawn so far have run. Preact runs them in a task it
 * queues at the next frame (or 35 ms on, if that comes first); a task queued at the same frame after it
 * runs after it. Counting frames instead races them on a busy machine, where the browser may draw the
 * next frame before it runs the tasks queued.
 */
export const afterEffects = (page: Page) =>
  page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));

/**
 * Ends the open window of FRAME_LOG (set `__frameLogSpan` long for a window the test ends itself) once the
 * effects of the last change have run and a frame has been drawn after them, so that whatever that change
 * set in motion is in it, and returns it.
 */
export async function closeFrames(page: Page, screen: string, index = 0): Promise<FrameWindow> {
  await afterEffects(page);
  await page.evaluate(
    () =>
      new Promise<void>((done) =>
        requestAnimationFrame(() => {
          (window as unknown as { __frameLog: { close: boolean } }).__frameLog.close = true;
          done();
        }),
      ),
  );
  return framesOf(page, screen, index);
}

/** A span for FRAME_LOG's windows that no test reaches: the test ends them with `closeFrames`. */
export const UNTIL_CLOSED = "window.__frameLogSpan = 1e9;";

/** The counts of frames that showed the footer alone, the unreadable-account sentence, or a face without its picture. */
export const badFrames = (page: Page) =>
  page.evaluate(() => {
    const log = (window as unknown as { __frameLog: { footerOnly: number; unreadable: number; faceAlone: number } })
      .__frameLog;
    return { footerOnly: log.footerOnly, unreadable: log.unreadable, faceAlone: log.faceAlone };
  });

/** An init script that records every moment the focus rests on the page itself (see focus-watch.js). */
export const WATCH_FOCUS = readFileSync(join(__dirname, "focus-watch.js"), "utf8");

/** The name of what holds the focus, or "(page)" when it rests on the page itself. */
export const active = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return e === null || e === document.body ? "(page)" : (e.getAttribute("aria-label") ?? e.textContent ?? "").trim();
  });

/** Presses `key` until the focus is on the control that reads `text`. */
export async function tabTo(page: Page, text: string, key = "Tab"): Promise<void> {
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press(key);
    if ((await active(page)) === text) return;
  }
  throw new Error(`${text} never took the focus; it is on ${await active(page)}`);
}

/** What Chromium gives assistive technology: each node's role, name, properties and live ancestor. */
export async function accessibilityTree(page: Page) {
  type AXValue = { value?: unknown };
  type AXNode = {
    nodeId: string;
    parentId?: string;
    ignored: boolean;
    role?: AXValue;
    name?: AXValue;
    properties?: { name: string; value: AXValue }[];
  };
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: AXNode[] };
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const property = (n: AXNode | undefined, name: string) => n?.properties?.find((p) => p.name === name)?.value.value;
  return nodes
    .filter((n) => !n.ignored)
    .map((n) => {
      let live: unknown;
      for (let up = n.parentId ? byId.get(n.parentId) : undefined; up && live === undefined; up = up.parentId ? byId.get(up.parentId) : undefined) {
        live = property(up, "live");
      }
      return {
        role: n.role?.value,
        name: n.name?.value,
        disabled: property(n, "disabled"),
        checked: property(n, "checked"),
        live,
      };
    });
}
