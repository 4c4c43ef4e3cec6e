// How the build splits the scripts. The output must be exactly one script per page, one script that both pages
// share, and the statistics screen's script:
// - the shared chunk ("index") takes the command and event layer, the texts, every module both pages reach, and
//   every library a page reaches outside the chart library's own tree;
// - the chart library and what only it imports stay with the statistics screen, the one module that imports it,
//   so a page pays for the charts on the first visit to that screen only;
// - everything else stays in the page script that reaches it.

/** The part of the bundler's module record that the split reads. */
export interface ChunkModuleInfo {
  importedIds: readonly string[];
  dynamicallyImportedIds: readonly string[];
}

export interface ChunkGraph {
  getModuleInfo(id: string): ChunkModuleInfo | null;
}

export const SHARED_CHUNK = "index";

export interface SplitOptions {
  /** The module ids of the page entries (the HTML files). */
  pages: readonly string[];
  /** The source folder of the pages, with a trailing "/". */
  sourceRoot: string;
  /** The chart library's package name. */
  chartPackage: string;
}

function normalise(id: string): string {
  return id.replaceAll("\\", "/");
}

function packageOf(id: string): string | null {
  const path = normalise(id);
  const at = path.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const parts = path.slice(at + "/node_modules/".length).split("/");
  const first = parts[0] ?? "";
  return first.startsWith("@") ? `${first}/${parts[1] ?? ""}` : first;
}

/**
 * Returns the bundler's chunk-naming function: the shared chunk's name for a module that belongs there, null for
 * one that the bundler places by its own rules.
 */
export function sharedChunkNamer(options: SplitOptions) {
  const sharedLayer = ["ipc/", "i18n/", "shared/", "bindings.ts"].map((p) => options.sourceRoot + p);
  const isChart = (id: string) => packageOf(id) === options.chartPackage;

  // The walk of the module graph is done once per chunking pass: the bundler hands out the same record for an
  // id within one pass, so the first page's record keys the cache.
  const cache = new WeakMap<ChunkModuleInfo, Map<string, number>>();

  function pagesReaching(graph: ChunkGraph): Map<string, number> {
    const first = options.pages[0] === undefined ? null : graph.getModuleInfo(options.pages[0]);
    const cached = first ? cache.get(first) : undefined;
    if (cached) return cached;
    const count = new Map<string, number>();
    for (const page of options.pages) {
      // Static and dynamic imports both count: the statistics screen belongs to the dashboard page. The walk does
      // not enter the chart library, so what only the chart library imports is never reached.
      const seen = new Set<string>([page]);
      const pending = [page];
      while (pending.length > 0) {
        const id = pending.pop()!;
        count.set(id, (count.get(id) ?? 0) + 1);
        if (isChart(id)) continue;
        const info = graph.getModuleInfo(id);
        if (!info) continue;
        for (const next of [...info.importedIds, ...info.dynamicallyImportedIds]) {
          if (!seen.has(next)) {
            seen.add(next);
            pending.push(next);
          }
        }
      }
    }
    if (first) cache.set(first, count);
    return count;
  }

  return (moduleId: string, graph: ChunkGraph): string | null => {
    const id = normalise(moduleId);
    if (isChart(id)) return null;
    const pages = pagesReaching(graph).get(moduleId) ?? 0;
    if (pages === 0) return null;
    if (packageOf(id) !== null) return SHARED_CHUNK;
    if (sharedLayer.some((p) => id === p || id.startsWith(p))) return SHARED_CHUNK;
    return pages >= 2 ? SHARED_CHUNK : null;
  };
}
