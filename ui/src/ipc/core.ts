// The page's one way to the core: the base call, the shell operations the pages use, the wrap rule that the
// generated command members apply, and the event service with its registration rules. Everything goes through
// the page bridge (./bridge-contract).
import {
  SHELL_OPERATIONS,
  type EventRecord,
  type EventTarget,
  type InvokeOptions,
  type NuvekBridge,
} from "./bridge-contract";

export type { EventRecord, EventTarget, InvokeOptions } from "./bridge-contract";

export type EventCallback<T> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => void;

/** A window or web view: the same event operations, aimed at that target. */
export interface WindowHandle {
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
}

/** What a wrapped command resolves to; the generated bindings name it `Result` and `CommandResult`. */
export type Wrapped<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

function bridge(): NuvekBridge {
  const found = globalThis.__NUVEK_BRIDGE__;
  if (!found) throw new Error("no page bridge: window.__NUVEK_BRIDGE__ is not set, so the core cannot be reached");
  return found;
}

/**
 * The base call: a command's name (or a shell operation's "shell:" name), its arguments by key and the call
 * options go to the bridge unchanged. Resolves with the JSON reply; rejects with the core's error value, or with
 * an `Error` when the page has no bridge or the bridge itself throws.
 */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  return (await bridge().invoke(command, args, options)) as T;
}

/** The application's version, from the shell. */
export function appVersion(): Promise<string> {
  return invoke<string>(SHELL_OPERATIONS.appVersion);
}

/** Opens an address with the system's default handler (http, https, mailto and tel only; the shell decides). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>(SHELL_OPERATIONS.openUrl, { url });
}

/**
 * The wrap rule of a command that can fail: its value becomes `ok`, a value the core failed with (a text or a
 * code) becomes `error`. An `Error` is never the core's answer but a fault of the page's own script, so it
 * rejects unchanged.
 */
export async function wrapCommand<T, E>(call: Promise<T>): Promise<Wrapped<T, E>> {
  try {
    return { status: "ok", data: await call };
  } catch (failure) {
    if (failure instanceof Error) throw failure;
    return { status: "error", error: failure as E };
  }
}

// One registration with the shell. Removal drops the handler here first, so nothing reaches it once removal has
// been asked for, even an event the shell had already sent; then the shell is asked, once.
class Registration<T> {
  private active = true;
  private id: number | null = null;
  private removedAtShell = false;

  constructor(
    private readonly event: string,
    private readonly handler: EventCallback<T>,
  ) {}

  async register(target: EventTarget): Promise<UnlistenFn> {
    const id = await bridge().listen(this.event, target, (record) => this.deliver(record as EventRecord<T>));
    this.id = id;
    // A one-shot registration whose event came before the shell's answer was dropped without its number.
    if (!this.active) this.removeAtShell(id);
    return () => this.remove();
  }

  deliver(record: EventRecord<T>): void {
    // Each handler gets its own copy of the record; the payload is the one the shell delivered.
    if (this.active) this.handler({ ...record });
  }

  /** Drops the handler, then removes the registration by its number (known, or the one an event carried). */
  remove(id: number | null = this.id): void {
    if (!this.active) return;
    this.active = false;
    if (id !== null) this.removeAtShell(id);
  }

  private removeAtShell(id: number): void {
    if (this.removedAtShell) return;
    this.removedAtShell = true;
    // The handler is already dropped; a shell that fails to remove the registration costs nothing more.
    bridge()
      .unlisten(this.event, id)
      .catch(() => undefined);
  }
}

function listenOn<T>(event: string, target: EventTarget, handler: EventCallback<T>): Promise<UnlistenFn> {
  return new Registration<T>(event, handler).register(target);
}

function onceOn<T>(event: string, target: EventTarget, handler: EventCallback<T>): Promise<UnlistenFn> {
  const registration: Registration<T> = new Registration<T>(event, (record) => {
    // The registration goes before the handler runs, so the handler never sees a second event.
    registration.remove(record.id);
    handler(record);
  });
  return registration.register(target);
}

/** Listens to an event from any source; resolves to the function that removes the registration. */
export function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return listenOn(event, { kind: "Any" }, handler);
}

/** As listen, but the registration is removed when the first event arrives, before the handler runs. */
export function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return onceOn(event, { kind: "Any" }, handler);
}

/** Sends an event with its payload to every listener. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridge().emit(event, payload ?? null);
}

/** The event operations aimed at one window or web view. */
export function windowHandle(target: Exclude<EventTarget, { kind: "Any" }>): WindowHandle {
  return {
    listen: (event, handler) => listenOn(event, target, handler),
    once: (event, handler) => onceOn(event, target, handler),
    emit: async (event, payload) => {
      await bridge().emit(event, payload ?? null, target);
    },
  };
}
