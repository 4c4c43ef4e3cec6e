// The About section's view of the update routine: the status line of the last status received, and whether the
// update buttons are busy. Only the end of a run frees them; the install that follows "ready" keeps them busy.
import type { UpdateStatusEvent } from "../../bindings";
import type { Lookup, TextKey } from "../../i18n";

/** The status line: the phase's text, with absent values shown as nothing (the percent as 0). */
export function updateStatusLine(status: UpdateStatusEvent, t: Lookup): string {
  // A phase the catalogue has no text for shows as its key, as any missing text does.
  return t(`settings.about.updater.${status.phase}` as TextKey, {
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
