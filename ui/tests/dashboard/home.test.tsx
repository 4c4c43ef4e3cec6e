// The Home screen's content against a recording bridge: the status pill for each engine state, the key caps of
// the stored binding, the loading and empty lists, and the cut to the five latest dictations.
import { act, cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TranscriptionDto } from "../../src/bindings";
import { Home } from "../../src/dashboard/Home";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
});

function record(n: number): TranscriptionDto {
  return {
    id: `t${n}`,
    raw_text: `raw ${n}`,
    formatted_text: `Dictation number ${n}.`,
    translated_text: null,
    source_language: "auto",
    was_translated: false,
    created_at: `2026-12-0${n}T10:00:00Z`,
    recording_duration: 6,
    speech_duration: 5,
    stt_latency_ms: null,
    format_latency_ms: null,
    translate_latency_ms: null,
    backend: null,
  };
}

function playCore(over: Record<string, (call: InvokeCall) => unknown> = {}) {
  const replies: Record<string, (call: InvokeCall) => unknown> = {
    engine_state: () => "idle",
    hotkey_get_current: () => ({ mode: "double_tap", trigger: "RightControl" }),
    transcriptions_list: () => [],
    ...over,
  };
  bridge.answer = (call) => replies[call.name]?.(call) ?? null;
}

async function show() {
  render(<Home />);
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

const pill = () => document.querySelector<HTMLElement>("[data-status-pill]")!;
const caps = () => [...document.querySelectorAll("kbd")].map((k) => k.textContent);
const figure = (label: string) => screen.getByText(label).nextElementSibling?.textContent;

describe("the welcome panel", () => {
  it("the pill follows the engine's state with its text and colours", async () => {
    playCore();
    await show();
    const cases: [string, string, string][] = [
      ["recording", "Recording", "bg-[#82181a66]"],
      ["processing", "Processing", "bg-[#7b330666]"],
      ["error", "Error", "bg-[#8b083699]"],
      ["idle", "Idle", "bg-surface-elevated"],
    ];
    expect(pill().textContent).toBe("Idle");
    for (const [state, text, background] of cases) {
      act(() => void bridge.deliver("engine-state-event", { state, message: null }));
      expect([pill().textContent, pill().getAttribute("data-status-pill")]).toEqual([text, state]);
      expect(pill().classList).toContain(background);
    }
  });

  it.each([
    ["Ctrl+Alt+Space", ["Ctrl", "Alt", "Space"]],
    ["RightControl", ["Right Ctrl"]],
    ["LeftShift+F9", ["Left Shift", "F9"]],
  ])("the binding %s shows the key caps %j, joined by +", async (trigger, shown) => {
    playCore({ hotkey_get_current: () => ({ mode: "toggle", trigger }) });
    await show();
    expect(caps()).toEqual(shown);
    const row = screen.getByText("Shortcut");
    expect(row.textContent).toBe(`Shortcut${shown.join("+")}`);
  });

  it("shows no shortcut while the binding is not known", async () => {
    const binding = deferred<unknown>();
    playCore({ hotkey_get_current: () => binding.promise });
    await show();
    expect(screen.queryByText("Shortcut")).toBeNull();
    await act(async () => binding.resolve({ mode: "hold", trigger: "F9" }));
    expect(caps()).toEqual(["F9"]);
  });
});

describe("the recent dictations", () => {
  it("read loading until the list arrives, then the empty panel with zero figures", async () => {
    const list = deferred<unknown>();
    playCore({ transcriptions_list: () => list.promise });
    await show();
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    expect(screen.queryByText("No dictations yet")).toBeNull();
    await act(async () => list.resolve([]));
    expect(screen.queryByText("Loading recent dictations…")).toBeNull();
    expect(screen.getByRole("heading", { name: "No dictations yet" })).toBeTruthy();
    expect(screen.getByText("Double-tap Right Ctrl to start your first dictation. Your transcripts will appear here.")).toBeTruthy();
    expect([figure("Total words"), figure("Avg WPM"), figure("Sessions")]).toEqual(["0", "0", "0"]);
  });

  it("a failed first read stays on the loading line without showing the error", async () => {
    playCore({
      transcriptions_list: () => {
        throw "database locked";
      },
    });
    await show();
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    expect(screen.queryByText("database locked")).toBeNull();
  });

  it("of six records shows the newest five as cards, while the figures count all six", async () => {
    const six = [1, 2, 3, 4, 5, 6].map(record);
    playCore({ transcriptions_list: () => six });
    await show();
    const cards = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(cards.map((c) => c.querySelector("p")!.textContent)).toEqual(six.slice(0, 5).map((r) => r.formatted_text));
    expect(screen.queryByText("Dictation number 6.")).toBeNull();
    expect(cards[0]!.querySelector("p")!.classList).toContain("line-clamp-2");
    expect(cards[0]!.querySelector("time")!.textContent).toBe(new Date(six[0]!.created_at).toLocaleString());
    // Three words each, six seconds each: 18 words in 36 s.
    expect([figure("Total words"), figure("Avg WPM"), figure("Sessions")]).toEqual(["18", "30", "6"]);
    expect(bridge.calls.filter((c) => c.name === "transcriptions_list").map((c) => c.args)).toEqual([{ limit: 50 }]);
  });
});
