// The page bridge: what every shell of ours puts on a page before any of its scripts runs, and the only way a
// page reaches the core. The desktop shell injects its own as a user script; the browser tests' shim implements
// the same over HTTP to the test host.
//
// A name that begins with "shell:" is a shell operation ("shell:app.version", "shell:opener.open_url"), decided
// by the window permissions; any other name is a program command, handed to the core's command handler.

/** The prefix of a shell operation's name. */
export const SHELL_OPERATION_PREFIX = "shell:";

/** True for a shell operation's name, false for a program command's. */
export function isShellOperation(name: string): boolean {
  return name.startsWith(SHELL_OPERATION_PREFIX);
}

/** Options handed unchanged to the shell's command call. */
export type InvokeOptions = { headers?: Record<string, string> };

/** An event as the shell delivers it to a handler. */
export type EventRecord<T> = { event: string; id: number; payload: T };

/** Which source an event registration listens to: any, or one window or web view by its label. */
export type EventTarget = { kind: "Any" } | { kind: "Window" | "Webview"; label: string };

/** The bridge on the page. */
export interface NuvekBridge {
  /** Resolves with the JSON reply; rejects with the core's error value (or the shell's refusal text). */
  invoke(name: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  /** Registers `handler` for `event`; resolves to the registration's number. */
  listen(event: string, target: EventTarget, handler: (event: EventRecord<unknown>) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload: unknown, target?: EventTarget): Promise<void>;
}

declare global {
  // eslint-disable-next-line no-var
  var __NUVEK_BRIDGE__: NuvekBridge | undefined;
}
