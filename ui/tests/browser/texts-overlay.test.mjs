// The interface language and the overlay as the browser draws them: a stored Ukrainian choice switches both
// pages; the overlay's states, driven by events emitted through the host, are read from its screenshots, with
// the page's clock under the test's control for the outcome's hold and the meter's frames.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { PNG } from "pngjs";
import { launchBrowser, openPage, outputDir, rawRequest, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const OVERLAY_SIZE = { width: 200, height: 54 };
const WHITE = "rgb(255, 255, 255)";
const ERROR_COLOUR = "oklch(0.704 0.191 22.216)";
const CLOCK_START = 1_000_000;
const NO_SPEECH = { kind: "no_speech", stage: null, message: null };

let context;
before(async () => {
  context = await launchBrowser();
});
after(async () => {
  await context?.close();
});

function headers(host) {
  return { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
}

async function post(host, path, body, extra = {}) {
  const res = await rawRequest(host, "POST", path, { ...headers(host), ...extra }, JSON.stringify(body));
  assert.equal(res.status, 200, `${path}: ${res.body}`);
  return JSON.parse(res.body);
}

async function emit(host, event, payload) {
  assert.deepEqual(await post(host, "/__test/emit", { event, payload }), { ok: null });
}

/**
 * Opens the overlay at its window's size, its warnings kept. With `clock`, the page's timers and frames run only
 * when the test says. Resolves once the engine hook's first state read is answered: from then on an emitted
 * event reaches the page.
 */
async function openOverlay(host, { clock = false } = {}) {
  const warnings = [];
  let stateRead;
  const opened = await openPage(context, host, "overlay", {
    beforeLoad: async (page) => {
      page.on("console", (m) => {
        if (m.type() === "warning") warnings.push(m.text());
      });
      stateRead = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/engine_state", { timeout: WAIT_MS });
      stateRead.catch(() => {}); // a failed open is the error to report
      if (clock) await page.clock.install({ time: CLOCK_START });
      await page.setViewportSize(OVERLAY_SIZE);
    },
  });
  await stateRead;
  if (clock) {
    // The installed clock runs at real speed until it is paused, and a busy machine can take many seconds to
    // load the page: pause a minute past the page's own time, so the pause never lies in the past.
    const now = await opened.page.evaluate(() => Date.now());
    await opened.page.clock.pauseAt(now + 60_000);
  }
  return { ...opened, warnings };
}

async function closeClean(opened) {
  assert.deepEqual(await opened.violations(), []);
  assert.deepEqual(opened.problems, []);
  await opened.page.close();
}

/** Polls `check` (which may be async) until it holds, bounded by WAIT_MS of real time. */
async function until(check, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!(await check())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

function waitFor(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 50 });
}

async function screenshot(page, name) {
  const buffer = await page.screenshot({ omitBackground: true });
  writeFileSync(join(outputDir, name), buffer);
  return PNG.sync.read(buffer);
}

function alphaAt(png, x, y) {
  return png.data[(png.width * y + x) * 4 + 3];
}

function redAt(png, x, y) {
  return png.data[(png.width * y + x) * 4];
}

function drawnPixels(png) {
  let drawn = 0;
  for (let i = 3; i < png.data.length; i += 4) if (png.data[i] !== 0) drawn += 1;
  return drawn;
}

/** What the overlay shows: its one text and that text's colour, or null when nothing is drawn. */
function shown(page) {
  return page.evaluate(() => {
    const root = document.getElementById("overlay-root");
    const frame = root?.querySelector(":scope > [data-overlay-frame]");
    if (!frame) return root && root.childElementCount === 0 ? null : "unexpected";
    const line = frame.querySelector("span");
    return { text: frame.textContent, colour: line ? getComputedStyle(line).color : null };
  });
}

/**
 * Emits an outcome until the overlay shows `text`. The outcome subscription is made beside the state read that
 * openOverlay waits for, so the first emit may come before it is in place; a repeat of the same outcome changes
 * nothing the tests look at (with the clock paused, every arrival starts the hold at the same moment).
 */
async function emitOutcomeUntil(host, page, outcome, text) {
  await until(async () => {
    await emit(host, "dictation-outcome-event", outcome);
    return page
      .waitForFunction((t) => document.getElementById("overlay-root")?.textContent === t, text, { timeout: 500, polling: 20 })
      .then(
        () => true,
        () => false,
      );
  }, `the overlay to show ${JSON.stringify(text)}`);
}

async function waitShown(page, expected) {
  try {
    await waitFor(
      page,
      (e) => {
        const root = document.getElementById("overlay-root");
        const frame = root?.querySelector(":scope > [data-overlay-frame]");
        return e === null ? root?.childElementCount === 0 : frame?.textContent === e;
      },
      expected,
    );
  } catch (failure) {
    throw new Error(`the overlay shows ${JSON.stringify(await shown(page))}, not ${JSON.stringify(expected)}`, {
      cause: failure,
    });
  }
}

describe("a stored interface language", () => {
  let host;
  before(async () => {
    host = await startDevhost();
    // Stored before any page loads, as the Settings screen would store it.
    assert.deepEqual(await post(host, "/ipc/language_set", { value: "uk" }, { "X-Nuvek-Window": "main" }), {
      ok: null,
    });
    // Signed in, so the main page shows Home, whose tagline is looked for.
    const signedIn = { is_authenticated: true, user: { email: "a@b.c", provider: "email", first_name: null, last_name: null }, expires_at: null };
    assert.deepEqual(await post(host, "/__test/override", { command: "auth_current", ok: signedIn, keep: true }), { ok: null });
  });
  after(async () => {
    if (host) assert.equal(await host.stop(), 0, host.log());
  });

  test("switches both pages to Ukrainian; the overlay's processing text stays as it is", async () => {
    const main = await openPage(context, host, "main");
    await waitFor(main.page, () => /Натисніть гарячу клавішу/.test(document.body.textContent ?? ""));
    await main.page.screenshot({ path: join(outputDir, "texts-main-uk.png") });

    const overlay = await openOverlay(host);
    await emitOutcomeUntil(host, overlay.page, NO_SPEECH, "Мовлення не виявлено");
    await screenshot(overlay.page, "texts-overlay-uk.png");
    await emit(host, "engine-state-event", { state: "processing", message: null });
    await waitShown(overlay.page, "Transcribing…");
    await emit(host, "engine-state-event", { state: "idle", message: null });
    await waitShown(overlay.page, null);

    const calls = JSON.parse((await rawRequest(host, "GET", "/__test/calls", headers(host))).body);
    assert.deepEqual(calls.filter((c) => c.command === "language_get").map((c) => c.window).sort(), ["main", "overlay"]);
    await closeClean(main);
    await closeClean(overlay);
  });
});

describe("the overlay's states", () => {
  let host;
  before(async () => {
    host = await startDevhost();
  });
  after(async () => {
    if (host) assert.equal(await host.stop(), 0, host.log());
  });

  test("idle, and idle with a delivered outcome, draw nothing at all", async () => {
    const overlay = await openOverlay(host);
    assert.equal(await shown(overlay.page), null);
    assert.equal(drawnPixels(await screenshot(overlay.page, "overlay-idle.png")), 0);

    // A notice first, so the outcome subscription is known to be in place; a new state drops it at once.
    await emitOutcomeUntil(host, overlay.page, NO_SPEECH, "Speech not detected");
    await emit(host, "engine-state-event", { state: "processing", message: null });
    await waitShown(overlay.page, "Transcribing…");
    await emit(host, "dictation-outcome-event", { kind: "delivered", stage: null, message: null });
    await emit(host, "engine-state-event", { state: "idle", message: null });
    await waitShown(overlay.page, null);
    assert.equal(drawnPixels(await screenshot(overlay.page, "overlay-delivered.png")), 0);
    await closeClean(overlay);
  });

  test("no speech shows in white for 2500 ms, then nothing", async () => {
    const overlay = await openOverlay(host, { clock: true });
    await emitOutcomeUntil(host, overlay.page, NO_SPEECH, "Speech not detected");
    assert.deepEqual(await shown(overlay.page), { text: "Speech not detected", colour: WHITE });
    const png = await screenshot(overlay.page, "overlay-no-speech.png");
    // The frame: a background of black at 30%, under a 1 px border of white at 10% (together 37% opaque).
    for (const [x, y] of [[0, 0], [png.width - 1, png.height - 1], [100, 0], [0, 27]]) {
      assert.ok(Math.abs(alphaAt(png, x, y) - 0.37 * 255) <= 1, `border at ${x},${y}: ${alphaAt(png, x, y)}`);
      assert.ok(Math.abs(redAt(png, x, y) - (0.1 / 0.37) * 255) <= 2, `border colour at ${x},${y}: ${redAt(png, x, y)}`);
    }
    for (const [x, y] of [[1, 1], [2, 2], [png.width - 2, png.height - 2]]) {
      assert.equal(alphaAt(png, x, y), 0x4d, `background at ${x},${y}`);
      assert.equal(redAt(png, x, y), 0, `background colour at ${x},${y}`);
    }

    await overlay.page.clock.runFor(2499);
    assert.equal((await shown(overlay.page))?.text, "Speech not detected");
    await overlay.page.clock.runFor(1);
    await waitShown(overlay.page, null);
    assert.equal(drawnPixels(await screenshot(overlay.page, "overlay-no-speech-gone.png")), 0);
    await closeClean(overlay);
  });

  test("an error outcome shows its message in the error colour, and the generic text without one", async () => {
    const overlay = await openOverlay(host);
    const message = "Server said <no> & left";
    await emitOutcomeUntil(host, overlay.page, { kind: "error", stage: "upload", message }, message);
    assert.deepEqual(await shown(overlay.page), { text: "Server said <no> & left", colour: ERROR_COLOUR });
    await screenshot(overlay.page, "overlay-error-outcome.png");

    await emit(host, "dictation-outcome-event", { kind: "error", stage: "upload", message: "" });
    await waitShown(overlay.page, "Dictation failed");
    assert.equal((await shown(overlay.page)).colour, ERROR_COLOUR);
    await screenshot(overlay.page, "overlay-error-outcome-generic.png");
    await closeClean(overlay);
  });

  test("an engine error wins over a held no-speech notice", async () => {
    const overlay = await openOverlay(host);
    await emitOutcomeUntil(host, overlay.page, NO_SPEECH, "Speech not detected");
    await emit(host, "engine-state-event", { state: "error", message: "Microphone unavailable" });
    await waitShown(overlay.page, "Microphone unavailable");
    assert.equal((await shown(overlay.page)).colour, ERROR_COLOUR);
    await screenshot(overlay.page, "overlay-engine-error.png");
    await emit(host, "engine-state-event", { state: "idle", message: null });
    await waitShown(overlay.page, null);
    await closeClean(overlay);
  });

  test("a long error keeps inside the frame: two whole lines with a margin, ending in an ellipsis", async () => {
    const overlay = await openOverlay(host);
    const message =
      "The speech service refused the upload: the recording of 14 minutes 38 seconds exceeded the limit of the " +
      "current plan (https://nuvek.example/account/plan-and-billing-overview); shorten it or upgrade";
    await emit(host, "engine-state-event", { state: "error", message });
    await waitShown(overlay.page, message);
    const layout = await overlay.page.evaluate(() => {
      const frame = document.querySelector("[data-overlay-frame]").getBoundingClientRect();
      const notice = document.querySelector("[data-overlay-notice]");
      const box = notice.getBoundingClientRect();
      const style = getComputedStyle(notice);
      return {
        frame: { top: frame.top, bottom: frame.bottom, left: frame.left, right: frame.right },
        box: { top: box.top, bottom: box.bottom, left: box.left, right: box.right, height: box.height },
        lineHeight: parseFloat(style.lineHeight),
        clamp: style.webkitLineClamp,
        overflowing: notice.scrollHeight > notice.clientHeight,
      };
    });
    // Two line boxes exactly, so the cut falls between lines; the rest of the text is cut off with an ellipsis.
    assert.equal(layout.box.height, 2 * layout.lineHeight, JSON.stringify(layout));
    assert.equal(layout.clamp, "2");
    assert.equal(layout.overflowing, true);
    // A margin on every side inside the 1 px border.
    assert.ok(layout.box.top - layout.frame.top >= 4 && layout.frame.bottom - layout.box.bottom >= 4, JSON.stringify(layout));
    assert.ok(layout.box.left - layout.frame.left >= 8 && layout.frame.right - layout.box.right >= 8, JSON.stringify(layout));

    // Drawn: above and below the text, inside the border, only the frame's background, so no glyph reaches an
    // edge or is cut through.
    const png = await screenshot(overlay.page, "overlay-long-error.png");
    const plain = (y) => {
      for (let x = 1; x < png.width - 1; x += 1) if (alphaAt(png, x, y) !== 0x4d || redAt(png, x, y) !== 0) return false;
      return true;
    };
    for (let y = 1; y < Math.floor(layout.box.top); y += 1) assert.ok(plain(y), `text drawn at row ${y}, above the text's box`);
    for (let y = Math.ceil(layout.box.bottom); y < png.height - 1; y += 1) assert.ok(plain(y), `text drawn at row ${y}, below the text's box`);
    await emit(host, "engine-state-event", { state: "idle", message: null });
    await waitShown(overlay.page, null);
    await closeClean(overlay);
  });
});

// The meter's formula, as the page computes it.
const PHASES = Array.from({ length: 7 }, (_, i) => (i * 2.7 + 0.3) % (2 * Math.PI));
function bars(level, t) {
  return PHASES.map((phase, i) => {
    const u = Math.abs(i - 3) / 3;
    const envelope = 1 - 0.4 * u * u;
    const a = (Math.sin(phase + 4.5 * t) + 1) / 2;
    const b = (Math.sin(1.7 * phase + 6.2 * t) + 1) / 2;
    const mix = 0.65 * a + 0.35 * b;
    return { height: Math.min(32, Math.max(4, 4 + level * envelope * mix * 28)), alpha: 0.4 + level * mix * 0.6 };
  });
}

/** The drawn frame's time: the one near `nowMs` at which the formula at level 1 gives the bars the page holds. */
function frameTime(heights, nowMs) {
  let best = { t: NaN, error: Infinity };
  for (let ms = nowMs - 500; ms <= nowMs + 1; ms += 0.25) {
    const expected = bars(1, ms / 1000);
    const error = Math.max(...expected.map((b, i) => Math.abs(b.height - heights[i])));
    if (error < best.error) best = { t: ms / 1000, error };
  }
  return best;
}

/** Each bar as drawn, from the screenshot inside the meter's box: left edge, width, height and alpha. */
function measureBars(png, box) {
  const bg = 0x4d;
  const coverage = (a, full) => Math.max(0, Math.min(1, (a - bg) / (full - bg)));
  const midY = Math.floor(box.y + box.height / 2);
  const columns = [];
  for (let x = Math.floor(box.x); x < Math.ceil(box.x + box.width); x += 1) columns.push({ x, a: alphaAt(png, x, midY) });
  // Runs of columns brighter than the frame's background at the row's middle.
  const runs = [];
  for (const c of columns) {
    if (c.a <= bg + 2) continue;
    const last = runs.at(-1);
    if (last && last.at(-1).x === c.x - 1) last.push(c);
    else runs.push([c]);
  }
  return runs.map((run) => {
    // The middle column: the outer ones lose height to the rounded ends.
    const centre = run[Math.floor(run.length / 2)];
    const full = centre.a;
    let height = 0;
    for (let y = Math.floor(box.y); y < Math.ceil(box.y + box.height); y += 1) height += coverage(alphaAt(png, centre.x, y), full);
    return {
      left: run[0].x,
      width: run.reduce((w, c) => w + coverage(c.a, full), 0),
      height,
      // Over the frame's 30% black: a + 0.3 (1 - a).
      alpha: (full / 255 - 0.3) / 0.7,
    };
  });
}

describe("the level meter", () => {
  let host;
  before(async () => {
    host = await startDevhost();
  });
  after(async () => {
    if (host) assert.equal(await host.stop(), 0, host.log());
  });

  const domBars = (page) =>
    page.evaluate(() => {
      const meter = document.querySelector("[data-level-meter]");
      const r = meter.getBoundingClientRect();
      return {
        box: { x: r.x, y: r.y, width: r.width, height: r.height },
        bars: [...meter.children].map((el) => ({ height: parseFloat(el.style.height), alpha: Number(el.style.opacity) })),
        now: performance.now(),
      };
    });

  test("a steady level of 1.0 draws the formula's bars; a text payload warns and the bars fall to 4 px", async () => {
    const overlay = await openOverlay(host, { clock: true });
    const { page } = overlay;
    await emit(host, "engine-state-event", { state: "recording", message: null });
    await waitFor(page, () => document.querySelector("[data-level-meter]")?.children.length === 7);
    // The meter subscribes when it mounts; levels are sent until one has reached it.
    await until(async () => {
      await emit(host, "audio-level", 1.0);
      await page.clock.runFor(100);
      return (await domBars(page)).bars.some((b) => b.height > 4.5);
    }, "a level to reach the meter");
    // Long enough for the smoothing to settle at 1.
    await page.clock.runFor(1500);
    const held = await domBars(page);
    assert.equal(held.box.height, 32);
    const { t, error } = frameTime(held.bars.map((b) => b.height), held.now);
    assert.ok(error < 0.01, `the page's bars fit the formula at level 1 (off by ${error} px)`);
    const expected = bars(1, t);
    held.bars.forEach((b, i) => assert.ok(Math.abs(b.alpha - expected[i].alpha) < 0.001, `alpha of bar ${i}`));

    const drawn = measureBars(await screenshot(page, "overlay-meter-level-1.png"), held.box);
    assert.equal(drawn.length, 7, JSON.stringify(drawn));
    drawn.forEach((bar, i) => {
      assert.ok(Math.abs(bar.width - 3) < 0.6, `bar ${i} is 3 px wide: ${bar.width}`);
      // Each edge lands on a whole pixel, so a drawn bar may be up to a pixel off its layout height.
      assert.ok(Math.abs(bar.height - expected[i].height) <= 1.25, `bar ${i}: ${bar.height} px, not ${expected[i].height}`);
      assert.ok(Math.abs(bar.alpha - expected[i].alpha) < 0.03, `bar ${i}: alpha ${bar.alpha}, not ${expected[i].alpha}`);
      if (i > 0) assert.equal(bar.left - drawn[i - 1].left, 6, `bars ${i - 1} and ${i} are 3 px apart`);
    });
    const mic = await page.evaluate(() => {
      const r = document.querySelector("[data-mic-icon]").getBoundingClientRect();
      return [r.width, r.height];
    });
    assert.deepEqual(mic, [16, 16]);

    await emit(host, "audio-level", "0.8");
    await until(() => overlay.warnings.length > 0, "the warning for a text payload");
    assert.match(overlay.warnings[0], /^audio-level: unexpected payload/);
    await page.clock.runFor(1500);
    const rest = await domBars(page);
    rest.bars.forEach((b, i) => assert.ok(Math.abs(b.height - 4) < 0.01 && Math.abs(b.alpha - 0.4) < 0.01, `bar ${i} at rest`));
    const still = measureBars(await screenshot(page, "overlay-meter-text-payload.png"), rest.box);
    assert.equal(still.length, 7);
    still.forEach((bar, i) => assert.ok(Math.abs(bar.height - 4) <= 1, `bar ${i}: ${bar.height} px, not 4`));
    await closeClean(overlay);
  });
});
