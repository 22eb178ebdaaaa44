// Records exchanged with the program, as the interface reads them.

export type ProviderId = "kimi" | "codex" | "claude" | "cursor" | "opencode";
export type ActivationScope = "all_projects" | "selected_projects";

export type AuthorizationPhase = "awaiting_browser" | "redeeming" | "ready" | "action_required";

export interface AuthorizationStatus {
  version?: number;
  phase: AuthorizationPhase | string;
  requestId?: string | null;
  expiresAt?: string | null;
  clientId?: string | null;
  reason?: string | null;
  action?: string | null;
  confirmationCode?: string | null;
}

export interface CompanionSnapshot {
  authorization: AuthorizationStatus | null;
  launchAtLogin: boolean;
  nativeRuntime: boolean;
}

export interface AuthorizationInput {
  displayName: string;
  providers: ProviderId[];
  activationScope: ActivationScope;
}

export interface StartAuthorizationResult {
  status: AuthorizationStatus;
  approvalUrl?: string;
  browserOpened: boolean;
}

export type SyncState = "never" | "running" | "succeeded" | "failed" | "interrupted";

export interface SyncOverview {
  installed: boolean;
  scheduled?: boolean;
  state: SyncState | string;
  startedAt?: string | null;
  completedAt?: string | null;
  stage?: string | null;
  reason?: string | null;
  owner?: "companion" | "legacy" | "none" | string;
  runtimeId?: string | null;
  lastSuccessAt?: string | null;
  nextRunAt?: string | null;
}

export interface CheckedProject {
  id: string;
  name?: string | null;
}

export interface ServiceCheck {
  service: string;
  status: string;
  reason?: string | null;
  message?: string | null;
  projects?: CheckedProject[] | null;
}

export interface FolderCheck {
  projectId: string;
  status: string;
  reason?: string | null;
}

export interface WorkSessionCheck {
  status: string;
  code?: string | null;
}

export interface AppCheck {
  provider: string;
  status: string;
  reason?: string | null;
  services: ServiceCheck[];
  projects?: FolderCheck[] | null;
  workSessions?: WorkSessionCheck | null;
}

export interface ConnectionCheck {
  checkedAt: string;
  apps: AppCheck[];
}

export interface ConnectionCheckResult {
  supported: boolean;
  check: ConnectionCheck | null;
}

export interface FirstUse {
  steps: {
    computer: boolean | null;
    apps: boolean | null;
    task: boolean | null;
    memory: boolean | null;
  };
  complete: boolean;
  lastUsedProvider: string | null;
}

export interface ConnectedAccount {
  organizationName: string;
  ownerName?: string | null;
  computerName: string;
}

export interface DisconnectResult {
  revocationPending: boolean;
  localAccessRemoved: boolean;
}

export interface PendingConsent {
  key: string;
  kind: "mcp" | "skill" | string;
  title: string;
  detail: string;
}

export interface RecentNotification {
  id: string;
  title: string;
  body: string;
  /** The console page that the item opens. */
  url: string;
  /** That page's path on the console: "/activity" or "/work/" and a work id. */
  path: string;
}

export interface NotificationSettings {
  onThisComputer: boolean;
  enabled: boolean | null;
  ownerKnown: boolean;
  permitted: boolean;
  permission: "allowed" | "denied" | "suppressed" | "undetermined" | "unavailable" | string;
  recent: RecentNotification[];
}

export type ConsolePage = "/work" | "/memory" | "/start";
