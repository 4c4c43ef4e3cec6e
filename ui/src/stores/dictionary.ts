// The Dictionary screen's list and its changes.
import { useMemo } from "react";
import type { DictionaryEntryDto } from "../bindings";
import { commands } from "../ipc";
import { useCollection } from "./collection";

export type DictionaryState = {
  items: DictionaryEntryDto[] | null;
  error: string | null;
  refresh: () => Promise<void>;
  add: (text: string, replacement: string | null) => Promise<boolean>;
  edit: (id: string, text: string, replacement: string | null) => Promise<boolean>;
  remove: (id: string) => Promise<boolean>;
};

export function useDictionary(): DictionaryState {
  const { items, error, refresh, change } = useCollection(commands.dictionaryList);
  return useMemo(
    () => ({
      items,
      error,
      refresh,
      add: (text, replacement) => change(() => commands.dictionaryAdd(text, replacement)),
      edit: (id, text, replacement) => change(() => commands.dictionaryEdit(id, text, replacement)),
      remove: (id) => change(() => commands.dictionaryDelete(id)),
    }),
    [items, error, refresh, change],
  );
}
