// Puts a page shell's body into the test document, so a page script finds the element it mounts into.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const uiFolder = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

export function useShellBody(html: string): void {
  const body = /<body([^>]*)>([\s\S]*)<\/body>/.exec(html);
  if (!body) throw new Error("the page shell has no body");
  const classes = /class="([^"]*)"/.exec(body[1] ?? "");
  document.body.className = classes?.[1] ?? "";
  document.body.innerHTML = body[2] ?? "";
}

/** A page shell of the front-end's sources, by its file name. */
export function readShell(name: string): string {
  return readFileSync(join(uiFolder, name), "utf8");
}
