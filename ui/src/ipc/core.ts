// The page's one way to the core: the shell's page-side command call and its event service, over the page bridge
// (bridge-contract.ts) that the shell puts on the page before any script runs; everything else of the command and
// event layer is built on the calls below.

import type { EventRecord, EventTarget, InvokeOptions, NuvekBridge } from "./bridge-contract";

export type { EventRecord, EventTarget, InvokeOptions } from "./bridge-contract";
export type EventCallback<T> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => void;

/** A window or web view: the same event operations, aimed at that target. */
export interface WindowHandle {
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
}

function shell(): NuvekBridge {
  const bridge = globalThis.__NUVEK_BRIDGE__;
  if (!bridge) throw new Error("the shell's bridge is not on this page");
  return bridge;
}

/**
 * The base call: the command's name, its arguments by key and the call options go to the shell unchanged. The
 * promise resolves with the command's JSON reply and rejects with the core's error value.
 */
export function invoke<T>(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  return shell().invoke(command, args, options) as Promise<T>;
}

async function listenOn<T>(event: string, target: EventTarget, handler: EventCallback<T>): Promise<UnlistenFn> {
  let active = true;
  const id = await shell().listen(event, target, (record) => {
    if (active) handler({ ...record } as EventRecord<T>);
  });
  return () => {
    active = false;
    void shell().unlisten(event, id);
  };
}

function onceOn<T>(event: string, target: EventTarget, handler: EventCallback<T>): Promise<UnlistenFn> {
  let fired = false;
  return listenOn<T>(event, target, (record) => {
    if (fired) return;
    fired = true;
    // The registration goes before the handler runs.
    void shell().unlisten(event, record.id);
    handler(record);
  });
}

/** Listens to an event from any source; resolves to the function that removes the registration. */
export function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return listenOn(event, { kind: "Any" }, handler);
}

/** As listen, but the registration is removed when the first event arrives. */
export function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return onceOn(event, { kind: "Any" }, handler);
}

/** Sends an event with its payload to every listener. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return shell().emit(event, payload ?? null);
}

/** The event operations aimed at one window or web view. */
export function windowHandle(target: Exclude<EventTarget, { kind: "Any" }>): WindowHandle {
  return {
    listen: (event, handler) => listenOn(event, target, handler),
    once: (event, handler) => onceOn(event, target, handler),
    emit: (event, payload) => shell().emit(event, payload ?? null, target),
  };
}
