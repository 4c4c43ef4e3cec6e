// The page's one list of tone styles, shared by the Tone styles screen and the workflow editor. Writes never
// touch the list: the core announces every change, and the refresh that follows brings it in.
import { create } from "zustand";
import type { ToneStyleDto } from "../bindings";
import { commands } from "../ipc";
import { applyWriteAnswer, pageListener } from "./pageListener";

export interface ToneStylesStore {
  /** In the core's order: by source, then by display name. */
  styles: ToneStyleDto[];
  loading: boolean;
  error: string | null;
  refresh(): Promise<void>;
  save(style: ToneStyleDto): Promise<boolean>;
  remove(id: string): Promise<boolean>;
}

const installListener = pageListener(
  "tone_styles_changed",
  () => void useToneStylesStore.getState().refresh(),
  "toneStyles:",
);

export const useToneStylesStore = create<ToneStylesStore>()((set) => {
  const write = (call: Parameters<typeof applyWriteAnswer>[0]) => applyWriteAnswer(call, set);

  return {
    styles: [],
    loading: false,
    error: null,

    async refresh() {
      set({ loading: true });
      installListener();
      let styles: ToneStyleDto[];
      try {
        styles = await commands.toneStylesList();
      } catch (failure) {
        // Not shown: the previous list stays. The loading mark must still end, or every reader waits for good.
        console.warn("toneStyles: list failed:", failure);
        set({ loading: false });
        return;
      }
      set({ loading: false, error: null, styles });
    },

    save: (style) => write(commands.toneStylesSave(style)),
    remove: (id) => write(commands.toneStylesDelete(id)),
  };
});
