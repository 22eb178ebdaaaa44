import { describe, expect, it } from "vitest";
import { subscribe } from "../../src/bridge/bridge";
import * as commands from "../../src/bridge/commands";
import { appVersion, checkForUpdate, installUpdate } from "../../src/bridge/updater";
import { FakeHost, installHost } from "./fakeHost";

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

describe("wrappers outside the host", () => {
  it.each([
    ["getCompanionSnapshot", () => commands.getCompanionSnapshot(), { authorization: null, launchAtLogin: false, nativeRuntime: false }],
    ["lastConnectionCheck", () => commands.lastConnectionCheck(), null],
    ["getFirstUse", () => commands.getFirstUse(), null],
    ["getConnectedAccount", () => commands.getConnectedAccount(), null],
    ["pendingConsents", () => commands.pendingConsents(), []],
    ["endedTerminalConnection", () => commands.endedTerminalConnection(), null],
    ["dismissEndedTerminalConnection", () => commands.dismissEndedTerminalConnection(), undefined],
    ["appVersion", () => appVersion(), "9.8.7-test"],
    ["checkForUpdate", () => checkForUpdate(), null],
  ] as const)("%s gives its neutral value", async (_name, call, expected) => {
    installHost(null);
    await expect(call()).resolves.toEqual(expected);
  });

  it("subscribes to nothing", async () => {
    installHost(null);
    const sub = subscribe("authorization-status", () => {});
    await expect(sub.ready).resolves.toBe(false);
    sub.dispose();
  });
});

type Call = () => Promise<unknown>;

// command, call, arguments sent
const PASSED: Array<[string, Call, Record<string, unknown> | undefined]> = [
  ["get_companion_snapshot", () => commands.getCompanionSnapshot(), undefined],
  [
    "start_authorization",
    () => commands.startAuthorization({ displayName: "A", providers: ["codex"], activationScope: "all_projects" }),
    { input: { displayName: "A", providers: ["codex"], activationScope: "all_projects" } },
  ],
  ["open_authorization_page", () => commands.openAuthorizationPage(), undefined],
  ["cancel_authorization", () => commands.cancelAuthorization(), undefined],
  ["unlock_credentials", () => commands.unlockCredentials(), undefined],
  ["set_launch_at_login", () => commands.setLaunchAtLogin(true), { enabled: true }],
  ["get_sync_overview", () => commands.getSyncOverview(), undefined],
  ["sync_now", () => commands.syncNow(), undefined],
  ["restore_sync", () => commands.restoreSync(), undefined],
  ["check_connection", () => commands.checkConnection(), undefined],
  ["disconnect_computer", () => commands.disconnectComputer(), undefined],
  ["grant_consent", () => commands.grantConsent("k1"), { key: "k1" }],
  ["dismiss_ended_terminal_connection", () => commands.dismissEndedTerminalConnection(), undefined],
  ["get_notification_settings", () => commands.getNotificationSettings(), undefined],
  ["set_notifications_on_this_computer", () => commands.setNotificationsOnThisComputer(false), { enabled: false }],
  ["open_notification_settings", () => commands.openNotificationSettings(), undefined],
  ["open_attention", () => commands.openAttention("n-1"), { id: "n-1" }],
  ["open_console_page", () => commands.openConsolePage("/memory"), { page: "/memory" }],
];

const SWALLOWED: Array<[string, Call, unknown]> = [
  ["last_connection_check", () => commands.lastConnectionCheck(), null],
  ["get_first_use", () => commands.getFirstUse(), null],
  ["get_connected_account", () => commands.getConnectedAccount(), null],
  ["pending_consents", () => commands.pendingConsents(), []],
  ["ended_terminal_connection", () => commands.endedTerminalConnection(), null],
];

