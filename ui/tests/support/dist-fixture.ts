// A build folder as the front-end build leaves it, small enough to change one thing at a time.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const FIXTURE_NAMES = {
  stylesheet: "assets/index-R6sf0oHL.css",
  shared: "assets/index-CDpzXNij.js",
  dashboard: "assets/main-BJxb20C9.js",
  statistics: "assets/Dashboard-DsymSgvw.js",
  overlay: "assets/overlay-1KLNEHqH.js",
};

export interface ShellParts {
  title: string;
  script: string;
  shared: string;
  stylesheet: string;
  style?: string;
  bodyClass: string;
  mount: string;
}

/** A page shell laid out as the front-end's build writes it. */
export function pageShell(options: ShellParts) {
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>${options.title}</title>
${options.style ?? ""}    <script type="module" crossorigin src="/${options.script}"></script>
    <link rel="modulepreload" crossorigin href="/${options.shared}">
    <link rel="stylesheet" crossorigin href="/${options.stylesheet}">
  </head>
  <body class="${options.bodyClass}">
    <div id="${options.mount}"></div>
  </body>
</html>
`;
}

/** The dashboard page's shell for the given file names. */
export function dashboardShell(names: { dashboard: string; shared: string; stylesheet: string }) {
  return pageShell({
    title: "Nuvek",
    script: names.dashboard,
    shared: names.shared,
    stylesheet: names.stylesheet,
    bodyClass: "bg-neutral-950 text-neutral-100",
    mount: "root",
  });
}

/** The overlay page's shell for the given file names. */
export function overlayShell(names: { overlay: string; shared: string; stylesheet: string }) {
  return pageShell({
    title: "Nuvek Overlay",
    script: names.overlay,
    shared: names.shared,
    stylesheet: names.stylesheet,
    style: `    <style nonce="__NUVEK_STYLE_NONCE__">html,body{background-color:#0000!important}</style>\n`,
    bodyClass: "overflow-hidden bg-transparent",
    mount: "overlay-root",
  });
}

/** The seven files, keyed by their path in the folder. */
export function goodFiles(): Record<string, string> {
  const n = FIXTURE_NAMES;
  return {
    "index.html": dashboardShell(n),
    "overlay.html": overlayShell(n),
    [n.stylesheet]: ":root{--color-text-primary:#f5f5f5}",
    [n.shared]: "export const shared=1;",
    [n.dashboard]: `import"./index-CDpzXNij.js";const m=()=>import("./Dashboard-DsymSgvw.js");`,
    [n.statistics]: `import"./index-CDpzXNij.js";const c="recharts-wrapper";`,
    [n.overlay]: `import"./index-CDpzXNij.js";`,
  };
}

/** Writes the files into a fresh folder; `remove` deletes it. */
export function writeDist(files: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), "nuvek-dist-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
