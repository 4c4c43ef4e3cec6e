// The page's one list of custom OpenAI-compatible endpoints. Writes never touch the list: the core announces
// every save and delete, and the refresh that follows brings the change in. A stored key never comes back here;
// the page only ever sends one.
import { create } from "zustand";
import type { CustomEndpointDto } from "../bindings";
import { commands } from "../ipc";
import { failureText } from "../shared/failures";
import { applyWriteAnswer, pageListener } from "./pageListener";

export interface CustomEndpointsStore {
  /** Oldest first, as the core lists them. */
  endpoints: CustomEndpointDto[];
  loading: boolean;
  /** The core's text of the last refused write; the screen shows its own texts instead. */
  error: string | null;
  refresh(): Promise<void>;
  /** A blank label or key goes as null; with null for the key the core keeps the stored one. */
  save(url: string, modelId: string, label: string | null, apiKey: string | null): Promise<boolean>;
  remove(url: string): Promise<boolean>;
  /** The model ids the endpoint offers, or null when it could not be asked. */
  discover(url: string, apiKey: string | null): Promise<string[] | null>;
}

/** Whether the text is an address an endpoint may have: absolute, https, with a host. */
export function endpointAddressAllowed(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.hostname !== "";
}

/** How a row names an endpoint: its label, else its host with the port, else the address as typed. */
export function endpointName(endpoint: CustomEndpointDto): string {
  if (endpoint.label) return endpoint.label;
  try {
    return new URL(endpoint.url).host || endpoint.url;
  } catch {
    return endpoint.url;
  }
}

const installListener = pageListener(
  "custom_endpoints_changed",
  () => void useCustomEndpointsStore.getState().refresh(),
  "customEndpoints:",
);

export const useCustomEndpointsStore = create<CustomEndpointsStore>()((set) => {
  const write = (call: Parameters<typeof applyWriteAnswer>[0]) => applyWriteAnswer(call, set);

  return {
    endpoints: [],
    loading: false,
    error: null,

    async refresh() {
      installListener();
      set({ loading: true });
      let endpoints: CustomEndpointDto[];
      try {
        endpoints = await commands.customEndpointsList();
      } catch (failure) {
        // The list stays as it was; the loading mark must still end.
        console.warn("customEndpoints: list failed:", failure);
        set({ loading: false });
        return;
      }
      set({ endpoints, loading: false, error: null });
    },

    save: (url, modelId, label, apiKey) => write(commands.customEndpointsSave(url, modelId, label, apiKey)),
    remove: (url) => write(commands.customEndpointsDelete(url)),

    async discover(url, apiKey) {
      try {
        const answer = await commands.customEndpointsDiscover(url, apiKey);
        if (answer.status === "ok") return answer.data;
        set({ error: answer.error });
      } catch (failure) {
        set({ error: failureText(failure) });
      }
      return null;
    },
  };
});