describe("wrappers inside the host", () => {
  it.each(PASSED)("%s sends its arguments and passes the result", async (cmd, call, args) => {
    const host = new FakeHost();
    host.handlers[cmd] = () => ({ answer: cmd });
    installHost(host);
    await expect(call()).resolves.toEqual(cmd === "dismiss_ended_terminal_connection" ? undefined : { answer: cmd });
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it.each(PASSED)("%s rejects with exactly the failure value", async (cmd, call) => {
    const host = new FakeHost();
    const failure = { code: "local_state_unavailable", message: "Локальное состояние недоступно." };
    host.handlers[cmd] = () => {
      throw failure;
    };
    installHost(host);
    await expect(call()).rejects.toBe(failure);
    host.handlers[cmd] = () => {
      throw "plain text";
    };
    await expect(call()).rejects.toBe("plain text");
  });

  it.each(SWALLOWED)("%s turns a failure into its neutral value", async (cmd, call, neutral) => {
    const host = new FakeHost();
    host.handlers[cmd] = () => {
      throw { code: "authorization_unavailable", message: "x" };
    };
    installHost(host);
    await expect(call()).resolves.toEqual(neutral);
    expect(host.count(cmd)).toBe(1);
  });

  it.each(SWALLOWED)("%s passes a result", async (cmd, call) => {
    const host = new FakeHost();
    const value = cmd === "pending_consents" ? [{ key: "a", kind: "mcp", title: "t", detail: "d" }] : { any: 1 };
    host.handlers[cmd] = () => value;
    installHost(host);
    await expect(call()).resolves.toEqual(value);
  });
});

describe("updater", () => {
  it("installs through the handle of the last check, then restarts", async () => {
    const host = new FakeHost();
    host.handlers["plugin:updater|check"] = () => ({ rid: 7, version: "1.2.0", currentVersion: "1.1.0", body: "notes" });
    host.handlers["plugin:updater|download_and_install"] = () => null;
    host.handlers["plugin:process|restart"] = () => null;
    host.handlers["plugin:app|version"] = () => "1.1.0";
    installHost(host);
    await expect(appVersion()).resolves.toBe("1.1.0");
    await expect(checkForUpdate()).resolves.toEqual({ version: "1.2.0", notes: "notes" });
    await installUpdate();
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:app|version", undefined],
      ["plugin:updater|check", undefined],
      ["plugin:updater|download_and_install", { rid: 7 }],
      ["plugin:process|restart", undefined],
    ]);
  });

  it("fails to install once a later check found nothing", async () => {
    const host = new FakeHost();
    let offered: unknown = { rid: 3, version: "2.0.0" };
    host.handlers["plugin:updater|check"] = () => offered;
    installHost(host);
    await checkForUpdate();
    offered = null;
    await expect(checkForUpdate()).resolves.toBeNull();
    await expect(installUpdate()).rejects.toThrow("update_not_available");
    expect(host.count("plugin:updater|download_and_install")).toBe(0);
  });
});

describe("subscribe", () => {
  it("delivers payloads until disposed, then unregisters its id", async () => {
    const host = new FakeHost();
    installHost(host);
    const seen: unknown[] = [];
    const sub = subscribe("sync-overview", (p) => seen.push(p));
    await expect(sub.ready).resolves.toBe(true);
    host.emit("sync-overview", 1);
    sub.dispose();
    expect(host.unlistened).toEqual([1]);
    host.emit("sync-overview", 2);
    expect(seen).toEqual([1]);
  });

  it("unregisters at once an id that arrives after disposal, and never runs the handler", async () => {
    const host = new FakeHost();
    host.holdListen = true;
    installHost(host);
    const seen: unknown[] = [];
    const sub = subscribe("authorization-status", (p) => seen.push(p));
    sub.dispose();
    expect(host.unlistened).toEqual([]);
    host.releaseListens();
    // The host has registered the handler and may call it before the unlisten lands.
    host.emit("authorization-status", { phase: "ready" });
    await expect(sub.ready).resolves.toBe(false);
    await flush();
    expect(host.unlistened).toEqual([1]);
    expect(seen).toEqual([]);
  });

  it("ignores a handler call that races the unlisten", async () => {
    const host = new FakeHost();
    installHost(host);
    const seen: unknown[] = [];
    const sub = subscribe("sync-overview", (p) => seen.push(p));
    await sub.ready;
    const registered = [...host.listeners.values()][0].handler;
    sub.dispose();
    registered("late");
    expect(seen).toEqual([]);
  });

  it("settles ready as false when the host refuses the listener", async () => {
    const host = new FakeHost();
    host.listen = () => Promise.reject("no events");
    installHost(host);
    await expect(subscribe("x", () => {}).ready).resolves.toBe(false);
  });
});
