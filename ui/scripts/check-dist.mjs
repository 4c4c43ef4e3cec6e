#!/usr/bin/env node
// The check after the front-end build. The program embeds every file of the build folder, so the folder must hold
// exactly seven files, one for each role below: a missing role would break a page, and an extra file (a split-off
// chunk, a font, a source map, a leftover of an earlier build) would travel in the program unasked.
// It also checks that each page shell loads the files of its roles in the order the pages rely on.
//
//   node scripts/check-dist.mjs <build folder>
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const HASH = "[A-Za-z0-9_-]{8}";

/**
 * @typedef {"dashboardPage" | "overlayPage" | "stylesheet" | "sharedScript" | "dashboardScript" | "statisticsScript" | "overlayScript"} RoleKey
 * @typedef {{ key: RoleKey, name: string, form: string, pattern: RegExp }} Role
 * @typedef {Partial<Record<RoleKey, string>>} RoleFiles
 * @typedef {{ kind: string, attrs: Map<string, string>, at: number }} HeadElement
 * @typedef {{ script: string, shared: string, stylesheet: string, styleNonce: boolean, mount: string }} PageExpectation
 */

/**
 * The seven roles: a name for messages, the file's name pattern inside the build folder, and its form.
 * @type {readonly Role[]}
 */
export const ROLES = [
  { key: "dashboardPage", name: "dashboard page", form: "index.html", pattern: /^index\.html$/ },
  { key: "overlayPage", name: "overlay page", form: "overlay.html", pattern: /^overlay\.html$/ },
  { key: "stylesheet", name: "stylesheet", form: "assets/index-<hash>.css", pattern: new RegExp(`^assets/index-${HASH}\\.css$`) },
  { key: "sharedScript", name: "shared script", form: "assets/index-<hash>.js", pattern: new RegExp(`^assets/index-${HASH}\\.js$`) },
  { key: "dashboardScript", name: "dashboard script", form: "assets/main-<hash>.js", pattern: new RegExp(`^assets/main-${HASH}\\.js$`) },
  { key: "statisticsScript", name: "statistics script", form: "assets/Dashboard-<hash>.js", pattern: new RegExp(`^assets/Dashboard-${HASH}\\.js$`) },
  { key: "overlayScript", name: "overlay script", form: "assets/overlay-<hash>.js", pattern: new RegExp(`^assets/overlay-${HASH}\\.js$`) },
];

/** The placeholder that the program's server replaces with a fresh nonce in every served copy of a page. */
export const STYLE_NONCE_PLACEHOLDER = "__NUVEK_STYLE_NONCE__";

/** A text that the chart library's code carries (its class names) and no other script does. */
const CHART_MARK = "recharts-";

/**
 * @param {string} dir
 * @param {string} [prefix]
 * @returns {string[]}
 */
function listFiles(dir, prefix = "") {
  /** @type {string[]} */
  const files = [];
  for (const entry of readdirSync(join(dir, prefix), { withFileTypes: true })) {
    const path = prefix === "" ? entry.name : `${prefix}/${entry.name}`;
    if (entry.isDirectory()) files.push(...listFiles(dir, path));
    else files.push(path);
  }
  return files.sort();
}

/**
 * @param {string} tag
 * @returns {Map<string, string>}
 */
