// The theme as the browser paints it: the dashboard's dark and light surfaces, the semantic colours that stay,
// and the overlay's transparent window. Pixels are read from screenshots; no page is compared whole.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG } from "pngjs";
import { launchBrowser, openPage, outputDir, startDevhost } from "./devhost.mjs";

let host;
let context;

before(async () => {
  host = await startDevhost();
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
});

function pixel(png, x, y) {
  const i = (png.width * y + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2], png.data[i + 3]];
}

// The page's own surface: the page's content is hidden (by a style property, which the policy allows) so that
// only the root's background is painted.
async function surface(page, name) {
  await page.evaluate(() => {
    for (const el of document.body.children) el.style.visibility = "hidden";
  });
  const shot = await page.screenshot();
  writeFileSync(join(outputDir, name), shot);
  const png = PNG.sync.read(shot);
  return [pixel(png, 0, 0), pixel(png, png.width - 1, png.height - 1), pixel(png, png.width >> 1, png.height >> 1)];
}

test("the dashboard is dark by default and light under data-theme, over the body's dark classes", async () => {
  const { page, problems, violations } = await openPage(context, host, "main");
  // The page's theme hook writes data-theme once it has read the stored choice. The stylesheet's own default
  // is what this test looks at, so the attribute goes once the hook has written it.
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-theme"), null, { timeout: 60_000 });
  await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
  await page.screenshot({ path: join(outputDir, "dashboard.png") });
  const tokens = () =>
    page.evaluate(() => ({
      error: getComputedStyle(document.documentElement).getPropertyValue("--color-semantic-error").trim(),
      text: getComputedStyle(document.body).color,
      bodyClasses: document.body.className,
    }));
  const dark = await tokens();
  for (const p of await surface(page, "dashboard-dark-surface.png")) assert.deepEqual(p, [0x0a, 0x0a, 0x0a, 255]);
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  const light = await tokens();
  for (const p of await surface(page, "dashboard-light-surface.png")) assert.deepEqual(p, [0xf5, 0xf5, 0xf5, 255]);
  assert.equal(dark.text, "rgb(245, 245, 245)");
  assert.equal(light.text, "rgb(10, 10, 10)");
  assert.match(light.bodyClasses, /bg-neutral-950/);
  assert.notEqual(dark.error, "");
  assert.equal(light.error, dark.error);
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the overlay page is transparent: a screenshot without background has alpha 0 in its corners", async () => {
  const { page, problems, violations } = await openPage(context, host, "overlay");
  await page.setViewportSize({ width: 200, height: 54 });
  const shot = await page.screenshot({ omitBackground: true });
  writeFileSync(join(outputDir, "overlay.png"), shot);
  const png = PNG.sync.read(shot);
  for (const [x, y] of [[0, 0], [png.width - 1, 0], [0, png.height - 1], [png.width - 1, png.height - 1]])
    assert.equal(pixel(png, x, y)[3], 0, `corner ${x},${y}`);
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.close();
});
