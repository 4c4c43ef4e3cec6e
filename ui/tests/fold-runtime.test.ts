// @vitest-environment node
// Moving the bundler's helpers into the shared script. The built pages' tests run the result; these cover the
// forms the step must refuse rather than rewrite wrongly.
import { describe, expect, test } from "vitest";
import { type FoldableChunk, foldRuntime } from "../tooling/fold-runtime";

function chunk(name: string, fileName: string, code: string, imports: string[] = []): FoldableChunk {
  return { type: "chunk", name, fileName, code, imports, isEntry: name === "main" };
}

const RUNTIME = "assets/rolldown-runtime-AbCd1234.js";

function bundle(runtimeCode: string) {
  return [
    chunk("rolldown-runtime", RUNTIME, runtimeCode),
    chunk("index", "assets/index-EfGh5678.js", `import{t as e}from"./rolldown-runtime-AbCd1234.js";var a=e(()=>1);export{a as t};`, [RUNTIME]),
    chunk(
      "main",
      "assets/main-IjKl9012.js",
      `import{n as e,t as r}from"./rolldown-runtime-AbCd1234.js";import{t as a}from"./index-EfGh5678.js";e(r,a);`,
      [RUNTIME, "assets/index-EfGh5678.js"],
    ),
  ];
}

describe("folding the bundler's helpers", () => {
  test("every script takes the helpers from the shared one, which evaluates them first", async () => {
    const chunks = bundle(`var o=(e)=>e,s=(e,t)=>[e,t];export{s as n,o as t};`);
    expect(foldRuntime(chunks, "index")).toBe(RUNTIME);
    const [, shared, main] = chunks;

    expect(shared!.imports).toEqual([]);
    expect(main!.imports).toEqual(["assets/index-EfGh5678.js"]);
    for (const c of [shared!, main!]) expect(c.code).not.toContain("rolldown-runtime");

    // Run both as modules: the shared one's exports stay, and the page's calls reach the helpers.
    const sharedModule = await import(`data:text/javascript,${encodeURIComponent(shared!.code)}`);
    expect(sharedModule.t()).toBe(1);
    expect(Object.keys(sharedModule.__nuvekBundlerRuntime).sort()).toEqual(["n", "t"]);
    expect(main!.code).toMatch(/^import\{__nuvekBundlerRuntime\}from"\.\/index-EfGh5678\.js";const\{n:e,t:r\}=__nuvekBundlerRuntime;/);
  });

  test("a build without a helpers chunk is left alone", () => {
    const chunks = bundle("").slice(1);
    const before = JSON.stringify(chunks);
    expect(foldRuntime(chunks, "index")).toBeNull();
    expect(JSON.stringify(chunks)).toBe(before);
  });

  test.each([
    ["no export clause", `var o=1;`],
    ["an import of its own", `import"./x.js";var o=1;export{o as t};`],
  ])("refuses a helpers chunk with %s", (_what, code) => {
    expect(() => foldRuntime(bundle(code), "index")).toThrow(/has an unexpected form/);
  });

  test("refuses a build without the shared chunk", () => {
    const chunks = bundle(`var o=1;export{o as t};`).filter((c) => c.name !== "index");
    expect(() => foldRuntime(chunks, "index")).toThrow(/need the shared chunk "index"/);
  });
});
