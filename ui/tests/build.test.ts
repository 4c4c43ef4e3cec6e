// @vitest-environment node
// The front-end as the program embeds it: the folder the build leaves, its page shells and its stylesheet.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, inject, test } from "vitest";
import { checkDist } from "../scripts/check-dist.mjs";
import { dashboardShell, overlayShell } from "./support/dist-fixture";

const dist = inject("builtDist");
let files: ReturnType<typeof checkDist>["files"];
let css = "";

beforeAll(() => {
  files = checkDist(dist).files;
  css = readFileSync(join(dist, files.stylesheet ?? "missing.css"), "utf8");
});

/** The at-rule preludes (such as "@layer theme") of the blocks that enclose a position of a stylesheet. */
function enclosingBlocks(sheet: string, position: number): string[] {
  const stack: string[] = [];
  let start = 0;
  for (let i = 0; i < position; i++) {
    const c = sheet[i];
    if (c === "{") {
      stack.push(sheet.slice(start, i).trim());
      start = i + 1;
    } else if (c === "}") {
      stack.pop();
      start = i + 1;
    } else if (c === ";") {
      start = i + 1;
    }
  }
  return stack;
}

/** The declarations of the first rule with exactly this selector, and the blocks around it. */
function rule(selector: string): { declarations: Map<string, string>; within: string[] } {
  const at = css.indexOf(`${selector}{`);
  if (at < 0) throw new Error(`the stylesheet has no rule for ${selector}`);
  const open = at + selector.length;
  const body = css.slice(open + 1, css.indexOf("}", open));
  const declarations = new Map<string, string>();
  for (const item of body.split(";")) {
    const colon = item.indexOf(":");
    if (colon > 0) declarations.set(item.slice(0, colon).trim(), item.slice(colon + 1).trim());
  }
  // The rule's own selector is the last "block" opened at its brace; leave it out.
  return { declarations, within: enclosingBlocks(css, open) };
}

const DARK = {
  "--color-text-primary": "#f5f5f5",
  "--color-text-secondary": "#a3a3a3",
  "--color-text-tertiary": "#737373",
  "--color-surface-background": "#0a0a0a",
  "--color-surface-card": "#161616",
  "--color-surface-elevated": "#1f1f1f",
  "--color-semantic-error": "#ff5b5b",
  "--color-semantic-success": "#4ade80",
  "--color-semantic-warning": "#fbbf24",
  "--color-semantic-info": "#38bdf8",
};

const LIGHT = {
  "--color-text-primary": "#0a0a0a",
  "--color-text-secondary": "#525252",
  "--color-text-tertiary": "#737373",
  "--color-surface-background": "#f5f5f5",
  "--color-surface-card": "#fff",
  "--color-surface-elevated": "#e5e5e5",
};

describe("the build folder", () => {
  test("holds exactly the seven files, named with content hashes, and passes the check", () => {
    expect(checkDist(dist).problems).toEqual([]);
    const listing = [
      ...readdirSync(dist).filter((f) => f !== "assets"),
      ...readdirSync(join(dist, "assets")).map((f) => `assets/${f}`),
    ].sort();
    expect(listing).toEqual(Object.values(files).sort());
    expect(listing).toHaveLength(7);
  });

  test("the page shells are laid out as the program serves them", () => {
    const names = {
      dashboard: files.dashboardScript!,
      overlay: files.overlayScript!,
      shared: files.sharedScript!,
      stylesheet: files.stylesheet!,
    };
    expect(readFileSync(join(dist, "index.html"), "utf8")).toBe(dashboardShell(names));
    expect(readFileSync(join(dist, "overlay.html"), "utf8")).toBe(overlayShell(names));
  });
});

describe("the stylesheet", () => {
  test("holds the ten tokens with their dark values as the defaults", () => {
    const theme = rule(":root,:host");
    expect(theme.within).toEqual(["@layer theme"]);
    for (const [token, value] of Object.entries(DARK)) expect(theme.declarations.get(token), token).toBe(value);
  });

  test("the light switch changes only the six text and surface tokens, outside every layer", () => {
    const light = rule(":root[data-theme=light]");
    expect(light.within).toEqual([]);
    expect(Object.fromEntries(light.declarations)).toEqual(LIGHT);
  });

  test("the page rule paints the root, the body and #root from the tokens, outside every layer", () => {
    const page = rule("html,body,#root");
    expect(page.within).toEqual([]);
    expect(Object.fromEntries(page.declarations)).toEqual({
      background: "var(--color-surface-background)",
      color: "var(--color-text-primary)",
      height: "100%",
    });
  });

  test("utilities sit in the framework's layer, below the page rule and the light switch", () => {
    const utility = rule(".bg-neutral-950");
    expect(utility.within).toEqual(["@layer utilities"]);
    expect(rule(".overflow-hidden").within).toEqual(["@layer utilities"]);
  });

  test('carries the "spin" animation and no font of its own', () => {
    expect(css).toContain("--animate-spin:spin 1s linear infinite");
    expect(css).toMatch(/@keyframes spin\{to\{transform:rotate\(360deg\)\}\}/);
    expect(rule(".animate-spin").declarations.get("animation")).toBe("var(--animate-spin)");
    expect(css).not.toContain("@font-face");
    expect(css).not.toContain("url(");
    expect(rule(":root,:host").declarations.get("--font-sans")).toMatch(/^ui-sans-serif, system-ui, sans-serif, /);
  });
});
