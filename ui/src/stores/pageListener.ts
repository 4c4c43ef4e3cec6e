// What the page-wide stores share: a listener installed once per page, and a write whose answer goes into the
// store's error line.
import { listen, type EventCallback } from "../ipc";
import { failureText } from "../shared/failures";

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

/**
 * A write's answer: the core's text into `error` on failure, cleared on success; true when it succeeded. A call
 * that fails on the page's side (it never reached the core) is a failure too, with its message as the text.
 */
export async function applyWriteAnswer(
  call: Promise<WriteAnswer>,
  set: (state: { error: string | null }) => void,
): Promise<boolean> {
  let answer: WriteAnswer;
  try {
    answer = await call;
  } catch (failure) {
    set({ error: failureText(failure) });
    return false;
  }
  if (answer.status === "error") {
    set({ error: answer.error });
    return false;
  }
  set({ error: null });
  return true;
}
