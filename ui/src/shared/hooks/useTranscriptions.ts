// The newest stored dictations, read when a screen mounts and again each time a dictation has just finished
// (the engine coming back to idle from anything else).
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, events, type UnlistenFn } from "../../ipc";
import type { EngineState, TranscriptionDto } from "../../bindings";
import { failureText } from "../failures";

export type TranscriptionsHandle = {
  /** Newest first, as the core answers; null until the first answer. */
  items: TranscriptionDto[] | null;
  error: string | null;
  refresh: () => Promise<void>;
  deleteById: (id: string) => Promise<void>;
  /** The number of records deleted; 0 when the core refused. The list is left as it is: the caller refreshes. */
  deleteOlderThanDays: (days: number) => Promise<number>;
};

export function useTranscriptions(limit: number): TranscriptionsHandle {
  const [items, setItems] = useState<TranscriptionDto[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(false);

  const refresh = useCallback(async () => {
    try {
      const answer = await commands.transcriptionsList(limit);
      if (!mounted.current) return;
      if (answer.status === "ok") {
        setItems(answer.data);
        setError(null);
      } else {
        setError(answer.error);
      }
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    }
  }, [limit]);

  useEffect(() => {
    mounted.current = true;
    void refresh();

    // The state before the event. Unknown at first, so the first event after mount only sets it: an "idle" then
    // says nothing about a dictation that has ended while this screen watched.
    let previous: EngineState | null = null;
    let unlisten: UnlistenFn | null = null;
    let alive = true;
    events.engineStateEvent
      .listen((event) => {
        const state = event.payload.state;
        if (state === "idle" && previous !== null && previous !== "idle") void refresh();
        previous = state;
      })
      .then(
        (remove) => {
          if (alive) unlisten = remove;
          else remove();
        },
        // Without the registration the list is read on mount only.
        (failure: unknown) => console.warn("engine-state-event listen failed", failure),
      );

    return () => {
      alive = false;
      mounted.current = false;
      unlisten?.();
    };
  }, [refresh]);

  // Neither delete ever rejects: a call that fails on the page's side shows its message like a refusal, so a
  // row's delete button that nobody awaits leaves no unhandled failure behind.
  const deleteById = useCallback(async (id: string) => {
    try {
      const answer = await commands.transcriptionsDeleteById(id);
      if (answer.status !== "ok") {
        if (mounted.current) setError(answer.error);
        return;
      }
      if (mounted.current) setItems((current) => current?.filter((item) => item.id !== id) ?? current);
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    }
  }, []);

  const deleteOlderThanDays = useCallback(async (days: number) => {
    try {
      const answer = await commands.transcriptionsDeleteOlderThanDays(days);
      if (answer.status === "ok") return answer.data;
      if (mounted.current) setError(answer.error);
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    }
    return 0;
  }, []);

  return { items, error, refresh, deleteById, deleteOlderThanDays };
}
