// The on-device speech-model store: the display, action and note tables, the progress events, the download
// request and its generation guard, the once-per-page progress listener, and the other model requests.
// The library's wait is bounded by the suite's generous timeout (tests/support/setup.ts), not by a second.
import { waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SpeechModelDto, SpeechModelStatus } from "../../src/bindings";
import type { ModelProgress } from "../../src/stores/speechModels";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../support/recording-bridge";

type Module = typeof import("../../src/stores/speechModels");
let bridge: RecordingBridge;
let remove: () => void;
let speech: Module;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  // The store, its counter and its listener are page-wide: each test starts a fresh page.
  vi.resetModules();
  speech = await import("../../src/stores/speechModels");
}, IMPORT_TIMEOUT_MS);
afterEach(() => remove());

const store = () => speech.useSpeechModelsStore.getState();
const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const PROGRESS = "model-download-progress-event";
const CHANGED = "speech_models_changed";
/** The page's held registrations of the progress event; the change listener's are let through. */
const heldProgress = () => bridge.pendingListens.filter((p) => p.listener.event === PROGRESS);
function releaseChanges() {
  for (const p of bridge.pendingListens) if (p.listener.event === CHANGED) p.release();
}

const model = (status: SpeechModelStatus, more: Partial<SpeechModelDto> = {}): SpeechModelDto => ({
  id: "parakeet-v3",
  sizeBytes: 2_600_000_000,
  status,
  upgradeRequired: false,
  lowMemory: false,
  ...more,
});
const progress = (phase: string, percent = 40): ModelProgress => ({ percent, phase, error: null });
const event = (phase: string, more: Record<string, unknown> = {}) => ({
  model_id: "parakeet-v3",
  downloaded_bytes: 10,
  total_bytes: 100,
  percent: 10,
  phase,
  error: null,
  ...more,
});

/** A core with one model in the given status; the rest of its answers come from `overrides`. */
function core(list: () => SpeechModelDto[], overrides: Record<string, (call: InvokeCall) => unknown> = {}) {
  bridge.answer = (call) => {
    const own = overrides[call.name];
    if (own) return own(call);
    if (call.name === "speech_local_stt_available") return true;
    if (call.name === "speech_models") return list();
    return null;
  };
}

describe("the display state", () => {
  it.each<[SpeechModelStatus, string | undefined, string]>([
    ["active", "downloading", "active"],
    ["downloaded", "verifying", "downloaded"],
    ["not_downloaded", "verifying", "verifying"],
    ["needs_repair", "verifying", "verifying"],
    ["not_downloaded", "downloading", "downloading"],
    ["needs_repair", "downloading", "downloading"],
    ["needs_repair", "pending", "needs_repair"],
    ["needs_repair", undefined, "needs_repair"],
    ["not_downloaded", "pending", "download"],
    ["not_downloaded", "error", "download"],
    ["needs_repair", "error", "needs_repair"],
    ["not_downloaded", undefined, "download"],
  ])("status %s with progress %s shows %s", (status, phase, shown) => {
    expect(speech.displayState(model(status), phase ? progress(phase) : undefined)).toBe(shown);
  });
});

describe("the actions", () => {
  const other = "other-model";
  it.each<[string, Record<string, ModelProgress>, Record<string, "download" | "activate">, boolean]>([
    ["nothing", {}, {}, false],
    ["a pending download request", {}, { [other]: "download" }, true],
    ["a progress entry still pending", { [other]: progress("pending", 0) }, {}, true],
    ["a download under way", { [other]: progress("downloading") }, {}, true],
    ["a verification", { [other]: progress("verifying") }, {}, true],
    ["a failed download", { [other]: progress("error") }, {}, false],
    ["an activation", {}, { [other]: "activate" }, false],
  ])("with %s, a download runs: %s", (_, entries, pending, running) => {
    expect(speech.downloadRunning(entries, pending)).toBe(running);
  });

  it.each([
    ["active", false, ["deactivate", "delete"]],
    ["active", true, ["deactivate", "delete"]],
    ["downloaded", true, ["activate", "delete"]],
    ["needs_repair", false, ["redownload", "delete"]],
    ["needs_repair", true, ["redownload_disabled", "delete"]],
    ["download", false, ["download"]],
    ["download", true, ["download_disabled"]],
    ["downloading", false, []],
    ["verifying", true, []],
  ] as const)("%s, with a download running %s: %j", (state, running, actions) => {
    expect(speech.actionsFor(state, running)).toEqual(actions);
  });
});

