// The workflow editor's rules, apart from its view: the blank and duplicated working copies, the languages, the
// speech-model options, the fixed tone and translation choices and what choosing each does, and when a working
// copy may be saved. A stored value that none of the choices offers is kept as it is until the user picks
// another choice in that drop-down.
import type { Language, ModelCatalogEntry, ModelRef, ProviderId, WorkflowPayload } from "../../bindings";
import { BYOK_PROVIDERS } from "../../stores/models";
import { customEndpointUrl, providerLabel, providerValue } from "./providers";

export function blankWorkflow(): WorkflowPayload {
  return {
    id: crypto.randomUUID(),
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
  };
}

/** A user copy of any workflow, built-in ones included, with their models, style and flags. */
export function duplicateWorkflow(workflow: WorkflowPayload): WorkflowPayload {
  return {
    ...structuredClone(workflow),
    id: crypto.randomUUID(),
    kind: "UserDefined",
    displayName: `${workflow.displayName} copy`,
    addedFromCatalogAt: null,
    cachedPromptVersion: null,
  };
}

// ---- languages ---------------------------------------------------------------------------------------------

/** The editor's own order: the most asked-for first. */
export const LANGUAGES: readonly Language[] = [
  "auto", "english", "ukrainian", "spanish", "french", "german", "italian", "portuguese", "dutch", "polish",
  "czech", "slovak", "slovenian", "croatian", "bulgarian", "romanian", "hungarian", "greek", "finnish", "swedish",
  "danish", "estonian", "latvian", "lithuanian", "maltese", "japanese", "chinese", "korean", "arabic", "turkish",
  "hindi", "vietnamese", "thai", "indonesian", "norwegian", "hebrew", "russian",
];

export const TARGET_LANGUAGES: readonly Language[] = LANGUAGES.filter((l) => l !== "auto");

/** A language's name; the same in every interface language, except "auto". */
export function languageLabel(language: string, autoLabel: string): string {
  if (language === "auto") return autoLabel;
  return language.charAt(0).toUpperCase() + language.slice(1);
}

// ---- model references --------------------------------------------------------------------------------------

type Explicit = { provider: ProviderId; model_id: string };

export function explicitOf(ref: ModelRef | null | undefined): Explicit | null {
  if (ref === null || ref === undefined || typeof ref !== "object") return null;
  const inner = (ref as { Explicit?: unknown }).Explicit;
  return typeof inner === "object" && inner !== null ? (inner as Explicit) : null;
}

const explicit = (provider: ProviderId, modelId: string): ModelRef => ({ Explicit: { provider, model_id: modelId } });

/** The value of a model choice: the provider's value, "|", and the model id. */
export function modelValue(provider: ProviderId, modelId: string): string {
  return `${providerValue(provider)}|${modelId}`;
}

// ---- speech model ------------------------------------------------------------------------------------------

export type SpeechGroup = "default" | "local" | "cloud" | "byok" | "current";
export type SpeechReason = "needs_key" | "no_engine" | "uses_default" | null;

export type SpeechOption = {
  value: string;
  provider: ProviderId | null;
  modelId: string;
  name: string;
  metaKey: string;
  pills: string[];
  group: SpeechGroup;
  reason: SpeechReason;
};

/** Named providers that dictation on this system cannot use for speech: a choice of them falls back to Default. */
const USES_DEFAULT = new Set(["AppleFoundation", "AppleTranslation", "LocalEuroLLM", "LocalQwen3", "Anthropic", "Google"]);

/**
 * The speech-model options: the default, one per catalogue entry, and, for a stored choice the catalogue does
 * not list, one "current" option that keeps it choosable and says why it may not run.
 */
export function speechOptions(stt: readonly ModelCatalogEntry[] | null | undefined, sttModel: ModelRef | null): SpeechOption[] {
  const options: SpeechOption[] = [
    { value: "", provider: null, modelId: "", name: "", metaKey: "", pills: [], group: "default", reason: null },
  ];
  for (const entry of stt ?? []) {
    const group: SpeechGroup = entry.provider === "LocalParakeet" ? "local" : entry.source === "byok" ? "byok" : "cloud";
    options.push({
      value: modelValue(entry.provider, entry.model_id),
      provider: entry.provider,
      modelId: entry.model_id,
      name: entry.display_name,
      metaKey: entry.meta_key,
      pills: entry.pills,
      group,
      reason: entry.has_key ? null : "needs_key",
    });
  }
  const stored = explicitOf(sttModel);
  if (stored) {
    const value = modelValue(stored.provider, stored.model_id);
    if (!options.some((o) => o.value === value)) {
      options.push({
        value,
        provider: stored.provider,
        modelId: stored.model_id,
        name: `${providerLabel(stored.provider)} · ${stored.model_id}`,
        metaKey: "",
        pills: [],
        group: "current",
        reason: currentReason(stored.provider, options, stt !== null && stt !== undefined),
      });
    }
  }
  return options;
}

function currentReason(provider: ProviderId, options: readonly SpeechOption[], haveCatalog: boolean): SpeechReason {
  const key = providerValue(provider);
  const same = options.filter((o) => o.provider !== null && providerValue(o.provider) === key);
  if (provider === "LocalParakeet" && same.length > 0) return same[0]!.reason;
  if (same.some((o) => o.reason === "needs_key")) return "needs_key";
  if (!haveCatalog) return null;
  if (customEndpointUrl(provider) !== null || (typeof provider === "string" && USES_DEFAULT.has(provider))) {
    return "uses_default";
  }
  if (same.length > 0) return null;
  return "no_engine";
}

