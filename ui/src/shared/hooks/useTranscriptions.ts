// The newest stored dictations, read when a screen mounts and again each time a dictation has just finished
// (the engine coming back to idle from anything else).
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, events, type UnlistenFn } from "../../ipc";
import type { EngineState, TranscriptionDto } from "../../bindings";

export type TranscriptionsHandle = {
  /** Newest first, as the core answers; null until the first answer. */
  items: TranscriptionDto[] | null;
  error: string | null;
  refresh: () => Promise<void>;
  deleteById: (id: string) => Promise<void>;
  /** The number of records deleted; 0 when the core refused. The list is left as it is: the caller refreshes. */
  deleteOlderThanDays: (days: number) => Promise<number>;
};

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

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
      if (mounted.current) setError(messageOf(failure));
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

  const deleteById = useCallback(async (id: string) => {
    const answer = await commands.transcriptionsDeleteById(id);
    if (answer.status !== "ok") {
      setError(answer.error);
      return;
    }
    setItems((current) => current?.filter((item) => item.id !== id) ?? current);
  }, []);

  const deleteOlderThanDays = useCallback(async (days: number) => {
    const answer = await commands.transcriptionsDeleteOlderThanDays(days);
    if (answer.status !== "ok") {
      setError(answer.error);
      return 0;
    }
    return answer.data;
  }, []);

  return { items, error, refresh, deleteById, deleteOlderThanDays };
}
