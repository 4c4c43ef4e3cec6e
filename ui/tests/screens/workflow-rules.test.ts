// The Workflows screen's and the editor's rules apart from their views: copies, languages, speech-model
// options, tone and translation choices, the may-save rule, provider labels and the last-run receipt.
import { describe, expect, it } from "vitest";
import type { LastRunReceipt, ModelCatalogEntry, ModelRef, ProviderId, WorkflowPayload } from "../../src/bindings";
import { lookup as t } from "../../src/i18n";
import { menuPosition } from "../../src/screens/workflows/WorkflowRow";
import { providerLabel } from "../../src/screens/workflows/providers";
import { receiptAge, receiptChips } from "../../src/screens/workflows/receipt";
import {
  LANGUAGES,
  TONE_OFF,
  blankWorkflow,
  chooseSpeech,
  chooseTone,
  chooseToneStyle,
  chooseTranslate,
  duplicateWorkflow,
  keptProviderChoice,
  languageLabel,
  maySave,
  setTranslate,
  speechOptions,
  speechValue,
  submitted,
  toneChoices,
  toneShown,
  translateChoices,
  translateShown,
} from "../../src/screens/workflows/workingCopy";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const explicit = (provider: ProviderId, model_id: string): ModelRef => ({ Explicit: { provider, model_id } });
const workflow = (fields: Partial<WorkflowPayload> = {}): WorkflowPayload => ({ ...blankWorkflow(), displayName: "W", ...fields });

describe("working copies", () => {
  it("a blank copy is a fresh user workflow with the defaults", () => {
    const a = blankWorkflow();
    const { id, ...rest } = a;
    expect(id).toMatch(UUID);
    expect(blankWorkflow().id).not.toBe(id);
    expect(rest).toEqual({
      kind: "UserDefined",
      displayName: "",
      iconSystemName: "mic.fill",
      sourceLanguage: "auto",
      sttModel: "UseDefault",
      toneStyleId: null,
      toneModel: "UseDefault",
      translateModel: null,
      translateTargetLanguage: null,
      behaviorFlags: { useDictionary: true, realtime: false },
      cachedPromptVersion: null,
      addedFromCatalogAt: null,
    });
  });

  it("a duplicate of a built-in is a user workflow with a new id and ' copy', and keeps models, style and flags", () => {
    const shipped: WorkflowPayload = {
      id: "formal",
      kind: { Shipped: { seed_id: "formal" } },
      displayName: "Formal",
      iconSystemName: "doc.text",
      sourceLanguage: "german",
      sttModel: explicit("Deepgram", "nova-3"),
      toneStyleId: "formal",
      toneModel: explicit("Anthropic", "claude-x"),
      translateModel: "UseDefault",
      translateTargetLanguage: "french",
      behaviorFlags: { useDictionary: false, realtime: true },
      cachedPromptVersion: 7,
      addedFromCatalogAt: 1700000000,
    };
    const copy = duplicateWorkflow(shipped);
    expect(copy.id).toMatch(UUID);
    expect(copy).toEqual({
      ...shipped,
      id: copy.id,
      kind: "UserDefined",
      displayName: "Formal copy",
      cachedPromptVersion: null,
      addedFromCatalogAt: null,
    });
    // Editing the copy's nested records leaves the original alone.
    copy.behaviorFlags.realtime = false;
    expect(shipped.behaviorFlags.realtime).toBe(true);
  });
});

describe("languages", () => {
  it("offers the 37 values in the editor's order, russian last, with their labels", () => {
    expect(LANGUAGES).toHaveLength(37);
    expect(new Set(LANGUAGES).size).toBe(37);
    expect(LANGUAGES.slice(0, 4)).toEqual(["auto", "english", "ukrainian", "spanish"]);
    expect(LANGUAGES.at(-1)).toBe("russian");
    expect(LANGUAGES.map((l) => languageLabel(l, "Auto-detect")).slice(0, 3)).toEqual(["Auto-detect", "English", "Ukrainian"]);
    expect(languageLabel("vietnamese", "Auto-detect")).toBe("Vietnamese");
  });
});

