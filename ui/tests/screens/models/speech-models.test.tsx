// The on-device section as the user sees it: hidden when the core offers no on-device recognition, the progress
// block from the first press on, the buttons of every row while a download runs, and the row after the end.
import { act, cleanup, fireEvent, render, screen, within, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SpeechModelDto, SpeechModelStatus } from "../../../src/bindings";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
let SpeechModelsSection: typeof import("../../../src/screens/models/SpeechModelsSection").SpeechModelsSection;

const PROGRESS = "model-download-progress-event";
const model = (id: string, status: SpeechModelStatus, more: Partial<SpeechModelDto> = {}): SpeechModelDto => ({
  id,
  sizeBytes: 1000,
  status,
  upgradeRequired: false,
  lowMemory: false,
  ...more,
});
let list: SpeechModelDto[];
let replies: Record<string, (call: InvokeCall) => unknown>;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  list = [model("parakeet-v3", "not_downloaded")];
  replies = {};
  bridge.answer = (call) => {
    const own = replies[call.name];
    if (own) return own(call);
    if (call.name === "speech_local_stt_available") return true;
    if (call.name === "speech_models") return list;
    return null;
  };
  vi.resetModules();
  ({ SpeechModelsSection } = await import("../../../src/screens/models/SpeechModelsSection"));
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

const rowOf = (id: string) => document.querySelector(`[data-model-id="${id}"]`) as HTMLElement;
const buttons = (id: string) =>
  within(rowOf(id))
    .queryAllByRole("button")
    .map((b) => [b.getAttribute("aria-label"), b.textContent, (b as HTMLButtonElement).disabled]);
const progress = (id: string, phase: string, percent: number, error: string | null = null) => ({
  model_id: id,
  downloaded_bytes: percent * 10,
  total_bytes: 1000,
  percent,
  phase,
  error,
});

async function shown() {
  render(<SpeechModelsSection />);
  await waitFor(() => expect(document.querySelectorAll("[data-model-id]")).toHaveLength(list.length));
}

describe("the section", () => {
  it("is not shown at all when the core offers no on-device recognition", async () => {
    replies.speech_local_stt_available = () => false;
    const view = render(<SpeechModelsSection />);
    await waitFor(() => expect(bridge.calls.map((c) => c.name)).toEqual(["speech_local_stt_available"]));
    await act(async () => undefined);
    expect(view.container.innerHTML).toBe("");
  });

  it("says it is loading until the availability is known, and shows a failed read as an alert over the rows", async () => {
    const availability = deferred<boolean>();
    replies.speech_local_stt_available = () => availability.promise;
    render(<SpeechModelsSection />);
    expect(screen.getByText("Loading speech models…")).toBeTruthy();
    availability.resolve(true);
    await waitFor(() => expect(rowOf("parakeet-v3")).toBeTruthy());
    expect(screen.queryByText("Loading speech models…")).toBeNull();

    // The next visit's read fails: the rows last read stay, under the failure.
    cleanup();
    replies.speech_models = () => Promise.reject("models folder unreadable");
    render(<SpeechModelsSection />);
    expect((await screen.findByRole("alert")).textContent).toBe("models folder unreadable");
    expect(rowOf("parakeet-v3")).toBeTruthy();
  });
});

