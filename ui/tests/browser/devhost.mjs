// What every browser test starts from: nuvek-devhost on a fresh data folder, Debian's Chromium through
// playwright-core with a fresh user-data folder, and pages that record every policy violation and console error.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installBridge } from "./bridge-shim.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.NUVEK_BUILD_DIR ?? join(root, "build/sanitize");
/** Screenshots and other output of the browser tests, in the build tree. */
export const outputDir = join(build, "test-output", "browser");
mkdirSync(outputDir, { recursive: true });

const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Starts the host and waits for its ready line; a start-up can take a while in the sanitizer build.
 * `env` adds knobs (a local peer's address, say); `prepare(dataDir)` runs before the host starts, so a test can
 * seed the run's files (the database, the settings) in the data folder the host will use.
 * @param {{ env?: Record<string, string>, prepare?: (dataDir: string) => void | Promise<void> }} [options]
 */
export async function startDevhost({ env = {}, prepare } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "nuvek-browser-"));
  const dataDir = join(dir, "data");
  if (prepare) {
    mkdirSync(dataDir, { recursive: true });
    await prepare(dataDir);
  }
  const opened = join(dir, "opened.txt");
  const child = spawn(join(build, "src/app/nuvek-devhost"), ["--data-dir", dataDir], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: join(dir, "xdg-config"),
      XDG_DATA_HOME: join(dir, "xdg-data"),
      XDG_RUNTIME_DIR: join(dir, "xdg-run"),
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/nuvek-test-bus",
      NUVEK_RECORD_OPENER: opened,
      NO_COLOR: "1",
      ...env,
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));
  const ready = await new Promise((done, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      try {
        const j = JSON.parse(line);
        if (j.devhost === "ready") done(j);
      } catch {
        // not the ready line
      }
    });
    exited.then((code) => fail(new Error(`nuvek-devhost ended with ${code} before it was ready:\n${log}`)));
  });
  const port = Number(new URL(ready.url).port);
  return {
    dataDir,
    url: ready.url,
    token: ready.token,
    port,
    opened: () => {
      try {
        return readFileSync(opened, "utf8");
      } catch {
        return "";
      }
    },
    log: () => log,
    /**
     * Closes the host's standard input and resolves with its exit code. A host that has not ended two minutes
     * later is killed and the answer names it, so a hang fails the test that met it instead of the whole run.
     */
    stop: async () => stopWithin(child, exited),
  };
}

/** Ends a host by closing its standard input; a host still there after `ms` is killed and answers a text. */
export async function stopWithin(child, exited, ms = 120_000) {
  child.stdin.end();
  let timer;
  const late = new Promise((done) => {
    timer = setTimeout(() => {
      child.kill("SIGKILL");
      done(`nuvek-devhost (pid ${child.pid}) had not ended ${ms / 1000} s after its standard input closed`);
    }, ms);
  });
  const answer = await Promise.race([exited, late]);
  clearTimeout(timer);
  return answer;
}

/** How long an action (a click, a read of an element) may wait for its element: the tests' own bound on a wait. */
const ACTION_MS = 60_000;
/**
 * How long the browser may take to start, and a page to load. A load is many waits in a row (a renderer started,
 * the page and its scripts fetched from the sanitizer build's host, the scripts compiled and run), and the first
 * page of a new browser on a loaded machine has taken longer than Playwright's own 30 s.
 */
const NAVIGATION_MS = 120_000;

/** Chromium with a fresh user-data folder. */
export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), "nuvek-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1100, height: 720 },
    timeout: NAVIGATION_MS,
  });
  context.setDefaultTimeout(ACTION_MS);
  context.setDefaultNavigationTimeout(NAVIGATION_MS);
  return context;
}

/**
 * Opens the window's page with the bridge; every policy violation and console error is kept.
 * @param {import("playwright-core").BrowserContext} context
 * @param {"main" | "overlay"} window
 * @param {{ path?: string, beforeLoad?: (page: import("playwright-core").Page) => Promise<void> }} [options]
 *   `path`: the dashboard path to open (for example "onboarding"), without the leading "/"; `beforeLoad`: runs on
 *   the new page before it navigates (to install the page's clock, say)
 */
export async function openPage(context, host, window, { path, beforeLoad } = {}) {
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    globalThis.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      globalThis.__violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
  await installBridge(page, { url: host.url, token: host.token, window });
  await page.goto(host.url + (window === "overlay" ? "overlay.html" : (path ?? "")));
  return {
    page,
    problems,
    violations: () => page.evaluate(() => globalThis.__violations),
  };
}

