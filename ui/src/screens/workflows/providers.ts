// How a provider is named wherever a workflow shows one. The names are the product's own and read the same in
// every interface language, so they are fixed here rather than taken from the texts.
import type { ProviderId } from "../../bindings";

const PROVIDER_LABELS: Record<string, string> = {
  AppleFoundation: "Apple Foundation",
  AppleTranslation: "Apple Translation",
  LocalWhisper: "Local Whisper",
  LocalParakeet: "Local Parakeet",
  LocalEuroLLM: "Local EuroLLM",
  LocalQwen3: "Local Qwen3",
  LocalQwen3ASR: "Local Qwen3 ASR",
  NuvekCloud: "Nuvek Cloud",
  NuvekOpenAI: "Nuvek · OpenAI",
  NuvekDeepgram: "Nuvek · Deepgram",
  NuvekElevenLabs: "Nuvek · ElevenLabs",
  NuvekParakeet: "Nuvek · Parakeet",
  OpenAI: "OpenAI (BYOK)",
  Anthropic: "Anthropic (BYOK)",
  Google: "Google (BYOK)",
  Deepgram: "Deepgram (BYOK)",
  ElevenLabs: "ElevenLabs (BYOK)",
};

export function customEndpointUrl(provider: unknown): string | null {
  if (typeof provider !== "object" || provider === null) return null;
  const url = (provider as { CustomOpenAICompat?: unknown }).CustomOpenAICompat;
  return typeof url === "string" ? url : null;
}

/** The shown name of a provider; a value the page does not know is shown as its text. */
export function providerLabel(provider: ProviderId | unknown): string {
  const url = customEndpointUrl(provider);
  if (url !== null) return `Custom: ${url}`;
  if (typeof provider === "string") return PROVIDER_LABELS[provider] ?? provider;
  return JSON.stringify(provider) ?? String(provider);
}

/** A provider as the value of a choice: its id, or "custom:" and the URL for a custom endpoint. */
export function providerValue(provider: ProviderId | unknown): string {
  const url = customEndpointUrl(provider);
  if (url !== null) return `custom:${url}`;
  if (typeof provider === "string") return provider;
  return JSON.stringify(provider) ?? String(provider);
}
