// Records of the connected view as the program sends them, with quiet defaults.
import type { ConnectionCheck, NotificationSettings } from "../../src/bridge/types";

export const settingsOf = (fields: Partial<NotificationSettings> = {}): NotificationSettings => ({
  onThisComputer: true,
  enabled: true,
  ownerKnown: true,
  permitted: true,
  permission: "allowed",
  recent: [],
  ...fields,
});

/** A check in which every listed app works. */
export const checkOf = (checkedAt: string, ...providers: string[]): ConnectionCheck => ({
  checkedAt,
  apps: providers.map((provider) => ({ provider, status: "ok", reason: null, services: [] })),
});
