// The Home screen's figures and the key caps of its shortcut, kept apart from the view so they can be checked
// on their own.
import type { TranscriptionDto } from "../bindings";

export type HomeFigures = { totalWords: number; avgWpm: number; sessions: number };

export function wordCount(text: string): number {
  return text.split(/\s+/).filter((piece) => piece !== "").length;
}

/**
 * Words over all records; words per minute over the recorded time of the records that have a duration (the
 * words of the others still count); sessions is the number of records.
 */
export function homeFigures(items: readonly TranscriptionDto[] | null): HomeFigures {
  if (!items || items.length === 0) return { totalWords: 0, avgWpm: 0, sessions: 0 };
  let totalWords = 0;
  let recordedMs = 0;
  for (const item of items) {
    totalWords += wordCount(item.formatted_text);
    if (item.recording_duration) recordedMs += item.recording_duration * 1000;
  }
  const minutes = recordedMs / 60_000;
  const avgWpm = minutes > 0 ? Math.round(totalWords / minutes) : 0;
  return { totalWords, avgWpm, sessions: items.length };
}

const KEY_LABELS: Readonly<Record<string, string>> = {
  LeftControl: "Left Ctrl",
  RightControl: "Right Ctrl",
  LeftShift: "Left Shift",
  RightShift: "Right Shift",
  LeftAlt: "Left Alt",
  RightAlt: "Right Alt",
};

/** A trigger such as "Ctrl+Alt+Space" as the texts of its key caps; names without a label show as they are. */
export function keyCaps(trigger: string): string[] {
  return trigger.split("+").map((key) => (Object.hasOwn(KEY_LABELS, key) ? KEY_LABELS[key]! : key));
}
