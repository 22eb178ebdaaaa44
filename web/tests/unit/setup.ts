import { cleanup } from "@testing-library/preact";
import { afterEach, beforeAll, vi } from "vitest";
import { connectedViewPart } from "../../src/app/parts";
import { figurePart } from "../../src/screens/AuthorizationScreens";

// jsdom lays nothing out and only complains when the page scrolls: a new screen scrolls to its top.
window.scrollTo = () => {};

// The parts in chunks of their own render at once, as the tests expect of every screen.
beforeAll(() => Promise.all([connectedViewPart.preload(), figurePart.preload()]));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__HALVENOR__;
  localStorage.clear();
});
