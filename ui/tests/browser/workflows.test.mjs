// The Workflows and Tone styles screens against the real core in the test host: the active badge follows the
// core's event, deletes and duplicates go through the core's store, a refused save stays in the editor, the
// right-click menu stays inside the window, and seeded server styles are read-only while custom ones are made
// through the dialog's keys.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, listeningTo, openPage, outputDir, rawRequest, seedDatabase, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;

const seededWorkflow = {
  id: "5f0c8a52-93c4-4a53-9c51-1c7d1b0e0a01",
  kind: "UserDefined",
  displayName: "Seeded notes",
  iconSystemName: "mic.fill",
  sourceLanguage: "english",
  sttModel: { Explicit: { provider: { CustomOpenAICompat: "https://stt.example/v1" }, model_id: "whisper-x" } },
  toneModel: "UseDefault",
  behaviorFlags: { useDictionary: true, realtime: false },
};
const sql = (text) => `'${text.replaceAll("'", "''")}'`;

let host;
let context;

before(async () => {
  host = await startDevhost({
    prepare: (dataDir) =>
      seedDatabase(
        dataDir,
        `INSERT INTO tone_styles (id, display_name, prompt_text, icon_system_name, source, server_version, created_at)
           VALUES ('srv-crisp', 'Crisp (server)', 'Rewrite crisply.', NULL, 'server', 1, 0);
         INSERT INTO workflows (id, body, updated_at, deleted)
           VALUES (${sql(seededWorkflow.id)}, ${sql(JSON.stringify(seededWorkflow))}, 4102444800000, 0);`,
      ),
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
});

async function control(method, path, body) {
  const headers = { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
  const res = await rawRequest(host, method, path, headers, body === undefined ? "{}" : JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

/**
 * Opens the screen and waits until `ready` (a locator of its data) shows and every read is answered: the stores
 * install their event listeners as they read, and the lists change only through those events.
 */
async function openScreen(path, ready) {
  const opened = await openPage(context, host, "main", { path });
  await ready(opened.page).waitFor({ timeout: WAIT_MS });
  await settled(opened.page);
  return opened;
}

const row = (page, name) => page.locator("li[data-workflow-id]", { has: page.locator("[data-workflow-name]", { hasText: new RegExp(`^${name}$`) }) });
const activeNames = (page) =>
  page.$$eval("li[data-workflow-id]", (rows) =>
    rows.filter((r) => r.querySelector('[data-badge="active"]')).map((r) => r.querySelector("[data-workflow-name]").textContent),
  );
const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS });
const waitForActive = (page, names) =>
  waitFor(
    page,
    (want) =>
      JSON.stringify(
        [...document.querySelectorAll("li[data-workflow-id]")]
          .filter((r) => r.querySelector('[data-badge="active"]'))
          .map((r) => r.querySelector("[data-workflow-name]").textContent),
      ) === want,
    JSON.stringify(names),
  );

async function assertClean(opened) {
  assert.deepEqual(await opened.violations(), []);
  assert.deepEqual(opened.problems, []);
}

test("the seeded workflow lists first with its endpoint, and activation moves the badge only with the core's event", async () => {
  const opened = await openScreen("workflows", (page) => row(page, "Seeded notes"));
  const { page } = opened;
  assert.equal(await page.locator("[data-workflow-name]").first().textContent(), "Seeded notes");
  assert.equal(await row(page, "Seeded notes").locator("[data-workflow-provider]").textContent(), "Custom: https://stt.example/v1");
  await row(page, "Casual").waitFor({ timeout: WAIT_MS });

  // The activation is answered without the core acting on it, so no event follows: the badge stays.
  await control("POST", "/__test/override", { command: "workflows_set_active", ok: null });
  const before = await activeNames(page);
  assert.ok(!before.includes("Casual"), JSON.stringify(before));
  await row(page, "Casual").getByRole("button", { name: "Set as active" }).click();
  // The page has the answer and has drawn whatever it drew for it.
  await settled(page);
  assert.deepEqual(await activeNames(page), before);

  // The event moves it, and the row loses its activate button.
  const casualId = await row(page, "Casual").getAttribute("data-workflow-id");
  await listeningTo(page, "active_workflow_changed");
  await control("POST", "/__test/emit", { event: "active_workflow_changed", payload: casualId });
  await waitForActive(page, ["Casual"]);
  assert.equal(await row(page, "Casual").getByRole("button", { name: "Set as active" }).count(), 0);

  // Through the real core, the core's own event moves it.
  await row(page, "Formal").getByRole("button", { name: "Set as active" }).click();
  await waitForActive(page, ["Formal"]);
  await page.screenshot({ path: join(outputDir, "workflows-list.png") });
  await assertClean(opened);
  await page.close();
});

test("deleting the active workflow leaves no badge once the list is read again", async () => {
  const opened = await openScreen("workflows", (page) => row(page, "Seeded notes"));
  const { page } = opened;
  await row(page, "Seeded notes").getByRole("button", { name: "Set as active" }).click();
  await waitForActive(page, ["Seeded notes"]);
  await row(page, "Seeded notes").getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete this workflow?" });
  await dialog.getByRole("button", { name: "Confirm" }).click();
  await row(page, "Seeded notes").waitFor({ state: "detached", timeout: WAIT_MS });
  await waitForActive(page, []);
  assert.equal(await page.locator('[data-badge="active"]').count(), 0);
  await assertClean(opened);
  await page.close();
});

test("a duplicated built-in workflow, once saved, is a user workflow with no Built-in badge", async () => {
  const opened = await openScreen("workflows", (page) => row(page, "Casual"));
  const { page } = opened;
  await row(page, "Casual").getByRole("button", { name: "Duplicate & edit" }).click();
  const editor = page.getByRole("dialog", { name: "Edit workflow" });
  assert.equal(await editor.getByLabel("Name").inputValue(), "Casual copy");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached", timeout: WAIT_MS });
  await row(page, "Casual copy").waitFor({ timeout: WAIT_MS });
  assert.equal(await row(page, "Casual copy").locator('[data-badge="shipped"]').count(), 0);
  assert.equal(await row(page, "Casual").locator('[data-badge="shipped"]').count(), 1);
  await assertClean(opened);
  await page.close();
});

test("a refused save shows the core's text in the editor, which stays open with the user's input", async () => {
  const opened = await openScreen("workflows", (page) => row(page, "Casual"));
  const { page } = opened;
  await control("POST", "/__test/override", { command: "workflows_save", error: "validation error: refused by the test" });
  await page.getByRole("button", { name: "New workflow" }).click();
  const editor = page.getByRole("dialog", { name: "Add workflow" });
  await editor.getByLabel("Name").fill("Refused one");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.getByRole("alert").filter({ hasText: "validation error: refused by the test" }).waitFor({ timeout: WAIT_MS });
  assert.equal(await editor.getByLabel("Name").inputValue(), "Refused one");
  // Escape does not close the editor.
  await editor.getByLabel("Name").press("Escape");
  assert.equal(await editor.count(), 1);
  await page.screenshot({ path: join(outputDir, "workflows-editor-refused.png") });
  await editor.getByRole("button", { name: "Cancel" }).click();
  await editor.waitFor({ state: "detached", timeout: WAIT_MS });
  // Outside the editor the same error is the screen's line.
  await page.locator("[data-store-error]").filter({ hasText: "refused by the test" }).waitFor({ timeout: WAIT_MS });
  await assertClean(opened);
  await page.close();
});

test("a right-click menu opened near the bottom-right corner stays inside the window", async () => {
  const opened = await openScreen("workflows", (page) => row(page, "Casual"));
  const { page } = opened;
  const target = row(page, "Casual");
  // The window is cut down so that the row's far corner is near the window's bottom-right corner, and the
  // right click lands there.
  const rowBox = await target.boundingBox();
  const viewport = { width: 1100, height: Math.ceil(rowBox.y + rowBox.height) + 6 };
  await page.setViewportSize(viewport);
  const at = await target.boundingBox();
  await page.mouse.click(at.x + at.width - 6, at.y + at.height - 4, { button: "right" });
  const menu = page.getByRole("menu");
  await menu.waitFor({ timeout: WAIT_MS });
  const box = await menu.boundingBox();
  assert.ok(box.x >= 0 && box.y >= 0, JSON.stringify(box));
  assert.ok(box.x + box.width <= viewport.width, `${JSON.stringify(box)} in ${JSON.stringify(viewport)}`);
  assert.ok(box.y + box.height <= viewport.height, `${JSON.stringify(box)} in ${JSON.stringify(viewport)}`);
  assert.ok(box.x <= viewport.width - 160 && box.y <= viewport.height - 130, JSON.stringify(box));
  const items = await menu.getByRole("menuitem").allTextContents();
  assert.equal(items[0], "Edit");
  assert.equal(items[1], "Duplicate & edit");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", timeout: WAIT_MS });
  await assertClean(opened);
  await page.close();
});

test("a server style seeded into the database is read-only with its badge; a duplicate becomes a custom style when saved", async () => {
  const opened = await openScreen("tones", (page) => page.locator("li[data-style-id='srv-crisp']"));
  const { page } = opened;
  const serverRow = page.locator("li[data-style-id='srv-crisp']");
  assert.equal(await serverRow.locator('[data-badge="synced"]').textContent(), "synced");
  await serverRow.click();
  const view = page.getByRole("dialog", { name: "View Tone Style" });
  assert.equal(await view.getByLabel("Name").getAttribute("readonly"), "");
  assert.equal(await view.getByLabel("Prompt").inputValue(), "Rewrite crisply.");
  assert.deepEqual(await view.getByRole("button").allTextContents(), ["Cancel", "Duplicate to My Styles"]);

  await view.getByRole("button", { name: "Duplicate to My Styles" }).click();
  const edit = page.getByRole("dialog", { name: "Edit Tone Style" });
  assert.equal(await edit.getByLabel("Name").inputValue(), "Crisp (server) copy");
  await edit.getByRole("button", { name: "Save" }).click();
  await edit.waitFor({ state: "detached", timeout: WAIT_MS });
  const mine = page.locator("section[aria-labelledby='custom-styles-title'] li", { hasText: "Crisp (server) copy" });
  await mine.waitFor({ timeout: WAIT_MS });
  assert.equal(await mine.locator('[data-badge="synced"]').count(), 0);
  assert.equal(await serverRow.count(), 1);
  await assertClean(opened);
  await page.close();
});

test("in the tone dialog Ctrl+Enter saves a valid style and nothing while blank, and Escape closes it", async () => {
  const opened = await openScreen("tones", (page) => page.locator("li[data-style-id='srv-crisp']"));
  const { page } = opened;
  await page.getByRole("button", { name: "Add custom style" }).click();
  const add = page.getByRole("dialog", { name: "Add Tone Style" });
  await add.getByLabel("Name").fill("Terse");
  await add.getByLabel("Prompt").press("Control+Enter");
  assert.equal(await add.count(), 1);
  await add.getByLabel("Prompt").fill("Say less.");
  await add.getByLabel("Prompt").press("Control+Enter");
  await add.waitFor({ state: "detached", timeout: WAIT_MS });
  await page.locator("section[aria-labelledby='custom-styles-title'] li", { hasText: "Terse" }).waitFor({ timeout: WAIT_MS });

  await page.getByRole("button", { name: "Add custom style" }).click();
  await add.getByLabel("Name").press("Escape");
  await add.waitFor({ state: "detached", timeout: WAIT_MS });
  await page.screenshot({ path: join(outputDir, "tone-styles.png") });
  await assertClean(opened);
  await page.close();
});
