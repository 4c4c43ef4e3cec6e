// The Microphone and Settings screens against the real core in the test host: device choice and sound records,
// hotkey capture, setters that snap back, couplings, the tray's translation choice, language and theme, the
// update check against a feed peer on 127.0.0.1 with a key pair made for the run, and start at login.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, outputDir, rawRequest, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;

const DEVICES = [
  { name: "USB Headset", is_default: false },
  { name: "Built-in Microphone", is_default: true },
];

const SIGNED_IN = {
  is_authenticated: true,
  user: { email: "ada@example.com", provider: "google", first_name: "Ada", last_name: "Lovelace" },
  expires_at: null,
};

let context;
before(async () => {
  context = await launchBrowser();
});
after(async () => {
  await context?.close();
});

/** A host whose pages are signed in: the session read answers a signed-in snapshot on every call. */
async function signedInHost(options) {
  const host = await startDevhost(options);
  await control(host, "POST", "/__test/override", { command: "auth_current", ok: SIGNED_IN, keep: true });
  return host;
}

async function stop(host) {
  if (host) assert.equal(await host.stop(), 0, host.log());
}

function controlHeaders(host) {
  return {
    Host: `127.0.0.1:${host.port}`,
    Origin: `http://127.0.0.1:${host.port}`,
    "X-Nuvek-Token": host.token,
    "X-Nuvek-Window": "main",
  };
}

