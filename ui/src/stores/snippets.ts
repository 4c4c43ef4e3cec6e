// The Snippets screen's list and its changes.
import { useMemo } from "react";
import type { SnippetDto } from "../bindings";
import { commands } from "../ipc";
import { useCollection } from "./collection";

export type SnippetsState = {
  items: SnippetDto[] | null;
  error: string | null;
  refresh: () => Promise<void>;
  add: (name: string, content: string, localOnly: boolean) => Promise<boolean>;
  edit: (id: string, name: string, content: string, localOnly: boolean) => Promise<boolean>;
  /** `localOnly` is the row's own flag: a local snippet is deleted without telling the service. */
  remove: (id: string, localOnly: boolean) => Promise<boolean>;
};

export function useSnippets(): SnippetsState {
  const { items, error, refresh, change } = useCollection(commands.snippetsList);
  return useMemo(
    () => ({
      items,
      error,
      refresh,
      add: (name, content, localOnly) => change(() => commands.snippetsAdd(name, content, localOnly)),
      edit: (id, name, content, localOnly) => change(() => commands.snippetsEdit(id, name, content, localOnly)),
      remove: (id, localOnly) => change(() => commands.snippetsDelete(id, localOnly)),
    }),
    [items, error, refresh, change],
  );
}
