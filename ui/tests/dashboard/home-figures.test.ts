// The Home figures over the latest dictations, and the key caps of the shortcut.
import { describe, expect, it } from "vitest";
import type { TranscriptionDto } from "../../src/bindings";
import { homeFigures, keyCaps } from "../../src/dashboard/homeFigures";

function record(formatted_text: string, recording_duration: number | null, id = formatted_text): TranscriptionDto {
  return {
    id,
    raw_text: formatted_text,
    formatted_text,
    translated_text: null,
    source_language: "english",
    was_translated: false,
    created_at: "2026-12-16T10:00:00Z",
    recording_duration,
    speech_duration: null,
    stt_latency_ms: null,
    format_latency_ms: null,
    translate_latency_ms: null,
    backend: null,
  };
}

describe("homeFigures", () => {
  it.each([
    { name: "nothing read yet", items: null, figures: { totalWords: 0, avgWpm: 0, sessions: 0 } },
    { name: "an empty list", items: [], figures: { totalWords: 0, avgWpm: 0, sessions: 0 } },
    {
      // Two blanks between the words count as one break; the word without a duration still counts.
      name: "30 s of two words and one word without a duration: 3 words over 0.5 min",
      items: [record("hello  world", 30), record("again", null)],
      figures: { totalWords: 3, avgWpm: 6, sessions: 2 },
    },
    {
      name: "no record has a duration: no rate, however many words",
      items: [record("one two three four", null), record("five six", 0)],
      figures: { totalWords: 6, avgWpm: 0, sessions: 2 },
    },
    {
      name: "leading, trailing and mixed white space make no empty words",
      items: [record("  \tone\ntwo  ", 60), record("   ", 60)],
      figures: { totalWords: 2, avgWpm: 1, sessions: 2 },
    },
    {
      // 7 words over 0.75 min is 9.33…
      name: "the rate is rounded to the nearest whole number",
      items: [record("a b c d e f g", 45)],
      figures: { totalWords: 7, avgWpm: 9, sessions: 1 },
    },
    // 5 words over 0.4 min is 12.5.
    { name: "half-way rounds up", items: [record("a b c d e", 24)], figures: { totalWords: 5, avgWpm: 13, sessions: 1 } },
  ])("$name", ({ items, figures }) => {
    expect(homeFigures(items)).toEqual(figures);
  });
});

describe("keyCaps", () => {
  it.each([
    ["Ctrl+Alt+Space", ["Ctrl", "Alt", "Space"]],
    ["RightControl", ["Right Ctrl"]],
    ["LeftControl+LeftShift+F9", ["Left Ctrl", "Left Shift", "F9"]],
    ["RightShift+LeftAlt+RightAlt", ["Right Shift", "Left Alt", "Right Alt"]],
    // A name that only looks like a property of every object is a plain key name.
    ["constructor", ["constructor"]],
  ])("%s", (trigger, caps) => {
    expect(keyCaps(trigger)).toEqual(caps);
  });
});
