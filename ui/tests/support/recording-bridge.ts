// A page bridge that records every call and lets a test decide each answer and each event. It is installed as
// `window.__NUVEK_BRIDGE__`, so the code under test runs exactly as on a page.
import type { EventRecord, EventTarget, InvokeOptions, NuvekBridge } from "../../src/ipc/bridge-contract";

export type InvokeCall = { name: string; args: Record<string, unknown>; options?: InvokeOptions };
type ShellHandler = (event: EventRecord<unknown>) => void;
export type ShellListener = { event: string; target: EventTarget; id: number; handler: ShellHandler };

/**
 * A listen the test holds: `register` makes the registration live at the shell (events reach it from then on),
 * `answer` resolves the page's promise with the registration's number, `release` does both, `fail` rejects.
 */
export class PendingListen {
  private resolve!: (id: number) => void;
  private reject!: (reason: unknown) => void;
  readonly promise: Promise<number>;

  constructor(
    private readonly bridge: RecordingBridge,
    readonly listener: ShellListener,
  ) {
    this.promise = new Promise<number>((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }

  register(): void {
    this.bridge.live.set(this.listener.id, this.listener);
  }

  answer(): void {
    this.resolve(this.listener.id);
  }

  release(): void {
    this.register();
    this.answer();
  }

  fail(reason: unknown): void {
    this.reject(reason);
  }
}

export class RecordingBridge implements NuvekBridge {
  /** Every invoke, in call order. */
  readonly calls: InvokeCall[] = [];
  /** Every listen the page asked for, live or not. */
  readonly listens: ShellListener[] = [];
  /** Registrations that events reach. */
  readonly live = new Map<number, ShellListener>();
  /** Every unlisten, in call order. */
  readonly unlistens: { event: string; id: number }[] = [];
  readonly emits: { event: string; payload: unknown; target?: EventTarget }[] = [];
  /** Listens the test answers itself while `holdListens` is set. */
  readonly pendingListens: PendingListen[] = [];
  holdListens = false;
  /** Answers an invoke: a value resolves, a thrown value rejects, a promise is handed back as it is. */
  answer: (call: InvokeCall) => unknown = () => null;

  private nextId = 1;

  invoke(name: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown> {
    const call: InvokeCall = options === undefined ? { name, args } : { name, args, options };
    this.calls.push(call);
    try {
      return Promise.resolve(this.answer(call));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  listen(event: string, target: EventTarget, handler: ShellHandler): Promise<number> {
    const listener: ShellListener = { event, target, id: this.nextId++, handler };
    this.listens.push(listener);
    const pending = new PendingListen(this, listener);
    if (this.holdListens) {
      this.pendingListens.push(pending);
    } else {
      pending.release();
    }
    return pending.promise;
  }

  unlisten(event: string, id: number): Promise<void> {
    this.unlistens.push({ event, id });
    this.live.delete(id);
    return Promise.resolve();
  }

  emit(event: string, payload: unknown, target?: EventTarget): Promise<void> {
    this.emits.push(target === undefined ? { event, payload } : { event, payload, target });
    return Promise.resolve();
  }

  /** Delivers an event as the core would, to every live registration of its name; returns how many got it. */
  deliver(event: string, payload: unknown): number {
    const reached = [...this.live.values()].filter((l) => l.event === event);
    for (const l of reached) l.handler({ event, id: l.id, payload });
    return reached.length;
  }

  /** The live registrations of an event. */
  liveFor(event: string): ShellListener[] {
    return [...this.live.values()].filter((l) => l.event === event);
  }
}

/** Puts a fresh recording bridge on the page; the returned function takes it away again. */
export function installRecordingBridge(): { bridge: RecordingBridge; remove: () => void } {
  const bridge = new RecordingBridge();
  globalThis.__NUVEK_BRIDGE__ = bridge;
  return {
    bridge,
    remove: () => {
      globalThis.__NUVEK_BRIDGE__ = undefined;
    },
  };
}

/** A promise with its settling functions, for answers a test gives later. */
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (reason: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