const entry = (fields: Partial<ModelCatalogEntry>): ModelCatalogEntry => ({
  provider: "NuvekCloud",
  display_name: "Cloud",
  model_id: "m",
  meta_key: "",
  pills: [],
  source: "nuvek",
  has_key: true,
  is_available: true,
  ...fields,
});

describe("speech-model options", () => {
  const catalogue = [
    entry({ provider: "LocalParakeet", display_name: "Parakeet", model_id: "parakeet-v3", meta_key: "localProfile", pills: ["Local"] }),
    entry({ provider: "NuvekCloud", display_name: "Nuvek Cloud", model_id: "cloud", meta_key: "cloudSelfHosted" }),
    entry({ provider: "OpenAI", display_name: "OpenAI", model_id: "gpt-transcribe", source: "byok", has_key: false, pills: ["BYOK"] }),
    entry({ provider: "Deepgram", display_name: "Deepgram", model_id: "nova-3", source: "byok" }),
    entry({ provider: { CustomOpenAICompat: "https://my.example/v1" }, display_name: "Mine", model_id: "whisper", source: "custom" }),
  ];

  it("groups catalogue entries and gives each its value and key reason", () => {
    const options = speechOptions(catalogue, "UseDefault");
    expect(options.map((o) => [o.value, o.group, o.reason])).toEqual([
      ["", "default", null],
      ["LocalParakeet|parakeet-v3", "local", null],
      ["NuvekCloud|cloud", "cloud", null],
      ["OpenAI|gpt-transcribe", "byok", "needs_key"],
      ["Deepgram|nova-3", "byok", null],
      ["custom:https://my.example/v1|whisper", "cloud", null],
    ]);
    expect(options[1]).toMatchObject({ name: "Parakeet", metaKey: "localProfile", pills: ["Local"] });
  });

  // The reasons in their order of precedence: each row is decided by the first rule that applies to it.
  it.each<[string, ModelCatalogEntry[] | null, ModelRef, string, string | null]>([
    ["LocalParakeet takes its catalogue option's reason", [entry({ provider: "LocalParakeet", model_id: "p", has_key: false })], explicit("LocalParakeet", "old"), "Local Parakeet · old", "needs_key"],
    ["LocalParakeet with a runnable option has none", [entry({ provider: "LocalParakeet", model_id: "p" })], explicit("LocalParakeet", "old"), "Local Parakeet · old", null],
    ["a keyless option of the provider wins over uses_default", [entry({ provider: "Anthropic", model_id: "a", has_key: false })], explicit("Anthropic", "b"), "Anthropic (BYOK) · b", "needs_key"],
    ["no catalogue: no reason", null, explicit("Google", "g"), "Google (BYOK) · g", null],
    ["no catalogue: no reason even for an unknown provider", null, explicit("AppleFoundation", "x"), "Apple Foundation · x", null],
    ["Google falls back to Default", [], explicit("Google", "g"), "Google (BYOK) · g", "uses_default"],
    ["a custom endpoint falls back to Default", [], explicit({ CustomOpenAICompat: "https://e.example" }, "w"), "Custom: https://e.example · w", "uses_default"],
    ["uses_default wins over a runnable option of the provider", [entry({ provider: "Anthropic", model_id: "a" })], explicit("Anthropic", "b"), "Anthropic (BYOK) · b", "uses_default"],
    ["another model of a listed provider has none", [entry({ provider: "Deepgram", model_id: "nova-3" })], explicit("Deepgram", "nova-2"), "Deepgram (BYOK) · nova-2", null],
    ["a provider the catalogue does not know", [], explicit("LocalWhisper", "large"), "Local Whisper · large", "no_engine"],
  ])("current option: %s", (_, stt, stored, name, reason) => {
    const options = speechOptions(stt, stored);
    const current = options.filter((o) => o.group === "current");
    expect(current).toEqual([expect.objectContaining({ name, reason, metaKey: "", pills: [] })]);
  });

  it("adds no current option for a stored choice that the catalogue lists, nor for the default", () => {
    expect(speechOptions(catalogue, explicit("Deepgram", "nova-3")).some((o) => o.group === "current")).toBe(false);
    expect(speechOptions(catalogue, "UseDefault").some((o) => o.group === "current")).toBe(false);
    expect(speechOptions(null, "UseDefault").map((o) => o.group)).toEqual(["default"]);
  });

  it("shows the stored value and turns a choice back into a model reference", () => {
    const stored = explicit({ CustomOpenAICompat: "https://old.example" }, "w");
    const options = speechOptions(catalogue, stored);
    expect(speechValue(stored)).toBe("custom:https://old.example|w");
    expect(speechValue("UseDefault")).toBe("");
    expect(chooseSpeech(options, "custom:https://old.example|w")).toEqual(stored);
    expect(chooseSpeech(options, "custom:https://my.example/v1|whisper")).toEqual(
      explicit({ CustomOpenAICompat: "https://my.example/v1" }, "whisper"),
    );
    expect(chooseSpeech(options, "")).toBe("UseDefault");
    expect(chooseSpeech(options, "Gone|x")).toBe("UseDefault");
  });
});

