// The page's one model catalogue and provider-key state. The workflow editor builds its choices from it and the
// provider-key section of the Models screen reads and writes keys through it. It follows the core's change
// events, so every reader sees keys and models change without reloading.
import { create } from "zustand";
import type { BYOKTestResult, ModelCatalog, ProviderId } from "../bindings";
import { commands } from "../ipc";
import { failureText } from "../shared/failures";
import { applyWriteAnswer, pageListener } from "./pageListener";

/** A provider whose key the user brings; screens offer only the active ones. */
export type ByokProvider = { id: Extract<ProviderId, string>; name: string; active: boolean };

export const BYOK_PROVIDERS: readonly ByokProvider[] = [
  { id: "OpenAI", name: "OpenAI", active: true },
  { id: "Anthropic", name: "Anthropic", active: true },
  { id: "Deepgram", name: "Deepgram", active: true },
  { id: "ElevenLabs", name: "ElevenLabs", active: true },
];

export interface ModelsStore {
  /** Whether a key is stored, by provider id. */
  hasKey: Record<string, boolean>;
  catalog: ModelCatalog | null;
  loading: boolean;
  error: string | null;
  catalogError: string | null;
  catalogLoading: boolean;
  /** Reads the key state of every provider; all of it is taken, or none. */
  refresh(): Promise<void>;
  /** Reads the catalogue; a request during a reading makes one more reading after it, never a parallel one. */
  refreshCatalog(): Promise<void>;
  setKey(provider: ProviderId, key: string): Promise<boolean>;
  deleteKey(provider: ProviderId): Promise<boolean>;
  /** Tests the candidate key, or the stored key when there is none. */
  testKey(provider: ProviderId, candidate?: string | null): Promise<BYOKTestResult | null>;
}

// Outside the store: they describe the page's work, not what screens show.
let catalogReading: Promise<void> | null = null;
let catalogReread = false;
const followKeys = pageListener(
  "byok_changed",
  () => {
    void useModelsStore.getState().refresh();
    void useModelsStore.getState().refreshCatalog();
  },
  "models: byok_changed",
);
const followSpeechModels = pageListener(
  "speech_models_changed",
  () => void useModelsStore.getState().refreshCatalog(),
  "models: speech_models_changed",
);

function installListeners(): void {
  followKeys();
  followSpeechModels();
}

export const useModelsStore = create<ModelsStore>()((set) => {
  const write = (call: Parameters<typeof applyWriteAnswer>[0]) => applyWriteAnswer(call, set);

  async function readCatalog(): Promise<void> {
    do {
      catalogReread = false;
      set({ catalogLoading: true });
      try {
        const answer = await commands.modelsCatalog();
        if (answer.status === "ok") set({ catalogError: null, catalog: answer.data, catalogLoading: false });
        else set({ catalogError: answer.error, catalogLoading: false });
      } catch (failure) {
        set({ catalogError: String(failure), catalogLoading: false });
      }
    } while (catalogReread);
  }

  return {
    hasKey: {},
    catalog: null,
    loading: false,
    error: null,
    catalogError: null,
    catalogLoading: false,

    async refresh() {
      set({ loading: true });
      // The loading mark ends however the reading ends; a failed reading keeps the key state it had.
      try {
        installListeners();
        const answers = await Promise.all(BYOK_PROVIDERS.map((p) => commands.byokGetStatus(p.id)));
        const failed = answers.find((a) => a.status === "error");
        if (failed && failed.status === "error") {
          set({ error: failed.error });
          return;
        }
        const hasKey: Record<string, boolean> = {};
        answers.forEach((a, i) => {
          if (a.status === "ok") hasKey[BYOK_PROVIDERS[i]!.id] = a.data.has_key;
        });
        set({ hasKey, error: null });
      } catch (failure) {
        set({ error: failureText(failure) });
      } finally {
        set({ loading: false });
      }
    },

    refreshCatalog() {
      if (catalogReading) {
        catalogReread = true;
        return catalogReading;
      }
      catalogReading = readCatalog().finally(() => {
        catalogReading = null;
      });
      return catalogReading;
    },

    setKey: (provider, key) => write(commands.byokSet(provider, key)),
    deleteKey: (provider) => write(commands.byokDelete(provider)),

    async testKey(provider, candidate = null) {
      try {
        const answer = await commands.byokTest(provider, candidate);
        if (answer.status === "ok") return answer.data;
        set({ error: answer.error });
      } catch (failure) {
        set({ error: failureText(failure) });
      }
      return null;
    },
  };
});
