// The History, Snippets, Dictionary and Statistics screens against the real core in the test host: its SQLite
// store through the real commands, signed in through a local service peer that also answers the statistics and
// takes the sync event logs' pushes. Rows older than a month are seeded straight into the run's database.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG } from "pngjs";
import { launchBrowser, openPage, outputDir, rawRequest, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const EMAIL = "olena@example.test";
const DAY_MS = 86_400_000;

// ------------------------------------------------------------------------------------------ the service peer

/**
 * The maker's service as far as these screens reach it: e-mail sign-in, the statistics with an answer the test
 * can hold back per period, the heat map, and the event logs, whose pushes it keeps.
 */
function startPeer() {
  const peer = {
    /** Every event pushed to a log: { collection, op, id }. */
    pushes: [],
    /** Periods asked for, in order. */
    statsAsked: [],
    stats: {},
    heatmapDays: [],
    /** A period whose answer waits for `release(period)`. */
    held: new Map(),
    release(period) {
      const waiting = this.held.get(period);
      this.held.set(period, null);
      waiting?.();
    },
  };
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://peer");
      const path = url.pathname;
      if (req.method === "POST" && path === "/v1/auth/email/login") {
        return json(res, 200, {
          session_token: "peer-session-token",
          expires_at: new Date(Date.now() + 30 * DAY_MS).toISOString().replace(/\.\d+Z$/, "Z"),
        });
      }
      const events = path.match(/^\/v1\/(dictionary|snippets)\/events$/);
      if (events && req.method === "POST") {
        const sent = JSON.parse(body).events ?? [];
        for (const e of sent) peer.pushes.push({ collection: events[1], op: e.op, id: e.id });
        return json(res, 200, { applied: sent.length, last_event_id: 0 });
      }
      if (events) return json(res, 200, { events: [], last_event_id: 0, has_more: false });
      if (path === "/v1/stats") {
        const period = url.searchParams.get("period");
        peer.statsAsked.push(period);
        const answer = () => json(res, 200, peer.stats[period]);
        if (peer.held.has(period) && peer.held.get(period) === undefined) peer.held.set(period, answer);
        else answer();
        return;
      }
      if (path === "/v1/stats/heatmap") return json(res, 200, { days: peer.heatmapDays });
      if (path === "/v1/stats/sessions") return json(res, 200, {});
      json(res, 404, { error: { code: "not_found", message: path } });
    });
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ peer, server, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

// --------------------------------------------------------------------------------------------------- set-up

let host;
let context;
let peer;
let peerServer;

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

before(async () => {
  const started = await startPeer();
  peer = started.peer;
  peerServer = started.server;
  host = await startDevhost({ env: { NUVEK_API_BASE_URL: started.url } });
  // Signed in once for the whole run: the session lives in the core (the run has no system keyring).
  const signIn = await rawRequest(
    host,
    "POST",
    "/ipc/auth_sign_in_email",
    { ...controlHeaders(), "X-Nuvek-Window": "main" },
    JSON.stringify({ email: EMAIL, password: "correct horse" }),
  );
  assert.equal(signIn.status, 200, signIn.body);
  assert.equal(JSON.parse(signIn.body).ok?.is_authenticated, true, signIn.body);
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
  peerServer?.close();
});

// ------------------------------------------------------------------------------------------------- helpers

/** Runs SQL on the run's database (the host has it open; SQLite's lock takes turns). */
function sql(statement, params = []) {
  const script = [
    "import json, sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1], timeout=30)",
    "rows = c.execute(sys.argv[2], json.loads(sys.argv[3])).fetchall()",
    "c.commit()",
    "print(json.dumps(rows))",
  ].join("\n");
  const out = execFileSync("/usr/bin/python3", ["-c", script, join(host.dataDir, "data", "nuvek.db"), statement, JSON.stringify(params)]);
  return JSON.parse(out.toString());
}

function seedTranscription({ id, formatted, raw, ageMs }) {
  const createdAt = new Date(Date.now() - ageMs).toISOString().replace(/\.\d+Z$/, "Z");
  sql(
    "INSERT INTO transcriptions (id, user_id, raw_text, formatted_text, source_language, was_translated, created_at, " +
      "backend, stt_latency_ms) VALUES (?, ?, ?, ?, 'auto', 0, ?, 'cloud', 321)",
    [id, EMAIL, raw, formatted, createdAt],
  );
}