describe("tone provider", () => {
  it("offers off, the default and the keyed providers, unavailable without a key", () => {
    expect(toneChoices({ Anthropic: true })).toEqual([
      { value: TONE_OFF, name: "Off — raw transcription", available: true },
      { value: "", name: "Nuvek Default", available: true },
      { value: "OpenAI", name: "OpenAI", available: false },
      { value: "Anthropic", name: "Anthropic", available: true },
    ]);
  });

  it.each<[string, Partial<WorkflowPayload>, string]>([
    ["tone off", { toneStyleId: "none", toneModel: null }, TONE_OFF],
    ["tone off wins over a model", { toneStyleId: "none", toneModel: explicit("OpenAI", "x") }, TONE_OFF],
    ["no tone model", { toneStyleId: "formal", toneModel: null }, ""],
    ["the default model", { toneModel: "UseDefault" }, ""],
    ["an explicit provider", { toneModel: explicit("Anthropic", "c") }, "Anthropic"],
    ["a provider not offered", { toneModel: explicit("Google", "g") }, "Google"],
    ["a custom endpoint", { toneModel: explicit({ CustomOpenAICompat: "https://t.example" }, "m") }, "custom:https://t.example"],
  ])("shows %s", (_, fields, shown) => {
    expect(toneShown(workflow(fields))).toBe(shown);
  });

  it.each<[string, Partial<WorkflowPayload>, string, Partial<WorkflowPayload>]>([
    ["off", { toneStyleId: "email", toneModel: "UseDefault" }, TONE_OFF, { toneStyleId: "none", toneModel: null }],
    ["the default after off", { toneStyleId: "none", toneModel: null }, "", { toneStyleId: null, toneModel: "UseDefault" }],
    ["the default keeps a style", { toneStyleId: "email", toneModel: explicit("OpenAI", "x") }, "", { toneStyleId: "email", toneModel: "UseDefault" }],
    ["OpenAI after off", { toneStyleId: "none", toneModel: null }, "OpenAI", { toneStyleId: null, toneModel: explicit("OpenAI", "gpt-5.4-nano") }],
    ["Anthropic keeps a style", { toneStyleId: "slack", toneModel: "UseDefault" }, "Anthropic", { toneStyleId: "slack", toneModel: explicit("Anthropic", "claude-haiku-5-5") }],
    ["the kept provider again", { toneStyleId: "slack", toneModel: explicit("Google", "g-1") }, "Google", { toneStyleId: "slack", toneModel: explicit("Google", "g-1") }],
  ])("choosing %s", (_, before, value, after) => {
    expect(chooseTone(workflow(before), value)).toEqual(workflow({ ...before, ...after, id: expect.any(String) }));
  });

  it("keeps a stored provider it does not offer as an extra choice, and none for an offered one", () => {
    const choices = toneChoices({});
    expect(keptProviderChoice(explicit("Google", "g"), choices)).toEqual({ value: "Google", name: "Google (BYOK)", available: true });
    expect(keptProviderChoice(explicit({ CustomOpenAICompat: "https://t.example" }, "m"), choices)).toMatchObject({
      value: "custom:https://t.example",
      name: "Custom: https://t.example",
    });
    expect(keptProviderChoice(explicit("OpenAI", "gpt-4"), choices)).toBeNull();
    expect(keptProviderChoice("UseDefault", choices)).toBeNull();
  });

  it("a style chosen while no tone model is set brings the default model; the empty style clears", () => {
    expect(chooseToneStyle(workflow({ toneModel: null }), "casual")).toMatchObject({ toneStyleId: "casual", toneModel: "UseDefault" });
    const keyed = explicit("OpenAI", "x");
    expect(chooseToneStyle(workflow({ toneModel: keyed }), "casual")).toMatchObject({ toneModel: keyed });
    expect(chooseToneStyle(workflow({ toneStyleId: "casual", toneModel: null }), "")).toMatchObject({ toneStyleId: null, toneModel: null });
  });
});

