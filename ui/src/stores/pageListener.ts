// What the page-wide stores share: a listener installed once per page, and a write whose answer goes into the
// store's error line.
import { listen, type EventCallback } from "../ipc";

/**
 * Returns the function a store calls on each use to make sure it follows `event`. The listener is installed on
 * the first call; a failed installation is logged ("<what> listener failed:") and forgotten, so the next call
 * tries again.
 */
export function pageListener<T = unknown>(event: string, handler: EventCallback<T>, what: string): () => void {
  let listening = false;
  return () => {
    if (listening) return;
    listening = true;
    listen<T>(event, handler).catch((failure: unknown) => {
      console.error(`${what} listener failed:`, failure);
      listening = false;
    });
  };
}

type WriteAnswer = { status: "ok" } | { status: "error"; error: string };

/** A write's answer: the core's text into `error` on failure, cleared on success; true when it succeeded. */
export async function applyWriteAnswer(
  call: Promise<WriteAnswer>,
  set: (state: { error: string | null }) => void,
): Promise<boolean> {
  const answer = await call;
  if (answer.status === "error") {
    set({ error: answer.error });
    return false;
  }
  set({ error: null });
  return true;
}
