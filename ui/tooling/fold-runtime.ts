// The bundler keeps its own helpers (module interop: turning a CommonJS library into module bindings) in a
// chunk of their own whenever a named chunk such as the shared one holds the libraries, and there is no setting
// that places them elsewhere. The program embeds exactly one shared script, so this step moves the helpers into
// it: the shared script evaluates them first and exports them under one name, and every other script takes them
// from there. It runs before the page shells and the preload lists are written, which then follow the new imports.
import { basename } from "node:path";
import type { Plugin } from "vite";

/** The name the bundler gives the chunk of its helpers. */
export const BUNDLER_RUNTIME_CHUNK = "rolldown-runtime";

/** The binding that carries the helpers: chosen so it cannot meet a name of minified code. */
const HOLDER = "__nuvekBundlerRuntime";

export interface FoldableChunk {
  type: "chunk";
  name: string;
  fileName: string;
  code: string;
  imports: string[];
  isEntry: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** `a as b, c` of an import or export clause, as pairs of the name on each side. */
function clause(text: string): { outer: string; inner: string }[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "")
    .map((part) => {
      const [left = "", right] = part.split(/\s+as\s+/);
      return { outer: left, inner: right ?? left };
    });
}

/**
 * Moves the helpers chunk into the shared chunk. Returns the helpers chunk's file name when it was folded, null
 * when the build has none. Throws when the helpers chunk has a form this step does not know, so a change of the
 * bundler fails the build instead of producing broken scripts.
 */
export function foldRuntime(chunks: FoldableChunk[], sharedName: string): string | null {
  const runtime = chunks.find((c) => c.name === BUNDLER_RUNTIME_CHUNK);
  if (!runtime) return null;
  const shared = chunks.find((c) => c.name === sharedName && !c.isEntry);
  if (!shared) throw new Error(`the bundler's helpers need the shared chunk "${sharedName}", and there is none`);

  // The helpers chunk is plain declarations followed by one export clause (exports are `local as exported`).
  const tail = /export\s*\{([^}]*)\};?\s*$/.exec(runtime.code);
  const body = tail ? runtime.code.slice(0, tail.index) : "";
  if (!tail || /\bimport\b|\bexport\b/.test(body)) {
    throw new Error(`the bundler's helpers chunk ${runtime.fileName} has an unexpected form`);
  }
  const exported = clause(tail[1] ?? "").map(({ outer, inner }) => `${JSON.stringify(inner)}:${outer}`);
  const hosted = `const ${HOLDER}=(()=>{${body};return{${exported.join(",")}}})();`;

  // Imports of the helpers are `imported as local`; each becomes a read of the holder.
  const importOfRuntime = new RegExp(
    `import\\s*\\{([^}]*)\\}\\s*from\\s*["']\\./${escapeRegExp(basename(runtime.fileName))}["'];?`,
    "g",
  );
  const bindings = (specifiers: string) =>
    `const{${clause(specifiers)
      .map(({ outer, inner }) => `${outer}:${inner}`)
      .join(",")}}=${HOLDER};`;

  for (const chunk of chunks) {
    if (chunk === runtime || !chunk.imports.includes(runtime.fileName)) continue;
    if (chunk === shared) {
      chunk.code = `${hosted}${chunk.code.replace(importOfRuntime, (_, specifiers: string) => bindings(specifiers))}\nexport{${HOLDER}};`;
    } else {
      const fromShared = `import{${HOLDER}}from"./${basename(shared.fileName)}";`;
      chunk.code = chunk.code.replace(importOfRuntime, (_, specifiers: string) => fromShared + bindings(specifiers));
      if (!chunk.imports.includes(shared.fileName)) chunk.imports.push(shared.fileName);
    }
    if (chunk.code.includes(basename(runtime.fileName))) {
      throw new Error(`${chunk.fileName} still names the bundler's helpers chunk after folding it`);
    }
    chunk.imports = chunk.imports.filter((file) => file !== runtime.fileName);
  }
  return runtime.fileName;
}

export function foldRuntimeIntoShared(sharedName: string): Plugin {
  return {
    name: "nuvek:fold-bundler-runtime",
    apply: "build",
    generateBundle: {
      // Before the page shells and the preload lists are made from the chunks' imports.
      order: "pre",
      handler(_options, bundle) {
        const chunks = Object.values(bundle).filter((item) => item.type === "chunk") as unknown as FoldableChunk[];
        const folded = foldRuntime(chunks, sharedName);
        if (folded) delete bundle[folded];
      },
    },
  };
}
