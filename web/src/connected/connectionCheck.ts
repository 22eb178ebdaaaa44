// The connection check state of one showing of the connected view, with the
// rules that start a check after a sync. Plain TypeScript: the commands come in
// through `CheckCommands`, and every change is reported to `onChange`.
import type { ConnectionCheck, ConnectionCheckResult, SyncOverview } from "../bridge/types";
import { isStale } from "./status";

export interface CheckState {
  check: ConnectionCheck | null;
  checkLoaded: boolean;
  checking: boolean;
  supported: boolean;
  error: string | null;
  checkStarted: boolean;
  lastAutoCheckFor: string | null;
  awaitingSyncEnd: boolean;
  previousState: string | null;
  /** `error` is the program's refusal to check while a sync runs: it lasts until that sync ends. */
  refusedForSync: boolean;
}

export const INITIAL_CHECK_STATE: Readonly<CheckState> = {
  check: null,
  checkLoaded: false,
  checking: false,
  supported: true,
  error: null,
  checkStarted: false,
  lastAutoCheckFor: null,
  awaitingSyncEnd: false,
  previousState: null,
  refusedForSync: false,
};

/** Whether a failed `check_connection` was refused because a sync ran. */
function refusedForSync(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && (failure as { code?: unknown }).code === "sync_running";
}

export interface CheckCommands {
  lastConnectionCheck(): Promise<ConnectionCheck | null>;
  checkConnection(): Promise<ConnectionCheckResult>;
  /** The text shown for a failed `check_connection`. */
  failureText(failure: unknown): string;
}

/**
 * The key of the sync after which an automatic check is due, or null when
 * none is: the stored check has been read, nothing runs or failed, no user
 * sync is awaited, the sync succeeded, and the check is missing (and none ran
 * yet) or stale.
 */
export function autoCheckKey(state: CheckState, sync: SyncOverview | null): string | null {
  if (!sync || !state.checkLoaded || state.checking || state.error !== null || state.awaitingSyncEnd) return null;
  if (sync.state !== "succeeded") return null;
  const due = state.check ? isStale(sync, state.check) : !state.checkStarted;
  if (!due) return null;
  const key = typeof sync.completedAt === "string" ? sync.completedAt : "unknown";
  return key === state.lastAutoCheckFor ? null : key;
}

export class ConnectionCheckController {
  private current: CheckState = { ...INITIAL_CHECK_STATE };
  private sync: SyncOverview | null = null;
  private alive = true;

  constructor(
    private readonly commands: CheckCommands,
    private readonly onChange: (state: CheckState) => void,
  ) {}

  get state(): Readonly<CheckState> {
    return this.current;
  }

  /** Asks for the stored check; a failure counts as none. */
  load(): void {
    this.commands.lastConnectionCheck().then(
      (check) => this.apply({ check: check ?? null, checkLoaded: true }),
      () => this.apply({ check: null, checkLoaded: true }),
    );
  }

  /** The overview as the root holds it now. */
  overview(sync: SyncOverview | null): void {
    this.sync = sync;
    const state = sync?.state ?? null;
    if (state !== this.current.previousState) {
      const before = this.current.previousState;
      const awaited = this.current.awaitingSyncEnd && before === "running";
      this.current = { ...this.current, previousState: state, awaitingSyncEnd: awaited ? false : this.current.awaitingSyncEnd };
      // The sync that the program named in its refusal has ended: the refusal says nothing any more,
      // and the rules that start a check apply again.
      if (before === "running" && this.current.refusedForSync) {
        this.current = { ...this.current, error: null, refusedForSync: false };
      }
      if (awaited && state === "succeeded") {
        this.run();
        return;
      }
    }
    this.evaluate();
    this.onChange(this.current);
  }

  /** The user pressed sync or restore: a check follows the end of that run. */
  afterSync(): void {
    this.apply({ awaitingSyncEnd: true });
  }

  /** Stops applying replies: the view has gone. */
  dispose(): void {
    this.alive = false;
  }

  private apply(change: Partial<CheckState>): void {
    if (!this.alive) return;
    this.current = { ...this.current, ...change };
    this.evaluate();
    this.onChange(this.current);
  }

  private evaluate(): void {
    const key = autoCheckKey(this.current, this.sync);
    if (key === null) return;
    this.current = { ...this.current, lastAutoCheckFor: key };
    this.run();
  }

  private run(): void {
    this.current = { ...this.current, checkStarted: true, checking: true, error: null, refusedForSync: false };
    this.onChange(this.current);
    this.commands.checkConnection().then(
      (result) => this.apply({ checking: false, supported: result.supported, check: result.check ?? null }),
      (failure) =>
        this.apply({ checking: false, error: this.commands.failureText(failure), refusedForSync: refusedForSync(failure) }),
    );
  }
}
