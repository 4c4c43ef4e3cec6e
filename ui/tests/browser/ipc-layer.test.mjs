// The command and event layer from both windows at once: the engine's state events reach each page's hook, the
// first state read answers from the core, and each window's commands are answered and logged under its label.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, outputDir, rawRequest, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;

let host;
let context;

before(async () => {
  host = await startDevhost();
  context = await launchBrowser();
  // The main page shows its frame, with the state dot, only to a signed-in user.
  await control("POST", "/__test/override", {
    command: "auth_current",
    ok: { is_authenticated: true, user: { email: "a@b.c", provider: "email", first_name: null, last_name: null }, expires_at: null },
    keep: true,
  });
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
});

function controlHeaders() {
  return { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
}

/** A test control of the host; resolves with its parsed reply. */
async function control(method, path, body) {
  const res = await rawRequest(host, method, path, controlHeaders(), body === undefined ? "{}" : JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

const callLog = () => control("GET", "/__test/calls");

// Told apart by the page that made it, not by the label the bridge sent, which the host's log is checked for.
function isStateRead(response, window) {
  if (new URL(response.url()).pathname !== "/ipc/engine_state") return false;
  const onOverlay = new URL(response.request().frame().url()).pathname === "/overlay.html";
  return onOverlay === (window === "overlay");
}

/**
 * Opens the window's page and waits for the answer to its first engine-state read, and then until every call of
 * the page is answered. A hook reads only once its subscription is in place, but the main page has more than one
 * hook (the frame's dot and Home's own), and the first read answered may be another's than the dot's.
 */
async function openFollowing(window) {
  const read = context.waitForEvent("response", { predicate: (r) => isStateRead(r, window), timeout: WAIT_MS });
  read.catch(() => {}); // a failed open below is the error to report
  const opened = await openPage(context, host, window);
  const response = await read;
  const firstRead = await response.json();
  await settled(opened.page);
  return { ...opened, window, firstRead };
}

// What each page shows for a state: the dashboard names it in `data-engine-state`; the overlay shows its view
// for it, and draws nothing at all while idle.
const OVERLAY_VIEWS = { idle: null, recording: "recording", processing: "processing", error: "engine_error" };

/** Runs in the page: what it shows, or, given what is expected, whether it shows that. */
function showsState(expected) {
  let shown = null;
  const named = document.querySelector("[data-engine-state]");
  if (named) shown = named.getAttribute("data-engine-state");
  else if (location.pathname === "/overlay.html") {
    const root = document.getElementById("overlay-root");
    const frame = root?.querySelector("[data-overlay-view]");
    if (frame) shown = `overlay:${frame.getAttribute("data-overlay-view")}`;
    else if (root) shown = root.childElementCount === 0 ? "overlay:nothing" : "overlay:unexpected";
  }
  return expected === undefined ? shown : shown === expected;
}

/** Waits until the page shows `state`; a timeout names what it shows. */
async function waitForState(page, state) {
  const onOverlay = new URL(page.url()).pathname === "/overlay.html";
  const expected = onOverlay ? `overlay:${OVERLAY_VIEWS[state] ?? "nothing"}` : state;
  try {
    await page.waitForFunction(showsState, expected, { timeout: WAIT_MS });
  } catch (failure) {
    const shown = await page.evaluate(showsState).catch(() => "(unreadable)");
    throw new Error(`${page.url()} shows ${JSON.stringify(shown)}, not ${JSON.stringify(expected)}`, { cause: failure });
  }
}

async function assertClean(opened) {
  assert.deepEqual(await opened.violations(), [], opened.window);
  assert.deepEqual(opened.problems, [], opened.window);
}

test("a state event emitted through the host reaches the engine hook of both pages, in order", async () => {
  const pages = [await openFollowing("main"), await openFollowing("overlay")];
  for (const p of pages) await waitForState(p.page, "idle");
  // Each step differs from the last, so that a page that missed one event stays behind and the wait times out.
  for (const [state, message] of [
    ["recording", null],
    ["processing", null],
    ["error", "microphone unavailable"],
    ["idle", null],
  ]) {
    assert.deepEqual(
      await control("POST", "/__test/emit", { event: "engine-state-event", payload: { state, message } }),
      { ok: null },
    );
    for (const p of pages) await waitForState(p.page, state);
  }
  for (const p of pages) {
    await p.page.screenshot({ path: join(outputDir, `ipc-layer-events-${p.window}.png`) });
    await assertClean(p);
    await p.page.close();
  }
});

test("the first state read of each page answers from the core, and its answer is what the page shows", async () => {
  const before = (await callLog()).length;
  const pages = [await openFollowing("main"), await openFollowing("overlay")];
  for (const p of pages) {
    assert.deepEqual(p.firstRead, { ok: "idle" }, p.window);
    await waitForState(p.page, "idle");
  }
  // The main page's Home follows the engine beside the frame's dot, so that page may read more than once.
  const reads = (await callLog()).slice(before).filter((c) => c.command === "engine_state");
  assert.deepEqual([...new Set(reads.map((c) => c.window))].sort(), ["main", "overlay"]);
  assert.deepEqual(reads.filter((c) => c.overridden), []);
  // "idle" is also what the hook shows before any answer; a read answered with another state shows that the
  // answer is committed, with no event behind it. Every read of the page gets it, whichever hook reads first.
  assert.deepEqual(await control("POST", "/__test/override", { command: "engine_state", ok: "processing", keep: true }), {
    ok: null,
  });
  const overridden = await openFollowing("main");
  assert.deepEqual(overridden.firstRead, { ok: "processing" });
  await waitForState(overridden.page, "processing");
  assert.deepEqual(await control("POST", "/__test/override", { command: "engine_state", clear: true }), { ok: null });
  for (const p of [...pages, overridden]) {
    await assertClean(p);
    await p.page.close();
  }
});

test("a command from each window is answered by the one core, and the host logs each call under its window", async () => {
  const main = await openFollowing("main");
  const overlay = await openFollowing("overlay");
  const before = (await callLog()).length;
  const ask = (opened, name, args = {}) =>
    opened.page.evaluate(
      ([n, a]) =>
        globalThis.__NUVEK_BRIDGE__.invoke(n, a).then(
          (ok) => ({ ok }),
          (error) => ({ error: String(error) }),
        ),
      [name, args],
    );
  assert.deepEqual(await ask(main, "theme_get"), { ok: "system" });
  assert.deepEqual(await ask(overlay, "language_get"), { ok: null });
  // A change made from one window is what the other window's next read answers.
  assert.deepEqual(await ask(main, "theme_set", { value: "light" }), { ok: null });
  assert.deepEqual(await ask(overlay, "theme_get"), { ok: "light" });
  // A second state read of the main page (its Home's) may still come in after the first one answered.
  const logged = (await callLog())
    .slice(before)
    .filter((c) => c.command !== "engine_state")
    .map((c) => [c.window, c.command, c.args]);
  assert.deepEqual(logged, [
    ["main", "theme_get", {}],
    ["overlay", "language_get", {}],
    ["main", "theme_set", { value: "light" }],
    ["overlay", "theme_get", {}],
  ]);
  for (const p of [main, overlay]) {
    await assertClean(p);
    await p.page.close();
  }
});
