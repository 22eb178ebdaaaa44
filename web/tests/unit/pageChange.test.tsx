// The page's entry point when the window leaves the page (a reload, a navigation): the interface is
// taken down with every subscription, timer and listener of its views, unless the page is kept for
// going back.
import { act } from "@testing-library/preact";
import { expect, it, vi } from "vitest";
import type { AuthorizationStatus } from "../../src/bridge/types";
import { checkOf, settingsOf } from "./connectedRecords";
import { installHost } from "./fakeHost";
import { settle, startingHost } from "./mountApp";

const READY: AuthorizationStatus = { version: 1, phase: "ready", clientId: "c-1" };

it("a page that is left ends every subscription, timer and listener of the connected view", async () => {
  const host = startingHost({ authorization: READY, launchAtLogin: false, nativeRuntime: true });
  host.handlers.get_sync_overview = () => ({ installed: true, state: "succeeded", completedAt: null, owner: "companion" });
  host.handlers.last_connection_check = () => checkOf("2026-12-05T09:08:00Z", "codex");
  host.handlers.get_notification_settings = () => settingsOf();
  host.handlers.get_connected_account = () => ({ organizationName: "Ромашка", ownerName: "Анна", computerName: "Ноутбук" });
  installHost(host);
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  const added = vi.spyOn(window, "addEventListener");
  const removed = vi.spyOn(window, "removeEventListener");
  document.body.innerHTML = '<div id="root"></div>';
  const root = document.getElementById("root")!;

  await act(async () => {
    await import("../../src/main");
  });
  // The connected view's chunk and its panels' first answers.
  for (let i = 0; i < 10; i += 1) await settle();
  expect(root.querySelector(".ready-workspace")).not.toBeNull();
  expect(host.listenerCount("notification-settings")).toBe(1);
  expect(host.listeners.size).toBeGreaterThan(1);
  expect(vi.getTimerCount()).toBeGreaterThan(0);

  // Kept for going back: nothing changes.
  act(() => {
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: true }));
  });
  expect(root.querySelector(".ready-workspace")).not.toBeNull();

  act(() => {
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
  });
  expect(root.childElementCount).toBe(0);
  expect(host.listeners.size).toBe(0);
  expect(vi.getTimerCount()).toBe(0);
  // Every window listener a view added is gone (the entry point's own stays, for a later page change).
  const handlers = (calls: unknown[][]) => calls.filter(([type]) => type !== "pagehide").map(([type, fn]) => [type, fn]);
  expect(handlers(removed.mock.calls)).toEqual(expect.arrayContaining(handlers(added.mock.calls)));
  expect(handlers(added.mock.calls).length).toBeGreaterThan(0);
});
