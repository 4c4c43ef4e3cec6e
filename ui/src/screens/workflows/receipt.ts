// The last-run card's texts: the receipt's chips and its age.
import type { LastRunReceipt } from "../../bindings";
import type { Lookup } from "../../i18n";

/** The run's total time: the core's total when it has one, else the two stages it measured. */
export function receiptTotalMs(receipt: LastRunReceipt): number {
  return receipt.totalMs ?? (receipt.sttLatencyMs ?? 0) + (receipt.formatLatencyMs ?? 0);
}

const present = (text: string | null | undefined): text is string => text !== null && text !== undefined && text !== "";

export function receiptChips(receipt: LastRunReceipt, t: Lookup): string[] {
  const chips = [`STT: ${receipt.stt}`];
  if (present(receipt.tone)) chips.push(`${t("workflows.lastRun.tone")}: ${receipt.tone}`);
  if (present(receipt.toneStyle)) chips.push(receipt.toneStyle);
  if (present(receipt.translateTarget)) chips.push(`→ ${receipt.translateTarget.toUpperCase()}`);
  if (receipt.sttLatencyMs !== null && receipt.sttLatencyMs !== undefined) chips.push(`STT ${receipt.sttLatencyMs}ms`);
  if (receipt.formatLatencyMs !== null && receipt.formatLatencyMs !== undefined) chips.push(`fmt ${receipt.formatLatencyMs}ms`);
  const total = receiptTotalMs(receipt);
  if (total > 0) chips.push(`${t("workflows.lastRun.total")} ${total}ms`);
  chips.push(`${receipt.textChars} ${t("workflows.lastRun.chars")}`);
  return chips;
}

/** How long ago the run finished, in whole minutes under an hour and whole hours beyond; no larger unit. */
export function receiptAge(finishedAt: string, nowMs: number, t: Lookup): string {
  const seconds = Math.floor((nowMs - Date.parse(finishedAt)) / 1000);
  if (!(seconds >= 60)) return t("workflows.lastRun.justNow");
  if (seconds < 3600) return t("workflows.lastRun.minutesAgo", { count: Math.floor(seconds / 60) });
  return t("workflows.lastRun.hoursAgo", { count: Math.floor(seconds / 3600) });
}
