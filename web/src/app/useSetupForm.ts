// What the user fills in on the setup form, and the footprint sheet beside it.
import { useCallback, useEffect, useState } from "preact/hooks";
import type { ActivationScope, ProviderId } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { defaultDisplayName } from "./shell";

export interface SetupForm {
  displayName: string;
  setDisplayName(value: string): void;
  /** In the order in which they were ticked. */
  providers: ProviderId[];
  toggleProvider(id: ProviderId): void;
  activationScope: ActivationScope;
  setActivationScope(value: ActivationScope): void;
  footprintOpen: boolean;
  openFootprint(): void;
  closeFootprint(): void;
}

export function useSetupForm(connected: boolean): SetupForm {
  const { locale } = useLocale();
  // Chosen once, in the language of the start.
  const [displayName, setDisplayName] = useState(() => defaultDisplayName(locale));
  const [providers, setProviders] = useState<ProviderId[]>(["codex"]);
  const [activationScope, setActivationScope] = useState<ActivationScope>("all_projects");
  const [footprintOpen, setFootprintOpen] = useState(false);

  const toggleProvider = useCallback((id: ProviderId) => {
    setProviders((current) => (current.includes(id) ? current.filter((p) => p !== id) : [...current, id]));
  }, []);
  const openFootprint = useCallback(() => setFootprintOpen(true), []);
  const closeFootprint = useCallback(() => setFootprintOpen(false), []);
  // The sheet goes with the onboarding workspace; it must not come back after a disconnection.
  useEffect(() => {
    if (connected) setFootprintOpen(false);
  }, [connected]);

  return {
    displayName,
    setDisplayName,
    providers,
    toggleProvider,
    activationScope,
    setActivationScope,
    footprintOpen,
    openFootprint,
    closeFootprint,
  };
}
