import { describe, expect, it } from "vitest";
import { checkFailureText } from "../../src/app/errors";
import type { ConnectionCheck, ConnectionCheckResult, SyncOverview } from "../../src/bridge/types";
import { ConnectionCheckController, type CheckState } from "../../src/connected/connectionCheck";
import { translator } from "../../src/i18n/translate";
import { deferred, type Deferred } from "./fakeHost";

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

const CHECK = (checkedAt: string): ConnectionCheck => ({
  checkedAt,
  apps: [{ provider: "codex", status: "ok", reason: null, services: [] }],
});
const overview = (state: string, completedAt: string | null = "2026-12-05T09:07:00Z"): SyncOverview => ({
  installed: true,
  state,
  completedAt,
  owner: "companion",
});

/** A controller whose commands wait for the test to answer them. */
function rig() {
  const stored = deferred<ConnectionCheck | null>();
  const runs: Array<Deferred<ConnectionCheckResult>> = [];
  const states: CheckState[] = [];
  const controller = new ConnectionCheckController(
    {
      lastConnectionCheck: () => stored.promise,
      checkConnection: () => {
        const run = deferred<ConnectionCheckResult>();
        runs.push(run);
        return run.promise;
      },
      failureText: (failure) => checkFailureText(translator("ru"), failure),
    },
    (state) => states.push(state),
  );
  return { controller, stored, runs, states };
}

describe("automatic check", () => {
  it("runs once after a success with no stored check, only after the stored check is known", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    expect(runs).toHaveLength(0);
    stored.resolve(null);
    await flush();
    expect(runs).toHaveLength(1);
    expect(controller.state.checking).toBe(true);
    runs[0].resolve({ supported: true, check: null });
    await flush();
    controller.overview(overview("succeeded", "2026-12-05T10:00:00Z"));
    await flush();
    // No check came back, but one has run: nothing more until a user sync.
    expect(runs).toHaveLength(1);
  });

  it("runs once for a stale stored check and not again for the same sync", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(CHECK("2026-12-05T09:00:00Z"));
    await flush();
    expect(runs).toHaveLength(1);
    runs[0].resolve({ supported: true, check: CHECK("2026-12-05T09:00:30Z") });
    await flush();
    controller.overview(overview("succeeded"));
    await flush();
    expect(runs).toHaveLength(1);
    expect(controller.state.lastAutoCheckFor).toBe("2026-12-05T09:07:00Z");
    // The next sync completes: one more.
    controller.overview(overview("succeeded", "2026-12-05T11:00:00Z"));
    await flush();
    expect(runs).toHaveLength(2);
  });

  it("keys a sync without completion time as unknown", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded", null));
    stored.resolve(null);
    await flush();
    expect(runs).toHaveLength(1);
    expect(controller.state.lastAutoCheckFor).toBe("unknown");
  });

  it.each(["never", "failed", "running", "interrupted"])("does not run after %s", async (state) => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview(state));
    stored.resolve(null);
    await flush();
    expect(runs).toHaveLength(0);
  });

  it("counts a failed stored check as none", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.reject({ code: "x", message: "y" });
    await flush();
    expect(controller.state.checkLoaded).toBe(true);
    expect(runs).toHaveLength(1);
  });
});

describe("a failed check", () => {
  it.each([
    [{ code: "runtime_server_error", message: "m" }, "Сервер проверки ответил ошибкой. Повторите попытку позже."],
    [{ code: "runtime_connection_unavailable", message: "m" },
      "Не удалось связаться с сервером проверки. Проверьте интернет, VPN и фаервол и повторите попытку."],
    [{ code: "runtime_verification_failed", message: "m" }, "Не удалось проверить обновление для проверки подключений. Обновите приложение."],
    [{ code: "runtime_installation_failed", message: "m" },
      "Не удалось подготовить проверку на этом компьютере. Обновите приложение или обратитесь в поддержку."],
    [{ code: "sync_running", message: "Синхронизация уже идёт." }, "Синхронизация уже идёт."],
    [{ code: "check_failed", message: "Проверка не удалась." }, "Проверка не удалась."],
    ["bare text", "Не удалось связаться с Halvenor. Проверьте сеть и повторите попытку."],
  ])("shows %j as its text and keeps the previous check", async (failure, text) => {
    const { controller, stored, runs } = rig();
    const previous = CHECK("2026-12-05T09:00:00Z");
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(previous);
    await flush();
    runs[0].reject(failure);
    await flush();
    expect(controller.state).toMatchObject({ error: text, check: previous, supported: true, checking: false });
  });

  it("blocks automatic checks but not the one after a user sync", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(null);
    await flush();
    runs[0].reject({ code: "check_failed", message: "нет" });
    await flush();
    controller.overview(overview("succeeded", "2026-12-05T12:00:00Z"));
    await flush();
    expect(runs).toHaveLength(1);

    controller.afterSync();
    controller.overview(overview("running"));
    controller.overview(overview("succeeded", "2026-12-05T13:00:00Z"));
    await flush();
    expect(runs).toHaveLength(2);
    expect(controller.state).toMatchObject({ error: null, checking: true, awaitingSyncEnd: false });
  });
});