describe("the notes", () => {
  const states = ["active", "downloaded", "verifying", "downloading", "needs_repair", "download"] as const;
  it.each(states)("in %s: upgrade only before an install, low memory always", (state) => {
    const upgradeShown = state === "download" || state === "needs_repair";
    const both = model("not_downloaded", { upgradeRequired: true, lowMemory: true });
    expect(speech.notesFor(both, state)).toEqual(upgradeShown ? ["upgrade", "low_memory"] : ["low_memory"]);
    expect(speech.notesFor(model("not_downloaded", { upgradeRequired: true }), state)).toEqual(upgradeShown ? ["upgrade"] : []);
    expect(speech.notesFor(model("not_downloaded"), state)).toEqual([]);
  });
});

describe("refresh", () => {
  it("asks for availability once; with none offered it reads no list and registers no listener", async () => {
    core(() => [model("active")], { speech_local_stt_available: () => false });
    await store().refresh();
    await store().refresh();
    expect(store().available).toBe(false);
    expect(calls("speech_local_stt_available")).toHaveLength(1);
    expect(calls("speech_models")).toHaveLength(0);
    expect(bridge.listens).toHaveLength(0);
  });

  it.each([
    ["the availability read", "speech_local_stt_available"],
    ["the list read", "speech_models"],
  ])("a failing %s keeps the rows and shows the failure until a read succeeds", async (_, failing) => {
    let list = [model("active")];
    core(() => list);
    await store().refresh();
    // The availability is read only while unknown: a fresh page for that case.
    if (failing === "speech_local_stt_available") speech.useSpeechModelsStore.setState({ available: null });
    list = [model("downloaded")];
    bridge.answer = (call) => {
      if (call.name === failing) throw new Error("bridge down");
      if (call.name === "speech_local_stt_available") return true;
      return list;
    };
    await store().refresh();
    expect(store().models).toEqual([model("active")]);
    expect(store().catalogError).toBe("bridge down");

    core(() => list);
    await store().refresh();
    expect(store().models).toEqual([model("downloaded")]);
    expect(store().catalogError).toBeNull();
  });

  it("registers the progress listener once; callers during the registration wait for it and then read", async () => {
    core(() => [model("not_downloaded")]);
    bridge.holdListens = true;
    const first = store().refresh();
    const second = store().refresh();
    await waitFor(() => expect(heldProgress()).toHaveLength(1));
    releaseChanges();
    await Promise.resolve();
    expect(calls("speech_models")).toHaveLength(0);
    heldProgress()[0]!.release();
    await Promise.all([first, second]);
    expect(calls("speech_models")).toHaveLength(2);
    await store().refresh();
    expect(bridge.listens.map((l) => l.event).sort()).toEqual([PROGRESS, CHANGED].sort());
  });

  it("a failed registration is forgotten: the failure shows, and the next caller registers again", async () => {
    core(() => [model("not_downloaded")]);
    bridge.holdListens = true;
    const first = store().refresh();
    await waitFor(() => expect(heldProgress()).toHaveLength(1));
    releaseChanges();
    heldProgress()[0]!.fail("listen refused");
    await first;
    expect(store().catalogError).toBe("listen refused");
    expect(calls("speech_models")).toHaveLength(0);

    bridge.holdListens = false;
    await store().refresh();
    expect(bridge.listens.map((l) => l.event).filter((e) => e === PROGRESS)).toEqual([PROGRESS, PROGRESS]);
    expect(store().catalogError).toBeNull();
    expect(store().models).toEqual([model("not_downloaded")]);
  });
});