/** The drop-down's shown value: empty for the default. */
export function speechValue(sttModel: ModelRef | null): string {
  const stored = explicitOf(sttModel);
  return stored ? modelValue(stored.provider, stored.model_id) : "";
}

export function chooseSpeech(options: readonly SpeechOption[], value: string): ModelRef {
  const option = value === "" ? undefined : options.find((o) => o.value === value);
  if (!option || option.provider === null) return "UseDefault";
  return explicit(option.provider, option.modelId);
}

// ---- tone --------------------------------------------------------------------------------------------------

export const TONE_OFF = "__tone_off__";
/** The tone style id that switches the rewrite off. */
export const TONE_STYLE_NONE = "none";

export type Choice = { value: string; name: string; available: boolean };

export function toneModelId(provider: string): string {
  return provider === "Anthropic" ? "claude-haiku-5-5" : "gpt-5.4-nano";
}
export const TRANSLATE_MODEL_ID = "gpt-5-mini";

export function toneChoices(hasKey: Record<string, boolean>): Choice[] {
  return [
    { value: TONE_OFF, name: "Off — raw transcription", available: true },
    { value: "", name: "Nuvek Default", available: true },
    ...BYOK_PROVIDERS.filter((p) => p.active && (p.id === "OpenAI" || p.id === "Anthropic")).map((p) => ({
      value: p.id,
      name: p.name,
      available: hasKey[p.id] === true,
    })),
  ];
}

export function translateChoices(hasKey: Record<string, boolean>): Choice[] {
  return [
    { value: "", name: "Nuvek Default", available: true },
    ...BYOK_PROVIDERS.filter((p) => p.active && p.id === "OpenAI").map((p) => ({
      value: p.id,
      name: p.name,
      available: hasKey[p.id] === true,
    })),
  ];
}

/**
 * A stored provider that the fixed choices do not offer (an explicit provider other than those, a custom
 * endpoint): the extra choice that shows it and keeps it. Null when the stored value is one of the choices.
 */
export function keptProviderChoice(ref: ModelRef | null, choices: readonly Choice[]): Choice | null {
  const stored = explicitOf(ref);
  if (!stored) return null;
  const value = providerValue(stored.provider);
  if (typeof stored.provider === "string" && choices.some((c) => c.value === value)) return null;
  return { value, name: providerLabel(stored.provider), available: true };
}

/** The tone provider shown: off, the default, an offered provider, or the kept stored provider. */
export function toneShown(w: WorkflowPayload): string {
  if (w.toneStyleId === TONE_STYLE_NONE) return TONE_OFF;
  const stored = explicitOf(w.toneModel);
  return stored ? providerValue(stored.provider) : "";
}

export function chooseTone(w: WorkflowPayload, value: string): WorkflowPayload {
  if (value === TONE_OFF) return { ...w, toneModel: null, toneStyleId: TONE_STYLE_NONE };
  const styleOn = w.toneStyleId === TONE_STYLE_NONE ? null : w.toneStyleId;
  if (value === "") return { ...w, toneModel: "UseDefault", toneStyleId: styleOn };
  // The stored provider chosen again keeps its stored model, whatever it is.
  const stored = explicitOf(w.toneModel);
  if (stored && value === providerValue(stored.provider)) return { ...w, toneStyleId: styleOn };
  return { ...w, toneModel: explicit(value as ProviderId, toneModelId(value)), toneStyleId: styleOn };
}

export const BUILT_IN_TONE_STYLES = ["formal", "casual", "email", "slack", "bullet", "cleanup"] as const;

export function chooseToneStyle(w: WorkflowPayload, id: string): WorkflowPayload {
  if (id === "") return { ...w, toneStyleId: null };
  return { ...w, toneStyleId: id, toneModel: w.toneModel === null ? "UseDefault" : w.toneModel };
}

// ---- translation -------------------------------------------------------------------------------------------

export function setTranslate(w: WorkflowPayload, on: boolean): WorkflowPayload {
  if (!on) return { ...w, translateModel: null, translateTargetLanguage: null };
  return { ...w, translateModel: "UseDefault", translateTargetLanguage: w.translateTargetLanguage ?? "english" };
}

export function translateShown(w: WorkflowPayload): string {
  const stored = explicitOf(w.translateModel);
  return stored ? providerValue(stored.provider) : "";
}

export function chooseTranslate(w: WorkflowPayload, value: string): WorkflowPayload {
  if (value === "") return { ...w, translateModel: "UseDefault" };
  if (value === translateShown(w)) return w;
  return { ...w, translateModel: explicit(value as ProviderId, TRANSLATE_MODEL_ID) };
}

// ---- saving ------------------------------------------------------------------------------------------------

/** The core's own checks, made before it is asked, so that Save is offered only when it can succeed. */
export function maySave(w: WorkflowPayload, saving: boolean): boolean {
  if (w.displayName.trim() === "" || saving) return false;
  for (const ref of [w.sttModel, w.toneModel, w.translateModel]) {
    const stored = explicitOf(ref);
    if (stored && stored.model_id === "") return false;
  }
  const styled = w.toneStyleId !== null && w.toneStyleId !== "" && w.toneStyleId !== TONE_STYLE_NONE;
  return !(styled && w.toneModel === null);
}

/** What the editor submits: the working copy with its name trimmed. */
export function submitted(w: WorkflowPayload): WorkflowPayload {
  return { ...w, displayName: w.displayName.trim() };
}
