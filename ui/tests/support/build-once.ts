// Builds the front-end once for the test run, into a folder of its own, exactly as the program's build does
// (`vite build --outDir <folder> --emptyOutDir`); the tests of the built files read it through inject("builtDist").
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    builtDist: string;
  }
}

export default async function buildOnce(project: TestProject) {
  const ui = fileURLToPath(new URL("../..", import.meta.url));
  const folder = mkdtempSync(join(tmpdir(), "nuvek-ui-build-"));
  const outDir = join(folder, "dist");
  // Node runs the built scripts as the web views do, as modules; this marks them so beside (not inside) the build.
  writeFileSync(join(folder, "package.json"), JSON.stringify({ type: "module" }));
  await build({
    configFile: join(ui, "vite.config.ts"),
    root: ui,
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
  });
  project.provide("builtDist", outDir);
  return () => rmSync(folder, { recursive: true, force: true });
}