describe("progress events", () => {
  async function downloading() {
    core(() => [model("not_downloaded")]);
    await store().refresh();
    await store().download("parakeet-v3");
    expect(store().progress["parakeet-v3"]).toEqual({ percent: 0, phase: "pending", error: null });
  }

  it("downloading and verifying update the progress entry and keep the request's entries", async () => {
    await downloading();
    const generation = store().downloadGenerations["parakeet-v3"];
    bridge.deliver(PROGRESS, event("downloading", { percent: 37 }));
    expect(store().progress["parakeet-v3"]).toEqual({ percent: 37, phase: "downloading", error: null });
    bridge.deliver(PROGRESS, event("verifying", { percent: 100 }));
    expect(store().progress["parakeet-v3"]).toEqual({ percent: 100, phase: "verifying", error: null });
    expect(store().downloadGenerations["parakeet-v3"]).toBe(generation);
  });

  it("done removes every entry of the model and reads the list again", async () => {
    let list = [model("not_downloaded")];
    core(() => list);
    await store().refresh();
    // An error under the row from before, and a request still waiting for the core's answer.
    speech.useSpeechModelsStore.setState({ errors: { "parakeet-v3": "earlier failure" } });
    const answer = deferred<null>();
    bridge.answer = (call) => (call.name === "speech_download" ? answer.promise : call.name === "speech_models" ? list : true);
    const request = store().download("parakeet-v3");
    await waitFor(() => expect(calls("speech_download")).toHaveLength(1));
    bridge.deliver(PROGRESS, event("downloading"));
    list = [model("active")];
    bridge.deliver(PROGRESS, event("done", { percent: 100 }));
    expect(store()).toMatchObject({ progress: {}, pending: {}, downloadGenerations: {}, errors: {} });
    await waitFor(() => expect(store().models).toEqual([model("active")]));
    // The late answer finds its entries taken over and leaves them alone.
    answer.resolve(null);
    expect(await request).toBe(true);
    expect(store()).toMatchObject({ progress: {}, pending: {}, downloadGenerations: {} });
  });

  it("an activation the core makes after done's re-read shows once it announces the change", async () => {
    let list = [model("not_downloaded")];
    core(() => list);
    await store().refresh();
    await store().download("parakeet-v3");
    list = [model("downloaded")];
    bridge.deliver(PROGRESS, event("done", { percent: 100 }));
    await waitFor(() => expect(store().models).toEqual([model("downloaded")]));
    list = [model("active")];
    bridge.deliver(CHANGED, null);
    await waitFor(() => expect(store().models).toEqual([model("active")]));
    expect(bridge.listens.filter((l) => l.event === CHANGED)).toHaveLength(1);
  });

  it("error sets the model's error and removes its request, keeping the failed progress entry", async () => {
    await downloading();
    bridge.deliver(PROGRESS, event("error", { percent: 12, error: "sha256 mismatch: encoder.onnx" }));
    expect(store().errors["parakeet-v3"]).toBe("sha256 mismatch: encoder.onnx");
    expect(store().progress["parakeet-v3"]).toEqual({ percent: 12, phase: "error", error: "sha256 mismatch: encoder.onnx" });
    expect(store().pending).toEqual({});
    expect(store().downloadGenerations).toEqual({});
    expect(speech.downloadRunning(store().progress, store().pending)).toBe(false);
    expect(speech.displayState(store().models[0]!, store().progress["parakeet-v3"])).toBe("download");
  });

  it("an event for a model that is not in the list changes the store only", async () => {
    await downloading();
    const before = store().models;
    bridge.deliver(PROGRESS, event("downloading", { model_id: "unknown-model", percent: 5 }));
    expect(store().progress["unknown-model"]).toEqual({ percent: 5, phase: "downloading", error: null });
    expect(store().models).toBe(before);
    expect(store().progress["parakeet-v3"]?.phase).toBe("pending");
  });
});

