// Binds the connection check state to one showing of the connected view.
import { useEffect, useRef, useState } from "preact/hooks";
import { checkFailureText } from "../app/errors";
import { checkConnection, lastConnectionCheck } from "../bridge/commands";
import type { SyncOverview } from "../bridge/types";
import { useLocale } from "../i18n/locale";
import { ConnectionCheckController, type CheckState } from "./connectionCheck";

export function useConnectionCheck(sync: SyncOverview | null): { state: CheckState; afterSync: () => void } {
  const { t } = useLocale();
  const translate = useRef(t);
  translate.current = t;
  const [state, setState] = useState<CheckState | null>(null);
  const controller = useRef<ConnectionCheckController | null>(null);
  controller.current ??= new ConnectionCheckController(
    {
      lastConnectionCheck,
      checkConnection,
      failureText: (failure) => checkFailureText(translate.current, failure),
    },
    setState,
  );

  useEffect(() => {
    const current = controller.current!;
    current.load();
    return () => current.dispose();
  }, []);

  useEffect(() => {
    controller.current!.overview(sync);
  }, [sync]);

  return { state: state ?? controller.current.state, afterSync: () => controller.current!.afterSync() };
}
