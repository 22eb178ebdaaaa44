// The object that the native host injects into its own pages before any of
// their scripts run. It is absent when the page is opened in a plain browser.

/** A failure as the host hands it over: a command failure or a bare text. */
export type HostFailure = { code: string; message: string } | string;

export interface HalvenorHost {
  /**
   * Runs a command of the program (`get_companion_snapshot`, ...) or of a
   * framework plug-in (`plugin:app|version`, ...) with one object of named,
   * camelCase arguments. Resolves with the command's result; rejects with
   * exactly the command's failure value (a {code, message} object or a text).
   */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for one event name; resolves with the listener id. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  /** Ends the subscription with that listener id. */
  unlisten(id: number): Promise<void>;
}

declare global {
  interface Window {
    __HALVENOR__?: HalvenorHost;
  }
  /** The application version fixed at build time. */
  const __HALVENOR_VERSION__: string;
}
