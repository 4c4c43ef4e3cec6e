// The History screen's derived views: which records a search finds, which sections an open record shows, and
// what its meta line says.
import { describe, expect, test } from "vitest";
import type { TranscriptionDto } from "../../src/bindings";
import { filterTranscriptions, historySections, metaLine } from "../../src/screens/history/records";

function record(over: Partial<TranscriptionDto>): TranscriptionDto {
  return {
    id: "r",
    raw_text: "",
    formatted_text: "",
    translated_text: null,
    source_language: "auto",
    was_translated: false,
    created_at: "2026-12-01T10:00:00Z",
    recording_duration: null,
    speech_duration: null,
    stt_latency_ms: null,
    format_latency_ms: null,
    translate_latency_ms: null,
    backend: null,
    ...over,
  };
}

describe("the search", () => {
  const items = [
    record({ id: "formatted", formatted_text: "Meeting with Olena at noon.", raw_text: "meeting with olena at noon" }),
    record({ id: "raw-only", formatted_text: "Buy bread.", raw_text: "um buy the Groceries bread" }),
    record({ id: "other", formatted_text: "Call the bank.", raw_text: "call the bank" }),
  ];
  const ids = (search: string) => filterTranscriptions(items, search).map((r) => r.id);

  test.each([
    ["an empty text shows everything", "", ["formatted", "raw-only", "other"]],
    ["blanks alone show everything", "   \t ", ["formatted", "raw-only", "other"]],
    ["blanks around and a capital letter still find the record", "  OLENA ", ["formatted"]],
    ["a word only the raw text holds finds its record", "groceries", ["raw-only"]],
    ["a word only the formatted text holds finds its record", "bread.", ["raw-only"]],
    ["a word in the middle of a phrase", "the ba", ["other"]],
    ["nothing holds it", "zebra", []],
  ])("%s", (_what, search, expected) => {
    expect(ids(search)).toEqual(expected);
  });

  test("the blanks inside the text are part of it", () => {
    expect(ids("with  olena")).toEqual([]);
  });
});

describe("the sections of an open record", () => {
  const kinds = (r: TranscriptionDto) => historySections(r).map((s) => s.kind);

  test.each([
    ["a record of the core's pipeline: translated, translation kept in the formatted text", { was_translated: true, translated_text: null }, ["formatted", "raw"]],
    ["translated with an empty translation", { was_translated: true, translated_text: "" }, ["formatted", "raw"]],
    ["a translation stored but not marked as translated", { was_translated: false, translated_text: "Hallo" }, ["formatted", "raw"]],
    ["translated with its translation", { was_translated: true, translated_text: "Hallo" }, ["formatted", "raw", "translated"]],
  ])("%s", (_what, over, expected) => {
    expect(kinds(record(over))).toEqual(expected);
  });

  test("each section carries its own text", () => {
    const r = record({ formatted_text: "F\n  two", raw_text: "r", was_translated: true, translated_text: "T" });
    expect(historySections(r)).toEqual([
      { kind: "formatted", text: "F\n  two" },
      { kind: "raw", text: "r" },
      { kind: "translated", text: "T" },
    ]);
  });
});

describe("the meta line", () => {
  const at = (iso: string) => `<${iso}>`;
  test.each([
    ["only the time without backend and latencies", {}, "<2026-12-01T10:00:00Z>"],
    ["an empty backend is left out", { backend: "" }, "<2026-12-01T10:00:00Z>"],
    ["the backend", { backend: "cloud" }, "<2026-12-01T10:00:00Z> · cloud"],
    [
      "everything",
      { backend: "local", stt_latency_ms: 412, format_latency_ms: 38 },
      "<2026-12-01T10:00:00Z> · local · STT 412 ms · Format 38 ms",
    ],
    ["a latency of 0 is a number and shows", { stt_latency_ms: 0 }, "<2026-12-01T10:00:00Z> · STT 0 ms"],
    ["a format latency without the others", { format_latency_ms: 5 }, "<2026-12-01T10:00:00Z> · Format 5 ms"],
  ])("%s", (_what, over, expected) => {
    expect(metaLine(record(over), at)).toBe(expected);
  });

  test("the time is the local date and time of the record", () => {
    const line = metaLine(record({ created_at: "2026-12-01T10:00:00Z" }));
    expect(line).toBe(new Date("2026-12-01T10:00:00Z").toLocaleString());
  });
});
