// Following the engine: the races between the state read and the state events, and the outcome's hold.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OUTCOME_HOLD_MS, OutcomeHolder, StateFollower } from "../../src/ipc/engine-state";
import { useEngineState } from "../../src/ipc/useEngineState";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

const STATE = "engine-state-event";
const OUTCOME = "dictation-outcome-event";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => remove());

/** Lets every promise chain that is ready run to its end, inside React's act. */
async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

function stateReads(): number {
  return bridge.calls.filter((c) => c.name === "engine_state").length;
}

describe("useEngineState: the read and the events", () => {
  it("an event that comes while the read is out wins over the read's answer", async () => {
    const read = deferred<unknown>();
    bridge.answer = (call) => (call.name === "engine_state" ? read.promise : null);
    const { result } = renderHook(() => useEngineState());
    await settle();
    expect(stateReads()).toBe(1);

    await act(async () => {
      bridge.deliver(STATE, { state: "recording", message: null });
    });
    expect(result.current.state).toBe("recording");
    read.resolve("idle");
    await settle();
    expect(result.current.state).toBe("recording");
  });

  it("an event before the subscription is not seen; the read, made after it, covers it", async () => {
    bridge.holdListens = true;
    bridge.answer = (call) => (call.name === "engine_state" ? "processing" : null);
    const { result } = renderHook(() => useEngineState());
    await settle();
    expect(bridge.deliver(STATE, { state: "processing", message: null })).toBe(0);
    expect(stateReads()).toBe(0);

    await act(async () => {
      for (const pending of bridge.pendingListens) pending.release();
    });
    await settle();
    expect(stateReads()).toBe(1);
    expect(result.current).toEqual({ state: "processing", message: null, outcome: null });
  });

  it("unmounted before the subscriptions complete: each is removed when it completes, and no read is made", async () => {
    bridge.holdListens = true;
    const { unmount } = renderHook(() => useEngineState());
    await settle();
    const events = bridge.pendingListens.map((p) => p.listener.event).sort();
    expect(events).toEqual([OUTCOME, STATE]);
    unmount();
    await act(async () => {
      for (const pending of bridge.pendingListens) pending.release();
    });
    await settle();
    expect(bridge.live.size).toBe(0);
    expect(bridge.unlistens.map((u) => u.event).sort()).toEqual([OUTCOME, STATE]);
    expect(stateReads()).toBe(0);
  });

  it("takes the event's message, a missing one as null, and null from the read", async () => {
    const read = deferred<unknown>();
    bridge.answer = (call) => (call.name === "engine_state" ? read.promise : null);
    const { result } = renderHook(() => useEngineState());
    await settle();
    await act(async () => {
      bridge.deliver(STATE, { state: "error", message: "microphone: device busy" });
    });
    expect(result.current).toMatchObject({ state: "error", message: "microphone: device busy" });
    await act(async () => {
      bridge.deliver(STATE, { state: "idle" });
    });
    expect(result.current).toMatchObject({ state: "idle", message: null });
    read.resolve("recording");
    await settle();
    expect(result.current.state).toBe("idle");
  });

  it("a failed read is not reported and the events go on", async () => {
    bridge.answer = (call) => (call.name === "engine_state" ? Promise.reject("engine actor dropped") : null);
    const { result } = renderHook(() => useEngineState());
    await settle();
    expect(result.current.state).toBe("idle");
    await act(async () => {
      bridge.deliver(STATE, { state: "recording", message: null });
    });
    expect(result.current.state).toBe("recording");
  });

  it("shows an outcome, clears it when a recording starts, and hears nothing after unmount", async () => {
    bridge.answer = (call) => (call.name === "engine_state" ? "idle" : null);
    const { result, unmount } = renderHook(() => useEngineState());
    await settle();
    const delivered = { kind: "delivered", stage: null, message: null };
    await act(async () => {
      bridge.deliver(OUTCOME, delivered);
    });
    expect(result.current.outcome).toEqual(delivered);
    await act(async () => {
      bridge.deliver(STATE, { state: "recording", message: null });
    });
    expect(result.current.outcome).toBeNull();

    const registrations = bridge.live.size;
    expect(registrations).toBe(2);
    unmount();
    expect(bridge.live.size).toBe(0);
  });

  it("every mounted instance keeps its own subscriptions", async () => {
    bridge.answer = (call) => (call.name === "engine_state" ? "idle" : null);
    const first = renderHook(() => useEngineState());
    const second = renderHook(() => useEngineState());
    await settle();
    expect(bridge.liveFor(STATE)).toHaveLength(2);
    first.unmount();
    await act(async () => {
      bridge.deliver(STATE, { state: "processing", message: null });
    });
    expect(second.result.current.state).toBe("processing");
    expect(first.result.current.state).toBe("idle");
  });
});

