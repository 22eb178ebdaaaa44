// Starts the whole app against a fake host, as the program's window does.
import { act, render } from "@testing-library/preact";
import { App } from "../../src/app/App";
import type { CompanionSnapshot } from "../../src/bridge/types";
import { LocaleProvider } from "../../src/i18n/locale";
import type { Locale } from "../../src/i18n/translate";
import { FakeHost, installHost } from "./fakeHost";

/** Lets the pending host answers and the renders they cause run out. */
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });

/** Gives `host` the answers every start asks for, with `snapshot` as the companion's state. */
export function startingHost(snapshot: CompanionSnapshot | (() => unknown), host = new FakeHost()): FakeHost {
  host.handlers["plugin:app|version"] = () => "1.4.0";
  host.handlers["plugin:updater|check"] = () => null;
  host.handlers.get_companion_snapshot = typeof snapshot === "function" ? snapshot : () => snapshot;
  return host;
}

export async function mountApp(host: FakeHost | null, locale: Locale = "ru"): Promise<void> {
  installHost(host);
  render(
    <LocaleProvider initial={locale}>
      <App />
    </LocaleProvider>,
  );
  // A connected start shows the view once its panels' first answers are in, a few hops further on.
  for (let i = 0; i < 5; i += 1) await settle();
}