/** A test control of the host; resolves with its parsed reply. */
async function control(host, method, path, body) {
  const res = await rawRequest(host, method, path, controlHeaders(host), body === undefined ? "{}" : JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

/** A command sent to the core from outside any page: {"ok": value} or {"error": value}. */
const command = (host, name, args = {}) => control(host, "POST", `/ipc/${name}`, args);
const callLog = (host) => control(host, "GET", "/__test/calls");
/** The next call of `name` answers this error, once. */
const refuseNext = (host, name) => control(host, "POST", "/__test/override", { command: name, error: "refused by the test" });

/** Polls a condition of the test's own side until it holds. */
async function until(what, check) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * A screen registers its event listeners after it renders, so an event sent at once may come before them. This
 * sends `event` until `heard()` says the page reacted: from then on the page's listener is in place.
 */
async function untilHeard(host, event, payload, heard) {
  await until(`the page to hear "${event}"`, async () => {
    if (await heard()) return true;
    await control(host, "POST", "/__test/emit", { event, payload });
    await new Promise((r) => setTimeout(r, 250));
    return heard();
  });
}

/** The calls of `name` logged after `from`. */
async function callsSince(host, from, name) {
  return (await callLog(host)).slice(from).filter((c) => c.command === name);
}

async function open(host, path) {
  const opened = await openPage(context, host, "main", { path });
  return opened;
}

async function assertClean(opened, name) {
  await opened.page.screenshot({ path: join(outputDir, `${name}.png`) });
  assert.deepEqual(await opened.violations(), [], name);
  assert.deepEqual(opened.problems, [], name);
  await opened.page.close();
}

// ---------------------------------------------------------------------------------------------------------------
describe("microphone", () => {
  test("no devices: the empty text, no system-default row, and the audio section still shown", async () => {
    const host = await signedInHost({ env: { NUVEK_CAPTURE_DEVICES: "[]" } });
    try {
      const opened = await open(host, "microphone");
      const { page } = opened;
      await page.getByText(/^No input devices detected/).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.getByRole("button", { name: /Use system default/ }).count(), 0);
      await page.getByText("Audio Settings", { exact: true }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#duck-audio-toggle").count(), 1);
      await assertClean(opened, "microphone-no-devices");
    } finally {
      await stop(host);
    }
  });

  describe("with two devices", () => {
    let host;
    before(async () => {
      host = await signedInHost({ env: { NUVEK_CAPTURE_DEVICES: JSON.stringify(DEVICES) } });
    });
    after(() => stop(host));

    /** Each row's marks, in order: [label, highlighted, checked]. */
    const rows = (page) =>
      page
        .locator("ul button")
        .evaluateAll((buttons) =>
          buttons.map((b) => [b.textContent, b.getAttribute("aria-pressed") === "true", b.dataset.checked === "true"]),
        );

    test("a stored name that matches no listed device marks no row, not even the system default", async () => {
      assert.deepEqual(await command(host, "audio_device_set_selected", { name: "Gone Mic" }), { ok: null });
      const opened = await open(host, "microphone");
      const { page } = opened;
      await page.getByRole("button", { name: /USB Headset/ }).waitFor({ timeout: WAIT_MS });
      // The stored choice is read after the list, and until it is in the system default is the one marked.
      await settled(page);
      assert.ok((await callsSince(host, 0, "audio_device_get_selected")).length > 0, "the stored choice was read");
      assert.deepEqual(await rows(page), [
        ["Use system default", false, false],
        ["USB Headset", false, false],
        ["Built-in MicrophoneDefault", false, false],
      ]);
      await assertClean(opened, "microphone-unknown-device");
    });

    test("choosing the system default sends null, and the core then reports no stored choice", async () => {
      assert.deepEqual(await command(host, "audio_device_set_selected", { name: "USB Headset" }), { ok: null });
      const opened = await open(host, "microphone");
      const { page } = opened;
      const usb = page.getByRole("button", { name: /USB Headset/ });
      await page.waitForFunction(
        () => document.querySelector("ul li:nth-child(2) button")?.getAttribute("aria-pressed") === "true",
        null,
        { timeout: WAIT_MS },
      );
      assert.equal(await usb.getAttribute("aria-pressed"), "true");
      const from = (await callLog(host)).length;
      await page.getByRole("button", { name: /Use system default/ }).click();
      await page.waitForFunction(
        () => document.querySelector("ul li:first-child button")?.getAttribute("aria-pressed") === "true",
        null,
        { timeout: WAIT_MS },
      );
      assert.deepEqual(
        (await callsSince(host, from, "audio_device_set_selected")).map((c) => c.args),
        [{ name: null }],
      );
      assert.deepEqual(await command(host, "audio_device_get_selected"), { ok: null });
      // No stored choice: the system-default row is highlighted and checked, the default device checked only.
      assert.deepEqual(await rows(page), [
        ["Use system default", true, true],
        ["USB Headset", false, false],
        ["Built-in MicrophoneDefault", false, true],
      ]);
      await assertClean(opened, "microphone-system-default");
    });

    test("the volume slider sends whole sound records, and the percentage follows what was stored", async () => {
      const opened = await open(host, "microphone");
      const { page } = opened;
      const toggle = page.locator("#sound-feedback-toggle");
      await toggle.waitFor({ timeout: WAIT_MS });
      // The switch is drawn off before the stored record is read: only once it is does its tick say anything.
      await settled(page);
      const from = (await callLog(host)).length;
      if (!(await toggle.isChecked())) await toggle.click();
      const slider = page.getByRole("slider");
      await slider.waitFor({ timeout: WAIT_MS });
      await page.locator("#sound-theme").selectOption("classic");
      // Each change is built from the record last stored, so the next waits until the theme is.
      await page.waitForFunction(() => document.querySelector("#sound-theme").value === "classic", null, {
        timeout: WAIT_MS,
      });
      await page.getByText("50%", { exact: true }).waitFor({ timeout: WAIT_MS });
      await slider.focus();
      await page.keyboard.press("ArrowRight");
      await page.getByText("55%", { exact: true }).waitFor({ timeout: WAIT_MS });
      await page.keyboard.press("ArrowRight");
      await page.getByText("60%", { exact: true }).waitFor({ timeout: WAIT_MS });
      const sent = (await callsSince(host, from, "sound_settings_set")).map((c) => c.args.value);
      assert.deepEqual(sent, [
        { enabled: true, theme: "subtle", volume: 0.5 },
        { enabled: true, theme: "classic", volume: 0.5 },
        { enabled: true, theme: "classic", volume: 0.55 },
        { enabled: true, theme: "classic", volume: 0.6 },
      ]);
      assert.deepEqual(await command(host, "sound_settings_get"), { ok: { enabled: true, theme: "classic", volume: 0.6 } });
      await assertClean(opened, "microphone-volume");
    });
  });
});

// ---------------------------------------------------------------------------------------------------------------
describe("settings", () => {
  let host;
  before(async () => {
    host = await signedInHost({ env: { NUVEK_CAPTURE_DEVICES: JSON.stringify(DEVICES) } });
  });
  after(() => stop(host));

  async function openSettings() {
    const opened = await open(host, "settings");
    // The last section's button is there once the screen is; the values come after it. Until they do, the
    // overlay position reads "bottom" and the theme "system" whatever is stored, and a click races the read.
    await opened.page.getByRole("button", { name: "Check for updates" }).waitFor({ timeout: WAIT_MS });
    await settled(opened.page);
    return opened;
  }

  /** A control's shown value: a checkbox's tick or a select's value. */
  const shown = (page, id) =>
    page.locator(`#${id}`).evaluate((el) => (el.type === "checkbox" ? el.checked : el.value));

  test("each setter snaps back when its command answers an error", async () => {
    const opened = await openSettings();
    const { page } = opened;
    // command, control, the value the user picks (a tick is a click)
    const controls = [
      ["autostart_set", "autostart-toggle", "click"],
      ["overlay_position_set", "overlay-position", "off"],
      ["clipboard_restore_set", "clipboard-restore-toggle", "click"],
      ["paste_method_set", "paste-method", "clipboard"],
      ["auto_submit_set", "auto-submit", "tab"],
      ["filler_cleanup_set", "filler-cleanup-toggle", "click"],
      ["fuzzy_dictionary_set", "fuzzy-dictionary-toggle", "click"],
      ["trailing_space_set", "trailing-space-toggle", "click"],
      ["creator_mode_set", "creator-mode-toggle", "click"],
      ["translate_settings_set", "translate-toggle", "click"],
    ];
    for (const [name, id, pick] of controls) {
      await page.locator(`#${id}`).waitFor({ timeout: WAIT_MS });
      const was = await shown(page, id);
      const from = (await callLog(host)).length;
      await refuseNext(host, name);
      if (pick === "click") await page.locator(`#${id}`).click();
      else await page.locator(`#${id}`).selectOption(pick);
      // The refusal is in, and the control has drawn what it does with it.
      await settled(page);
      const calls = await callsSince(host, from, name);
      assert.deepEqual(
        calls.map((c) => c.overridden),
        [true],
        `${name} was called once and refused`,
      );
      assert.equal(await shown(page, id), was, `${id} snapped back`);
    }
    // The translation target, once translation is on.
    if (!(await shown(page, "translate-toggle"))) await page.locator("#translate-toggle").click();
    await page.waitForFunction(() => !document.querySelector("#translate-target")?.disabled, null, { timeout: WAIT_MS });
    const target = await shown(page, "translate-target");
    await refuseNext(host, "translate_settings_set");
    await page.locator("#translate-target").selectOption(target === "french" ? "dutch" : "french");
    await settled(page);
    assert.equal(await shown(page, "translate-target"), target);
    // A refused hotkey keeps the checked preset.
    const checked = () => page.locator("input[name=hotkey-preset]:checked").evaluateAll((r) => r.map((x) => x.value));
    const before = await checked();
    await refuseNext(host, "hotkey_set");
    await page.getByRole("radio", { name: /Hold F8/ }).click();
    await settled(page);
    assert.deepEqual(await checked(), before);
    // A refused theme keeps the highlighted one.
    const pressed = () => page.locator("[aria-pressed=true]", { hasText: /^(System|Light|Dark)$/ }).textContent();
    const theme = await pressed();
    await refuseNext(host, "theme_set");
    await page.getByRole("button", { name: theme === "System" ? "Light" : "System", exact: true }).click();
    await settled(page);
    assert.equal(await pressed(), theme);
    await assertClean(opened, "settings-snap-back");
  });

  test('"keystroke" dims clipboard restore, and "enter" disables the trailing space', async () => {
    const opened = await openSettings();
    const { page } = opened;
    const restore = page.locator("#clipboard-restore-toggle");
    const trailing = page.locator("#trailing-space-toggle");
    await restore.waitFor({ timeout: WAIT_MS });
    await trailing.waitFor({ timeout: WAIT_MS });
    const tick = await restore.isChecked();
    const opacity = (locator) => locator.evaluate((el) => Number(getComputedStyle(el.parentElement).opacity));
    assert.equal(await opacity(restore), 1);

    await page.locator("#paste-method").selectOption("keystroke");
    await page.waitForFunction(() => document.querySelector("#clipboard-restore-toggle").disabled, null, { timeout: WAIT_MS });
    assert.equal(await restore.isChecked(), tick);
    assert.ok((await opacity(restore)) < 1);
    assert.equal(
      await page.locator("#clipboard-restore-toggle-hint").textContent(),
      "Not applicable — keystroke path skips the clipboard.",
    );

    await page.locator("#auto-submit").selectOption("enter");
    await page.waitForFunction(() => document.querySelector("#trailing-space-toggle").disabled, null, { timeout: WAIT_MS });
    assert.ok((await opacity(trailing)) < 1);
    assert.equal(
      await page.locator("#trailing-space-toggle-hint").textContent(),
      "Trailing space is disabled while an auto-submit key is active.",
    );

    // Neither coupled setting was written, and both count again when their cause goes.
    await page.locator("#paste-method").selectOption("auto");
    await page.locator("#auto-submit").selectOption("none");
    await page.waitForFunction(
      () =>
        !document.querySelector("#clipboard-restore-toggle").disabled &&
        !document.querySelector("#trailing-space-toggle").disabled,
      null,
      { timeout: WAIT_MS },
    );
    assert.equal(await restore.isChecked(), tick);
    const writes = (await callLog(host)).filter((c) => ["clipboard_restore_set", "trailing_space_set"].includes(c.command));
    assert.deepEqual(writes.filter((c) => !c.overridden), []);
    await assertClean(opened, "settings-couplings");
  });

  test('a tray click on "translate:german" moves the target select', async () => {
    const opened = await openSettings();
    const { page } = opened;
    const target = page.locator("#translate-target");
    await target.waitFor({ timeout: WAIT_MS });
    if ((await target.inputValue()) === "german") {
      if (!(await page.locator("#translate-toggle").isChecked())) await page.locator("#translate-toggle").click();
      await page.waitForFunction(() => !document.querySelector("#translate-target").disabled, null, { timeout: WAIT_MS });
      await target.selectOption("english");
      await page.waitForFunction(() => document.querySelector("#translate-target").value === "english", null, {
        timeout: WAIT_MS,
      });
    }
    const from = (await callLog(host)).length;
    await untilHeard(host, "translate_settings_changed", null, async () => (await callsSince(host, from, "translate_settings_get")).length > 0);
    assert.deepEqual(await control(host, "POST", "/__test/tray", { id: "translate:german" }), { ok: null });
    await page.waitForFunction(() => document.querySelector("#translate-target").value === "german", null, {
      timeout: WAIT_MS,
    });
    assert.equal(await page.locator("#translate-toggle").isChecked(), true);
    await assertClean(opened, "settings-tray-translate");
  });

  test('focus "Custom…", press Control+Alt+Space, and "Ctrl+Alt+Space" is stored; a refused capture shows both texts', async () => {
    const opened = await openSettings();
    const { page } = opened;
    // Toggle mode with another trigger first, so that the captured one is a change.
    // The radio turns only once the core has stored the binding, so it is clicked, not checked.
    const f9 = page.getByRole("radio", { name: /F9/ });
    await f9.click();
    await page.waitForFunction((el) => el.checked, await f9.elementHandle(), { timeout: WAIT_MS });
    assert.deepEqual(await command(host, "hotkey_get_current"), { ok: { mode: "toggle", trigger: "F9" } });
    const custom = page.getByRole("button", { name: "Custom…" });
    await custom.click();
    await page.getByRole("button", { name: "Press keys…" }).waitFor({ timeout: WAIT_MS });
    await page.keyboard.press("Control+Alt+Space");
    await page.getByRole("button", { name: "Custom…" }).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await command(host, "hotkey_get_current"), { ok: { mode: "toggle", trigger: "Ctrl+Alt+Space" } });
    await page.waitForFunction(() => document.activeElement?.textContent !== "Custom…", null, { timeout: WAIT_MS });

    // A plain letter would block typing: the core refuses it, and the binding stays.
    await custom.click();
    await page.getByRole("button", { name: "Press keys…" }).waitFor({ timeout: WAIT_MS });
    await page.keyboard.press("k");
    await page.getByText("Add a modifier — a plain key would block typing.").waitFor({ timeout: WAIT_MS });
    await page.getByText("Couldn't register that combo. Try another (it may be taken by another app).").waitFor({
      timeout: WAIT_MS,
    });
    assert.deepEqual(await command(host, "hotkey_get_current"), { ok: { mode: "toggle", trigger: "Ctrl+Alt+Space" } });
    assert.equal(await page.getByRole("radio", { name: /Ctrl \+ Alt \+ Space/ }).isChecked(), true);
    await assertClean(opened, "settings-hotkey");
  });

  test('"light" stays light when the operating system turns dark', async () => {
    const opened = await openSettings();
    const { page } = opened;
    const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByRole("button", { name: "System", exact: true }).click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light", null, {
      timeout: WAIT_MS,
    });
    // Under "system" the page follows the operating system...
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark", null, {
      timeout: WAIT_MS,
    });
    // ...and under "light" it no longer does.
    await page.getByRole("button", { name: "Light", exact: true }).click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light", null, {
      timeout: WAIT_MS,
    });
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    // A frame later the page has been told of the change: scheme changes are reported before frame callbacks.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches), true);
    assert.equal(await theme(), "light");
    assert.deepEqual(await command(host, "theme_get"), { ok: "light" });
    await assertClean(opened, "settings-light-theme");
  });

  test('"uk" switches the page at once, and is stored', async () => {
    const opened = await openSettings();
    const { page } = opened;
    await page.locator("#interface-language").selectOption("uk");
    await page.getByRole("heading", { level: 1, name: "Параметри" }).waitFor({ timeout: WAIT_MS });
    await until("the stored language", async () => (await command(host, "language_get")).ok === "uk");
    // Back to English for whatever runs after.
    await page.locator("#interface-language").selectOption("en");
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor({ timeout: WAIT_MS });
    await until("the stored language", async () => (await command(host, "language_get")).ok === "en");
    await assertClean(opened, "settings-language");
  });

  test("a refused language or signature save shows in the error line; the next save of the same kind clears it", async () => {
    const opened = await openSettings();
    const { page } = opened;
    const alert = page.getByRole("alert");
    await refuseNext(host, "language_set");
    await page.locator("#interface-language").selectOption("uk");
    await page.getByRole("heading", { level: 1, name: "Параметри" }).waitFor({ timeout: WAIT_MS });
    await alert.waitFor({ timeout: WAIT_MS });
    assert.equal(await alert.textContent(), "refused by the test");
    await page.locator("#interface-language").selectOption("en");
    await alert.waitFor({ state: "detached", timeout: WAIT_MS });
    assert.deepEqual(await command(host, "language_get"), { ok: "en" });

    const creator = page.locator("#creator-mode-toggle");
    if (!(await creator.isChecked())) await creator.click();
    const field = page.locator("#creator-signature");
    await field.waitFor({ timeout: WAIT_MS });
    await refuseNext(host, "creator_signature_set");
    await field.fill("Sent by Ada");
    await alert.waitFor({ timeout: WAIT_MS });
    await field.press("End");
    await field.press("!");
    await alert.waitFor({ state: "detached", timeout: WAIT_MS });
    // One page's calls reach the core in order, so the last edit is the one stored.
    assert.deepEqual(await command(host, "creator_signature_get"), { ok: "Sent by Ada!" });
    await assertClean(opened, "settings-unwaited-writes");
  });

  test("start at login: the toggle creates and removes nuvek.desktop; the row is hidden when the read fails", async () => {
    const desktopFile = join(host.dataDir, "autostart", "nuvek.desktop");
    const opened = await openSettings();
    const { page } = opened;
    const toggle = page.locator("#autostart-toggle");
    await toggle.waitFor({ timeout: WAIT_MS });
    assert.equal(await toggle.isChecked(), existsSync(desktopFile));
    await toggle.click();
    await page.waitForFunction(() => document.querySelector("#autostart-toggle").checked, null, { timeout: WAIT_MS });
    assert.ok(existsSync(desktopFile), desktopFile);
    await toggle.click();
    await page.waitForFunction(() => !document.querySelector("#autostart-toggle").checked, null, { timeout: WAIT_MS });
    assert.ok(!existsSync(desktopFile), desktopFile);
    await assertClean(opened, "settings-autostart");

    await control(host, "POST", "/__test/override", { command: "autostart_get", error: "no autostart folder" });
    const failed = await open(host, "settings");
    await failed.page.locator("#overlay-position").waitFor({ timeout: WAIT_MS });
    await failed.page.waitForFunction(() => !document.body.textContent.includes("Loading recent dictations…"), null, {
      timeout: WAIT_MS,
    });
    assert.equal(await failed.page.locator("#autostart-toggle").count(), 0);
    assert.equal(await failed.page.getByText("Launch Nuvek at login").count(), 0);
    await assertClean(failed, "settings-autostart-unreadable");
  });
});

