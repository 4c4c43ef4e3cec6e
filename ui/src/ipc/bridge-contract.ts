// The page bridge: what every shell of ours (the desktop shell, the test host) puts on a page before any of the
// page's scripts runs, as `window.__NUVEK_BRIDGE__`. The command and event layer is built on these four calls
// and on nothing else of the shell.
//
// `invoke` carries both the program's commands and the shell's own operations: a name that begins with
// "shell:" is a shell operation ("shell:app.version"), decided by the window permissions; any other name is a
// program command and goes to the command handler. A call resolves with the reply's value and rejects with the
// value it failed with: the core's error (a text or a code) for a command, the shell's refusal for an operation.

/** A name that begins with this is a shell operation; any other name is a program command. */
export const SHELL_OPERATION_PREFIX = "shell:";

/** True for a shell operation's name, false for a program command's. */
export function isShellOperation(name: string): boolean {
  return name.startsWith(SHELL_OPERATION_PREFIX);
}

/** The shell operations the pages call, with the argument record each takes. */
export const SHELL_OPERATIONS = {
  /** The application's version, as a text. Arguments: none. */
  appVersion: "shell:app.version",
  /** Opens an address with the system's default handler. Arguments: `{ url }`. */
  openUrl: "shell:opener.open_url",
} as const;

/** Options handed unchanged to the shell with a call. */
export type InvokeOptions = { headers?: Record<string, string> };

/** An event as the shell delivers it to a handler: its name, the number of the registration, its payload. */
export type EventRecord<T> = { event: string; id: number; payload: T };

/** Which source an event registration listens to: any, or one window or web view by its label. */
export type EventTarget = { kind: "Any" } | { kind: "Window" | "Webview"; label: string };

export interface NuvekBridge {
  /** Calls a program command or a shell operation by name with its arguments by key. */
  invoke(name: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  /** Registers a handler for an event; resolves to the registration's number. */
  listen(event: string, target: EventTarget, handler: (event: EventRecord<unknown>) => void): Promise<number>;
  /** Removes the registration with that number for that event. */
  unlisten(event: string, id: number): Promise<void>;
  /** Sends an event with its payload, to every listener or to one target. */
  emit(event: string, payload: unknown, target?: EventTarget): Promise<void>;
}

// On `window`, which is the page's global object: `window.__NUVEK_BRIDGE__` and `globalThis.__NUVEK_BRIDGE__` are
// the same value.
declare global {
  // eslint-disable-next-line no-var
  var __NUVEK_BRIDGE__: NuvekBridge | undefined;
}
