// One setting of the core as a control holds it: null until read, then what the core last answered or last
// accepted. A write counts only on success, so a refused change leaves the old value (a select snaps back).
import { useCallback, useEffect, useRef, useState } from "react";
import type { CommandResult } from "../../ipc";
import { settle } from "../../shared/failures";

export type Setting<T> = {
  value: T | null;
  /** Sends `next`; on success it becomes the value. Two quick changes send two writes: the last answer wins. */
  change: (next: T) => Promise<void>;
  /** Reads the value again (after the core has announced a change). */
  reload: () => void;
};

export function useSetting<T>(
  read: () => Promise<T>,
  write: (next: T) => Promise<CommandResult<unknown>>,
  readFailure?: string,
): Setting<T> {
  const [value, setValue] = useState<T | null>(null);
  // Reads that answer after the screen has gone are dropped.
  const mounted = useRef(false);
  const reload = useCallback(() => {
    read().then(
      (answer) => {
        if (mounted.current) setValue(answer);
      },
      (failure: unknown) => {
        if (readFailure !== undefined) console.warn(readFailure, failure);
      },
    );
    // The command functions and the log text are fixed for the control's life.
  }, []);
  useEffect(() => {
    mounted.current = true;
    reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);
  // Nobody waits for a change: one that fails on the page's side is logged, and the control keeps its value.
  const change = (next: T) =>
    settle(async () => {
      const answer = await write(next);
      if (answer.status === "ok") setValue(next);
    }, "settings: setting write");
  return { value, change, reload };
}
