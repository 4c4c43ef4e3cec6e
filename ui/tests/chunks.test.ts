// @vitest-environment node
// Where the split puts a module, on a small module graph of two pages and a statistics screen loaded on first use.
import { describe, expect, test } from "vitest";
import { type ChunkGraph, type ChunkModuleInfo, SHARED_CHUNK, sharedChunkNamer } from "../tooling/chunks";

const src = "/ui/src/";
const nm = (path: string) => `/ui/node_modules/${path}`;

// page -> entry -> ...; "dynamic" edges are imports loaded on first use.
const edges: Record<string, { static?: string[]; dynamic?: string[] }> = {
  "/ui/index.html": { static: [`${src}main.tsx`] },
  "/ui/overlay.html": { static: [`${src}overlay-main.tsx`] },
  [`${src}main.tsx`]: {
    static: [nm("react/index.js"), nm("react-router/dist/index.mjs"), `${src}dashboard/routes.tsx`, `${src}shared/format.ts`],
  },
  [`${src}dashboard/routes.tsx`]: { dynamic: [`${src}screens/Dashboard.tsx`] },
  [`${src}overlay-main.tsx`]: { static: [nm("react/index.js"), `${src}ipc/core.ts`, `${src}shared/format.ts`, `${src}overlay/bars.ts`] },
  [`${src}ipc/core.ts`]: { static: [`${src}bindings.ts`] },
  [`${src}screens/Dashboard.tsx`]: { static: [nm("recharts/es6/index.js"), nm("date-fns/index.mjs"), `${src}screens/card.tsx`] },
  [nm("recharts/es6/index.js")]: { static: [nm("react/index.js"), nm("react-is/index.js"), nm("d3-scale/index.js")] },
  [nm("d3-scale/index.js")]: { static: [nm("d3-array/index.js")] },
  [`${src}overlay/bars.ts`]: { static: [nm("d3-array/index.js")] },
};

const graph: ChunkGraph = {
  getModuleInfo(id: string): ChunkModuleInfo | null {
    const e = edges[id];
    return e === undefined && !id.startsWith("/ui/") ? null : { importedIds: e?.static ?? [], dynamicallyImportedIds: e?.dynamic ?? [] };
  },
};

const name = sharedChunkNamer({ pages: ["/ui/index.html", "/ui/overlay.html"], sourceRoot: src, chartPackage: "recharts" });

describe("the split", () => {
  test.each([
    ["a library both pages use", nm("react/index.js"), SHARED_CHUNK],
    ["a library only the dashboard uses", nm("react-router/dist/index.mjs"), SHARED_CHUNK],
    ["a library only the statistics screen uses, beside the charts", nm("date-fns/index.mjs"), SHARED_CHUNK],
    ["a library the charts and a page both use", nm("d3-array/index.js"), SHARED_CHUNK],
    ["the command layer, used by one page", `${src}ipc/core.ts`, SHARED_CHUNK],
    ["the bindings the command layer imports", `${src}bindings.ts`, SHARED_CHUNK],
    ["a module of the pages that both pages import", `${src}shared/format.ts`, SHARED_CHUNK],
    ["the chart library", nm("recharts/es6/index.js"), null],
    ["what only the chart library imports", nm("react-is/index.js"), null],
    ["what only the chart library's own tree imports", nm("d3-scale/index.js"), null],
    ["a dashboard module", `${src}dashboard/routes.tsx`, null],
    ["the statistics screen's own module", `${src}screens/card.tsx`, null],
    ["an overlay module", `${src}overlay/bars.ts`, null],
    ["a module no page reaches", `${src}unused.ts`, null],
  ])("puts %s where it belongs", (_what, id, chunk) => {
    expect(name(id, graph)).toBe(chunk);
  });
});
