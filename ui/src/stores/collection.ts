// The list hook that Snippets and Dictionary share: the list as the core last returned it, the last error, and
// changes that each go through one command and read the list again when it succeeds.
import { useCallback, useEffect, useRef, useState } from "react";
import type { CommandResult } from "../ipc";
import { failureText } from "../shared/failures";

export type CollectionState<T> = {
  /** None until the first successful read. */
  items: T[] | null;
  error: string | null;
  refresh: () => Promise<void>;
  /** Runs one change; false (with the error set) when it failed, else true once the list has been read again. */
  change: (call: () => Promise<CommandResult<unknown>>) => Promise<boolean>;
};

export function useCollection<T>(list: () => Promise<CommandResult<T[]>>): CollectionState<T> {
  const [items, setItems] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Answers that arrive after the screen was left change nothing.
  const mounted = useRef(true);
  const listRef = useRef(list);
  listRef.current = list;

  const refresh = useCallback(async () => {
    let answer: CommandResult<T[]>;
    try {
      answer = await listRef.current();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
      return;
    }
    if (!mounted.current) return;
    if (answer.status === "ok") {
      setItems(answer.data);
      setError(null);
    } else {
      setError(answer.error);
    }
  }, []);

  const change = useCallback(
    async (call: () => Promise<CommandResult<unknown>>) => {
      let answer: CommandResult<unknown>;
      try {
        answer = await call();
      } catch (failure) {
        if (mounted.current) setError(failureText(failure));
        return false;
      }
      if (answer.status === "error") {
        if (mounted.current) setError(answer.error);
        return false;
      }
      await refresh();
      return true;
    },
    [refresh],
  );

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  return { items, error, refresh, change };
}
