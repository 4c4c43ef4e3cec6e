// The overlay page driven by the engine's events: what it draws in each state, in which colour, and for how long
// an outcome stays.
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../src/i18n";
import { OverlayApp } from "../../src/overlay/OverlayApp";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

const ERROR_CLASS = "text-[oklch(70.4%_0.191_22.216)]";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  vi.useFakeTimers();
  ({ bridge, remove } = installRecordingBridge());
  bridge.answer = (call) => (call.name === "engine_state" ? "idle" : null);
  vi.stubGlobal("requestAnimationFrame", () => 1);
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
});
afterEach(async () => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  remove();
  await changeLanguage("en");
});

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

async function mount() {
  const view = render(<OverlayApp />);
  await settle();
  const state = (state: string, message: string | null = null) =>
    act(() => void bridge.deliver("engine-state-event", { state, message }));
  const outcome = (kind: string, message: string | null = null) =>
    act(() => void bridge.deliver("dictation-outcome-event", { kind, stage: null, message }));
  const frame = () => view.container.querySelector<HTMLElement>("[data-overlay-frame]");
  const line = () => frame()?.querySelector("span") ?? null;
  return { ...view, state, outcome, frame, line };
}

describe("OverlayApp", () => {
  it("draws nothing while idle, the frame while recording, and its layout takes no input", async () => {
    const page = await mount();
    expect(page.container.childElementCount).toBe(0);

    page.state("recording");
    const frame = page.frame()!;
    expect(frame.getAttribute("data-overlay-view")).toBe("recording");
    for (const cls of ["pointer-events-none", "fixed", "inset-0", "border", "border-[#ffffff1a]", "bg-[#0000004d]"]) {
      expect(frame.classList, cls).toContain(cls);
    }
    expect(frame.querySelector("[data-mic-icon]")?.getAttribute("width")).toBe("16");
    expect(frame.querySelectorAll("[data-level-meter] > span")).toHaveLength(7);
    expect(bridge.liveFor("audio-level")).toHaveLength(1);

    page.state("processing");
    expect(page.frame()!.textContent).toBe("Transcribing…");
    // The meter and its subscription go with the recording view.
    await settle();
    expect(bridge.liveFor("audio-level")).toHaveLength(0);
  });

  it("an outcome that arrives while processing shows once idle, for what is left of its 2500 ms", async () => {
    const page = await mount();
    page.state("processing");
    page.outcome("no_speech");
    expect(page.frame()!.textContent).toBe("Transcribing…");
    act(() => void vi.advanceTimersByTime(1000));
    page.state("idle");
    expect(page.line()!.textContent).toBe("Speech not detected");
    expect(page.line()!.classList).not.toContain(ERROR_CLASS);
    act(() => void vi.advanceTimersByTime(1499));
    expect(page.line()!.textContent).toBe("Speech not detected");
    act(() => void vi.advanceTimersByTime(1));
    expect(page.container.childElementCount).toBe(0);
  });

  it("errors in the error colour: the outcome's message, else the generic text; the engine's over a held notice", async () => {
    const page = await mount();
    page.outcome("error", "Upload <failed> & stopped");
    expect(page.line()!.textContent).toBe("Upload <failed> & stopped");
    expect(page.line()!.classList).toContain(ERROR_CLASS);

    page.outcome("error", "");
    expect(page.line()!.textContent).toBe("Dictation failed");

    page.outcome("no_speech");
    page.state("error", "Microphone unavailable");
    expect(page.line()!.textContent).toBe("Microphone unavailable");
    expect(page.line()!.classList).toContain(ERROR_CLASS);
  });

  it("a delivered outcome draws nothing, and an outcome during recording never shows", async () => {
    const page = await mount();
    page.outcome("delivered");
    expect(page.container.childElementCount).toBe(0);

    page.state("recording");
    page.outcome("no_speech");
    expect(page.frame()!.getAttribute("data-overlay-view")).toBe("recording");
    page.state("processing");
    page.state("idle");
    expect(page.container.childElementCount).toBe(0);
  });

  it("follows the language for its notices, while the processing text stays as it is", async () => {
    const page = await mount();
    await act(() => changeLanguage("uk"));
    page.outcome("no_speech");
    expect(page.line()!.textContent).toBe("Мовлення не виявлено");
    page.state("processing");
    expect(page.frame()!.textContent).toBe("Transcribing…");
  });
});