describe("download", () => {
  it("shows the pending entry before the core answers, and keeps following the events once it accepts", async () => {
    core(() => [model("not_downloaded")]);
    await store().refresh();
    const answer = deferred<null>();
    bridge.answer = () => answer.promise;
    const request = store().download("parakeet-v3");
    await waitFor(() => expect(calls("speech_download").map((c) => c.args)).toEqual([{ modelId: "parakeet-v3" }]));
    expect(store().pending).toEqual({ "parakeet-v3": "download" });
    expect(store().progress["parakeet-v3"]).toEqual({ percent: 0, phase: "pending", error: null });
    answer.resolve(null);
    expect(await request).toBe(true);
    expect(store().pending).toEqual({});
    expect(store().progress["parakeet-v3"]?.phase).toBe("pending");
    expect(store().downloadGenerations["parakeet-v3"]).toBe(1);
    expect(speech.downloadRunning(store().progress, store().pending)).toBe(true);
  });

  it.each([
    ["an error answer", () => Promise.reject("model download busy"), "model download busy"],
    ["a page fault", () => Promise.reject(new Error("bridge broke")), "bridge broke"],
  ])("refused by %s: the error shows, the pending progress goes, the button returns", async (_, refusal, text) => {
    core(() => [model("needs_repair")], { speech_download: refusal });
    await store().refresh();
    expect(await store().download("parakeet-v3")).toBe(false);
    expect(store()).toMatchObject({ errors: { "parakeet-v3": text }, progress: {}, pending: {}, downloadGenerations: {} });
    expect(speech.actionsFor(speech.displayState(store().models[0]!, undefined), false)).toEqual(["redownload", "delete"]);
  });

  it("a late answer after an error event does not undo the event, whether it accepted or refused", async () => {
    for (const late of [(d: ReturnType<typeof deferred<null>>) => d.resolve(null), (d: ReturnType<typeof deferred<null>>) => d.reject("too late")]) {
      core(() => [model("not_downloaded")]);
      await store().refresh();
      const answer = deferred<null>();
      bridge.answer = () => answer.promise;
      const request = store().download("parakeet-v3");
      await waitFor(() => expect(store().pending).toEqual({ "parakeet-v3": "download" }));
      bridge.deliver(PROGRESS, event("error", { error: "disk full" }));
      late(answer);
      await request;
      expect(store().errors).toEqual({ "parakeet-v3": "disk full" });
      expect(store().progress["parakeet-v3"]).toEqual({ percent: 10, phase: "error", error: "disk full" });
      expect(store()).toMatchObject({ pending: {}, downloadGenerations: {} });
    }
  });

  it("a newer request owns the entries: the older one's late refusal leaves them alone", async () => {
    core(() => [model("not_downloaded")]);
    await store().refresh();
    const answers = [deferred<null>(), deferred<null>()];
    bridge.answer = () => answers[calls("speech_download").length - 1]!.promise;
    const older = store().download("parakeet-v3");
    await waitFor(() => expect(calls("speech_download")).toHaveLength(1));
    const newer = store().download("parakeet-v3");
    await waitFor(() => expect(calls("speech_download")).toHaveLength(2));
    answers[0]!.reject("model download busy");
    expect(await older).toBe(false);
    expect(store()).toMatchObject({ pending: { "parakeet-v3": "download" }, downloadGenerations: { "parakeet-v3": 2 }, errors: {} });
    expect(store().progress["parakeet-v3"]?.phase).toBe("pending");
    answers[1]!.resolve(null);
    expect(await newer).toBe(true);
    expect(store().pending).toEqual({});
  });

  it("without a listener it registers one first, and a failed registration is the model's error", async () => {
    core(() => []);
    bridge.holdListens = true;
    const request = store().download("parakeet-v3");
    await waitFor(() => expect(heldProgress()).toHaveLength(1));
    heldProgress()[0]!.fail("listen refused");
    expect(await request).toBe(false);
    expect(store()).toMatchObject({ errors: { "parakeet-v3": "listen refused" }, pending: {}, progress: {} });
    expect(calls("speech_download")).toHaveLength(0);
  });
});

describe("activate, deactivate and delete", () => {
  it.each([
    ["activate", "speech_set_active", "activate"],
    ["deactivate", "speech_deactivate", "deactivate"],
    ["remove", "speech_delete", "delete"],
  ] as const)("%s marks the model busy until the list has been read again", async (operation, command, kind) => {
    let list = [model("downloaded")];
    const reading = deferred<SpeechModelDto[]>();
    core(() => list);
    await store().refresh();
    speech.useSpeechModelsStore.setState({ errors: { "parakeet-v3": "earlier" } });
    bridge.answer = (call) => (call.name === "speech_models" ? reading.promise : null);
    const request = store()[operation]("parakeet-v3");
    expect(store().pending).toEqual({ "parakeet-v3": kind });
    expect(store().errors).toEqual({});
    await waitFor(() => expect(calls("speech_models")).toHaveLength(2));
    expect(calls(command).map((c) => c.args)).toEqual([{ modelId: "parakeet-v3" }]);
    expect(store().pending).toEqual({ "parakeet-v3": kind });
    list = [model("active")];
    reading.resolve(list);
    expect(await request).toBe(true);
    expect(store().pending).toEqual({});
    expect(store().models).toEqual(list);
  });

  it.each([
    ["an error answer", () => Promise.reject("speech model is not downloaded: parakeet-v3"), "speech model is not downloaded: parakeet-v3"],
    ["a page fault", () => Promise.reject(new Error("bridge broke")), "bridge broke"],
  ])("refused by %s: the text shows under the row and the list is not read again", async (_, refusal, text) => {
    core(() => [model("downloaded")], { speech_set_active: refusal });
    await store().refresh();
    expect(await store().activate("parakeet-v3")).toBe(false);
    expect(store()).toMatchObject({ errors: { "parakeet-v3": text }, pending: {} });
    expect(calls("speech_models")).toHaveLength(1);
  });
});
