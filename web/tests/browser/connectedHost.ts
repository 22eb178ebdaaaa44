// The connected view's fake host: the answers of a quiet connected computer and the states of its panels.
import { FAKE_HOST } from "./harness";

export const DONE = "2026-12-05T09:07:00Z";
export const ok = (provider: string) => ({ provider, status: "ok", reason: null, services: [] });

export const BASE: Record<string, unknown> = {
  get_companion_snapshot: { authorization: { version: 1, phase: "ready", clientId: "c-1" }, launchAtLogin: true, nativeRuntime: true },
  get_sync_overview: { installed: true, state: "succeeded", completedAt: DONE, owner: "companion", nextRunAt: "2026-12-05T10:07:00Z", lastSuccessAt: DONE },
  last_connection_check: { checkedAt: "2026-12-05T09:08:00Z", apps: [ok("codex"), ok("claude")] },
  get_connected_account: { organizationName: "Ромашка", ownerName: "Анна Петрова", computerName: "Ноутбук Анны" },
  get_notification_settings: { onThisComputer: true, enabled: true, ownerKnown: true, permitted: true, permission: "allowed", recent: [] },
  get_first_use: { steps: { computer: true, apps: true, task: false, memory: false }, complete: false, lastUsedProvider: "codex" },
  ended_terminal_connection: null,
  pending_consents: [],
};

export const recent = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    id: `n-${i}`,
    title: `Вам назначили задачу №${i + 1}`,
    body: "Проверить, что агент видит задачи",
    url: `https://console.example/work/w-${i}`,
    path: `/work/w-${i}`,
  }));

export const XSS = '<img src=x onerror="window.__pwned=true">';

export const STATES: Record<string, Record<string, unknown>> = {
  ok: {},
  problem: {
    get_sync_overview: { installed: true, state: "succeeded", completedAt: DONE, owner: "legacy", nextRunAt: null, lastSuccessAt: DONE },
    last_connection_check: {
      checkedAt: "2026-12-05T09:08:00Z",
      apps: [
        ok("claude"),
        {
          provider: "codex",
          status: "failed",
          reason: null,
          services: [
            { service: "agentMemory", status: "failed", reason: "agentMemory_http_503", message: null },
            { service: "projectContext", status: "ok", reason: null, message: null, projects: [{ id: "p-1", name: "halvenor-site" }] },
          ],
          projects: [{ projectId: "p-1", status: "failed", reason: "untrusted" }],
        },
        { provider: "claude-desktop", status: "failed", reason: null, services: [], workSessions: { status: "failed", code: "network_unreachable" } },
      ],
    },
  },
  attention: {
    get_notification_settings: { onThisComputer: true, enabled: true, ownerKnown: true, permitted: false, permission: "denied", recent: recent(5) },
    ended_terminal_connection: "client-from-terminal",
  },
  consents: {
    pending_consents: [
      { key: "s-1", kind: "skill", title: "deploy-helper", detail: "bin/deploy" },
      { key: "m-1", kind: "mcp", title: XSS, detail: "https://jira.example/mcp" },
    ],
  },
  confirmation: {},
};

export function hostWith(answers: Record<string, unknown>, extra = ""): string {
  return `${FAKE_HOST}
    Object.assign(window.__answers, ${JSON.stringify({ ...BASE, ...answers })});
    ${extra}`;
}