function attributes(tag) {
  const found = new Map();
  for (const m of tag.matchAll(/\s([a-zA-Z-]+)(?:="([^"]*)")?/g)) found.set((m[1] ?? "").toLowerCase(), m[2] ?? "");
  return found;
}

/**
 * The elements of a page's head, in order.
 * @param {string} html
 * @returns {HeadElement[] | null}
 */
function headElements(html) {
  const head = /<head>([\s\S]*?)<\/head>/i.exec(html);
  if (!head) return null;
  /** @type {HeadElement[]} */
  const elements = [];
  for (const m of (head[1] ?? "").matchAll(/<(meta|title|style|script|link)\b([^>]*)>/gi)) {
    elements.push({ kind: (m[1] ?? "").toLowerCase(), attrs: attributes(m[2] ?? ""), at: m.index });
  }
  return elements;
}

/**
 * @param {string} html
 * @param {Role} page
 * @param {PageExpectation} expected
 * @param {string[]} problems
 */
function checkPage(html, page, expected, problems) {
  /** @param {string} text */
  const say = (text) => problems.push(`${page.form}: ${text}`);
  const elements = headElements(html);
  if (!elements) {
    say("no head element");
    return;
  }
  if (/<script\b(?![^>]*\ssrc=)[^>]*>/i.test(html)) say("holds an inline script");
  const loads = elements.filter((e) => e.kind === "script" || e.kind === "link");
  const wanted = [
    { kind: "script", rel: null, ref: "src", file: expected.script, what: "module script" },
    { kind: "link", rel: "modulepreload", ref: "href", file: expected.shared, what: "module preload" },
    { kind: "link", rel: "stylesheet", ref: "href", file: expected.stylesheet, what: "stylesheet link" },
  ];
  const described = loads.map((e) => `${e.kind}${e.attrs.has("rel") ? ` ${e.attrs.get("rel")}` : ""} ${e.attrs.get("src") ?? e.attrs.get("href") ?? ""}`);
  const matches =
    loads.length === wanted.length &&
    wanted.every((w, i) => {
      const e = loads[i];
      return (
        e !== undefined &&
        e.kind === w.kind &&
        (w.rel === null ? e.attrs.get("type") === "module" : e.attrs.get("rel") === w.rel) &&
        e.attrs.get(w.ref) === `/${w.file}` &&
        e.attrs.get("crossorigin") === ""
      );
    });
  if (!matches) {
    say(
      `the head must load, in this order and each with an empty crossorigin: ${wanted
        .map((w) => `${w.what} /${w.file}`)
        .join(", ")}; it loads: ${described.join(", ") || "nothing"}`,
    );
  }
  const styles = elements.filter((e) => e.kind === "style");
  if (expected.styleNonce) {
    const firstLoad = loads[0];
    const style = styles.length === 1 ? styles[0] : undefined;
    if (!style || style.attrs.get("nonce") !== STYLE_NONCE_PLACEHOLDER) {
      say(`needs one style element with the nonce ${STYLE_NONCE_PLACEHOLDER}`);
    } else if (firstLoad && style.at > firstLoad.at) {
      say("its style element must stand before the scripts and the stylesheet");
    }
  } else if (styles.length > 0) {
    say("holds a style element");
  }
  if (!new RegExp(`<div id="${expected.mount}"></div>`).test(html)) say(`has no empty element with the id "${expected.mount}"`);
}

/**
 * Checks a build folder. Returns the problems found (none when the folder is right) and the file of each role
 * that was found.
 * @param {string} dir
 * @returns {{ problems: string[], files: RoleFiles }}
 */
export function checkDist(dir) {
  /** @type {string[]} */
  const problems = [];
  /** @type {RoleFiles} */
  const files = {};
  let listing;
  try {
    listing = listFiles(dir);
  } catch (error) {
    return { problems: [`cannot read the build folder ${dir}: ${error instanceof Error ? error.message : error}`], files };
  }
  for (const file of listing) {
    const role = ROLES.find((r) => r.pattern.test(file));
    if (!role) problems.push(`unexpected file ${file}: it fills none of the seven roles`);
    else if (files[role.key]) problems.push(`two files for the ${role.name}: ${files[role.key]} and ${file}`);
    else files[role.key] = file;
  }
  for (const role of ROLES) {
    if (!files[role.key]) problems.push(`missing the ${role.name} (${role.form})`);
  }
  if (problems.length > 0) return { problems, files };

  /** @param {RoleKey} key */
  const file = (key) => files[key] ?? "";
  /** @param {RoleKey} key */
  const read = (key) => readFileSync(join(dir, file(key)), "utf8");
  /** @param {RoleKey} key */
  const role = (key) => /** @type {Role} */ (ROLES.find((r) => r.key === key));
  checkPage(read("dashboardPage"), role("dashboardPage"), {
    script: file("dashboardScript"),
    shared: file("sharedScript"),
    stylesheet: file("stylesheet"),
    styleNonce: false,
    mount: "root",
  }, problems);
  checkPage(read("overlayPage"), role("overlayPage"), {
    script: file("overlayScript"),
    shared: file("sharedScript"),
    stylesheet: file("stylesheet"),
    styleNonce: true,
    mount: "overlay-root",
  }, problems);

  const statisticsName = file("statisticsScript").slice("assets/".length);
  if (!read("dashboardScript").includes(statisticsName)) {
    problems.push(`the dashboard script does not load the statistics script ${statisticsName}`);
  }
  /** @type {RoleKey[]} */
  const scripts = ["sharedScript", "dashboardScript", "statisticsScript", "overlayScript"];
  for (const key of scripts) {
    const hasCharts = read(key).includes(CHART_MARK);
    if (key === "statisticsScript" && !hasCharts) problems.push(`the ${role(key).name} does not hold the chart library`);
    if (key !== "statisticsScript" && hasCharts) problems.push(`the ${role(key).name} holds the chart library`);
  }
  return { problems, files };
}

/**
 * Throws with every problem when the build folder is not right.
 * @param {string} dir
 */
export function assertDist(dir) {
  const { problems } = checkDist(dir);
  if (problems.length > 0) {
    throw new Error(`the front-end build in ${dir} is not the seven files the program embeds:\n  ${problems.join("\n  ")}`);
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: check-dist.mjs <build folder>");
    process.exit(2);
  }
  try {
    assertDist(dir);
    console.log(`check-dist: ${dir} holds the seven files`);
  } catch (error) {
    console.error(`check-dist: ${error instanceof Error ? error.message : error}`);
    process.exit(1);
  }
}