// ---------------------------------------------------------------------------------------------------------------
// The feed peer: answers each feed request with the next of the test's answers, and serves the packages.
function feedPeer() {
  const requests = [];
  const answers = [];
  const held = [];
  const packages = new Map();
  const server = createServer((req, res) => {
    if (req.url.startsWith("/packages/")) {
      const body = packages.get(req.url);
      if (!body) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
      return res.end(body);
    }
    // /feed/{target}/{arch}/{current_version}
    const parts = new URL(req.url, "http://peer").pathname.split("/");
    const request = { target: parts[2], arch: parts[3], version: decodeURIComponent(parts[4] ?? "") };
    requests.push(request);
    const answer = answers.shift();
    if (answer) answer(res, request);
    else held.push({ res, request });
  });
  return {
    requests,
    packages,
    /** The next feed request is answered by `answer(res, request)`; one that is already waiting gets it now. */
    answerNext(answer) {
      const waiting = held.shift();
      if (waiting) answer(waiting.res, waiting.request);
      else answers.push(answer);
    },
    listen: () =>
      new Promise((done) =>
        server.listen(0, "127.0.0.1", () => done(`http://127.0.0.1:${server.address().port}`)),
      ),
    close: () =>
      new Promise((done) => {
        for (const { res } of held.splice(0)) res.writeHead(503).end();
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

const build = process.env.NUVEK_BUILD_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), "../../../build/sanitize");

/** The version the build packaged, as its generated configuration states it. */
function packagedVersion() {
  const header = readFileSync(join(build, "config/generated/config/version.hpp"), "utf8");
  return /kVersion = R"nuvek\((.*)\)nuvek"/.exec(header)[1];
}

/** A minisign key pair made for the run, and a signer with it. */
function keyPair(dir, name) {
  const pub = join(dir, `${name}.pub`);
  const sec = join(dir, `${name}.key`);
  execFileSync("/usr/bin/minisign", ["-G", "-W", "-f", "-p", pub, "-s", sec], { stdio: "ignore" });
  return {
    publicKey: readFileSync(pub).toString("base64"),
    sign(bytes, file) {
      const path = join(dir, file);
      writeFileSync(path, bytes);
      execFileSync("/usr/bin/minisign", ["-S", "-s", sec, "-m", path, "-x", `${path}.minisig`, "-t", "nuvek test"], {
        stdio: "ignore",
      });
      return readFileSync(`${path}.minisig`).toString("base64");
    },
  };
}

describe("about", () => {
  let host;
  let peer;
  let base;
  let runKey;
  let otherKey;
  before(async () => {
    const dir = mkdtempSync(join(tmpdir(), "nuvek-update-keys-"));
    runKey = keyPair(dir, "run");
    otherKey = keyPair(dir, "other");
    peer = feedPeer();
    base = await peer.listen();
    host = await signedInHost({
      env: {
        NUVEK_UPDATE_FEED: `${base}/feed/{{target}}/{{arch}}/{{current_version}}`,
        NUVEK_UPDATE_PUBKEY: runKey.publicKey,
      },
    });
  });
  after(async () => {
    await stop(host);
    await peer?.close();
  });

  /** A feed answer offering `version` with a package of `bytes` signed by `key`. */
  function offer(version, bytes, key) {
    const path = `/packages/nuvek-${version}.bin`;
    peer.packages.set(path, bytes);
    const signature = key.sign(bytes, `nuvek-${version}.bin`);
    return (res, request) => {
      const body = JSON.stringify({
        version,
        notes: "test release",
        platforms: { [`${request.target}-${request.arch}`]: { url: base + path, signature } },
      });
      res.writeHead(200, { "Content-Type": "application/json" }).end(body);
    };
  }

  /** Returns once the page's status listener is in place: a status sent through the host shows. */
  const listening = (page) =>
    untilHeard(host, "update-status-event", { phase: "checking", version: null, percent: null, error: null }, () =>
      page.getByText("Checking for updates…").isVisible(),
    );

  /** Waits until the status line matches; a timeout says what the line and the feed peer saw instead. */
  async function shows(page, pattern) {
    try {
      await page.waitForFunction(
        ([source, flags]) => new RegExp(source, flags).test(document.querySelector("[role=status]")?.textContent ?? ""),
        [pattern.source, pattern.flags],
        { timeout: WAIT_MS },
      );
    } catch (failure) {
      const line = await page.evaluate(() => document.querySelector("[role=status]")?.textContent ?? null).catch(() => "?");
      throw new Error(`the status line is ${JSON.stringify(line)}, not ${pattern}; feed requests: ${JSON.stringify(peer.requests)}`, {
        cause: failure,
      });
    }
  }

  /** Records every status line the page shows, with whether the check button was disabled at the time. */
  async function recordStatusLines(page) {
    await page.evaluate(() => {
      globalThis.__statusLines = [];
      const note = () => {
        const line = document.querySelector("[role=status]")?.textContent ?? null;
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Check for updates");
        const last = globalThis.__statusLines.at(-1);
        if (line !== null && (!last || last.line !== line || last.busy !== button.disabled))
          globalThis.__statusLines.push({ line, busy: button.disabled });
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    return () => page.evaluate(() => globalThis.__statusLines);
  }

  /** Records every update status the page receives, whether or not React got to render it before the next one. */
  async function recordStatusEvents(page) {
    await page.evaluate(async () => {
      globalThis.__statusEvents = [];
      await globalThis.__NUVEK_BRIDGE__.listen("update-status-event", undefined, ({ payload }) =>
        globalThis.__statusEvents.push(payload),
      );
    });
    return () => page.evaluate(() => globalThis.__statusEvents);
  }

  test("the version comes from the shell and equals the packaged version", async () => {
    const opened = await open(host, "settings");
    const version = packagedVersion();
    await opened.page.getByText(`Version ${version}`, { exact: true }).waitFor({ timeout: WAIT_MS });
    const link = opened.page.getByRole("region", { name: "About" }).getByRole("link");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.match(await link.getAttribute("rel"), /\bnoreferrer\b/);
    await assertClean(opened, "settings-about-version");
  });

  test("a check against the feed peer shows its status lines in order, and the package installs into updates/", async () => {
    const opened = await open(host, "settings");
    const { page } = opened;
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.waitFor({ timeout: WAIT_MS });

    // The start-up check asks the feed too; it is held until the page listens, then told there is nothing new,
    // so that the check below is a run of its own.
    await listening(page);
    await until("the start-up check's feed request", () => peer.requests.length >= 1);
    assert.equal(peer.requests[0].version, packagedVersion());
    peer.answerNext((res) => res.writeHead(204).end());
    // On a slow machine the held request may have timed out first; either way the start-up run is over.
    await shows(page, /^(You're up to date\.|Update check failed: .*)$/);

    const bytes = randomBytes(300_000);
    peer.answerNext(offer("99.0.0", bytes, runKey));
    const lines = await recordStatusLines(page);
    const events = await recordStatusEvents(page);
    await check.click();
    await shows(page, /^Update 99\.0\.0 downloaded\.$/);
    // The routine sends every phase, in order: checking, available, the download's rising percents, ready.
    const received = await events();
    const phases = ["checking", "available", "downloading", "ready"];
    const phaseRank = (status) => phases.indexOf(status.phase);
    assert.ok(received.every((status) => phaseRank(status) >= 0), JSON.stringify(received));
    assert.deepEqual([...new Set(received.map(({ phase }) => phase))], phases, JSON.stringify(received));
    for (let i = 1; i < received.length; i += 1)
      assert.ok(phaseRank(received[i]) >= phaseRank(received[i - 1]), JSON.stringify(received));
    const sent = received.filter(({ phase }) => phase === "downloading").map(({ percent }) => percent);
    assert.deepEqual(sent, [...sent].sort((a, b) => a - b));
    // What the page rendered of them. Statuses that arrive together are rendered once, as the last of them (the
    // page batches its updates), so a busy machine may skip lines; but what is shown keeps the order, with the
    // busy flag held until "ready" cleared it. The line of the start-up check may be there when recording starts.
    const all = await lines();
    const order = [/^Checking for updates…$/, /^Update 99\.0\.0 available — downloading…$/, /^Downloading 99\.0\.0… (\d+)%$/, /^Update 99\.0\.0 downloaded\.$/];
    const rank = (line) => order.findIndex((re) => re.test(line));
    const seen = all.slice(all.findIndex(({ line }) => rank(line) >= 0));
    assert.ok(seen.every(({ line }) => rank(line) >= 0), JSON.stringify(seen));
    assert.equal(seen.at(-1).line, "Update 99.0.0 downloaded.", JSON.stringify(seen));
    for (let i = 1; i < seen.length; i += 1) assert.ok(rank(seen[i].line) >= rank(seen[i - 1].line), JSON.stringify(seen));
    const percents = seen.map(({ line }) => order[2].exec(line)?.[1]).filter(Boolean).map(Number);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    assert.deepEqual(
      seen.map(({ busy }) => busy),
      seen.map(({ line }) => rank(line) < 3),
      JSON.stringify(seen),
    );

    // "Restart & install" stores the verified package in the run folder; nothing runs it.
    const from = (await callLog(host)).length;
    await page.getByRole("button", { name: "Restart & install" }).click();
    await page.getByText("Installing…").waitFor({ timeout: WAIT_MS });
    const stored = join(host.dataDir, "run", "updates", "nuvek-update-99.0.0.bin");
    await until(stored, () => existsSync(stored));
    assert.ok(readFileSync(stored).equals(bytes));
    assert.equal((await callsSince(host, from, "updater_install")).length, 1);
    await assertClean(opened, "settings-about-update");
  });

  test("a package signed with another key ends in the error line, not in ready", async () => {
    const opened = await open(host, "settings");
    const { page } = opened;
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.waitFor({ timeout: WAIT_MS });
    await listening(page);
    peer.answerNext(offer("99.1.0", randomBytes(50_000), otherKey));
    const lines = await recordStatusLines(page);
    await check.click();
    await shows(page, /^Update check failed: updater: package signature verification failed$/);
    assert.equal(await check.isDisabled(), false);
    assert.ok(!(await lines()).some(({ line }) => line.includes("downloaded")));
    assert.equal(await page.getByRole("button", { name: "Restart & install" }).count(), 0);
    assert.ok(!existsSync(join(host.dataDir, "run", "updates", "nuvek-update-99.1.0.bin")));
    await assertClean(opened, "settings-about-wrong-key");
  });
});
