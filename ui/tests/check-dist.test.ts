// @vitest-environment node
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, test } from "vitest";
import { checkDist } from "../scripts/check-dist.mjs";
import { FIXTURE_NAMES as N, goodFiles, writeDist } from "./support/dist-fixture";

const made: (() => void)[] = [];
afterEach(() => made.splice(0).forEach((remove) => remove()));

function problemsOf(files: Record<string, string>): string[] {
  const dist = writeDist(files);
  made.push(dist.remove);
  return checkDist(dist.dir).problems;
}

function edited(change: (files: Record<string, string>) => void): Record<string, string> {
  const files = goodFiles();
  change(files);
  return files;
}

describe("the seven-file check", () => {
  test("a folder with exactly the seven roles passes", () => {
    expect(problemsOf(goodFiles())).toEqual([]);
  });

  test.each([
    ["a split-off library chunk", "assets/vendor-AbCd1234.js"],
    ["the bundler's helpers chunk", "assets/rolldown-runtime-AbCd1234.js"],
    ["a font file", "assets/inter-AbCd1234.woff2"],
    ["a source map", `${N.dashboard}.map`],
    ["a copied public file", "favicon.ico"],
    ["a file in a nested folder", "assets/nested/index-AbCd1234.js"],
  ])("fails on an extra file: %s", (_what, extra) => {
    const problems = problemsOf({ ...goodFiles(), [extra]: "x" });
    expect(problems).toEqual([`unexpected file ${extra}: it fills none of the seven roles`]);
  });

  test.each([
    ["dashboard page", "index.html"],
    ["overlay page", "overlay.html"],
    ["stylesheet", N.stylesheet],
    ["shared script", N.shared],
    ["dashboard script", N.dashboard],
    ["statistics script", N.statistics],
    ["overlay script", N.overlay],
  ])("fails when the %s is missing", (role, file) => {
    const problems = problemsOf(edited((files) => delete files[file]));
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(new RegExp(`^missing the ${role} \\(`));
  });

  test("a name without its content hash fills no role", () => {
    const problems = problemsOf(
      edited((files) => {
        files["assets/index.css"] = files[N.stylesheet]!;
        delete files[N.stylesheet];
      }),
    );
    expect(problems).toEqual([
      "unexpected file assets/index.css: it fills none of the seven roles",
      "missing the stylesheet (assets/index-<hash>.css)",
    ]);
  });

  test("two files of one role fail", () => {
    const problems = problemsOf({ ...goodFiles(), "assets/index-ZZZZ9999.css": "" });
    expect(problems).toEqual([`two files for the stylesheet: ${N.stylesheet} and assets/index-ZZZZ9999.css`]);
  });
});

describe("the page shells in the check", () => {
  test.each<[string, (files: Record<string, string>) => void, RegExp]>([
    [
      "a page loading another page's script",
      (f) => (f["index.html"] = f["index.html"]!.replace(N.dashboard, N.overlay)),
      /^index\.html: the head must load/,
    ],
    [
      "the stylesheet linked before the scripts",
      (f) => {
        const page = f["index.html"]!;
        const link = /\s*<link rel="stylesheet"[^>]*>/.exec(page)![0];
        f["index.html"] = page.replace(link, "").replace("<script", `${link.trim()}\n    <script`);
      },
      /^index\.html: the head must load/,
    ],
    [
      "a crossorigin that is not empty",
      (f) => (f["overlay.html"] = f["overlay.html"]!.replace("crossorigin src", 'crossorigin="use-credentials" src')),
      /^overlay\.html: the head must load/,
    ],
    [
      "no module preload of the shared script",
      (f) => (f["overlay.html"] = f["overlay.html"]!.replace(/\s*<link rel="modulepreload"[^>]*>/, "")),
      /^overlay\.html: the head must load/,
    ],
    [
      "an inline script",
      (f) => (f["index.html"] = f["index.html"]!.replace("</body>", "<script>window.x=1</script></body>")),
      /^index\.html: holds an inline script$/,
    ],
    [
      "the overlay's style element without the nonce placeholder",
      (f) => (f["overlay.html"] = f["overlay.html"]!.replace(' nonce="__NUVEK_STYLE_NONCE__"', "")),
      /^overlay\.html: needs one style element with the nonce __NUVEK_STYLE_NONCE__$/,
    ],
    [
      "the overlay's style element after the scripts",
      (f) => {
        const page = f["overlay.html"]!;
        const style = /\s*<style[^>]*>.*<\/style>/.exec(page)![0];
        f["overlay.html"] = page.replace(style, "").replace("</head>", `${style.trim()}</head>`);
      },
      /^overlay\.html: its style element must stand before the scripts and the stylesheet$/,
    ],
    [
      "a style element on the dashboard page",
      (f) => (f["index.html"] = f["index.html"]!.replace("</head>", "<style>body{}</style></head>")),
      /^index\.html: holds a style element$/,
    ],
    [
      "no mount element",
      (f) => (f["overlay.html"] = f["overlay.html"]!.replace('id="overlay-root"', 'id="root"')),
      /^overlay\.html: has no empty element with the id "overlay-root"$/,
    ],
  ])("fails on %s", (_what, change, message) => {
    const problems = problemsOf(edited(change));
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(message);
  });
});

describe("the scripts in the check", () => {
  test.each<[string, (files: Record<string, string>) => void, string]>([
    [
      "the chart library in the shared script",
      (f) => (f[N.shared] += `const c="recharts-surface";`),
      "the shared script holds the chart library",
    ],
    [
      "a statistics script without the chart library",
      (f) => (f[N.statistics] = `import"./index-CDpzXNij.js";`),
      "the statistics script does not hold the chart library",
    ],
    [
      "a dashboard script that never loads the statistics script",
      (f) => (f[N.dashboard] = `import"./index-CDpzXNij.js";`),
      "the dashboard script does not load the statistics script Dashboard-DsymSgvw.js",
    ],
  ])("fails on %s", (_what, change, message) => {
    expect(problemsOf(edited(change))).toEqual([message]);
  });
});

describe("the check's command", () => {
  const script = fileURLToPath(new URL("../scripts/check-dist.mjs", import.meta.url));
  const run = (dir: string) => {
    try {
      return { status: 0, output: execFileSync(process.execPath, [script, dir], { encoding: "utf8", stdio: "pipe" }) };
    } catch (error) {
      const failed = error as { status: number; stderr: string };
      return { status: failed.status, output: failed.stderr };
    }
  };

  test("exits 0 for a right folder and 1 with the problems for a wrong one", () => {
    const good = writeDist(goodFiles());
    const bad = writeDist({ ...goodFiles(), "assets/vendor-AbCd1234.js": "" });
    made.push(good.remove, bad.remove);

    expect(run(good.dir).status).toBe(0);
    const failed = run(bad.dir);
    expect(failed.status).toBe(1);
    expect(failed.output).toContain("unexpected file assets/vendor-AbCd1234.js");
  });

  test("fails for a folder that does not exist", () => {
    const failed = run("/nonexistent/nuvek-dist");
    expect(failed.status).toBe(1);
    expect(failed.output).toContain("cannot read the build folder /nonexistent/nuvek-dist");
  });
});
