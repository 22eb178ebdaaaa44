// The interface's side of self-update: the framework checks, downloads,
// verifies and installs; the page only decides when and keeps the handle.
import { insideHost, invoke } from "./bridge";

interface UpdateMetadata {
  rid: number;
  currentVersion?: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export interface FoundUpdate {
  version: string;
  notes: string | null;
}

/** The update that the last check found; every check replaces it. */
let handle: UpdateMetadata | null = null;

export function appVersion(): Promise<string> {
  if (!insideHost()) return Promise.resolve(__HALVENOR_VERSION__);
  return invoke<string>("plugin:app|version");
}

export async function checkForUpdate(): Promise<FoundUpdate | null> {
  if (!insideHost()) return null;
  const found = await invoke<UpdateMetadata | null>("plugin:updater|check");
  handle = found && typeof found === "object" ? found : null;
  return handle ? { version: handle.version, notes: handle.body ?? null } : null;
}

export async function installUpdate(): Promise<void> {
  if (!handle) throw new Error("update_not_available");
  await invoke("plugin:updater|download_and_install", { rid: handle.rid });
  await invoke("plugin:process|restart");
}