async function open(path, options) {
  const opened = await openPage(context, host, "main", { path, ...options });
  return opened;
}

async function assertClean(opened) {
  assert.deepEqual(await opened.violations(), []);
  assert.deepEqual(opened.problems, []);
}

/** The card (list item) that shows `text`. */
const card = (page, text) => page.locator("li", { hasText: text });

/** Waits until the page's error line reads `text`. */
async function waitForErrorLine(page, text) {
  await page.getByRole("alert").filter({ hasText: text }).waitFor({ timeout: WAIT_MS });
}

async function callsSince(count, command) {
  return (await callLog()).slice(count).filter((c) => c.command === command);
}

// ---------------------------------------------------------------------------------------- dictionary, snippets

test("a dictionary entry is added, edited and deleted through the dialogs", async () => {
  const opened = await open("dictionary");
  const { page } = opened;
  await page.getByRole("heading", { name: "No vocabulary yet" }).waitFor({ timeout: WAIT_MS });

  await page.getByRole("button", { name: "Add entry" }).click();
  const dialog = page.getByRole("dialog", { name: "Add dictionary entry" });
  // The first field has the focus: typing goes there without a click.
  await page.waitForFunction(() => document.activeElement?.getAttribute("placeholder") === "Word or phrase as spoken", null, {
    timeout: WAIT_MS,
  });
  await page.keyboard.type("  nuvek ");
  await dialog.getByPlaceholder("What it should become").fill("   ");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT_MS });
  await card(page, "nuvek").waitFor({ timeout: WAIT_MS });
  assert.equal(await card(page, "nuvek").innerText(), "nuvek");
  assert.deepEqual(sql("SELECT text, replacement FROM dictionary_entries WHERE deleted_at IS NULL"), [["nuvek", null]]);

  await card(page, "nuvek").getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("dialog", { name: "Edit dictionary entry" });
  assert.equal(await edit.getByPlaceholder("Word or phrase as spoken").inputValue(), "  nuvek ".trim());
  await edit.getByPlaceholder("What it should become").fill("Nuvek");
  await edit.getByRole("button", { name: "Save" }).click();
  await card(page, "→").waitFor({ timeout: WAIT_MS });
  assert.match(await card(page, "nuvek").innerText(), /^nuvek\s*→\s*Nuvek$/);

  await card(page, "nuvek").getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete this entry?" }).getByRole("button", { name: "Confirm" }).click();
  await page.getByRole("heading", { name: "No vocabulary yet" }).waitFor({ timeout: WAIT_MS });
  assert.deepEqual(sql("SELECT text FROM dictionary_entries WHERE deleted_at IS NULL"), []);
  // Each change of the signed-in user went to the service's log.
  assert.deepEqual(
    peer.pushes.filter((p) => p.collection === "dictionary").map((p) => p.op),
    ["add", "edit", "delete"],
  );
  await page.screenshot({ path: join(outputDir, "data-screens-dictionary.png") });
  await assertClean(opened);
  await page.close();
});

test("a snippet is added, edited and deleted through the dialogs; its content is kept as typed", async () => {
  const opened = await open("snippets");
  const { page } = opened;
  await page.getByRole("heading", { name: "No snippets yet" }).waitFor({ timeout: WAIT_MS });

  await page.getByRole("button", { name: "Add snippet" }).click();
  const dialog = page.getByRole("dialog", { name: "Add snippet" });
  await dialog.getByPlaceholder("email-signature").fill("  sig  ");
  await dialog.getByRole("textbox", { name: "Content" }).fill("Cheers,\n  Olena");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT_MS });
  await card(page, "sig").waitFor({ timeout: WAIT_MS });
  assert.deepEqual(sql("SELECT name, content, local_only FROM snippets WHERE deleted_at IS NULL"), [["sig", "Cheers,\n  Olena", 0]]);

  await card(page, "sig").getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("dialog", { name: "Edit snippet" });
  assert.equal(await edit.getByRole("textbox", { name: "Content" }).inputValue(), "Cheers,\n  Olena");
  await edit.getByPlaceholder("email-signature").fill("signature");
  await edit.getByRole("button", { name: "Save" }).click();
  await card(page, "signature").waitFor({ timeout: WAIT_MS });

  await card(page, "signature").getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete this snippet?" }).getByRole("button", { name: "Confirm" }).click();
  await page.getByRole("heading", { name: "No snippets yet" }).waitFor({ timeout: WAIT_MS });
  assert.deepEqual(sql("SELECT name FROM snippets WHERE deleted_at IS NULL"), []);
  await assertClean(opened);
  await page.close();
});

