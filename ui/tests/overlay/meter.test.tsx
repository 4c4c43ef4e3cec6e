// The level meter: its formula at known points, the frame gate and the smoothing, and the component's frame
// loop and level subscription.
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LevelMeter } from "../../src/overlay/LevelMeter";
import { BAR_PHASES, barsAt, MeterAnimation } from "../../src/overlay/meter";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

const round = (values: number[]) => values.map((v) => Number(v.toFixed(2)));

describe("meter formula", () => {
  it("has the fixed phases", () => {
    expect(BAR_PHASES.map((p) => Number(p.toFixed(6)))).toEqual([0.3, 3, 5.7, 2.116815, 4.816815, 1.233629, 3.933629]);
  });

  it("at level 1 and t = 0 gives the known heights and alphas", () => {
    const bars = barsAt(1, 0);
    expect(round(bars.map((b) => b.height))).toEqual([15.45, 12.84, 11.36, 23.61, 13.15, 26.06, 9.67]);
    expect(round(bars.map((b) => b.alpha))).toEqual([0.81, 0.63, 0.57, 0.82, 0.61, 0.97, 0.6]);
  });

  it("at level 0 gives seven still bars of 4 px and alpha 0.4, whatever the time", () => {
    for (const t of [0, 1.234, 987.6]) expect(barsAt(0, t)).toEqual(Array(7).fill({ height: 4, alpha: 0.4 }));
  });

  it("clamps heights to 4..32 px for levels outside 0..1", () => {
    for (const t of [0, 0.37, 2.5]) {
      for (const bar of barsAt(5, t)) expect(bar.height).toBeLessThanOrEqual(32);
      for (const bar of barsAt(-5, t)) expect(bar.height).toBeGreaterThanOrEqual(4);
    }
  });
});

describe("MeterAnimation", () => {
  it("skips frames closer than 33 ms to the last drawn one and smooths the level", () => {
    const meter = new MeterAnimation();
    expect(meter.frame(20, 1)).toBeNull(); // 20 ms after the start value 0
    const first = meter.frame(40, 1)!;
    expect(first).toEqual(barsAt(0.65, 0.04));
    expect(meter.frame(72.9, 1)).toBeNull(); // 32.9 ms after 40
    const second = meter.frame(73, 1)!; // exactly 33 ms counts
    expect(second).toEqual(barsAt(0.65 * 0.35 + 0.65, 0.073));
    expect(meter.frame(200, 0)).toEqual(barsAt((0.65 * 0.35 + 0.65) * 0.35, 0.2));
  });
});

// A display whose frames the test runs by hand.
class FakeDisplay {
  private callbacks = new Map<number, FrameRequestCallback>();
  private next = 1;
  cancelled: number[] = [];

  request = (callback: FrameRequestCallback): number => {
    const id = this.next++;
    this.callbacks.set(id, callback);
    return id;
  };
  cancel = (id: number): void => {
    this.cancelled.push(id);
    this.callbacks.delete(id);
  };
  get pending(): number {
    return this.callbacks.size;
  }
  frame(timestamp: number): void {
    const due = [...this.callbacks.values()];
    this.callbacks.clear();
    act(() => {
      for (const callback of due) callback(timestamp);
    });
  }
}

function bars(container: HTMLElement): { height: number; alpha: number }[] {
  return [...container.querySelectorAll<HTMLElement>("[data-level-meter] > span")].map((el) => ({
    height: parseFloat(el.style.height),
    alpha: Number(el.style.opacity),
  }));
}

describe("LevelMeter with the audio level", () => {
  let bridge: RecordingBridge;
  let remove: () => void;
  let display: FakeDisplay;
  beforeEach(() => {
    ({ bridge, remove } = installRecordingBridge());
    display = new FakeDisplay();
    vi.stubGlobal("requestAnimationFrame", display.request);
    vi.stubGlobal("cancelAnimationFrame", display.cancel);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    remove();
  });

  async function mountMeter() {
    const view = render(<LevelMeter />);
    await act(async () => {
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    });
    return view;
  }

  it("starts at rest, draws the level from the frame loop only, and keeps asking for frames", async () => {
    const { container } = await mountMeter();
    expect(bars(container)).toEqual(Array(7).fill({ height: 4, alpha: 0.4 }));
    expect(bridge.liveFor("audio-level")).toHaveLength(1);

    act(() => void bridge.deliver("audio-level", 1));
    // A level event alone redraws nothing.
    expect(bars(container)).toEqual(Array(7).fill({ height: 4, alpha: 0.4 }));

    display.frame(100);
    expect(bars(container)).toEqual(barsAt(0.65, 0.1));
    display.frame(110); // too close: still the last drawing
    expect(bars(container)).toEqual(barsAt(0.65, 0.1));
    expect(display.pending).toBe(1);
  });

  it("a payload that is not a number warns and counts as level 0", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { container } = await mountMeter();
    act(() => void bridge.deliver("audio-level", 1));
    display.frame(100);
    act(() => void bridge.deliver("audio-level", "0.8"));
    expect(warn).toHaveBeenCalledWith("audio-level: unexpected payload", "0.8");
    // The smoothed level decays towards 0 rather than following the text.
    display.frame(200);
    expect(bars(container)).toEqual(barsAt(0.65 * 0.35, 0.2));
    for (let t = 300; t < 3000; t += 100) display.frame(t);
    for (const bar of bars(container)) expect(bar.height).toBeCloseTo(4, 5);
  });

  it("on unmount cancels the pending frame and removes the subscription", async () => {
    const { unmount } = await mountMeter();
    display.frame(100);
    const [listener] = bridge.liveFor("audio-level");
    unmount();
    expect(display.pending).toBe(0);
    expect(display.cancelled).toHaveLength(1);
    expect(bridge.unlistens).toContainEqual({ event: "audio-level", id: listener!.id });
  });

  it("unmounted before the subscription is confirmed: it is removed as soon as it is", async () => {
    bridge.holdListens = true;
    const { unmount } = await mountMeter();
    const [pending] = bridge.pendingListens;
    unmount();
    expect(bridge.unlistens).toEqual([]);
    await act(async () => pending!.release());
    await act(async () => {
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    });
    expect(bridge.unlistens).toEqual([{ event: "audio-level", id: pending!.listener.id }]);
    expect(bridge.liveFor("audio-level")).toEqual([]);
  });
});
