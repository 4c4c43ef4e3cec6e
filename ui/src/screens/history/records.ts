// What the History screen derives from the stored records: the search, the sections of an open record and the
// meta line under each card.
import type { TranscriptionDto } from "../../bindings";

/** The records whose formatted or raw text holds the search text, ignoring case and the blanks around it. */
export function filterTranscriptions(items: readonly TranscriptionDto[], search: string): readonly TranscriptionDto[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return items;
  return items.filter(
    (r) => r.formatted_text.toLowerCase().includes(needle) || r.raw_text.toLowerCase().includes(needle),
  );
}

export type HistorySectionKind = "formatted" | "raw" | "translated";
export type HistorySection = { kind: HistorySectionKind; text: string };

/**
 * The sections of an open record, in order. A translation shows only when the record says it was translated and
 * carries the text: the dictation pipeline keeps a translation in the formatted text and stores none apart.
 */
export function historySections(record: TranscriptionDto): HistorySection[] {
  const sections: HistorySection[] = [
    { kind: "formatted", text: record.formatted_text },
    { kind: "raw", text: record.raw_text },
  ];
  if (record.was_translated && record.translated_text) {
    sections.push({ kind: "translated", text: record.translated_text });
  }
  return sections;
}

/** The record's creation time as a local date and time of the web view's locale. */
export function localDateTime(rfc3339: string): string {
  const at = new Date(rfc3339);
  return Number.isNaN(at.getTime()) ? rfc3339 : at.toLocaleString();
}

/** The meta line: the time, then the backend and the latencies that the record has. */
export function metaLine(record: TranscriptionDto, formatTime: (rfc3339: string) => string = localDateTime): string {
  const parts = [formatTime(record.created_at)];
  if (record.backend) parts.push(`· ${record.backend}`);
  if (typeof record.stt_latency_ms === "number") parts.push(`· STT ${record.stt_latency_ms} ms`);
  if (typeof record.format_latency_ms === "number") parts.push(`· Format ${record.format_latency_ms} ms`);
  return parts.join(" ");
}
