import { cleanup } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { connectedViewPart } from "../../src/app/parts";
import { figurePart } from "../../src/screens/AuthorizationScreens";

// Node's own, kept before a test can fake it.
const { setImmediate } = globalThis;

/** Resolves once Node's event loop has come round to reading what came in (two immediates: the second
 * one runs in the turn after the first, past the turn's poll for I/O). */
const nextTurnOfTheLoop = () =>
  new Promise<void>((resolve) => setImmediate(() => setImmediate(resolve)));

// jsdom lays nothing out and only complains when the page scrolls: a new screen scrolls to its top.
window.scrollTo = () => {};

// The parts in chunks of their own render at once, as the tests expect of every screen.
beforeAll(() => Promise.all([connectedViewPart.preload(), figurePart.preload()]));

// The program's timers (the grace before the checking screen, the wait for the view's first answers,
// the polls) run only when a test moves time on: no test races them on a slow machine. A test that needs
// real time says so with vi.useRealTimers().
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
});

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  delete window.__HALVENOR__;
  localStorage.clear();
  // On fake timers a test settles through promises alone, so a whole file would run without the worker
  // ever reading the runner's answers to its reports: on a busy machine a file outlasts the 60 s the
  // worker gives each answer, and the run fails though every test passed. Each test hands the loop a turn.
  await nextTurnOfTheLoop();
});
