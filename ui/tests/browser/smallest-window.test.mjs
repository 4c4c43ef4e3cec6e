// Every screen of the main window at its smallest size (880 x 560), in English and in Ukrainian, with the data a
// busy user has: five-digit figures, long workflow and style names, long e-mail addresses and device names. No
// text may leave its box, no element may stick out of the one that holds it, the page may not scroll sideways,
// and the figures of a row of statistic cards stay level. Each screen is saved as a screenshot.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { BUSY_USER, SCREENS } from "./busy-user.mjs";
import { layoutFaults } from "./layout-faults.mjs";
import { launchBrowser, openPage, outputDir, settled, startDevhost, testControl } from "./devhost.mjs";

// A sanitizer build on a loaded machine answers slowly; every wait is for a condition, bounded by this.
const WAIT_MS = 60_000;
const SMALLEST = { width: 880, height: 560 };

let host;
let context;

const control = (method, path, body) => testControl(host, method, path, body);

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

/** The parts of a screen that open over or inside it, each opened by a language-free handle, by screen. */
const OPENED = {
  history: (page) => page.locator("button[aria-expanded]").first().click(),
  snippets: (page) => page.locator("li button:has(svg.lucide-pencil)").first().click({ force: true }),
  dictionary: (page) => page.locator("li button:has(svg.lucide-pencil)").first().click({ force: true }),
  workflows: (page) => page.locator("li[data-workflow-id] button:has(svg.lucide-pencil)").first().click(),
  tones: (page) => page.locator("li").first().click(),
  models: (page) => page.getByRole("button", { name: /^OpenAI/ }).click(),
};

const SIGNED_OUT = { is_authenticated: false, user: { email: null, provider: null, first_name: null, last_name: null }, expires_at: null };
const TEXTS = {
  en: { home: "Home", email: "Sign in with Email" },
  uk: { home: "Головна", email: "Увійти через email" },
};

/**
 * Waits until every answer the page asked for is drawn (one text of the data showing says only that its own read
 * is in), saves what it shows, and asserts that nothing of it breaks the window.
 */
async function assertHolds(page, label) {
  await settled(page, WAIT_MS);
  await page.screenshot({ path: join(outputDir, `smallest-${label}.png`) });
  assert.deepEqual(await page.evaluate(layoutFaults), [], label);
}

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
        await page.getByRole("link", { name: TEXTS[language].home, exact: true }).waitFor({ timeout: WAIT_MS });
        await assertHolds(page, `${screen.name}-${language}`);
        const open = OPENED[screen.name];
        if (open) {
          await open(page);
          await page.locator('[role="dialog"], [aria-expanded="true"]').first().waitFor({ timeout: WAIT_MS });
          await assertHolds(page, `${screen.name}-opened-${language}`);
        }
        assert.deepEqual(await opened.violations(), []);
        assert.deepEqual(opened.problems, []);
        await page.close();
      });
    }

    test("the sign-in screen holds its text in its boxes, with the e-mail form open too", async () => {
      await control("POST", "/__test/override", { command: "auth_current", ok: SIGNED_OUT, keep: true });
      try {
        const opened = await openPage(context, host, "main", { path: "onboarding", beforeLoad: (page) => page.setViewportSize(SMALLEST) });
        const { page } = opened;
        const byEmail = page.getByRole("button", { name: TEXTS[language].email });
        await byEmail.waitFor({ timeout: WAIT_MS });
        await assertHolds(page, `onboarding-${language}`);
        await byEmail.click();
        await page.locator('input[type="password"]').waitFor({ timeout: WAIT_MS });
        await assertHolds(page, `onboarding-email-${language}`);
        assert.deepEqual(await opened.violations(), []);
        assert.deepEqual(opened.problems, []);
        await page.close();
      } finally {
        await control("POST", "/__test/override", { command: "auth_current", ok: BUSY_USER.auth_current, keep: true });
      }
    });
  });
}