describe("StateFollower", () => {
  it("dispose drops a pending read and removes the registration", async () => {
    const read = deferred<string>();
    const readState = vi.fn(() => read.promise);
    const unlisten = vi.fn();
    const commit = vi.fn();
    const follower = new StateFollower<string>({ subscribe: async () => unlisten, readState, commit });
    const started = follower.start();
    for (let i = 0; i < 20 && readState.mock.calls.length === 0; i += 1) await Promise.resolve();
    expect(readState).toHaveBeenCalledTimes(1);
    follower.dispose();
    expect(unlisten).toHaveBeenCalledTimes(1);
    read.resolve("recording");
    await started;
    expect(commit).not.toHaveBeenCalled();
    follower.dispose();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("an event after dispose is not committed", async () => {
    let onEvent: ((state: string, message: string | null) => void) | undefined;
    const commit = vi.fn();
    const follower = new StateFollower<string>({
      subscribe: async (handler) => {
        onEvent = handler;
        return () => undefined;
      },
      readState: async () => "idle",
      commit,
    });
    await follower.start();
    expect(commit).toHaveBeenCalledWith("idle", null);
    follower.dispose();
    onEvent!("recording", null);
    expect(commit).toHaveBeenCalledTimes(1);
  });
});

describe("OutcomeHolder", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function holder() {
    const outputs: (string | null)[] = [];
    return { outputs, holder: new OutcomeHolder<string>((o) => outputs.push(o)) };
  }

  it("restarts the hold with each outcome: shown at 0 and 2000 ms, cleared at 4500 ms, not at 2500 ms", () => {
    const { outputs, holder: h } = holder();
    h.show("no_speech");
    vi.advanceTimersByTime(2000);
    h.show("error");
    vi.advanceTimersByTime(500);
    expect(outputs).toEqual(["no_speech", "error"]);
    vi.advanceTimersByTime(1999);
    expect(outputs).toEqual(["no_speech", "error"]);
    vi.advanceTimersByTime(1);
    expect(outputs).toEqual(["no_speech", "error", null]);
  });

  it("a recording clears the outcome at once, and a later idle does not bring it back", () => {
    const { outputs, holder: h } = holder();
    h.show("error");
    vi.advanceTimersByTime(100);
    h.onEngineState("recording");
    expect(outputs).toEqual(["error", null]);
    h.onEngineState("idle");
    vi.advanceTimersByTime(OUTCOME_HOLD_MS * 2);
    expect(outputs).toEqual(["error", null]);
  });

  it("idle leaves a held outcome in place", () => {
    const { outputs, holder: h } = holder();
    h.show("no_speech");
    h.onEngineState("idle");
    expect(outputs).toEqual(["no_speech"]);
  });

  it.each(["delivered", "no_speech", "error"])("holds %s for the whole hold, then clears it", (kind) => {
    const { outputs, holder: h } = holder();
    h.show(kind);
    vi.advanceTimersByTime(OUTCOME_HOLD_MS - 1);
    expect(outputs).toEqual([kind]);
    vi.advanceTimersByTime(1);
    expect(outputs).toEqual([kind, null]);
  });

  it("after dispose its timer does nothing", () => {
    const { outputs, holder: h } = holder();
    h.show("error");
    h.dispose();
    vi.advanceTimersByTime(OUTCOME_HOLD_MS);
    expect(outputs).toEqual(["error"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("runs on an injected timer", () => {
    const started: number[] = [];
    let fire: (() => void) | undefined;
    const outputs: (string | null)[] = [];
    const h = new OutcomeHolder<string>((o) => outputs.push(o), {
      setTimeout: (run, ms) => {
        started.push(ms);
        fire = run;
        return started.length;
      },
      clearTimeout: () => undefined,
    });
    h.show("delivered");
    expect(started).toEqual([OUTCOME_HOLD_MS]);
    fire!();
    expect(outputs).toEqual(["delivered", null]);
  });
});
