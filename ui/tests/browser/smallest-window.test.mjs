// Every screen of the main window at its smallest size (880 x 560), in English and in Ukrainian, with the data a
// busy user has: five-digit figures, long workflow and style names, long e-mail addresses and device names. No
// text may leave its box, no element may stick out of the one that holds it, the page may not scroll sideways,
// and the figures of a row of statistic cards stay level. Each screen is saved as a screenshot.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { BUSY_USER, SCREENS } from "./busy-user.mjs";
import { layoutFaults } from "./layout-faults.mjs";
import { launchBrowser, openPage, outputDir, rawRequest, startDevhost } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const SMALLEST = { width: 880, height: 560 };

let host;
let context;

function controlHeaders() {
  return { Host: `127.0.0.1:${host.port}`, Origin: `http://127.0.0.1:${host.port}`, "X-Nuvek-Token": host.token };
}

async function control(method, path, body) {
  const res = await rawRequest(host, method, path, controlHeaders(), JSON.stringify(body));
  assert.equal(res.status, 200, `${method} ${path}: ${res.body}`);
  return JSON.parse(res.body);
}

before(async () => {
  host = await startDevhost();
  context = await launchBrowser();
  for (const [command, ok] of Object.entries(BUSY_USER)) {
    assert.deepEqual(await control("POST", "/__test/override", { command, ok, keep: true }), { ok: null });
  }
});

after(async () => {
  await context?.close();
  if (host) assert.equal(await host.stop(), 0, host.log());
});

for (const language of ["en", "uk"]) {
  describe(`at 880 x 560 in ${language === "en" ? "English" : "Ukrainian"}`, () => {
    before(async () => {
      assert.deepEqual(await control("POST", "/__test/override", { command: "language_get", ok: language, keep: true }), { ok: null });
    });

    for (const screen of SCREENS) {
      test(`the ${screen.name} screen holds its text in its boxes and does not scroll sideways`, async () => {
        const opened = await openPage(context, host, "main", {
          path: screen.path,
          beforeLoad: (page) => page.setViewportSize(SMALLEST),
        });
        const { page } = opened;
        await page.getByText(screen.ready).first().waitFor({ timeout: WAIT_MS });
        // The page is in the language asked for: the sidebar's first entry reads its text.
        await page.getByRole("link", { name: language === "en" ? "Home" : "Головна", exact: true }).waitFor({ timeout: WAIT_MS });
        // Two frames, so every answer that arrived with the data has been laid out.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        await page.screenshot({ path: join(outputDir, `smallest-${screen.name}-${language}.png`), fullPage: true });
        assert.deepEqual(await page.evaluate(layoutFaults), []);
        assert.deepEqual(await opened.violations(), []);
        assert.deepEqual(opened.problems, []);
        await page.close();
      });
    }
  });
}