test("a failed save keeps the dialog open with what was typed and shows the core's text in the error line", async () => {
  const opened = await open("dictionary");
  const { page } = opened;
  await page.getByRole("button", { name: "Add entry" }).click();
  const dialog = page.getByRole("dialog", { name: "Add dictionary entry" });
  await dialog.getByPlaceholder("Word or phrase as spoken").fill("Kyiv");
  assert.deepEqual(await control("POST", "/__test/override", { command: "dictionary_add", error: "db: database is locked" }), {
    ok: null,
  });
  await dialog.getByRole("button", { name: "Save" }).click();
  await waitForErrorLine(page, "db: database is locked");
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByPlaceholder("Word or phrase as spoken").inputValue(), "Kyiv");

  // The override answered once; the next save reaches the core, closes the dialog and clears the line.
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT_MS });
  await card(page, "Kyiv").waitFor({ timeout: WAIT_MS });
  assert.equal(await page.getByRole("alert").count(), 0);
  await assertClean(opened);
  await page.close();
});

test("deleting a local-only snippet is not pushed; deleting a synced one is", async () => {
  const opened = await open("snippets");
  const { page } = opened;
  for (const [name, local] of [
    ["home-address", true],
    ["work-address", false],
  ]) {
    await page.getByRole("button", { name: "Add snippet" }).click();
    const dialog = page.getByRole("dialog", { name: "Add snippet" });
    await dialog.getByPlaceholder("email-signature").fill(name);
    await dialog.getByRole("textbox", { name: "Content" }).fill(`${name} content`);
    if (local) await dialog.getByRole("checkbox").check();
    await dialog.getByRole("button", { name: "Save" }).click();
    await card(page, name).waitFor({ timeout: WAIT_MS });
  }
  await card(page, "home-address").getByText("Local").waitFor({ timeout: WAIT_MS });
  const idOf = (name) => sql("SELECT id FROM snippets WHERE name = ?", [name])[0][0];
  const localId = idOf("home-address");
  const syncedId = idOf("work-address");
  const before = (await callLog()).length;

  const remove = async (name) => {
    await card(page, name).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: "Delete this snippet?" }).getByRole("button", { name: "Confirm" }).click();
    await card(page, name).waitFor({ state: "detached", timeout: WAIT_MS });
  };
  await remove("home-address");
  // The push, if there were one, goes out before the command answers and the list is read again.
  assert.deepEqual(peer.pushes.filter((p) => p.id === localId), []);
  await remove("work-address");
  await waitUntil(
    () => peer.pushes.some((p) => p.id === syncedId && p.op === "delete"),
    () => `the synced delete's push; the peer has ${JSON.stringify(peer.pushes)}\n${host.log().slice(-3000)}`,
  );

  assert.deepEqual(
    (await callsSince(before, "snippets_delete")).map((c) => c.args),
    [
      { id: localId, localOnly: true },
      { id: syncedId, localOnly: false },
    ],
  );
  assert.deepEqual(
    peer.pushes.filter((p) => p.collection === "snippets" && (p.id === localId || p.id === syncedId)),
    [
      { collection: "snippets", op: "add", id: syncedId },
      { collection: "snippets", op: "delete", id: syncedId },
    ],
  );
  await assertClean(opened);
  await page.close();
});

