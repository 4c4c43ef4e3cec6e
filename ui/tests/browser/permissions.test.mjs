// The window permissions as the pages meet them, from both pages, and the host's refusals.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, outputDir, rawRequest, startDevhost } from "./devhost.mjs";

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

for (const window of ["main", "overlay"]) {
  test(`the ${window} page may call what the pages use and nothing else`, async () => {
    const { page, problems, violations } = await openPage(context, host, window);
    const r = await page.evaluate(async (w) => {
      const b = globalThis.__NUVEK_BRIDGE__;
      const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error: String(error) }));
      // A listener sees an event the page itself emits.
      let heardIt;
      const heard = new Promise((done) => (heardIt = done));
      await b.listen("page-event", { kind: "Any" }, (e) => heardIt(e.payload));
      return {
        version: await settle(b.invoke("shell:app.version", {})),
        show: await settle(b.invoke("shell:window.show", {})),
        hide: await settle(b.invoke("shell:window.hide", {})),
        move: await settle(b.invoke("shell:window.set_position", { x: 0, y: 0 })),
        emit: await settle(b.emit("page-event", w).then(() => "sent")),
        heard: await heard,
        https: await settle(b.invoke("shell:opener.open_url", { url: `https://example.com/${w}` })),
        file: await settle(b.invoke("shell:opener.open_url", { url: "file:///etc/passwd" })),
        greet: await settle(b.invoke("greet", { name: w })),
      };
    }, window);
    assert.match(r.version.ok, /^\d+\.\d+\.\d+/);
    for (const refused of [r.show, r.hide, r.move]) assert.match(refused.error ?? "", /not allowed/);
    assert.deepEqual(r.emit, { ok: "sent" });
    assert.equal(r.heard, window);
    assert.deepEqual(r.https, { ok: null });
    assert.match(r.file.error ?? "", /outside the opener's scope/);
    assert.deepEqual(r.greet, { ok: { message: `Hello, ${window}, from Nuvek (native core)!` } });
    assert.match(host.opened(), new RegExp(`^https://example\\.com/${window}$`, "m"));
    assert.doesNotMatch(host.opened(), /file:/);
    await page.screenshot({ path: join(outputDir, `permissions-${window}.png`) });
    assert.deepEqual(await violations(), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test("the host refuses a request without its token, Origin or Host, and nothing reaches the handler", async () => {
  const own = `127.0.0.1:${host.port}`;
  const origin = `http://${own}`;
  const wrong = (host.token[0] === "0" ? "1" : "0") + host.token.slice(1);
  const cases = [
    { what: "no token", headers: { Origin: origin, "X-Nuvek-Window": "main" }, status: 401 },
    { what: "wrong token", headers: { "X-Nuvek-Token": wrong, Origin: origin, "X-Nuvek-Window": "main" }, status: 401 },
    { what: "foreign origin", headers: { "X-Nuvek-Token": host.token, Origin: "http://evil.example", "X-Nuvek-Window": "main" }, status: 403 },
    { what: "wrong host", headers: { Host: "evil.example", "X-Nuvek-Token": host.token, Origin: origin, "X-Nuvek-Window": "main" }, status: 403 },
  ];
  for (const c of cases) {
    const res = await rawRequest(host, "POST", "/ipc/greet", { Host: own, ...c.headers }, '{"name":"refused"}');
    assert.equal(res.status, c.status, c.what);
  }
  // From a page of another origin the browser does not even send the call: the host grants no cross-origin read.
  const page = await context.newPage();
  await page.goto("about:blank");
  const blocked = await page.evaluate(async ({ url, token }) => {
    try {
      await fetch(url + "ipc/greet", {
        method: "POST",
        headers: { "X-Nuvek-Token": token, "X-Nuvek-Window": "main", "Content-Type": "application/json" },
        body: '{"name":"refused"}',
      });
      return "sent";
    } catch {
      return "blocked";
    }
  }, { url: host.url, token: host.token });
  assert.equal(blocked, "blocked");
  await page.close();
  const log = await rawRequest(host, "GET", "/__test/calls", { Host: own, "X-Nuvek-Token": host.token });
  const calls = JSON.parse(log.body);
  assert.equal(calls.filter((c) => c.args?.name === "refused").length, 0, log.body);
});