describe("a download", () => {
  it("shows 0% at once, follows the events, and after done shows the status the core reports", async () => {
    const answer = deferred<null>();
    replies.speech_download = () => answer.promise;
    await shown();
    fireEvent.click(screen.getByRole("button", { name: "Download Parakeet" }));
    // Before the core has answered, and before any event.
    const block = within(rowOf("parakeet-v3"));
    expect(block.getByText("Downloading…")).toBeTruthy();
    expect(block.getByText("0%")).toBeTruthy();
    expect(block.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");
    expect(rowOf("parakeet-v3").getAttribute("aria-busy")).toBe("true");
    expect(buttons("parakeet-v3")).toEqual([["Download Parakeet", "Working…", true]]);
    answer.resolve(null);
    await waitFor(() => expect(bridge.liveFor(PROGRESS)).toHaveLength(1));

    act(() => void bridge.deliver(PROGRESS, progress("parakeet-v3", "downloading", 42)));
    expect(block.getByText("42%")).toBeTruthy();
    expect((rowOf("parakeet-v3").querySelector("[data-progress-fill]") as HTMLElement).style.width).toBe("42%");
    expect(buttons("parakeet-v3")).toEqual([]);

    act(() => void bridge.deliver(PROGRESS, progress("parakeet-v3", "verifying", 100)));
    expect(block.getByText("Verifying…")).toBeTruthy();

    list = [model("parakeet-v3", "active")];
    act(() => void bridge.deliver(PROGRESS, progress("parakeet-v3", "done", 100)));
    expect(rowOf("parakeet-v3").querySelector("[data-progress]")).toBeNull();
    await block.findByText("Active");
    expect(buttons("parakeet-v3")).toEqual([
      ["Deactivate Parakeet", "Deactivate", false],
      ["Delete Parakeet", "Delete", false],
    ]);
    expect(rowOf("parakeet-v3").getAttribute("aria-busy")).toBe("false");
  });

  it("while one model downloads, every Download and Redownload shows Working… and is disabled", async () => {
    list = [model("a", "not_downloaded"), model("b", "needs_repair"), model("c", "not_downloaded"), model("d", "downloaded")];
    await shown();
    fireEvent.click(within(rowOf("a")).getByRole("button", { name: "Download Parakeet" }));
    await waitFor(() => expect(bridge.liveFor(PROGRESS)).toHaveLength(1));
    act(() => void bridge.deliver(PROGRESS, progress("a", "downloading", 5)));
    expect(buttons("b")).toEqual([
      ["Redownload Parakeet", "Working…", true],
      ["Delete Parakeet", "Delete", false],
    ]);
    expect(buttons("c")).toEqual([["Download Parakeet", "Working…", true]]);
    // Activation is not held up by another model's download.
    expect(buttons("d")).toEqual([
      ["Activate Parakeet", "Activate", false],
      ["Delete Parakeet", "Delete", false],
    ]);

    act(() => void bridge.deliver(PROGRESS, progress("a", "error", 5, "sha256 mismatch: encoder.onnx")));
    expect(within(rowOf("a")).getByRole("alert").textContent).toBe("sha256 mismatch: encoder.onnx");
    expect(buttons("a")).toEqual([["Download Parakeet", "Download", false]]);
    expect(buttons("b")).toEqual([
      ["Redownload Parakeet", "Redownload", false],
      ["Delete Parakeet", "Delete", false],
    ]);
  });

  it("refused by the core: the refusal shows under the row and the button returns", async () => {
    replies.speech_download = () => Promise.reject("model download busy");
    await shown();
    fireEvent.click(screen.getByRole("button", { name: "Download Parakeet" }));
    expect(await within(rowOf("parakeet-v3")).findByText("model download busy")).toBeTruthy();
    expect(rowOf("parakeet-v3").querySelector("[data-progress]")).toBeNull();
    expect(buttons("parakeet-v3")).toEqual([["Download Parakeet", "Download", false]]);
  });
});

describe("a row", () => {
  it("in need of repair has its badge and its hint, which also describes it", async () => {
    list = [model("parakeet-v3", "needs_repair")];
    await shown();
    const row = rowOf("parakeet-v3");
    expect(within(row).getByText("Repair needed")).toBeTruthy();
    const hint = document.getElementById(row.getAttribute("aria-describedby")!);
    expect(hint?.textContent).toBe("Some model files are missing or damaged. Redownload them to use this model.");
  });

  it("deletes at once, without a confirmation, and shows Working… only on the buttons that say so", async () => {
    list = [model("parakeet-v3", "downloaded")];
    const answer = deferred<null>();
    replies.speech_delete = () => answer.promise;
    await shown();
    fireEvent.click(screen.getByRole("button", { name: "Delete Parakeet" }));
    expect(bridge.calls.filter((c) => c.name === "speech_delete").map((c) => c.args)).toEqual([{ modelId: "parakeet-v3" }]);
    expect(buttons("parakeet-v3")).toEqual([
      ["Activate Parakeet", "Working…", true],
      ["Delete Parakeet", "Delete", true],
    ]);
    expect(rowOf("parakeet-v3").getAttribute("aria-busy")).toBe("true");
    list = [model("parakeet-v3", "not_downloaded")];
    answer.resolve(null);
    await waitFor(() => expect(buttons("parakeet-v3")).toEqual([["Download Parakeet", "Download", false]]));
  });

  it("shows the notes the model calls for, in order", async () => {
    list = [
      model("old", "not_downloaded", { upgradeRequired: true, lowMemory: true }),
      model("new", "active", { upgradeRequired: true, lowMemory: true }),
    ];
    await shown();
    const notes = (id: string) => [...rowOf(id).querySelectorAll("[data-note]")].map((n) => n.textContent);
    expect(notes("old")).toEqual([
      "The on-device model was updated. Download the new one (2.6 GB) to keep dictating offline — until then, dictation uses the server.",
      "This PC has less than 8 GB of RAM. The model needs about 3 GB while dictating and may slow other apps.",
    ]);
    expect(notes("new")).toEqual([
      "This PC has less than 8 GB of RAM. The model needs about 3 GB while dictating and may slow other apps.",
    ]);
  });

  it("a download running when the screen is left shows its progress on the next visit", async () => {
    await shown();
    fireEvent.click(screen.getByRole("button", { name: "Download Parakeet" }));
    await waitFor(() => expect(bridge.liveFor(PROGRESS)).toHaveLength(1));
    cleanup();
    act(() => void bridge.deliver(PROGRESS, progress("parakeet-v3", "downloading", 63)));
    await shown();
    expect(within(rowOf("parakeet-v3")).getByText("63%")).toBeTruthy();
    expect(bridge.listens.filter((l) => l.event === PROGRESS)).toHaveLength(1);
  });
});