/** Polls a condition of the test's own state (the peer's records), bounded. */
async function waitUntil(condition, what) {
  const end = Date.now() + WAIT_MS;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---------------------------------------------------------------------------------------------------- history

test("Clear older asks, deletes the rows older than 30 days, and reads the list again", async () => {
  seedTranscription({ id: "old-1", formatted: "From the autumn.", raw: "from the autumn", ageMs: 45 * DAY_MS });
  seedTranscription({ id: "old-2", formatted: "Late October.", raw: "late october", ageMs: 31 * DAY_MS });
  seedTranscription({ id: "new-1", formatted: "Just now.", raw: "just now", ageMs: 2 * 3_600_000 });
  const opened = await open("history");
  const { page } = opened;
  await card(page, "From the autumn.").waitFor({ timeout: WAIT_MS });
  const before = (await callLog()).length;

  await page.getByRole("button", { name: "Clear older than 30 days" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete all transcripts older than 30 days?" });
  await dialog.getByText("This removes every transcript older than 30 days. There is no undo.").waitFor({ timeout: WAIT_MS });
  await dialog.getByRole("button", { name: "Clear older than 30 days" }).click();
  await card(page, "From the autumn.").waitFor({ state: "detached", timeout: WAIT_MS });
  await card(page, "Just now.").waitFor({ timeout: WAIT_MS });
  assert.equal(await card(page, "Late October.").count(), 0);

  assert.deepEqual(sql("SELECT id FROM transcriptions ORDER BY id"), [["new-1"]]);
  const calls = (await callLog())
    .slice(before)
    .filter((c) => c.command.startsWith("transcriptions_"))
    .map((c) => [c.command, c.args]);
  assert.deepEqual(calls, [
    ["transcriptions_delete_older_than_days", { days: 30 }],
    ["transcriptions_list", { limit: 200 }],
  ]);
  await assertClean(opened);
  await page.close();
});

test("copy puts the section's text on the clipboard", async () => {
  seedTranscription({ id: "copy-1", formatted: "Dear Olena,\nsee you at noon.", raw: "dear olena see you at noon", ageMs: 60_000 });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
  const opened = await open("history");
  const { page } = opened;
  // The clipboard takes writes from the focused page only.
  await page.bringToFront();
  const record = card(page, "Dear Olena,");
  await record.getByRole("button", { name: "Toggle details" }).click();
  const detail = page.locator("#history-detail-copy-1");
  await detail.waitFor({ timeout: WAIT_MS });

  for (const [section, text] of [
    ["raw", "dear olena see you at noon"],
    ["formatted", "Dear Olena,\nsee you at noon."],
  ]) {
    await detail.locator(`[data-section="${section}"]`).getByRole("button", { name: "Copy" }).click();
    await page.waitForFunction((t) => navigator.clipboard.readText().then((got) => got === t), text, { timeout: WAIT_MS });
  }
  assert.equal(await record.getByText("· cloud · STT 321 ms").count(), 1);
  await page.screenshot({ path: join(outputDir, "data-screens-history.png") });
  await assertClean(opened);
  await page.close();
});

// ------------------------------------------------------------------------------------------------- statistics

function aggregate(period, totalWords, chart) {
  return { period, total_words: totalWords, avg_wpm: 95, best_wpm: 140, sessions: 12, streak: 3, chart };
}

const figure = (page, label) =>
  page.locator("div", { has: page.getByText(label, { exact: true }) }).last().locator("span").nth(1);

test("switching the period keeps the week's figures until the delayed day answer arrives", async () => {
  peer.stats.week = aggregate("week", 4321, [
    { date: "2026-12-14", hour: "", words: 2000, avg_wpm: 90, sessions: 5 },
    { date: "2026-12-15", hour: "", words: 2321, avg_wpm: 99, sessions: 7 },
  ]);
  peer.stats.day = aggregate("day", 77, [{ date: "", hour: "09:00", words: 77, avg_wpm: 80, sessions: 1 }]);
  peer.held.set("day", undefined);
  const opened = await open("dashboard");
  const { page } = opened;
  // The figures are written in the page's own number format.
  const weekWords = await page.evaluate(() => (4321).toLocaleString());
  await page.getByText(weekWords, { exact: true }).waitFor({ timeout: WAIT_MS });

  const asked = peer.statsAsked.length;
  await page.getByRole("button", { name: "Day" }).click();
  await waitUntil(() => peer.statsAsked.slice(asked).includes("day"), "the day's request at the peer");
  // The service has the request and holds its answer: the week's figures are what the screen shows.
  assert.equal(await page.getByRole("button", { name: "Day" }).getAttribute("aria-pressed"), "true");
  assert.equal(await figure(page, "Total words").innerText(), weekWords);
  await page.locator(".recharts-line").waitFor({ timeout: WAIT_MS });

  peer.release("day");
  await figure(page, "Total words").filter({ hasText: /^77$/ }).waitFor({ timeout: WAIT_MS });
  await page.locator(".recharts-xAxis-tick-labels", { hasText: "09:00" }).waitFor({ timeout: WAIT_MS });
  await assertClean(opened);
  await page.close();
});

// oklch to 8-bit sRGB (CSS Color 4), for the expected colour of a painted cell.
function oklchToRgb(l, c, hDeg) {
  const h = (hDeg * Math.PI) / 180;
  const a = c * Math.cos(h);
  const b = c * Math.sin(h);
  const l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  const m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  const s_ = l - 0.0894841775 * a - 1.291485548 * b;
  const [L, M, S] = [l_ ** 3, m_ ** 3, s_ ** 3];
  const lin = [
    4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S,
    -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S,
    -0.0041960863 * L - 0.7034186147 * M + 1.707614701 * S,
  ];
  return lin.map((v) => {
    const x = Math.min(1, Math.max(0, v));
    const g = x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055;
    return Math.round(g * 255);
  });
}

const STEP_RGB = [
  oklchToRgb(0.269, 0, 0),
  oklchToRgb(0.378, 0.077, 168.94),
  oklchToRgb(0.508, 0.118, 165.612),
  oklchToRgb(0.696, 0.17, 162.48),
  oklchToRgb(0.845, 0.143, 164.978),
];

test("the heat map paints each day in its step's colour at its place in the grid", async () => {
  // The page's clock stands on Wednesday 2026-12-16 (UTC), so the grid's places are known: the last column holds
  // Monday to Wednesday, and the first cell is Monday 2025-12-15.
  const today = new Date("2026-12-16T12:00:00Z");
  peer.stats.week = aggregate("week", 1, []);
  peer.heatmapDays = [
    { date: "2025-12-15", sessions: 20, words: 2000 }, // column 0, Monday: step 4
    { date: "2026-12-14", sessions: 1, words: 40 }, // column 52, Monday: step 1
    { date: "2026-12-15", sessions: 5, words: 300 }, // column 52, Tuesday: step 2
    { date: "2026-12-10", sessions: 15, words: 900 }, // column 51, Thursday: step 3
  ];
  const opened = await open("dashboard", { beforeLoad: (page) => page.clock.setFixedTime(today) });
  const { page } = opened;
  const grid = page.getByRole("img", { name: "Dictation activity heatmap, weeks across, days down" });
  await grid.locator('rect[data-date="2025-12-15"][fill^="oklch(84.5%"]').waitFor({ timeout: WAIT_MS });
  await grid.scrollIntoViewIfNeeded();
  const box = await grid.boundingBox();
  assert.deepEqual([box.width, box.height], [742, 98]);
  const shot = await page.screenshot();
  const file = join(outputDir, "data-screens-heatmap.png");
  writeFileSync(file, shot);
  const png = PNG.sync.read(shot);
  const scale = png.width / page.viewportSize().width;
  const cellColour = (column, row) => {
    const x = Math.round((box.x + column * 14 + 6) * scale);
    const y = Math.round((box.y + row * 14 + 6) * scale);
    const i = (png.width * y + x) * 4;
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
  };
  const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 4);
  for (const [column, row, step, what] of [
    [0, 0, 4, "2025-12-15, 20 sessions"],
    [52, 0, 1, "2026-12-14, 1 session"],
    [52, 1, 2, "2026-12-15, 5 sessions"],
    [52, 2, 0, "today, no sessions"],
    [51, 3, 3, "2026-12-10, 15 sessions"],
    [51, 4, 0, "2026-12-11, missing from the answer"],
  ]) {
    const got = cellColour(column, row);
    assert.ok(near(got, STEP_RGB[step]), `${what}: ${got} is not step ${step} (${STEP_RGB[step]}); see ${file}`);
  }
  // After today, in the current week, there is no cell: the panel shows through.
  assert.ok(!STEP_RGB.some((rgb) => near(cellColour(52, 3), rgb)), `Thursday of this week is painted; see ${file}`);
  await assertClean(opened);
  await page.close();
});
