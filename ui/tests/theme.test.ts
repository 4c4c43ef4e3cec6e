// @vitest-environment node
// The token utilities that the screens name: compiled from the pages' stylesheet with the framework's own
// compiler, for class names no screen needs to use yet.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { compile } from "tailwindcss";
import { beforeAll, describe, expect, test } from "vitest";

const require = createRequire(import.meta.url);
const sheet = fileURLToPath(new URL("../src/styles/index.css", import.meta.url));

let build: (candidates: string[]) => string;

beforeAll(async () => {
  const compiler = await compile(readFileSync(sheet, "utf8"), {
    base: dirname(sheet),
    async loadStylesheet(id: string, base: string) {
      const path = id === "tailwindcss" ? require.resolve("tailwindcss/index.css") : resolve(base, id);
      return { path, base: dirname(path), content: readFileSync(path, "utf8") };
    },
  });
  build = (candidates) => compiler.build(candidates);
});

/** The text of the utility rule for one class name. */
function utility(candidate: string): string {
  const css = build([candidate]);
  const selector = `.${candidate.replace(/[/:]/g, "\\$&")}`;
  const at = css.indexOf(selector);
  if (at < 0) throw new Error(`no rule for ${candidate}`);
  // The rule runs to the brace that closes it, nested @supports included.
  let depth = 0;
  for (let i = css.indexOf("{", at); i < css.length; i++) {
    if (css[i] === "{") depth++;
    if (css[i] === "}" && --depth === 0) return css.slice(at, i + 1).replace(/\s+/g, " ");
  }
  throw new Error(`unclosed rule for ${candidate}`);
}

describe("token utilities", () => {
  test.each([
    ["bg-surface-card", "background-color", "--color-surface-card"],
    ["text-text-secondary", "color", "--color-text-secondary"],
    ["border-text-tertiary", "border-color", "--color-text-tertiary"],
    ["accent-semantic-info", "accent-color", "--color-semantic-info"],
    ["placeholder:text-text-tertiary", "color", "--color-text-tertiary"],
  ])("%s reads the token where it is used", (candidate, property, token) => {
    expect(utility(candidate)).toContain(`${property}: var(${token});`);
  });

  test.each([
    ["bg-surface-card/40", "background-color", "--color-surface-card", "#161616", 40],
    ["text-text-secondary/60", "color", "--color-text-secondary", "#a3a3a3", 60],
    ["border-text-tertiary/20", "border-color", "--color-text-tertiary", "#737373", 20],
    ["from-surface-card/50", "--tw-gradient-from", "--color-surface-card", "#161616", 50],
    ["to-surface-elevated/50", "--tw-gradient-to", "--color-surface-elevated", "#1f1f1f", 50],
    ["accent-semantic-info/80", "accent-color", "--color-semantic-info", "#38bdf8", 80],
    ["ring-semantic-error/30", "--tw-ring-color", "--color-semantic-error", "#ff5b5b", 30],
    ["placeholder:text-text-tertiary/50", "color", "--color-text-tertiary", "#737373", 50],
  ])("%s mixes the token in oklab, with a fixed fallback from the dark value", (candidate, property, token, dark, n) => {
    const rule = utility(candidate);
    const fallback = `${property}: color-mix(in srgb, ${dark} ${n}%, transparent);`;
    const mixed = `@supports (color: color-mix(in lab, red, red)) { ${property}: color-mix(in oklab, var(${token}) ${n}%, transparent); }`;
    expect(rule).toContain(fallback);
    expect(rule).toContain(mixed);
    expect(rule.indexOf(fallback)).toBeLessThan(rule.indexOf(mixed));
  });
});
