// The two catalogues hold the same texts: one key set, the same placeholders per key, and the count of texts
// each family is known to have.
import { describe, expect, it } from "vitest";
import { catalogues, en, placeholderNames, uk } from "../../src/i18n";

function flatten(record: object, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [segment, value] of Object.entries(record)) {
    const key = prefix + segment;
    if (typeof value === "string") out.set(key, value);
    else for (const [k, v] of flatten(value as object, `${key}.`)) out.set(k, v);
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]*?)\s*\}\}/g)].map((m) => m[1]!).sort();
}

const english = flatten(en);
const ukrainian = flatten(uk);

describe("catalogue parity", () => {
  it("both languages hold exactly the same keys, and every text is non-empty", () => {
    expect([...ukrainian.keys()].sort()).toEqual([...english.keys()].sort());
    expect(Object.keys(catalogues).sort()).toEqual(["en", "uk"]);
    for (const [key, text] of [...english, ...ukrainian]) expect(text.trim(), key).not.toBe("");
  });

  it("each key has the same placeholders in both languages, all of them known names", () => {
    const known = new Set<string>(placeholderNames);
    for (const [key, text] of english) {
      const names = placeholders(text);
      expect(placeholders(ukrainian.get(key)!), key).toEqual(names);
      for (const name of names) expect(known.has(name), `${key}: {{${name}}}`).toBe(true);
      // Nothing that looks like a broken placeholder.
      expect(text.replace(/\{\{[a-z]+\}\}/g, ""), key).not.toMatch(/\{\{|\}\}/);
    }
  });

  it("has 348 texts in 16 families with the expected count per family", () => {
    const expected: Record<string, number> = {
      app: 2, overlay: 2, sidebar: 12, home: 16, common: 6, dictionary: 11, postProcessing: 11, dashboard: 18,
      snippets: 15, history: 15, onboarding: 16, settings: 76, microphone: 14, workflows: 51, models: 58,
      toneStyles: 25,
    };
    const counted: Record<string, number> = {};
    for (const key of english.keys()) {
      const family = key.split(".")[0]!;
      counted[family] = (counted[family] ?? 0) + 1;
    }
    expect(counted).toEqual(expected);
    expect(english.size).toBe(348);
  });

  it("keys are camelCase segments, apart from the core's own snake-case values and the clipboard_restore family", () => {
    const snake = /^(hint_)?[a-z0-9]+(_[a-z0-9]+)+$|^hint_[a-z]+$/;
    const camel = /^[a-z][a-zA-Z0-9]*$/;
    for (const key of english.keys()) {
      for (const segment of key.split(".")) {
        expect(camel.test(segment) || snake.test(segment), `${key}: ${segment}`).toBe(true);
      }
    }
  });
});