describe("translation", () => {
  it("switches on with english by default, and off then on restores english, not the earlier target", () => {
    const on = setTranslate(workflow(), true);
    expect(on).toMatchObject({ translateModel: "UseDefault", translateTargetLanguage: "english" });
    const german = setTranslate(workflow({ translateTargetLanguage: "german" }), true);
    expect(german.translateTargetLanguage).toBe("german");
    const offAgain = setTranslate(german, false);
    expect(offAgain).toMatchObject({ translateModel: null, translateTargetLanguage: null });
    expect(setTranslate(offAgain, true).translateTargetLanguage).toBe("english");
  });

  it("offers the default and OpenAI, and sets the fixed model id", () => {
    expect(translateChoices({ OpenAI: true })).toEqual([
      { value: "", name: "Nuvek Default", available: true },
      { value: "OpenAI", name: "OpenAI", available: true },
    ]);
    expect(translateChoices({})[1]!.available).toBe(false);
    const w = workflow({ translateModel: "UseDefault", translateTargetLanguage: "english" });
    expect(chooseTranslate(w, "OpenAI").translateModel).toEqual(explicit("OpenAI", "gpt-5-mini"));
    expect(chooseTranslate(chooseTranslate(w, "OpenAI"), "").translateModel).toBe("UseDefault");
    // A stored provider other than OpenAI shows as itself and stays when chosen again.
    const anthropic = workflow({ translateModel: explicit("Anthropic", "c") });
    expect(translateShown(anthropic)).toBe("Anthropic");
    expect(chooseTranslate(anthropic, "Anthropic")).toBe(anthropic);
  });
});

describe("may the working copy be saved", () => {
  it.each<[string, Partial<WorkflowPayload>, boolean, boolean]>([
    ["a named blank workflow", {}, false, true],
    ["a name of spaces", { displayName: "   " }, false, false],
    ["while a save is under way", {}, true, false],
    ["an explicit speech model without a model id", { sttModel: explicit("Deepgram", "") }, false, false],
    ["an explicit tone model without a model id", { toneModel: explicit("OpenAI", "") }, false, false],
    ["an explicit translation model without a model id", { translateModel: explicit("OpenAI", "") }, false, false],
    ["a style with no tone model", { toneStyleId: "formal", toneModel: null }, false, false],
    ["tone off with no tone model", { toneStyleId: "none", toneModel: null }, false, true],
    ["an empty style with no tone model", { toneStyleId: "", toneModel: null }, false, true],
    ["no style and no tone model", { toneStyleId: null, toneModel: null }, false, true],
  ])("%s", (_, fields, saving, expected) => {
    expect(maySave(workflow(fields), saving)).toBe(expected);
  });

  it("submits the name trimmed and everything else unchanged", () => {
    const w = workflow({ displayName: "  Email  ", toneStyleId: "srv-1" });
    expect(submitted(w)).toEqual({ ...w, displayName: "Email" });
  });
});

