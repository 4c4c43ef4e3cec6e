// The model catalogue and provider-key store: coalesced catalogue readings, all-or-nothing key state, the writes'
// answers and the once-per-page listeners.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelCatalog } from "../../src/bindings";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../support/recording-bridge";

type Module = typeof import("../../src/stores/models");
let bridge: RecordingBridge;
let remove: () => void;
let models: Module;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  // The store and its listener flags are module-wide: each test starts a fresh page.
  vi.resetModules();
  models = await import("../../src/stores/models");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  remove();
  vi.restoreAllMocks();
});

const store = () => models.useModelsStore.getState();
const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const catalog = (id: string): ModelCatalog => ({
  stt: [
    {
      provider: "OpenAI",
      display_name: id,
      model_id: id,
      meta_key: "",
      pills: [],
      source: "byok",
      has_key: true,
      is_available: true,
    },
  ],
  tone: [],
  translate: [],
});

describe("refreshCatalog", () => {
  it("coalesces three calls into two readings, and every caller completes after the second", async () => {
    const answers = [deferred<ModelCatalog>(), deferred<ModelCatalog>()];
    bridge.answer = (call) => (call.name === "models_catalog" ? answers[calls("models_catalog").length - 1]!.promise : null);
    const done: number[] = [];
    const first = store().refreshCatalog().then(() => done.push(1));
    const second = store().refreshCatalog().then(() => done.push(2));
    const third = store().refreshCatalog().then(() => done.push(3));
    expect(calls("models_catalog")).toHaveLength(1);
    expect(store().catalogLoading).toBe(true);

    answers[0]!.resolve(catalog("first"));
    await vi.waitFor(() => expect(calls("models_catalog")).toHaveLength(2));
    expect(done).toEqual([]);
    expect(store().catalog).toEqual(catalog("first"));

    answers[1]!.resolve(catalog("second"));
    await Promise.all([first, second, third]);
    expect(done.sort()).toEqual([1, 2, 3]);
    expect(calls("models_catalog")).toHaveLength(2);
    expect(store().catalog).toEqual(catalog("second"));
    expect(store().catalogLoading).toBe(false);

    // Once the reading has ended, the next request starts a fresh one.
    bridge.answer = () => catalog("third");
    await store().refreshCatalog();
    expect(calls("models_catalog")).toHaveLength(3);
    expect(store().catalog).toEqual(catalog("third"));
  });

  it.each([
    ["an error answer", () => Promise.reject("catalogue offline"), "catalogue offline"],
    ["a page fault", () => Promise.reject(new Error("bridge broke")), "Error: bridge broke"],
  ])("keeps the last good catalogue after %s", async (_, failing, text) => {
    bridge.answer = () => catalog("good");
    await store().refreshCatalog();
    bridge.answer = failing;
    await store().refreshCatalog();
    expect(store().catalog).toEqual(catalog("good"));
    expect(store().catalogError).toBe(text);
    expect(store().catalogLoading).toBe(false);

    bridge.answer = () => catalog("again");
    await store().refreshCatalog();
    expect(store().catalogError).toBeNull();
  });
});

describe("refresh of the key state", () => {
  const status = (keys: Record<string, boolean | string>) => (call: InvokeCall) => {
    if (call.name !== "byok_get_status") return null;
    const v = keys[call.args.provider as string];
    if (typeof v === "string") throw v;
    return { has_key: v ?? false };
  };

  it("asks every provider at once and takes all the answers", async () => {
    bridge.answer = status({ OpenAI: true, Anthropic: false, Deepgram: true, ElevenLabs: false });
    const refreshing = store().refresh();
    expect(store().loading).toBe(true);
    expect(calls("byok_get_status").map((c) => c.args)).toEqual(models.BYOK_PROVIDERS.map((p) => ({ provider: p.id })));
    await refreshing;
    expect(store()).toMatchObject({
      hasKey: { OpenAI: true, Anthropic: false, Deepgram: true, ElevenLabs: false },
      loading: false,
      error: null,
    });
  });

  it("leaves hasKey unchanged when one provider fails, and shows the first failure in list order", async () => {
    bridge.answer = status({ OpenAI: true, Anthropic: true, Deepgram: true, ElevenLabs: true });
    await store().refresh();
    bridge.answer = status({ OpenAI: false, Anthropic: false, Deepgram: "keyring locked", ElevenLabs: "no keyring" });
    await store().refresh();
    expect(store()).toMatchObject({
      hasKey: { OpenAI: true, Anthropic: true, Deepgram: true, ElevenLabs: true },
      loading: false,
      error: "keyring locked",
    });
  });
});

