// The dashboard shell in the browser, over the test host with a local sign-in peer: the guard and its
// redirect, the one session read per page load, e-mail sign-in as the user reads it, the frame's navigation
// from the core and the tray, the router's not-found display, and the sidebar and state dot as painted.
//
// The tests share one host and run in order: first signed out, then a sign-in, then signed in.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG } from "pngjs";
import { launchBrowser, listeningTo, openPage, outputDir, rawRequest, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;

/**
 * The sign-in peer the core reaches through NUVEK_API_BASE_URL. Each e-mail route answers with what the test
 * set last; the answer may be a promise, so a test can hold a request open. Every request to those routes is
 * kept with its parsed body; the core's background requests to other routes get 404 and are not kept.
 */
async function startPeer() {
  const peer = {
    logins: [],
    resends: [],
    login: () => ({ status: 401, body: "" }),
    resend: () => ({ status: 200, body: "{}" }),
  };
  const server = createServer((req, res) => {
    let text = "";
    req.on("data", (c) => (text += c));
    req.on("end", async () => {
      const route = { "/v1/auth/email/login": "login", "/v1/auth/email/resend-verification": "resend" }[req.url];
      if (!route) {
        res.writeHead(404).end();
        return;
      }
      const body = JSON.parse(text);
      peer[route === "login" ? "logins" : "resends"].push(body);
      const answer = await peer[route](body);
      res.writeHead(answer.status, { "Content-Type": "application/json" }).end(answer.body);
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  peer.url = `http://127.0.0.1:${server.address().port}`;
  peer.close = () => new Promise((done) => server.close(done));
  return peer;
}

let peer;
let host;
let context;

before(async () => {
  peer = await startPeer();
  host = await startDevhost({ env: { NUVEK_API_BASE_URL: peer.url } });
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
  await peer?.close();
});

async function control(method, path, body) {
  const headers = { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
  const res = await rawRequest(host, method, path, headers, body === undefined ? "{}" : JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

const callLog = () => control("GET", "/__test/calls");

/** Moves the page's router as a link would: a new history entry, then the router's own popstate. */
async function goInApp(page, path) {
  await page.evaluate((p) => {
    history.pushState({}, "", p);
    dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

const pathOf = (page) => new URL(page.url()).pathname;

async function waitForPath(page, path) {
  await page.waitForURL((url) => url.pathname === path, { timeout: WAIT_MS });
}

async function assertClean(opened) {
  assert.deepEqual(await opened.violations(), []);
  assert.deepEqual(opened.problems, []);
}

const onboardingHeading = (page) => page.getByRole("heading", { name: "Nuvek", exact: true });

test("a failing first session read shows its text on onboarding", async () => {
  assert.deepEqual(await control("POST", "/__test/override", { command: "auth_current", error: "keychain: locked" }), { ok: null });
  const opened = await openPage(context, host, "main");
  await waitForPath(opened.page, "/onboarding");
  await opened.page.getByRole("alert").filter({ hasText: "keychain: locked" }).waitFor({ timeout: WAIT_MS });
  // Counted as signed out, but nothing stands in the way of a sign-in.
  assert.equal(await opened.page.getByRole("button", { name: "Sign in with Google" }).isEnabled(), true);
  await assertClean(opened);
  await opened.page.close();
});

test("signed out, every guarded path leads to onboarding, back does not return, and the session is read once", async () => {
  for (const path of ["", "history", "dashboard", "settings", "tones"]) {
    const opened = await openPage(context, host, "main", { path });
    await waitForPath(opened.page, "/onboarding");
    await onboardingHeading(opened.page).waitFor({ timeout: WAIT_MS });
    await assertClean(opened);
    await opened.page.close();
  }

  const before = (await callLog()).length;
  const opened = await openPage(context, host, "main", { path: "onboarding" });
  const { page } = opened;
  await onboardingHeading(page).waitFor({ timeout: WAIT_MS });
  const entries = await page.evaluate(() => history.length);
  for (const path of ["/settings", "/history", "/", "/workflows"]) {
    await goInApp(page, path);
    await waitForPath(page, "/onboarding");
  }
  // Each visit added its own entry and the redirect took its place: a redirect that pushed would leave the
  // guarded entry behind it, two entries per visit. Back therefore finds onboarding, not a guarded screen.
  assert.equal(await page.evaluate(() => history.length), entries + 4);
  await page.goBack();
  await onboardingHeading(page).waitFor({ timeout: WAIT_MS });
  assert.equal(pathOf(page), "/onboarding");

  const reads = (await callLog()).slice(before).filter((c) => c.command === "auth_current");
  assert.equal(reads.length, 1);
  await assertClean(opened);
  await page.close();
});

test("e-mail sign-in failures read as the user's problem; resend only for an unverified address, only with the form", async () => {
  const opened = await openPage(context, host, "main", { path: "onboarding" });
  const { page } = opened;
  await page.getByRole("button", { name: "Sign in with Email" }).click();
  const email = page.getByPlaceholder("Email");
  const password = page.getByPlaceholder("Password");
  const resend = page.getByRole("button", { name: "Resend verification email" });
  const alert = page.getByRole("alert");

  // The web view's own validation stops an address that is not one; nothing reaches the peer.
  await email.fill("not-an-address");
  await password.fill("secret");
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  assert.equal(await email.evaluate((el) => el.validity.valid), false);
  // A sign-in the page had sent would be answered, so at the peer, by the time the page is settled.
  await settled(page);
  assert.equal(peer.logins.length, 0);
  await email.fill("user@example.com");

  const cases = [
    { status: 401, body: "", text: "Invalid email or password.", resend: false },
    {
      status: 403,
      body: JSON.stringify({ error: { code: "email_not_verified", message: "verify first" } }),
      text: "Please verify your email first — check your inbox.",
      resend: true,
    },
    { status: 429, body: "", text: "Too many attempts. Try again in a minute.", resend: false },
    { status: 500, body: "upstream unavailable", text: "auth failed (HTTP 500): upstream unavailable", resend: false },
  ];
  for (const [i, c] of cases.entries()) {
    peer.login = () => ({ status: c.status, body: c.body });
    // Enter in a field submits as the button does; both ways are used.
    if (i % 2 === 0) await password.press("Enter");
    else await page.getByRole("button", { name: "Sign In", exact: true }).click();
    await alert.filter({ hasText: c.text }).waitFor({ timeout: WAIT_MS });
    assert.equal(await alert.textContent(), c.text, `HTTP ${c.status}`);
    assert.equal(await resend.count(), c.resend ? 1 : 0, `HTTP ${c.status}: resend button`);
    // The typed values stay for the next attempt.
    assert.equal(await password.inputValue(), "secret");

    if (c.resend) {
      // Hidden form: the text stays, the resend button goes; shown again, it is back.
      await page.getByRole("button", { name: "Sign in with Email" }).click();
      assert.equal(await resend.count(), 0);
      assert.equal(await alert.textContent(), c.text);
      await page.getByRole("button", { name: "Sign in with Email" }).click();
      assert.equal(await resend.count(), 1);

      peer.resend = () => ({ status: 500, body: "mailer down" });
      await resend.click();
      await page.getByText("Could not send the email. Try again later.").waitFor({ timeout: WAIT_MS });
      peer.resend = () => ({ status: 200, body: "{}" });
      await resend.click();
      await page.getByText("Verification email sent.").waitFor({ timeout: WAIT_MS });
      // The resend does not clear the sign-in error, so its button stays.
      assert.equal(await resend.count(), 1);
      assert.deepEqual(peer.resends.at(-1), { email: "user@example.com" });
    }
  }
  assert.equal(peer.logins.length, cases.length);
  await page.screenshot({ path: join(outputDir, "dashboard-shell-onboarding-error.png") });
  await assertClean(opened);
  await page.close();
});

test("a sign-in in flight shows Waiting… and disables every control; its success moves to Home for good", async () => {
  const opened = await openPage(context, host, "main", { path: "" });
  const { page } = opened;
  await waitForPath(page, "/onboarding");
  await page.getByRole("button", { name: "Sign in with Email" }).click();
  // Blanks around the address are dropped; the password's are its own.
  await page.getByPlaceholder("Email").fill("  user@example.com  ");
  await page.getByPlaceholder("Password").fill("  pass word  ");

  let release;
  const held = new Promise((done) => (release = done));
  peer.login = () => held;
  const logins = peer.logins.length;
  await page.getByPlaceholder("Password").press("Enter");

  await page.waitForFunction(() => document.querySelectorAll("button:not([disabled]), input:not([disabled])").length === 0, null, {
    timeout: WAIT_MS,
  });
  const labels = await page.getByRole("button").allTextContents();
  assert.equal(labels.filter((l) => l === "Waiting…").length, 3, labels.join(" | "));

  // The request reaches the peer soon after the controls went; its body shows what the form sent.
  for (let i = 0; peer.logins.length === logins && i < WAIT_MS / 50; i += 1) await new Promise((r) => setTimeout(r, 50));
  const sent = peer.logins.at(-1);
  assert.equal(sent.email, "user@example.com");
  assert.equal(sent.password, "  pass word  ");

  release({ status: 200, body: JSON.stringify({ session_token: "tok-1", expires_at: "2099-01-01T00:00:00Z" }) });
  await page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ timeout: WAIT_MS });
  assert.equal(pathOf(page), "/");
  // Onboarding's entry was replaced: back leaves the application instead of returning to the sign-in.
  await page.goBack();
  assert.notEqual(new URL(page.url()).pathname, "/onboarding");
  await assertClean(opened);
  await page.close();
});

test("signed in, the core's navigate and the tray's Open Workflows move the frame and its highlight", async () => {
  const before = (await callLog()).length;
  const opened = await openPage(context, host, "main");
  const { page } = opened;
  await page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ timeout: WAIT_MS });
  const current = page.locator('[data-sidebar] a[aria-current="page"]');
  assert.equal(await current.textContent(), "Home");
  // The frame registers its listener once it has mounted; an event before that would be lost.
  await listeningTo(page, "navigate");

  await control("POST", "/__test/emit", { event: "navigate", payload: "/settings" });
  await waitForPath(page, "/settings");
  // The Settings screen took Home's place in the content area.
  await page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ state: "detached", timeout: WAIT_MS });
  assert.equal(await current.textContent(), "Settings");

  await control("POST", "/__test/tray", { id: "workflow:open" });
  await waitForPath(page, "/workflows");
  // The address changes before the frame has drawn the new highlight.
  await current.filter({ hasText: "Workflows" }).waitFor({ timeout: WAIT_MS });
  assert.equal(await current.count(), 1);

  // Through every sidebar entry and back to Home: one session read for the whole visit.
  for (const name of ["History", "Snippets", "Dictionary", "Dashboard", "Microphone", "Tones", "Models", "Settings", "Home"]) {
    await page.locator("[data-sidebar] a", { hasText: name }).click();
    await page.locator('[data-sidebar] a[aria-current="page"]', { hasText: name }).waitFor({ timeout: WAIT_MS });
  }
  const reads = (await callLog()).slice(before).filter((c) => c.command === "auth_current");
  assert.equal(reads.length, 1);
  await assertClean(opened);
  await page.close();
});

test("the first visit to the statistics screen shows the frame's placeholder until its script is in", async () => {
  const opened = await openPage(context, host, "main");
  const { page } = opened;
  await page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ timeout: WAIT_MS });
  // The statistics script is held at the network until the placeholder has been seen.
  let release;
  const held = new Promise((done) => (release = done));
  await page.route(/\/assets\/Dashboard-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.locator("[data-sidebar] a", { hasText: "Dashboard" }).click();
  await page.locator("main").getByText("…", { exact: true }).waitFor({ timeout: WAIT_MS });
  await page.locator('[data-sidebar] a[aria-current="page"]', { hasText: "Dashboard" }).waitFor({ timeout: WAIT_MS });
  release();
  await page.getByRole("region", { name: "Dashboard" }).waitFor({ timeout: WAIT_MS });
  await page.unroute(/\/assets\/Dashboard-[^/]+\.js$/);
  await assertClean(opened);
  await page.close();
});

test("signed in, onboarding moves on to Home at once", async () => {
  const opened = await openPage(context, host, "main", { path: "onboarding" });
  await opened.page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ timeout: WAIT_MS });
  assert.equal(pathOf(opened.page), "/");
  await assertClean(opened);
  await opened.page.close();
});

test("a path outside the table shows the router's own not-found display, without a redirect", async () => {
  const opened = await openPage(context, host, "main", { path: "no/such/screen" });
  await opened.page.getByText("404 Not Found").waitFor({ timeout: WAIT_MS });
  assert.equal(pathOf(opened.page), "/no/such/screen");
  assert.equal(await opened.page.locator("[data-sidebar]").count(), 0);
  await opened.page.close();
});

function pixel(png, x, y) {
  const i = (png.width * y + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

function near(actual, expected, what) {
  assert.ok(
    actual.every((v, i) => Math.abs(v - expected[i]) <= 3),
    `${what}: painted ${JSON.stringify(actual)}, expected about ${JSON.stringify(expected)}`,
  );
}

test("the sidebar is 224 px wide with its border, and the state dot takes each state's colour", async () => {
  const opened = await openPage(context, host, "main");
  const { page } = opened;
  await page.getByRole("heading", { name: "Welcome to Nuvek" }).waitFor({ timeout: WAIT_MS });
  // The stored choice is "system": the page follows the browser's scheme, and the colours below are the dark ones.
  const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((s) => document.documentElement.getAttribute("data-theme") === s, scheme, { timeout: WAIT_MS });
  }
  assert.equal(await theme(), "dark");

  // The colours named for the dot, painted by the browser itself on a probe, as the reference.
  const named = {
    recording: "oklch(64.5% 0.246 16.439)",
    processing: "oklch(76.9% 0.188 70.08)",
    error: "oklch(57.7% 0.245 27.325)",
    idle: "#1f1f1f",
  };
  const reference = {};
  for (const [state, colour] of Object.entries(named)) {
    await page.evaluate((c) => {
      const probe = document.createElement("div");
      probe.id = "colour-probe";
      probe.style.cssText = `position:fixed;left:600px;top:300px;width:20px;height:20px;z-index:99;background:${c}`;
      document.body.append(probe);
    }, colour);
    reference[state] = pixel(PNG.sync.read(await page.screenshot()), 610, 310);
    await page.evaluate(() => document.getElementById("colour-probe").remove());
  }

  const shot = PNG.sync.read(await page.screenshot({ path: join(outputDir, "dashboard-shell-home.png") }));
  const background = pixel(shot, 5, shot.height >> 1);
  near(background, [0x0a, 0x0a, 0x0a], "page background");
  // Row through the sidebar's free space: background up to x 222, the 1 px border at 223, content from 224.
  const y = shot.height >> 1;
  const row = [];
  for (let x = 212; x < 240; x += 1) row.push(pixel(shot, x, y).join() === background.join() ? "." : "#");
  assert.equal(row.join(""), ".".repeat(11) + "#" + ".".repeat(16), "the border is the only painted column near x 223");

  // The dot hears the engine only once its subscription is in place; a state emitted before that is lost.
  await settled(page);
  for (const state of ["recording", "processing", "error", "idle"]) {
    await control("POST", "/__test/emit", { event: "engine-state-event", payload: { state, message: null } });
    await page.waitForFunction((s) => document.querySelector("[data-engine-state]")?.getAttribute("data-engine-state") === s, state, {
      timeout: WAIT_MS,
    });
    const box = await page.locator("[data-engine-dot]").boundingBox();
    assert.deepEqual([box.width, box.height], [8, 8]);
    const dot = PNG.sync.read(await page.screenshot({ path: join(outputDir, `dashboard-shell-dot-${state}.png`) }));
    near(pixel(dot, Math.round(box.x + 4), Math.round(box.y + 4)), reference[state], `${state} dot`);
  }
  await assertClean(opened);
  await page.close();
});
