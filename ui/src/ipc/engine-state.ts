// Following the dictation engine from a page: the state it is in, and the outcome of the last dictation held for a
// moment. Plain classes, so their races can be driven step by step; `useEngineState` puts them on a component.
import type { UnlistenFn } from "./core";

/** How long an outcome stays shown. */
export const OUTCOME_HOLD_MS = 2500;

/**
 * The three operations a follower works with: the subscription to the engine's state events, the read of the
 * current state, and where a state and its message go.
 */
export interface StateFollowerOps<S> {
  subscribe(onEvent: (state: S, message: string | null) => void): Promise<UnlistenFn>;
  readState(): Promise<S>;
  commit(state: S, message: string | null): void;
}

/**
 * Subscribes first, then reads the current state: an event that came before the subscription is covered by the
 * read, and an event that comes while the read is out is newer than its answer, which is then dropped. Only the
 * count of what arrived decides; no times are compared.
 */
export class StateFollower<S> {
  private alive = true;
  private generation = 0;
  private unlisten: UnlistenFn | null = null;

  constructor(private readonly ops: StateFollowerOps<S>) {}

  private readonly onEvent = (state: S, message: string | null): void => {
    if (!this.alive) return;
    this.generation += 1;
    this.ops.commit(state, message);
  };

  async start(): Promise<void> {
    let unlisten: UnlistenFn;
    try {
      unlisten = await this.ops.subscribe(this.onEvent);
    } catch {
      // Without the events a read would show a state that nothing keeps true; the state stays as it is.
      return;
    }
    if (!this.alive) {
      unlisten();
      return;
    }
    this.unlisten = unlisten;
    this.generation += 1;
    const readAt = this.generation;
    let state: S;
    try {
      state = await this.ops.readState();
    } catch {
      // A failed read is not reported: the events go on.
      return;
    }
    if (this.alive && this.generation === readAt) this.ops.commit(state, null);
  }

  dispose(): void {
    if (!this.alive) return;
    this.alive = false;
    this.generation += 1;
    const unlisten = this.unlisten;
    this.unlisten = null;
    unlisten?.();
  }
}

/** The timer an outcome holder runs on; the page's own by default. */
export interface HoldTimer {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// Looked up at each call, so that a test's fake timers installed after construction still apply.
const pageTimer: HoldTimer = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

/**
 * Holds a dictation outcome for OUTCOME_HOLD_MS after it is shown, and drops it at once when the engine leaves
 * idle. Every outcome restarts the hold; a stale timer finds its token changed and does nothing.
 */
export class OutcomeHolder<O> {
  private token = 0;
  private timer: unknown = null;

  constructor(
    private readonly output: (outcome: O | null) => void,
    private readonly timers: HoldTimer = pageTimer,
  ) {}

  private cancel(): void {
    this.token += 1;
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
  }

  show(outcome: O): void {
    this.cancel();
    this.output(outcome);
    const shownAt = this.token;
    this.timer = this.timers.setTimeout(() => {
      if (this.token !== shownAt) return;
      this.timer = null;
      this.output(null);
    }, OUTCOME_HOLD_MS);
  }

  onEngineState(state: string): void {
    if (state === "idle") return;
    this.cancel();
    this.output(null);
  }

  dispose(): void {
    this.cancel();
  }
}
