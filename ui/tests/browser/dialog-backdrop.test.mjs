// The screens' own dialogs and sheets against the real core in the test host, driven by the real mouse: a text
// selection that starts in a field and is released over the dimmed backdrop, the ordinary slip of a hand, keeps
// the dialog and what was typed; so does a press on the backdrop released inside the box. A click pressed and
// released on the backdrop still closes it.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { answerSignedIn, launchBrowser, openPage, outputDir, settled, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const TYPED = "Everything the user typed, which must survive a selection released outside the box";

let host;
let context;

before(async () => {
  host = await startDevhost();
  context = await launchBrowser();
  await answerSignedIn(host);
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
});

/** The four dialogs: where each lives, how it opens, its accessible name and the field the user types into. */
const DIALOGS = [
  {
    name: "the workflow editor",
    path: "workflows",
    open: (page) => page.getByRole("button", { name: "New workflow" }).click(),
    title: "Add workflow",
    field: (dialog) => dialog.getByLabel("Name"),
  },
  {
    name: "the tone-style dialog",
    path: "tones",
    open: (page) => page.getByRole("button", { name: "Add custom style" }).click(),
    title: "Add Tone Style",
    field: (dialog) => dialog.getByLabel("Prompt"),
  },
  {
    name: "the custom-endpoint dialog",
    path: "models",
    open: (page) => page.getByRole("button", { name: "Add OpenAI-compatible URL" }).click(),
    title: "Add OpenAI-compatible URL",
    field: (dialog) => dialog.getByLabel("Label (optional)"),
  },
  {
    name: "the provider-key sheet",
    path: "models",
    open: (page) => page.getByRole("button", { name: /^OpenAI/ }).click(),
    title: "OpenAI API key",
    field: (dialog) => dialog.getByLabel("OpenAI API key"),
  },
];

/** A point of the backdrop beside the box: to its left, half-way down. */
async function besideTheBox(dialog) {
  const box = await dialog.boundingBox();
  assert.ok(box && box.x > 12, `the box leaves no backdrop at its left: ${JSON.stringify(box)}`);
  return { x: box.x / 2, y: box.y + box.height / 2 };
}

/** A press at `from`, a move in steps as a hand makes it, and the release at `to`. */
async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
}

for (const d of DIALOGS) {
  test(`${d.name} keeps what was typed when a drag from a field ends on the backdrop`, async () => {
    const opened = await openPage(context, host, "main", { path: d.path });
    const { page } = opened;
    await d.open(page);
    const dialog = page.getByRole("dialog", { name: d.title });
    await dialog.waitFor({ timeout: WAIT_MS });
    const field = d.field(dialog);
    await field.fill(TYPED);
    // What the dialog and the screen under it read when they opened is in, so the box stays where it is measured:
    // the workflow editor, say, loses its "Checking which models are available…" line when the catalogue comes.
    await settled(page);

    // Selecting the text from inside the field and letting go over the backdrop.
    const f = await field.boundingBox();
    const outside = await besideTheBox(dialog);
    await drag(page, { x: f.x + f.width - 6, y: f.y + f.height / 2 }, outside);
    // What the browser does with the release has run once the next frames are drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await dialog.isVisible(), true, `${d.name} closed after a drag that began in its field`);
    assert.equal(await field.inputValue(), TYPED);

    // A press on the backdrop released inside the box is no click on the backdrop either.
    await drag(page, outside, { x: f.x + f.width / 2, y: f.y + f.height / 2 });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await dialog.isVisible(), true, `${d.name} closed after a press on the backdrop released inside`);
    assert.equal(await field.inputValue(), TYPED);
    await page.screenshot({ path: join(outputDir, `dialog-backdrop-${d.path}-${d.title.replaceAll(" ", "-")}.png`) });

    // A whole click on the backdrop closes it without saving.
    await page.mouse.click(outside.x, outside.y);
    await dialog.waitFor({ state: "detached", timeout: WAIT_MS });
    assert.deepEqual(await opened.violations(), []);
    assert.deepEqual(opened.problems, []);
    await page.close();
  });
}