/**
 * Resolves once every call the page has made is answered and what the answers changed is on screen: the bridge
 * has handed every answer over (its callers' continuations have run) and its event stream is open, and in the two
 * frames after, by which time the renders and effects those answers caused have run, no call was made. Use it once
 * the page is known to have asked (a text of its data shows, say): a page that has not started its reads yet is
 * settled too. Not on a page whose clock is paused, as its frames wait for the clock.
 * @param {import("playwright-core").Page} page
 */
export async function settled(page, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    await page.waitForFunction(
      () => {
        const bridge = globalThis.__NUVEK_BRIDGE_STATE__;
        return bridge !== undefined && bridge.streamOpen && bridge.pending === 0;
      },
      null,
      { timeout: Math.max(1, deadline - Date.now()) },
    );
    // Quiet when no call was made in the meantime: one that came and went between the frames may still draw.
    const quiet = await page.evaluate(() => {
      const bridge = globalThis.__NUVEK_BRIDGE_STATE__;
      const made = bridge.made;
      return new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done(bridge.pending === 0 && bridge.made === made))),
      );
    });
    if (quiet) return;
  }
}

/**
 * Resolves once the page has at least `count` registrations for `event` in place: an event the host emits from
 * then on reaches them.
 * @param {import("playwright-core").Page} page
 */
export async function listeningTo(page, event, count = 1, timeout = 60_000) {
  await page.waitForFunction(
    ([name, n]) => (globalThis.__NUVEK_BRIDGE_STATE__?.listening[name] ?? 0) >= n,
    [event, count],
    { timeout },
  );
}

/** A request to the host from outside any page, with headers of the test's choosing (Host included). */
export async function rawRequest(host, method, path, headers, body = "{}") {
  const http = await import("node:http");
  return new Promise((done, fail) => {
    const req = http.request(
      { host: "127.0.0.1", port: host.port, method, path, headers: { "Content-Type": "application/json", ...headers } },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => done({ status: res.statusCode, body: text }));
      },
    );
    req.on("error", fail);
    req.end(method === "GET" ? undefined : body);
  });
}

/**
 * A test control of the host ("/__test/override", "/__test/emit", ...) with the headers it asks for; asserts an
 * answer of 200 and resolves with the parsed reply.
 */
export async function testControl(host, method, path, body = {}) {
  const headers = { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
  const res = await rawRequest(host, method, path, headers, JSON.stringify(body));
  if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${res.body}`);
  return JSON.parse(res.body);
}

/** Makes the host answer every session read as signed in, so the screens behind the sign-in guard show. */
export async function answerSignedIn(host, user = { email: "t@example.com", provider: "email", first_name: null, last_name: null }) {
  const ok = { is_authenticated: true, user, expires_at: null };
  await testControl(host, "POST", "/__test/override", { command: "auth_current", ok, keep: true });
}

/**
 * Lays down the run's database in `dataDir` the way the program does (a first start of the host on it, which
 * applies the schema and seeds the built-in workflows), then runs `sql` on it. For a `prepare` step: the rows it
 * writes are there when the host under test starts. The database is `dataDir/data/nuvek.db`.
 * @param {string} dataDir
 * @param {string} sql
 */
export async function seedDatabase(dataDir, sql) {
  const first = await startDevhostOn(dataDir);
  const code = await first.stop();
  if (code !== 0) throw new Error(`the first start on ${dataDir} ended with ${code}:\n${first.log()}`);
  const { execFileSync } = await import("node:child_process");
  // Debian's own interpreter: its standard library has SQLite, and the project's set-up installs it.
  execFileSync(
    "/usr/bin/python3",
    ["-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript(sys.stdin.read()); c.commit(); c.close()", join(dataDir, "data", "nuvek.db")],
    { input: sql },
  );
}

// The host on a given data folder, with the knobs of startDevhost; only for seedDatabase's first start.
async function startDevhostOn(dataDir) {
  const dir = mkdtempSync(join(tmpdir(), "nuvek-seed-"));
  const child = spawn(join(build, "src/app/nuvek-devhost"), ["--data-dir", dataDir], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: join(dir, "xdg-config"),
      XDG_DATA_HOME: join(dir, "xdg-data"),
      XDG_RUNTIME_DIR: join(dir, "xdg-run"),
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/nuvek-test-bus",
      NO_COLOR: "1",
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));
  await new Promise((done, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line.includes('"devhost":"ready"')) done(undefined);
    });
    exited.then((code) => fail(new Error(`nuvek-devhost ended with ${code} before it was ready:\n${log}`)));
  });
  return {
    log: () => log,
    stop: async () => stopWithin(child, exited),
  };
}
