// The About section's view of the update routine: the status line of the last status received, and whether the
// update buttons are busy. Only the end of a run frees them; the install that follows "ready" keeps them busy.
import type { UpdateStatusEvent } from "../../bindings";

export type TextLookup = (key: string, values?: Record<string, unknown>) => string;

/** The status line: the phase's text, with absent values shown as nothing (the percent as 0). */
export function updateStatusLine(status: UpdateStatusEvent, t: TextLookup): string {
  return t(`settings.about.updater.${status.phase}`, {
    version: status.version ?? "",
    percent: status.percent ?? 0,
    error: status.error ?? "",
  });
}

const RUN_ENDS = new Set(["upToDate", "ready", "error"]);

/** The busy flag after a status arrives: cleared when the run has ended, otherwise as it was. */
export function busyAfter(busy: boolean, status: UpdateStatusEvent): boolean {
  return RUN_ENDS.has(status.phase) ? false : busy;
}
