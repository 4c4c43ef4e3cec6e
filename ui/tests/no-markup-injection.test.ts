// Texts, including values from the core and from the catalogues, are always rendered as text: nothing in the
// page sources may set markup from a string.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SOURCES = join(__dirname, "../src");
const FORBIDDEN = /\b(innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML)\b/;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sourceFiles(path) : /\.(ts|tsx|js|jsx|mjs)$/.test(name) ? [path] : [];
  });
}

function markupSinks(text: string): string[] {
  return text
    .split("\n")
    .map((line, index) => ({ line, number: index + 1 }))
    .filter(({ line }) => FORBIDDEN.test(line))
    .map(({ line, number }) => `${number}: ${line.trim()}`);
}

describe("no markup from strings", () => {
  it("finds the sinks it looks for", () => {
    expect(markupSinks('el.innerHTML = text;\n<div dangerouslySetInnerHTML={{ __html: t }} />\nok();')).toHaveLength(2);
    expect(markupSinks("el.textContent = text; // an innerHTMLish word\nconst inner = 1;")).toEqual([]);
  });

  it("no file under ui/src uses innerHTML, outerHTML, insertAdjacentHTML or dangerouslySetInnerHTML", () => {
    const files = sourceFiles(SOURCES);
    expect(files.length).toBeGreaterThan(5);
    const found = files.flatMap((file) =>
      markupSinks(readFileSync(file, "utf8")).map((hit) => `${relative(SOURCES, file)}:${hit}`),
    );
    expect(found).toEqual([]);
  });
});