describe("provider labels", () => {
  it.each<[unknown, string]>([
    ["NuvekOpenAI", "Nuvek · OpenAI"],
    ["LocalQwen3ASR", "Local Qwen3 ASR"],
    ["ElevenLabs", "ElevenLabs (BYOK)"],
    [{ CustomOpenAICompat: "https://x.example/v1" }, "Custom: https://x.example/v1"],
    ["SomethingNew", "SomethingNew"],
  ])("%j reads %j", (provider, label) => {
    expect(providerLabel(provider)).toBe(label);
  });
});

describe("the last-run receipt", () => {
  const receipt = (fields: Partial<LastRunReceipt> = {}): LastRunReceipt => ({
    workflowId: null,
    stt: "server-ws",
    tone: null,
    toneStyle: null,
    translateTarget: null,
    sttLatencyMs: null,
    formatLatencyMs: null,
    totalMs: null,
    finishedAt: "2026-12-16T10:00:00Z",
    textChars: 0,
    ...fields,
  });

  it("shows every chip in order when every value is there", () => {
    const full = receipt({ tone: "openai", toneStyle: "formal", translateTarget: "uk", sttLatencyMs: 120, formatLatencyMs: 340, totalMs: 900, textChars: 42 });
    expect(receiptChips(full, t)).toEqual([
      "STT: server-ws",
      "Tone: openai",
      "formal",
      "→ UK",
      "STT 120ms",
      "fmt 340ms",
      "Total 900ms",
      "42 chars",
    ]);
  });

  it.each<[string, Partial<LastRunReceipt>, string[]]>([
    ["only the recogniser and the length", {}, ["STT: server-ws", "0 chars"]],
    ["the total from the stages when the core has none", { sttLatencyMs: 100, formatLatencyMs: null }, ["STT: server-ws", "STT 100ms", "Total 100ms", "0 chars"]],
    ["the core's total over the stages' sum", { sttLatencyMs: 100, formatLatencyMs: 50, totalMs: 400 }, ["STT: server-ws", "STT 100ms", "fmt 50ms", "Total 400ms", "0 chars"]],
    ["zero latencies shown, a zero total not", { sttLatencyMs: 0, formatLatencyMs: 0 }, ["STT: server-ws", "STT 0ms", "fmt 0ms", "0 chars"]],
    ["a zero core total not shown, even with stages", { sttLatencyMs: 10, totalMs: 0 }, ["STT: server-ws", "STT 10ms", "0 chars"]],
  ])("%s", (_, fields, chips) => {
    expect(receiptChips(receipt(fields), t)).toEqual(chips);
  });

  it.each<[number, string]>([
    [0, "just now"],
    [59_000, "just now"],
    [59_999, "just now"],
    [60_000, "1 min ago"],
    [3_599_999, "59 min ago"],
    [3_600_000, "1 h ago"],
    [2 * 86_400_000, "48 h ago"],
  ])("%i ms after the run reads %s", (elapsed, text) => {
    const finished = "2026-12-16T10:00:00.000Z";
    expect(receiptAge(finished, Date.parse(finished) + elapsed, t)).toBe(text);
  });
});

describe("the right-click menu's position", () => {
  it.each<[string, [number, number], { width: number; height: number } | undefined, { left: number; top: number }]>([
    ["at the pointer, away from the edges", [100, 200], undefined, { left: 100, top: 200 }],
    ["kept 160 and 130 px from the right and bottom edges", [1090, 710], undefined, { left: 940, top: 590 }],
    ["a menu larger than that room keeps its own size inside", [1090, 710], { width: 210, height: 150 }, { left: 890, top: 570 }],
    ["a smaller menu still keeps the fixed room", [1090, 710], { width: 120, height: 100 }, { left: 940, top: 590 }],
  ])("%s", (_, [x, y], size, at) => {
    expect(menuPosition(x, y, 1100, 720, size)).toEqual(at);
  });
});
