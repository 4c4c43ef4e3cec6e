// The Microphone screen against a fake core: what it shows for each outcome of its reads, and that a control
// changes only once the core has accepted the change.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InputDeviceInfo, SoundSettings } from "../../src/bindings";
import { Microphone } from "../../src/screens/Microphone";
import { answerFrom, callsOf, refuse, settle, type Replies } from "../support/fake-core";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
  vi.restoreAllMocks();
});

const DEVICES: InputDeviceInfo[] = [
  { name: "USB Headset", is_default: false },
  { name: "Built-in Microphone", is_default: true },
];

/** A core with two devices, nothing chosen, and every write accepted; `over` replaces single replies. */
function core(over: Replies = {}): Replies {
  return {
    audio_list_devices: () => DEVICES,
    audio_device_get_selected: () => null,
    audio_device_set_selected: () => null,
    duck_audio_get: () => false,
    duck_audio_set: () => null,
    vad_get: () => true,
    vad_set: () => null,
    sound_settings_get: () => ({ enabled: true, theme: "subtle", volume: 0.5 }),
    sound_settings_set: () => null,
    ...over,
  };
}

async function show(replies: Replies) {
  answerFrom(bridge, replies);
  render(<Microphone />);
  await settle();
}

const row = (name: string) => screen.getByRole("button", { name: new RegExp(name) });
const checkbox = (id: string) => document.getElementById(id) as HTMLInputElement;

describe("the device list", () => {
  it("a failed list shows its text above the loading line, and the stored choice is still read", async () => {
    await show(core({ audio_list_devices: refuse("no audio host") }));
    expect(screen.getByRole("alert").textContent).toBe("no audio host");
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    expect(callsOf(bridge, "audio_device_get_selected")).toHaveLength(1);
  });

  it("no devices: the empty text, no system-default row, and the audio section still there", async () => {
    await show(core({ audio_list_devices: () => [] }));
    expect(screen.getByText(/No input devices detected/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Use system default/ })).toBeNull();
    expect(screen.getByText("Audio Settings")).toBeTruthy();
  });

  it("a click selects only once the core has stored it; a refusal keeps the old choice and shows why", async () => {
    const answer = deferred<unknown>();
    await show(core({ audio_device_set_selected: () => answer.promise }));
    expect(row("Use system default").getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(row("USB Headset"));
    await settle();
    expect(callsOf(bridge, "audio_device_set_selected")).toEqual([{ name: "USB Headset" }]);
    expect(row("USB Headset").getAttribute("aria-pressed")).toBe("false");
    answer.resolve(null);
    await settle();
    expect(row("USB Headset").getAttribute("aria-pressed")).toBe("true");
    expect(row("Use system default").getAttribute("aria-pressed")).toBe("false");

    answerFrom(bridge, core({ audio_device_set_selected: refuse("device busy") }));
    fireEvent.click(row("Use system default"));
    await settle();
    expect(callsOf(bridge, "audio_device_set_selected").at(-1)).toEqual({ name: null });
    expect(screen.getByRole("alert").textContent).toBe("device busy");
    expect(row("USB Headset").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("a change whose call fails on the page's side", () => {
  const fault = () => {
    throw new Error("bridge broke");
  };

  it("a device choice keeps the old choice and shows the message; a switch keeps its value and logs", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await show(core({ audio_device_set_selected: fault, duck_audio_set: fault, sound_settings_set: fault }));
    fireEvent.click(row("USB Headset"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("bridge broke");
    expect(row("Use system default").getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(checkbox("duck-audio-toggle"));
    fireEvent.change(document.getElementById("sound-theme")!, { target: { value: "classic" } });
    await settle();
    expect(checkbox("duck-audio-toggle").checked).toBe(false);
    expect((document.getElementById("sound-theme") as HTMLSelectElement).value).toBe("subtle");
    expect(logged.mock.calls.map((c) => c[0])).toEqual(["microphone: setting write failed:", "microphone: sound_settings_set failed:"]);
  });
});

describe("the audio settings", () => {
  it("a refused switch stays as it was; an accepted one turns", async () => {
    await show(core({ duck_audio_set: refuse("store failed") }));
    fireEvent.click(checkbox("duck-audio-toggle"));
    await settle();
    expect(callsOf(bridge, "duck_audio_set")).toEqual([{ enabled: true }]);
    expect(checkbox("duck-audio-toggle").checked).toBe(false);

    fireEvent.click(checkbox("vad-toggle"));
    await settle();
    expect(callsOf(bridge, "vad_set")).toEqual([{ enabled: false }]);
    expect(checkbox("vad-toggle").checked).toBe(false);
  });

  it("failed reads keep the first display: ducking off, the gate on, sound off", async () => {
    await show(core({ duck_audio_get: refuse("x"), vad_get: refuse("x"), sound_settings_get: refuse("x") }));
    expect(checkbox("duck-audio-toggle").checked).toBe(false);
    expect(checkbox("vad-toggle").checked).toBe(true);
    expect(checkbox("sound-feedback-toggle").checked).toBe(false);
    expect(screen.queryByRole("slider")).toBeNull();
  });

  it("every sound change sends the whole record, and the hidden theme and volume survive turning it off", async () => {
    await show(core({ sound_settings_get: () => ({ enabled: true, theme: "classic", volume: 0.3 }) }));
    fireEvent.click(checkbox("sound-feedback-toggle"));
    await settle();
    expect(screen.queryByRole("slider")).toBeNull();
    fireEvent.click(checkbox("sound-feedback-toggle"));
    await settle();
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "subtle" } });
    await settle();
    expect(callsOf(bridge, "sound_settings_set")).toEqual<{ value: SoundSettings }[]>([
      { value: { enabled: false, theme: "classic", volume: 0.3 } },
      { value: { enabled: true, theme: "classic", volume: 0.3 } },
      { value: { enabled: true, theme: "subtle", volume: 0.3 } },
    ]);
    expect((screen.getByRole("slider") as HTMLInputElement).value).toBe("0.3");
    expect(screen.getByText("30%")).toBeTruthy();
  });

  it("the percentage follows the core's replies, not the slider", async () => {
    const replies = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    await show(core({ sound_settings_set: () => replies[n++].promise }));
    const slider = screen.getByRole("slider") as HTMLInputElement;
    expect(slider.min).toBe("0");
    expect(slider.max).toBe("1");
    expect(slider.step).toBe("0.05");

    fireEvent.change(slider, { target: { value: "0.55" } });
    fireEvent.change(slider, { target: { value: "0.6" } });
    await settle();
    expect(callsOf(bridge, "sound_settings_set").map((a) => (a.value as SoundSettings).volume)).toEqual([0.55, 0.6]);
    expect(screen.getByText("50%")).toBeTruthy();
    replies[0].resolve(null);
    await settle();
    expect(screen.getByText("55%")).toBeTruthy();
    replies[1].resolve(null);
    await settle();
    expect(screen.getByText("60%")).toBeTruthy();
  });

  it("a stored record without a volume shows 50% with the slider in the middle", async () => {
    await show(core({ sound_settings_get: () => ({ enabled: true, theme: "subtle" }) }));
    expect((screen.getByRole("slider") as HTMLInputElement).value).toBe("0.5");
    expect(screen.getByText("50%")).toBeTruthy();
  });
});
