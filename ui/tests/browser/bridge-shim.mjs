// The page bridge over HTTP to nuvek-devhost, for browser tests: Playwright puts it on the page before any of
// the page's scripts runs (addInitScript, which the page's policy does not block). Commands go to POST /ipc/<name>,
// shell operations to POST /shell/<operation>, events come from a streamed fetch of GET /events; the token only
// ever travels in a header, and only to the host's own origin.
//
// The bridge also keeps, in `globalThis.__NUVEK_BRIDGE_STATE__`, what a test waits on instead of guessing at
// times: how many calls are still out, whether the event stream is open, and how many registrations of each event
// are in place (`settled` and `listeningTo` in devhost.mjs read it).

/**
 * Installs the bridge on every later navigation of `page` to the host's origin.
 * @param {import("playwright-core").Page} page
 * @param {{ url: string, token: string, window: "main" | "overlay" }} options
 */
export async function installBridge(page, { url, token, window }) {
  await page.addInitScript(bridgeScript, { origin: new URL(url).origin, token, window });
}

/** Runs in the page. @param {{ origin: string, token: string, window: string }} config */
function bridgeScript(config) {
  if (location.origin !== config.origin) return;
  const SHELL = "shell:";
  const pageId = crypto.randomUUID();
  let seq = 0;
  /** @type {Map<number, { event: string, handler: (record: unknown) => void }>} */
  const handlers = new Map();
  // `pending` counts down before a call's answer reaches its caller, so a test that reads 0 from a later task
  // knows every answer has been handed over and the callers' own continuations have run; `made` counts every call.
  const state = { pending: 0, made: 0, streamOpen: false, listening: {} };
  const counted = new Set();
  Object.defineProperty(globalThis, "__NUVEK_BRIDGE_STATE__", { value: state });

  async function post(path, body) {
    state.pending += 1;
    state.made += 1;
    try {
      const response = await fetch(config.origin + path, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          "X-Nuvek-Token": config.token,
          "X-Nuvek-Window": config.window,
          "X-Nuvek-Page": pageId,
          "X-Nuvek-Seq": String(seq++),
        },
        body: JSON.stringify(body ?? {}),
      });
      if (response.status !== 200) throw `${response.status} ${await response.text()}`;
      const reply = await response.json();
      if ("error" in reply) throw reply.error;
      return reply.ok;
    } finally {
      state.pending -= 1;
    }
  }

  function call(name, args) {
    if (name.startsWith(SHELL)) return post("/shell/" + encodeURIComponent(name.slice(SHELL.length)), args);
    return post("/ipc/" + encodeURIComponent(name), args);
  }

  // One stream per page: every application event, handed to the registrations of its name. A registration
  // resolves once the stream is open, so that no event emitted after it is missed.
  let streamOpened;
  const streamOpen = new Promise((done) => (streamOpened = done));
  (async () => {
    const response = await fetch(config.origin + "/events", { headers: { "X-Nuvek-Token": config.token } });
    if (!response.body) return;
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      state.streamOpen = true;
      streamOpened();
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const chunk = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!chunk.startsWith("data: ")) continue;
        const { event, payload } = JSON.parse(chunk.slice(6));
        for (const [id, h] of handlers) if (h.event === event) h.handler({ event, id, payload });
      }
    }
  })().catch(() => {});

  globalThis.__NUVEK_BRIDGE__ = {
    invoke: (name, args) => call(name, args),
    async listen(event, _target, handler) {
      const id = await call(SHELL + "event.listen", { event });
      handlers.set(id, { event, handler });
      await streamOpen;
      // Counted only while the handler is still there: a registration undone before the stream opened is none.
      if (handlers.has(id)) {
        counted.add(id);
        state.listening[event] = (state.listening[event] ?? 0) + 1;
      }
      return id;
    },
    async unlisten(event, id) {
      handlers.delete(id);
      if (counted.delete(id)) state.listening[event] -= 1;
      await call(SHELL + "event.unlisten", { event, id });
    },
    async emit(event, payload) {
      await call(SHELL + "event.emit", { event, payload: payload ?? null });
    },
  };
}
