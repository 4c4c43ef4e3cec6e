// Which view the overlay shows for an engine snapshot, and the notice text it writes.
import { describe, expect, it } from "vitest";
import type { DictationOutcomeEvent } from "../../src/bindings";
import { lookup } from "../../src/i18n";
import type { EngineView } from "../../src/ipc";
import { engineErrorText, overlayNotice, selectOverlayView, type OverlayView } from "../../src/overlay/view";

const outcome = (kind: DictationOutcomeEvent["kind"], message: string | null = null): DictationOutcomeEvent => ({
  kind,
  stage: kind === "delivered" ? null : "transcribe",
  message,
});

// What the overlay ends up saying: the view's kind and its one line of text, if any.
function shown(view: OverlayView): { kind: string; text?: string; error?: boolean } {
  if (view.kind === "engine_error") return { kind: view.kind, text: engineErrorText(view, lookup), error: true };
  const notice = overlayNotice(view, lookup);
  return notice ? { kind: view.kind, ...notice } : { kind: view.kind };
}

describe("selectOverlayView and the notice", () => {
  const cases: { name: string; snapshot: EngineView; expected: ReturnType<typeof shown> }[] = [
    { name: "idle, nothing held", snapshot: { state: "idle", outcome: null, message: null }, expected: { kind: "hidden" } },
    {
      name: "idle with a delivered outcome",
      snapshot: { state: "idle", outcome: outcome("delivered"), message: null },
      expected: { kind: "hidden" },
    },
    {
      name: "idle with no speech: white notice",
      snapshot: { state: "idle", outcome: outcome("no_speech", "ignored"), message: null },
      expected: { kind: "outcome", text: "Speech not detected", error: false },
    },
    {
      name: "idle with an error outcome and its message",
      snapshot: { state: "idle", outcome: outcome("error", "Network unreachable"), message: null },
      expected: { kind: "outcome", text: "Network unreachable", error: true },
    },
    {
      name: "idle with an error outcome and an empty message",
      snapshot: { state: "idle", outcome: outcome("error", ""), message: null },
      expected: { kind: "outcome", text: "Dictation failed", error: true },
    },
    {
      name: "idle with an error outcome without a message",
      snapshot: { state: "idle", outcome: outcome("error"), message: null },
      expected: { kind: "outcome", text: "Dictation failed", error: true },
    },
    {
      name: "recording wins over a held outcome",
      snapshot: { state: "recording", outcome: outcome("no_speech"), message: null },
      expected: { kind: "recording" },
    },
    {
      name: "processing wins over a held error",
      snapshot: { state: "processing", outcome: outcome("error", "boom"), message: "x" },
      expected: { kind: "processing" },
    },
    {
      name: "an engine error with its message, even while no speech is held",
      snapshot: { state: "error", outcome: outcome("no_speech"), message: "Microphone unavailable" },
      expected: { kind: "engine_error", text: "Microphone unavailable", error: true },
    },
    {
      name: "an engine error without a message",
      snapshot: { state: "error", outcome: null, message: null },
      expected: { kind: "engine_error", text: "Dictation failed", error: true },
    },
    {
      name: "an engine error with an empty message",
      snapshot: { state: "error", outcome: null, message: "" },
      expected: { kind: "engine_error", text: "Dictation failed", error: true },
    },
  ];

  it.each(cases)("$name", ({ snapshot, expected }) => {
    expect(shown(selectOverlayView(snapshot))).toEqual(expected);
  });

  it("keeps the outcome record and the engine message on the view", () => {
    const held = outcome("no_speech");
    expect(selectOverlayView({ state: "idle", outcome: held, message: null })).toEqual({ kind: "outcome", outcome: held });
    expect(selectOverlayView({ state: "error", outcome: null, message: "m" })).toEqual({ kind: "engine_error", message: "m" });
  });
});
