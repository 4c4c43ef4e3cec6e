// The transcriptions hook: when it reads the list again, what an error leaves, and the two deletions.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTranscriptions } from "../../src/shared/hooks/useTranscriptions";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

const STATE = "engine-state-event";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
});

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

function reads(): number {
  return bridge.calls.filter((c) => c.name === "transcriptions_list").length;
}

const item = (id: string) => ({ id, formatted_text: id });

describe("useTranscriptions: reading", () => {
  it("reads once on mount with its limit", async () => {
    bridge.answer = () => [item("a")];
    const { result } = renderHook(() => useTranscriptions(50));
    await settle();
    expect(bridge.calls.filter((c) => c.name === "transcriptions_list")).toEqual([{ name: "transcriptions_list", args: { limit: 50 } }]);
    expect(result.current.items).toEqual([item("a")]);
  });

  // Each row: the states delivered after mount, and how many reads follow the one on mount.
  it.each([
    { states: ["idle"], again: 0, why: "the first event only sets the previous state" },
    { states: ["recording"], again: 0, why: "no return to idle" },
    { states: ["processing", "idle"], again: 1, why: "a dictation ended" },
    { states: ["recording", "processing", "idle"], again: 1, why: "one dictation, one read" },
    { states: ["error", "idle"], again: 1, why: "an error state ending counts too" },
    { states: ["idle", "idle", "idle"], again: 0, why: "idle after idle is no dictation" },
    { states: ["recording", "idle", "recording", "idle"], again: 2, why: "two dictations" },
  ])("states $states: $again more read(s) ($why)", async ({ states, again }) => {
    bridge.answer = () => [];
    renderHook(() => useTranscriptions(10));
    await settle();
    for (const state of states) {
      await act(async () => {
        bridge.deliver(STATE, { state, message: null });
      });
    }
    await settle();
    expect(reads()).toBe(1 + again);
  });

  it("stops following the engine when unmounted", async () => {
    const { unmount } = renderHook(() => useTranscriptions(10));
    await settle();
    unmount();
    expect(bridge.liveFor(STATE)).toHaveLength(0);
  });

  it("an error answer keeps the list and sets the error; the next good answer clears it", async () => {
    let answer: () => unknown = () => [item("a")];
    bridge.answer = () => answer();
    const { result } = renderHook(() => useTranscriptions(10));
    await settle();

    answer = () => {
      throw "db: locked";
    };
    await act(() => result.current.refresh());
    expect(result.current).toMatchObject({ items: [item("a")], error: "db: locked" });

    answer = () => [item("b")];
    await act(() => result.current.refresh());
    expect(result.current).toMatchObject({ items: [item("b")], error: null });
  });

  it("a failure of the call itself sets its message, and the list stays unread", async () => {
    bridge.answer = () => {
      throw new Error("bridge gone");
    };
    const { result } = renderHook(() => useTranscriptions(10));
    await settle();
    expect(result.current).toMatchObject({ items: null, error: "bridge gone" });
  });
});

describe("useTranscriptions: deleting", () => {
  it("deleteById drops the record without reading again; a refusal keeps the list", async () => {
    let refuse = false;
    bridge.answer = (call) => {
      if (call.name === "transcriptions_list") return [item("a"), item("b"), item("c")];
      if (refuse) throw "not found";
      return null;
    };
    const { result } = renderHook(() => useTranscriptions(10));
    await settle();

    await act(() => result.current.deleteById("b"));
    expect(bridge.calls.at(-1)).toEqual({ name: "transcriptions_delete_by_id", args: { id: "b" } });
    expect(result.current.items?.map((i) => i.id)).toEqual(["a", "c"]);
    expect(reads()).toBe(1);

    refuse = true;
    await act(() => result.current.deleteById("a"));
    expect(result.current).toMatchObject({ error: "not found" });
    expect(result.current.items?.map((i) => i.id)).toEqual(["a", "c"]);
  });

  it("deleteOlderThanDays gives the number deleted and leaves the list; a refusal gives 0 and the error", async () => {
    let deleted: () => unknown = () => 12;
    bridge.answer = (call) => (call.name === "transcriptions_list" ? [item("a")] : deleted());
    const { result } = renderHook(() => useTranscriptions(10));
    await settle();

    let count = -1;
    await act(async () => {
      count = await result.current.deleteOlderThanDays(30);
    });
    expect(bridge.calls.at(-1)).toEqual({ name: "transcriptions_delete_older_than_days", args: { days: 30 } });
    expect(count).toBe(12);
    expect(result.current.items).toEqual([item("a")]);
    expect(reads()).toBe(1);

    deleted = () => {
      throw "db: read-only";
    };
    await act(async () => {
      count = await result.current.deleteOlderThanDays(30);
    });
    expect(count).toBe(0);
    expect(result.current.error).toBe("db: read-only");
  });
});
