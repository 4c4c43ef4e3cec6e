// How the page treats its own failures: a call that never reached the core (no bridge, a fault of the page's
// script) becomes text for the screen's error line, and a call nobody waits for never ends as an unhandled
// rejection.

/** The text of a failure: a thrown error's message, anything else (the core's refusal) as it is. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** Runs `work` to its end for a caller that does not wait: a failure is logged as "<what> failed:", not thrown. */
export async function settle(work: () => Promise<void>, what: string): Promise<void> {
  try {
    await work();
  } catch (failure) {
    console.error(`${what} failed:`, failure);
  }
}
