// The Models screen against the real core in the test host: a speech model downloaded from a local model-file
// peer (the synthetic model folder, with its real sizes and digests), provider keys tested against local provider
// peers, custom endpoints discovered from a TLS peer trusted for the run, refused deletes that keep their sheet,
// dialog or row, and a page that keeps no key in its storage or its addresses.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, outputDir, rawRequest, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

const MODEL = "parakeet-test";
const SPARE = "parakeet-spare";
const BROKEN = "parakeet-broken";
// The peers' keys: only the good ones are accepted.
const GOOD_OPENAI_KEY = "sk-test-good-8d1f2c";
const BAD_OPENAI_KEY = "sk-test-refused-77aa";
const DEEPGRAM_KEY = "dg-test-3b9e";
const ENDPOINT_KEY = "sk-endpoint-5c0d41";
const ALL_KEYS = [GOOD_OPENAI_KEY, BAD_OPENAI_KEY, DEEPGRAM_KEY, ENDPOINT_KEY];

let host;
let context;
let modelPeer;
let providerPeer;
let discoveryPeer;

/** A gate the model peer waits on; `open` lets the held request go on. */
function gate() {
  let open;
  const opened = new Promise((done) => (open = done));
  let reached;
  const arrived = new Promise((done) => (reached = done));
  return { opened, open, arrived, reached };
}

/** Serves the synthetic model's files; a request can be held at its start (a HEAD) or halfway through its body. */
async function startModelPeer(folder) {
  const files = new Map(readdirSync(folder).map((name) => [name, readFileSync(join(folder, name))]));
  const holds = { head: null, body: new Map() };
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://x").pathname.replace(/^\/files\//, ""));
    const data = files.get(name);
    if (!data) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": "application/octet-stream", "Content-Length": String(data.length) };
    if (req.method === "HEAD") {
      const held = holds.head;
      holds.head = null;
      if (!held) return void res.writeHead(200, headers).end();
      held.reached();
      held.opened.then(() => res.writeHead(200, headers).end());
      return;
    }
    const held = holds.body.get(name);
    holds.body.delete(name);
    res.writeHead(200, headers);
    if (!held) return void res.end(data);
    const half = Math.floor(data.length / 2);
    res.write(data.subarray(0, half));
    held.reached();
    held.opened.then(() => res.end(data.subarray(half)));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const port = server.address().port;
  return {
    files,
    url: (name) => `http://127.0.0.1:${port}/files/${encodeURIComponent(name)}`,
    /** Holds the next size probe until the returned gate opens. */
    holdProbe() {
      holds.head = gate();
      return holds.head;
    },
    /** Holds the next download of `name` after half its bytes. */
    holdBody(name) {
      const g = gate();
      holds.body.set(name, g);
      return g;
    },
    close: () => new Promise((done) => server.close(done)),
  };
}

/** The providers' key checks, as the key test reaches them; every key it was shown is kept. */
async function startProviderPeer() {
  const seen = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const path = new URL(req.url, "http://x").pathname;
      const auth = req.headers.authorization ?? "";
      seen.push({ path, auth });
      if (path === "/v1/audio/transcriptions") {
        // OpenAI answers a working key's empty upload 400 for the missing file, a refused key 401.
        if (auth === `Bearer ${GOOD_OPENAI_KEY}`) return void res.writeHead(400, { "Content-Type": "application/json" }).end('{"error":{"message":"file is required"}}');
        return void res.writeHead(401).end();
      }
      if (path === "/v1/projects") {
        if (auth === `Token ${DEEPGRAM_KEY}`) return void res.writeHead(200, { "Content-Type": "application/json" }).end('{"projects":[]}');
        return void res.writeHead(400, { "Content-Type": "application/json" }).end('{"reason":"Project access is not allowed for this key."}');
      }
      res.writeHead(404).end();
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((done) => server.close(done)) };
}

/** A certificate authority for the run and a server certificate for 127.0.0.1 signed by it. */
function makeCertificates(dir) {
  const ssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  ssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Nuvek browser test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  ssl("req", ...ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "leaf.ext"), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  ssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext");
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "leaf.key")), cert: readFileSync(join(dir, "leaf.pem")) };
}

