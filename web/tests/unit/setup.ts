import { cleanup } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { connectedViewPart } from "../../src/app/parts";
import { figurePart } from "../../src/screens/AuthorizationScreens";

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

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__HALVENOR__;
  localStorage.clear();
});