describe("the key writes", () => {
  it("set and delete answer true and clear the error, or false with the core's text, and change no state", async () => {
    bridge.answer = (call) => {
      if (call.name === "byok_set" && call.args.key === "bad") throw "key rejected";
      if (call.name === "byok_delete") throw "not stored";
      return null;
    };
    expect(await store().setKey("OpenAI", "bad")).toBe(false);
    expect(store().error).toBe("key rejected");
    expect(await store().setKey("OpenAI", "sk-good")).toBe(true);
    expect(store().error).toBeNull();
    expect(await store().deleteKey("Anthropic")).toBe(false);
    expect(store().error).toBe("not stored");
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ["byok_set", { provider: "OpenAI", key: "bad" }],
      ["byok_set", { provider: "OpenAI", key: "sk-good" }],
      ["byok_delete", { provider: "Anthropic" }],
    ]);
    expect(store().hasKey).toEqual({});
  });

  it("test sends null for no candidate, hands back the result and leaves the error as it was", async () => {
    bridge.answer = (call) => {
      if (call.name === "byok_delete") throw "earlier failure";
      if (call.args.candidate === "boom") throw "network down";
      return { ok: false, message: "401" };
    };
    await store().deleteKey("OpenAI");
    expect(await store().testKey("OpenAI")).toEqual({ ok: false, message: "401" });
    expect(store().error).toBe("earlier failure");
    expect(await store().testKey("Deepgram", "boom")).toBeNull();
    expect(store().error).toBe("network down");
    expect(calls("byok_test").map((c) => c.args)).toEqual([
      { provider: "OpenAI", candidate: null },
      { provider: "Deepgram", candidate: "boom" },
    ]);
  });
});

describe("the listeners", () => {
  it("are installed once; byok_changed re-reads keys and catalogue, speech_models_changed the catalogue", async () => {
    bridge.answer = (call) => (call.name === "models_catalog" ? catalog("x") : { has_key: true });
    await store().refresh();
    await store().refresh();
    expect(bridge.listens.map((l) => l.event).sort()).toEqual(["byok_changed", "speech_models_changed"]);

    bridge.calls.length = 0;
    bridge.deliver("byok_changed", "nuvek.openai");
    await vi.waitFor(() => expect(store().catalog).toEqual(catalog("x")));
    expect(calls("byok_get_status")).toHaveLength(4);
    expect(calls("models_catalog")).toHaveLength(1);

    bridge.calls.length = 0;
    bridge.deliver("speech_models_changed", null);
    await vi.waitFor(() => expect(calls("models_catalog")).toHaveLength(1));
    expect(calls("byok_get_status")).toHaveLength(0);
  });

  it("a listener whose installation failed is tried again by the next refresh", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer = () => ({ has_key: false });
    bridge.holdListens = true;
    const refreshing = store().refresh();
    const [byok, speech] = bridge.pendingListens;
    byok!.fail("refused");
    speech!.release();
    await refreshing;
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("models: byok_changed listener failed:", "refused"));

    await store().refresh();
    expect(bridge.listens.map((l) => l.event)).toEqual(["byok_changed", "speech_models_changed", "byok_changed"]);
  });
});
