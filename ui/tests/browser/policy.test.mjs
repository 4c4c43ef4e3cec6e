// The content-security policy as the browser applies it to the served pages.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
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

// Sets a colour on a fresh element both ways and reads back what applied.
async function styleProbe(page) {
  return page.evaluate(() => {
    const viaAttribute = document.createElement("div");
    const viaProperty = document.createElement("div");
    document.body.append(viaAttribute, viaProperty);
    viaAttribute.setAttribute("style", "color: rgb(1, 2, 3)");
    viaProperty.style.color = "rgb(4, 5, 6)";
    return {
      attribute: getComputedStyle(viaAttribute).color,
      property: getComputedStyle(viaProperty).color,
    };
  });
}

test("the overlay's nonce'd style applies and a style attribute is refused and reported", async () => {
  const { page, problems, violations } = await openPage(context, host, "overlay");
  const nonced = await page.evaluate(() => {
    const el = document.querySelector("style[nonce]");
    return el?.sheet ? el.sheet.cssRules.length : -1;
  });
  assert.ok(nonced > 0, "the nonce'd style element has its rules");
  assert.deepEqual(await violations(), []);
  const probe = await styleProbe(page);
  assert.notEqual(probe.attribute, "rgb(1, 2, 3)");
  assert.equal(probe.property, "rgb(4, 5, 6)");
  await page.waitForFunction(() => globalThis.__violations.length > 0);
  const reported = await violations();
  assert.equal(reported.length, 1, reported.join("\n"));
  assert.match(reported[0], /^style-src/);
  // The browser's own report of the refusal is the one console error expected here.
  assert.ok(problems.every((p) => /Content Security Policy/.test(p)), problems.join("\n"));
  await page.screenshot({ path: join(outputDir, "policy-overlay.png") });
  await page.close();
});

test("on the dashboard a style attribute and a style property both apply", async () => {
  const { page, problems, violations } = await openPage(context, host, "main");
  const probe = await styleProbe(page);
  assert.equal(probe.attribute, "rgb(1, 2, 3)");
  assert.equal(probe.property, "rgb(4, 5, 6)");
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await page.screenshot({ path: join(outputDir, "policy-dashboard.png") });
  await page.close();
});
