// The event service's registration rules, plain and typed.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { events } from "../../src/bindings";
import { emit, listen, once, windowHandle, type EventRecord } from "../../src/ipc/core";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => remove());

describe("listen", () => {
  it("registers for any source and hands each handler its own copy of the record", async () => {
    const seen: EventRecord<unknown>[] = [];
    await listen("navigate", (record) => {
      seen.push(record);
      (record as { event: string }).event = "changed by the first handler";
    });
    await listen("navigate", (record) => seen.push(record));
    const payload = { path: "/settings" };
    expect(bridge.deliver("navigate", payload)).toBe(2);

    expect(bridge.listens.map((l) => l.target)).toEqual([{ kind: "Any" }, { kind: "Any" }]);
    expect(seen[1]!.event).toBe("navigate");
    expect(seen[0]).not.toBe(seen[1]);
    // The payload itself is the one the shell delivered.
    expect(seen[1]!.payload).toBe(payload);
    expect(seen[1]!.id).toBe(bridge.listens[1]!.id);
  });

  it("drops the handler before asking the shell, and asks once", async () => {
    const handler = vi.fn();
    const unlisten = await listen("workflows_changed", handler);
    const [registration] = bridge.listens;
    unlisten();
    expect(bridge.unlistens).toEqual([{ event: "workflows_changed", id: registration!.id }]);
    // An event the shell had already sent before the removal reached it is not handled.
    registration!.handler({ event: "workflows_changed", id: registration!.id, payload: null });
    unlisten();
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.unlistens).toHaveLength(1);
  });

  it("rejects when the shell refuses the registration", async () => {
    bridge.holdListens = true;
    const registering = listen("tone_styles_changed", () => undefined);
    bridge.pendingListens[0]!.fail("not allowed");
    await expect(registering).rejects.toBe("not allowed");
  });
});

describe("once", () => {
  it("removes its registration by the record's id before the handler runs, and sees one event", async () => {
    const order: string[] = [];
    const unlisten = await once("speech_models_changed", (record) => {
      order.push(`handler saw ${bridge.unlistens.length} removal(s) for id ${record.id}`);
    });
    const [registration] = bridge.listens;
    registration!.handler({ event: "speech_models_changed", id: registration!.id, payload: null });
    registration!.handler({ event: "speech_models_changed", id: registration!.id, payload: null });
    expect(order).toEqual([`handler saw 1 removal(s) for id ${registration!.id}`]);
    expect(bridge.unlistens).toEqual([{ event: "speech_models_changed", id: registration!.id }]);
    // Its removal function after the event asks the shell nothing more.
    unlisten();
    expect(bridge.unlistens).toHaveLength(1);
  });

  it("an event that comes before the shell has answered still removes the registration, once", async () => {
    bridge.holdListens = true;
    const handler = vi.fn();
    const registering = once("navigate", handler);
    const pending = bridge.pendingListens[0]!;
    pending.register();
    bridge.deliver("navigate", "/workflows");
    bridge.deliver("navigate", "/settings");
    pending.answer();
    await registering;
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]![0].payload).toBe("/workflows");
    expect(bridge.unlistens).toEqual([{ event: "navigate", id: pending.listener.id }]);
  });

  it("removed before any event never calls the handler", async () => {
    const handler = vi.fn();
    const unlisten = await once("byok_changed", handler);
    unlisten();
    expect(bridge.deliver("byok_changed", "openai")).toBe(0);
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("typed events", () => {
  it.each([
    ["dictationOutcomeEvent", "dictation-outcome-event"],
    ["engineStateEvent", "engine-state-event"],
    ["modelDownloadProgressEvent", "model-download-progress-event"],
    ["updateStatusEvent", "update-status-event"],
  ] as const)("%s listens, once-listens and emits under %s", async (member, name) => {
    const typed = events[member];
    const handler = vi.fn();
    const unlisten = await typed.listen(handler);
    await typed.once(() => undefined);
    await typed.emit({ probe: member } as never);
    expect(bridge.listens.map((l) => [l.event, l.target])).toEqual([
      [name, { kind: "Any" }],
      [name, { kind: "Any" }],
    ]);
    expect(bridge.emits).toEqual([{ event: name, payload: { probe: member } }]);
    bridge.deliver(name, { probe: "delivered" });
    expect(handler).toHaveBeenCalledWith({ event: name, id: bridge.listens[0]!.id, payload: { probe: "delivered" } });
    unlisten();
    expect(bridge.liveFor(name)).toHaveLength(0);
  });

  it("called with a window handle, aims listen, once and emit at that window", async () => {
    const overlay = windowHandle({ kind: "Window", label: "overlay" });
    await events.engineStateEvent(overlay).listen(() => undefined);
    await events.engineStateEvent(overlay).once(() => undefined);
    await events.engineStateEvent(overlay).emit({ state: "idle", message: null });
    const target = { kind: "Window", label: "overlay" };
    expect(bridge.listens.map((l) => l.target)).toEqual([target, target]);
    expect(bridge.emits).toEqual([{ event: "engine-state-event", payload: { state: "idle", message: null }, target }]);
  });

  it("a plain emit without a payload sends null", async () => {
    await emit("translate_settings_changed");
    expect(bridge.emits).toEqual([{ event: "translate_settings_changed", payload: null }]);
  });
});