/** An OpenAI-compatible server that lists two models; the keys it was shown are kept. */
async function startDiscoveryPeer({ key, cert }) {
  const seen = [];
  const server = createTlsServer({ key, cert }, (req, res) => {
    seen.push({ path: new URL(req.url, "https://x").pathname, auth: req.headers.authorization ?? "" });
    if (req.url === "/v1/models") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return void res.end(JSON.stringify({ object: "list", data: [{ id: "llama3.1:8b" }, { id: "qwen2.5:7b" }] }));
    }
    res.writeHead(404).end();
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { seen, port: server.address().port, close: () => new Promise((done) => server.close(done)) };
}

before(async () => {
  const work = mkdtempSync(join(tmpdir(), "nuvek-models-"));
  // The synthetic model folders, written by the generator the engine's own tests use (Debian's interpreter has
  // the ONNX package).
  execFileSync("/usr/bin/python3", [join(root, "sorvel-core/tools/make_test_models.py"), join(work, "models")], { stdio: ["ignore", "ignore", "pipe"] });
  modelPeer = await startModelPeer(join(work, "models", "dynamic"));
  providerPeer = await startProviderPeer();
  const certificates = makeCertificates(work);
  discoveryPeer = await startDiscoveryPeer(certificates);

  // The order the core fetches them in: the vocabulary, the largest, last.
  const order = ["preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx", "joint_decision.onnx", "vocab.json"];
  const files = order.map((name) => {
    const data = modelPeer.files.get(name);
    assert.ok(data, `the generator wrote no ${name}`);
    return { name, url: modelPeer.url(name), sha256: createHash("sha256").update(data).digest("hex"), size: data.length };
  });
  const profiles = join(work, "profiles.json");
  writeFileSync(profiles, JSON.stringify([MODEL, SPARE, BROKEN].map((id) => ({ id, files }))));

  host = await startDevhost({
    env: {
      NUVEK_MODEL_PROFILES: profiles,
      NUVEK_OPENAI_BASE_URL: providerPeer.base,
      NUVEK_ANTHROPIC_BASE_URL: providerPeer.base,
      NUVEK_DEEPGRAM_BASE_URL: providerPeer.base,
      NUVEK_ELEVENLABS_BASE_URL: providerPeer.base,
      NUVEK_EXTRA_CA_FILE: certificates.ca,
    },
    prepare: (dataDir) => {
      // The user's chosen model: the core activates it as soon as its download has been verified.
      mkdirSync(join(dataDir, "config"), { recursive: true });
      writeFileSync(join(dataDir, "config", "nuvek.store.json"), JSON.stringify({ "settings.activeSpeechModelId": MODEL }));
      // A damaged install: one file, and not the right one.
      mkdirSync(join(dataDir, "data", "models", BROKEN), { recursive: true });
      writeFileSync(join(dataDir, "data", "models", BROKEN, "preprocessor.onnx"), "not a model");
    },
  });
  context = await launchBrowser();
  // The screens lie behind the sign-in guard: the host answers the session read as signed in.
  await control("POST", "/__test/override", {
    command: "auth_current",
    ok: { is_authenticated: true, user: { email: "t@example.com", provider: "email", first_name: null, last_name: null }, expires_at: null },
    keep: true,
  });
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
  await Promise.all([modelPeer?.close(), providerPeer?.close(), discoveryPeer?.close()]);
});

async function control(method, path, body) {
  const headers = { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
  const res = await rawRequest(host, method, path, headers, body === undefined ? "{}" : JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

/** The Models screen, with every address the page asks for kept. */
async function openModels() {
  const opened = await openPage(context, host, "main", { path: "models" });
  const requested = [];
  opened.page.on("request", (r) => requested.push(r.url()));
  await opened.page.getByRole("heading", { name: "Models", level: 1 }).waitFor({ timeout: WAIT_MS });
  return { ...opened, requested };
}

async function assertClean(opened) {
  assert.deepEqual(await opened.violations(), []);
  assert.deepEqual(opened.problems, []);
}

const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS });
const row = (page, id) => page.locator(`[data-model-id="${id}"]`);
/** A row's buttons as [text, disabled]. */
const buttonsOf = (page, id) =>
  row(page, id).locator("button").evaluateAll((buttons) => buttons.map((b) => [b.textContent, b.disabled]));
const waitForState = (page, id, state) =>
  waitFor(page, ([id, state]) => document.querySelector(`[data-model-id="${id}"]`)?.getAttribute("data-display-state") === state, [id, state]);
const nextFrame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** Everything the page keeps: both storages, every IndexedDB database's records, and its address. */
async function pageStorage(page) {
  return page.evaluate(async () => {
    const dump = { url: location.href, local: { ...localStorage }, session: { ...sessionStorage }, indexedDB: {} };
    for (const { name } of await indexedDB.databases()) {
      const db = await new Promise((done, fail) => {
        const open = indexedDB.open(name);
        open.onsuccess = () => done(open.result);
        open.onerror = () => fail(open.error);
      });
      for (const store of db.objectStoreNames) {
        dump.indexedDB[`${name}/${store}`] = await new Promise((done) => {
          const all = db.transaction(store).objectStore(store).getAll();
          all.onsuccess = () => done(all.result);
        });
      }
      db.close();
    }
    return JSON.stringify(dump);
  });
}

async function assertNoKeyKept(opened) {
  const kept = await pageStorage(opened.page);
  const addresses = [...opened.requested, opened.page.url()].join("\n");
  for (const key of ALL_KEYS) {
    assert.ok(!kept.includes(key), `a key is kept by the page: ${kept}`);
    assert.ok(!addresses.includes(key), `a key is in an address the page asked for:\n${addresses}`);
  }
  assert.ok(!(await opened.page.content()).includes("sk-"), "a key is in the page");
}

test("a download shows 0% at once, then its progress and verification, and ends with the model active", async () => {
  const opened = await openModels();
  const { page } = opened;
  await row(page, MODEL).waitFor({ timeout: WAIT_MS });
  assert.deepEqual(await buttonsOf(page, MODEL), [["Download", false]]);
  assert.deepEqual(await buttonsOf(page, BROKEN), [["Redownload", false], ["Delete", false]]);
  assert.equal(await row(page, BROKEN).locator('[data-badge="needs-repair"]').textContent(), "Repair needed");

  // Every phase the core reports, as the page hears it.
  await page.evaluate(() => {
    globalThis.__phases = [];
    return globalThis.__NUVEK_BRIDGE__.listen("model-download-progress-event", null, (e) => {
      if (e.payload.model_id === "parakeet-test") globalThis.__phases.push(e.payload.phase);
    });
  });

  // The core's size probe is held, so no event has been sent yet: what shows is the page's own pending entry.
  const probe = modelPeer.holdProbe();
  const halfway = modelPeer.holdBody("vocab.json");
  await row(page, MODEL).getByRole("button", { name: "Download Parakeet" }).click();
  await probe.arrived;
  assert.equal(await row(page, MODEL).locator("[data-percent]").textContent(), "0%");
  assert.match(await row(page, MODEL).locator("[data-progress]").textContent(), /^Downloading…/);
  assert.equal(await row(page, MODEL).getAttribute("aria-busy"), "true");
  assert.deepEqual(await buttonsOf(page, MODEL), [["Working…", true]]);
  assert.deepEqual(await page.evaluate(() => globalThis.__phases), []);

  // Halfway through the last file: the earlier files' share shows, and no other download can start.
  probe.open();
  await halfway.arrived;
  await waitForState(page, MODEL, "downloading");
  await waitFor(page, (id) => document.querySelector(`[data-model-id="${id}"] [data-percent]`)?.textContent !== "0%", MODEL);
  const percent = Number((await row(page, MODEL).locator("[data-percent]").textContent()).replace("%", ""));
  assert.ok(percent > 0 && percent < 100, `percent ${percent}`);
  assert.deepEqual(await buttonsOf(page, MODEL), []);
  assert.deepEqual(await buttonsOf(page, SPARE), [["Working…", true]]);
  assert.deepEqual(await buttonsOf(page, BROKEN), [["Working…", true], ["Delete", false]]);

  // The bar's width moves over 200 ms, and not at all for a user who asks for reduced motion.
  const fill = row(page, MODEL).locator("[data-progress-fill]");
  assert.deepEqual(await fill.evaluate((el) => [getComputedStyle(el).transitionProperty, getComputedStyle(el).transitionDuration]), ["width", "0.2s"]);
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await fill.evaluate((el) => getComputedStyle(el).transitionProperty), "none");
  await page.emulateMedia({ reducedMotion: "no-preference" });

  // The verification is over in a moment on files this small, so the host announces one as the core would, to
  // see the row while it lasts; the core's own follow after the last byte.
  await control("POST", "/__test/emit", {
    event: "model-download-progress-event",
    payload: { model_id: MODEL, downloaded_bytes: 1, total_bytes: 2, percent: 97, phase: "verifying", error: null },
  });
  await waitForState(page, MODEL, "verifying");
  assert.match(await row(page, MODEL).locator("[data-progress]").textContent(), /^Verifying…97%$/);
  assert.deepEqual(await buttonsOf(page, MODEL), []);

  halfway.open();
  await waitForState(page, MODEL, "active");
  assert.deepEqual(await buttonsOf(page, MODEL), [["Deactivate", false], ["Delete", false]]);
  assert.equal(await row(page, MODEL).locator('[data-badge="active"]').textContent(), "Active");
  assert.equal(await row(page, MODEL).locator("[data-progress]").count(), 0);
  // After the announced verification, the core's own: the last bytes, their verification, the end.
  const phases = await page.evaluate(() => globalThis.__phases);
  assert.deepEqual(phases.slice(-3), ["downloading", "verifying", "done"], JSON.stringify(phases));
  // The others are offered again.
  assert.deepEqual(await buttonsOf(page, SPARE), [["Download", false]]);
  assert.deepEqual(await buttonsOf(page, BROKEN), [["Redownload", false], ["Delete", false]]);
  await page.screenshot({ path: join(outputDir, "models-downloaded.png"), fullPage: true });

  // Deactivating through the real core: the row is busy until the list has been read again.
  await row(page, MODEL).getByRole("button", { name: "Deactivate Parakeet" }).click();
  await waitFor(page, (id) => document.querySelector(`[data-model-id="${id}"]`)?.getAttribute("aria-busy") === "false" &&
    document.querySelector(`[data-model-id="${id}"]`)?.getAttribute("data-display-state") === "downloaded", MODEL);
  assert.deepEqual(await buttonsOf(page, MODEL), [["Activate", false], ["Delete", false]]);
  await assertClean(opened);
  await page.close();
});

test("with no on-device recognition offered, the screen shows only the key and endpoint sections", async () => {
  await control("POST", "/__test/override", { command: "speech_local_stt_available", ok: false, keep: true });
  try {
    const opened = await openModels();
    const { page } = opened;
    // The other sections have read their data (a key mark shows) and every answer, the availability's too, is
    // drawn: only then does the speech section's absence say anything.
    await page.getByRole("button", { name: /^OpenAI/ }).locator("[data-key-mark]").waitFor({ timeout: WAIT_MS });
    await settled(page);
    assert.ok((await control("GET", "/__test/calls")).some((c) => c.command === "speech_local_stt_available"));
    assert.equal(await page.locator('[data-section="speech-models"]').count(), 0);
    assert.equal(await page.getByText("Speech (on-device)").count(), 0);
    assert.deepEqual(
      await page.locator("h2").allTextContents(),
      ["API Keys", "Custom Endpoints"],
    );
    await assertClean(opened);
    await page.close();
  } finally {
    await control("POST", "/__test/override", { command: "speech_local_stt_available", clear: true });
  }
});

test("keys are tested against the providers, saved, never shown again, and kept nowhere by the page", async () => {
  const opened = await openModels();
  const { page } = opened;
  const sheet = page.getByRole("dialog", { name: "OpenAI API key" });
  const field = sheet.getByLabel("OpenAI API key");
  // The core has said that no key is stored before the sheet opens, so the sheet offers "Save", not "Replace".
  await page.getByRole("button", { name: /^OpenAI/ }).locator('[data-key-mark="add"]').waitFor({ timeout: WAIT_MS });
  await page.getByRole("button", { name: /^OpenAI/ }).click();
  assert.equal(await field.getAttribute("type"), "password");
  assert.equal(await field.getAttribute("autocomplete"), "off");
  assert.equal(await field.getAttribute("spellcheck"), "false");

  await field.fill(BAD_OPENAI_KEY);
  await sheet.getByRole("button", { name: "Test connection" }).click();
  await sheet.getByText("Invalid API key").waitFor({ timeout: WAIT_MS });
  await field.fill(`  ${GOOD_OPENAI_KEY} `);
  await sheet.getByRole("button", { name: "Test connection" }).click();
  await sheet.getByText("Connection works").waitFor({ timeout: WAIT_MS });
  assert.deepEqual(
    providerPeer.seen.filter((s) => s.path === "/v1/audio/transcriptions").map((s) => s.auth),
    [`Bearer ${BAD_OPENAI_KEY}`, `Bearer ${GOOD_OPENAI_KEY}`],
  );

  await sheet.getByRole("button", { name: "Save" }).click();
  await sheet.waitFor({ state: "detached", timeout: WAIT_MS });
  await page.getByRole("button", { name: /^OpenAI/ }).locator('[data-key-mark="saved"]').waitFor({ timeout: WAIT_MS });

  // The stored key is never shown: a new sheet starts empty, says a key is saved, and tests the stored one.
  await page.getByRole("button", { name: /^OpenAI/ }).click();
  assert.equal(await field.inputValue(), "");
  assert.equal(await field.getAttribute("placeholder"), "Type new OpenAI key to replace");
  await sheet.getByText("Key is saved on this device").waitFor({ timeout: WAIT_MS });
  await sheet.getByRole("button", { name: "Test connection" }).click();
  await sheet.getByText("Connection works").waitFor({ timeout: WAIT_MS });
  assert.equal(providerPeer.seen.at(-1).auth, `Bearer ${GOOD_OPENAI_KEY}`);
  await page.mouse.click(5, 5);
  await sheet.waitFor({ state: "detached", timeout: WAIT_MS });

  // A provider's own message for a refused key, and a saved key's test through the core.
  const deepgram = page.getByRole("dialog", { name: "Deepgram API key" });
  await page.getByRole("button", { name: /^Deepgram/ }).locator('[data-key-mark="add"]').waitFor({ timeout: WAIT_MS });
  await page.getByRole("button", { name: /^Deepgram/ }).click();
  await deepgram.getByLabel("Deepgram API key").fill("dg-wrong");
  await deepgram.getByRole("button", { name: "Test connection" }).click();
  await deepgram.getByText("Project access is not allowed for this key.").waitFor({ timeout: WAIT_MS });
  await deepgram.getByLabel("Deepgram API key").fill(DEEPGRAM_KEY);
  await deepgram.getByRole("button", { name: "Save" }).click();
  await deepgram.waitFor({ state: "detached", timeout: WAIT_MS });
  await page.getByRole("button", { name: /^Deepgram/ }).locator('[data-key-mark="saved"]').waitFor({ timeout: WAIT_MS });

  await assertNoKeyKept(opened);
  await page.screenshot({ path: join(outputDir, "models-keys.png"), fullPage: true });
  await assertClean(opened);
  await page.close();
});

test("a key delete the core refuses keeps the sheet open with its error; a done one clears the mark", async () => {
  const opened = await openModels();
  const { page } = opened;
  const openaiRow = page.getByRole("button", { name: /^OpenAI/ });
  // The key saved by the test before, or one saved here when this test runs alone.
  await openaiRow.locator("[data-key-mark]").waitFor({ timeout: WAIT_MS });
  const sheet = page.getByRole("dialog", { name: "OpenAI API key" });
  if ((await openaiRow.locator('[data-key-mark="saved"]').count()) === 0) {
    await openaiRow.click();
    await sheet.getByLabel("OpenAI API key").fill(GOOD_OPENAI_KEY);
    await sheet.getByRole("button", { name: "Save" }).click();
    await openaiRow.locator('[data-key-mark="saved"]').waitFor({ timeout: WAIT_MS });
  }

  await control("POST", "/__test/override", { command: "byok_delete", error: "keyring: the collection is locked" });
  await openaiRow.click();
  await sheet.getByRole("button", { name: "Delete key" }).click();
  await sheet.getByText("The key will be removed from this device's keychain.").waitFor({ timeout: WAIT_MS });
  await sheet.getByRole("button", { name: "Delete", exact: true }).click();
  await sheet.getByText("keyring: the collection is locked").waitFor({ timeout: WAIT_MS });
  await nextFrame(page);
  assert.equal(await sheet.count(), 1);
  assert.equal(await openaiRow.locator('[data-key-mark="saved"]').count(), 1);

  // The override was for one call: the next delete reaches the core, which removes the key and says so.
  await sheet.getByRole("button", { name: "Delete", exact: true }).click();
  await sheet.waitFor({ state: "detached", timeout: WAIT_MS });
  await openaiRow.locator('[data-key-mark="add"]').waitFor({ timeout: WAIT_MS });
  await assertClean(opened);
  await page.close();
});

test("custom endpoints: an http address is refused on the page, a TLS peer's models are discovered, and refused deletes stay", async () => {
  const opened = await openModels();
  const { page } = opened;
  const dialog = page.getByRole("dialog", { name: "Add OpenAI-compatible URL" });
  const endpointCalls = async () => (await control("GET", "/__test/calls")).filter((c) => c.command.startsWith("custom_endpoints_") && c.command !== "custom_endpoints_list");
  const before = (await endpointCalls()).length;

  await page.getByRole("button", { name: "Add OpenAI-compatible URL" }).click();
  await dialog.getByLabel("Base URL").fill(`http://127.0.0.1:${discoveryPeer.port}/v1`);
  await dialog.getByRole("button", { name: "Discover models" }).click();
  await dialog.getByText("URL must use https:// and include a host.").waitFor({ timeout: WAIT_MS });
  await dialog.getByPlaceholder("Enter model id manually").fill("llama3.1:8b");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.getByText("URL must use https:// and include a host.").waitFor({ timeout: WAIT_MS });
  // A call the page made would be answered, and so logged, before the page is settled.
  await settled(page);
  assert.equal((await endpointCalls()).length, before, "the page called the core with a refused address");
  assert.equal(discoveryPeer.seen.length, 0);

  const address = `https://127.0.0.1:${discoveryPeer.port}/v1`;
  await dialog.getByLabel("Base URL").fill(address);
  await dialog.getByLabel("API key (optional)").fill(ENDPOINT_KEY);
  await dialog.getByRole("button", { name: "Discover models" }).click();
  const select = dialog.getByRole("combobox");
  await select.waitFor({ timeout: WAIT_MS });
  assert.deepEqual(await select.locator("option").allTextContents(), ["llama3.1:8b", "qwen2.5:7b"]);
  assert.equal(await select.inputValue(), "llama3.1:8b");
  assert.deepEqual(discoveryPeer.seen, [{ path: "/v1/models", auth: `Bearer ${ENDPOINT_KEY}` }]);
  await select.selectOption("qwen2.5:7b");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT_MS });

  const endpointRow = page.locator(`[data-endpoint-url]`).first();
  await endpointRow.waitFor({ timeout: WAIT_MS });
  assert.equal(await endpointRow.locator("[data-endpoint-name]").textContent(), `127.0.0.1:${discoveryPeer.port}`);
  assert.equal(await endpointRow.locator("[data-endpoint-model]").textContent(), "qwen2.5:7b");

  // Editing: the address is fixed and the stored key is not shown.
  await endpointRow.getByRole("button", { name: new RegExp(`^127\\.0\\.0\\.1:${discoveryPeer.port}`) }).click();
  const editing = page.getByRole("dialog", { name: "Custom Endpoints" });
  assert.equal(await editing.getByLabel("Base URL").isDisabled(), true);
  assert.equal(await editing.getByLabel("API key (optional)").inputValue(), "");

  // A delete the core refuses (the key could not leave the keychain) keeps the dialog open with the core's text.
  await control("POST", "/__test/override", { command: "custom_endpoints_delete", error: "keyring: the collection is locked" });
  await editing.getByRole("button", { name: "Delete" }).click();
  await editing.getByText("This endpoint will be removed from this device.").waitFor({ timeout: WAIT_MS });
  await editing.getByRole("button", { name: "Delete" }).click();
  await editing.getByText("keyring: the collection is locked").waitFor({ timeout: WAIT_MS });
  assert.equal(await editing.count(), 1);
  await editing.getByRole("button", { name: "Cancel" }).click();
  await editing.waitFor({ state: "detached", timeout: WAIT_MS });

  // And so does the row's own delete.
  await control("POST", "/__test/override", { command: "custom_endpoints_delete", error: "keyring: the collection is locked" });
  await endpointRow.getByRole("button", { name: "Delete" }).click();
  await endpointRow.getByText("Delete custom endpoint?").waitFor({ timeout: WAIT_MS });
  await endpointRow.getByRole("button", { name: "Delete" }).click();
  await endpointRow.getByRole("alert").filter({ hasText: "keyring: the collection is locked" }).waitFor({ timeout: WAIT_MS });
  assert.equal(await page.locator("[data-endpoint-url]").count(), 1);
  await assertNoKeyKept(opened);

  // Through the real core the endpoint goes, and the list follows the core's event.
  await endpointRow.getByRole("button", { name: "Delete" }).click();
  await endpointRow.getByRole("button", { name: "Delete" }).click();
  await page.locator("[data-endpoint-url]").first().waitFor({ state: "detached", timeout: WAIT_MS });
  await assertClean(opened);
  await page.close();
});