describe("a check refused while a sync runs", () => {
  // The stored check predates the sync, so one check is due; the program refuses it because a sync
  // (the service's, say) has just started.
  async function refused(code: string) {
    const r = rig();
    r.controller.load();
    r.controller.overview(overview("succeeded"));
    r.stored.resolve(CHECK("2026-12-05T09:00:00Z"));
    await flush();
    r.runs[0].reject({ code, message: "Идёт синхронизация. Проверьте подключение, когда она закончится." });
    await flush();
    r.controller.overview(overview("running"));
    await flush();
    return r;
  }

  it.each([
    ["ends in success: cleared, and the due check runs", "sync_running", overview("succeeded", "2026-12-05T10:00:00Z"), null, 2],
    ["ends in failure: cleared, nothing to check", "sync_running", overview("failed", "2026-12-05T10:00:00Z"), null, 1],
    ["is interrupted: cleared", "sync_running", overview("interrupted"), null, 1],
    ["other failures stay", "check_failed", overview("succeeded", "2026-12-05T10:00:00Z"),
      "Идёт синхронизация. Проверьте подключение, когда она закончится.", 1],
  ])("when the sync %s", async (_name, code, after, error, checks) => {
    const { controller, runs } = await refused(code);
    expect(controller.state.error).toBe("Идёт синхронизация. Проверьте подключение, когда она закончится.");
    controller.overview(after);
    await flush();
    expect(controller.state.error).toBe(error);
    expect(runs).toHaveLength(checks);
  });

  it("stands while the sync still runs, and a check after it shows its result", async () => {
    const { controller, runs } = await refused("sync_running");
    controller.overview(overview("running"));
    await flush();
    expect(controller.state.refusedForSync).toBe(true);
    controller.overview(overview("succeeded", "2026-12-05T10:00:00Z"));
    await flush();
    runs[1].resolve({ supported: true, check: CHECK("2026-12-05T10:00:30Z") });
    await flush();
    expect(controller.state).toMatchObject({ error: null, refusedForSync: false, checking: false });
    expect(controller.state.check?.checkedAt).toBe("2026-12-05T10:00:30Z");
  });
});

describe("check after a user sync", () => {
  it("runs even when the stored check is fresh, and not when the run fails", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(CHECK("2026-12-05T09:08:00Z"));
    await flush();
    expect(runs).toHaveLength(0);

    controller.afterSync();
    controller.overview(overview("running"));
    controller.overview(overview("failed"));
    await flush();
    expect(runs).toHaveLength(0);
    expect(controller.state.awaitingSyncEnd).toBe(false);

    controller.afterSync();
    controller.overview(overview("running"));
    controller.overview(overview("succeeded", "2026-12-05T09:07:00Z"));
    await flush();
    expect(runs).toHaveLength(1);
  });

  it("stays awaited when the request fails, and keeps rule 3 silent", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(CHECK("2026-12-05T09:08:00Z"));
    await flush();
    controller.afterSync();
    // The sync request failed: the overview never went through "running".
    controller.overview(overview("succeeded", "2026-12-05T14:00:00Z"));
    await flush();
    expect(controller.state.awaitingSyncEnd).toBe(true);
    expect(runs).toHaveLength(0);
  });

  it("may start a check while one runs; the later answer wins", async () => {
    const { controller, stored, runs } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(null);
    await flush();
    controller.afterSync();
    controller.overview(overview("running"));
    controller.overview(overview("succeeded", "2026-12-05T15:00:00Z"));
    await flush();
    expect(runs).toHaveLength(2);
    runs[1].resolve({ supported: true, check: CHECK("2026-12-05T15:00:10Z") });
    await flush();
    runs[0].resolve({ supported: false, check: null });
    await flush();
    expect(controller.state).toMatchObject({ supported: false, check: null, checking: false });
  });
});

describe("after the view has gone", () => {
  it("applies no late reply", async () => {
    const { controller, stored, runs, states } = rig();
    controller.load();
    controller.overview(overview("succeeded"));
    stored.resolve(null);
    await flush();
    const seen = states.length;
    controller.dispose();
    runs[0].resolve({ supported: false, check: CHECK("2026-12-05T15:00:10Z") });
    await flush();
    expect(states).toHaveLength(seen);
    expect(controller.state.checking).toBe(true);
  });
});
