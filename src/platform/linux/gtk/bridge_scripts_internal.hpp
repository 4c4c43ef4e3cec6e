// The two user scripts of the page bridge, injected at document start into the top frame of a page of the
// program's origin only.
//
// The channel to the core (the script-message handler with replies) exists only in a script world of the
// bridge's own: no script of a page, and no frame of any other origin, can reach it. The page's world gets
// `window.__NUVEK_BRIDGE__`, which hands each call to the channel's world as a DOM event on the top document
// (an event that no other frame can send there) and takes the reply back the same way. Calls and replies cross
// as JSON text; events reach the page through one fixed dispatcher, `__nuvekDeliver`, whose only argument is
// the event's JSON text, parsed here.
#pragma once

namespace nuvek::platform::desktop {

inline constexpr const char* kBridgeWorld = "nuvek-bridge";
inline constexpr const char* kBridgeHandler = "nuvek";

inline constexpr const char* kChannelScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvek;
  if (!channel || window.top !== window) return;
  document.addEventListener("nuvek-bridge:call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    let seq;
    try {
      seq = JSON.parse(text).seq;
    } catch {
      return;
    }
    const answer = (reply) =>
      document.dispatchEvent(new CustomEvent("nuvek-bridge:reply", { detail: JSON.stringify([seq, reply]) }));
    channel.postMessage(text).then(
      (reply) => answer(typeof reply === "string" ? reply : JSON.stringify({ error: "the shell sent no reply" })),
      (failure) => answer(JSON.stringify({ error: String(failure && failure.message ? failure.message : failure) })),
    );
  });
})();)JS";

inline constexpr const char* kPageScript = R"JS((() => {
  if (window.top !== window) return;
  const SHELL = "shell:";
  const pending = new Map();
  const handlers = new Map();
  let seq = 0;
  let nextRegistration = 1;

  document.addEventListener("nuvek-bridge:reply", (event) => {
    if (typeof event.detail !== "string") return;
    const [number, text] = JSON.parse(event.detail);
    const waiting = pending.get(number);
    if (!waiting) return;
    pending.delete(number);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      waiting.reject(new Error("the shell's reply does not parse"));
      return;
    }
    if (reply !== null && typeof reply === "object" && "error" in reply) waiting.reject(reply.error);
    else waiting.resolve(reply === null ? null : reply.ok);
  });

  function call(name, args) {
    return new Promise((resolve, reject) => {
      const number = seq++;
      let text;
      try {
        text = JSON.stringify({ seq: number, name: String(name), args: args ?? {} });
      } catch (failure) {
        reject(failure);
        return;
      }
      pending.set(number, { resolve, reject });
      document.dispatchEvent(new CustomEvent("nuvek-bridge:call", { detail: text }));
    });
  }

  const bridge = Object.freeze({
    invoke: (name, args) => call(name, args),
    async listen(event, _target, handler) {
      // Registered here before the shell hears of it, so that no event the shell sends after its answer is missed.
      const id = nextRegistration++;
      handlers.set(id, { event, handler });
      try {
        await call(SHELL + "event.listen", { event, id });
      } catch (failure) {
        handlers.delete(id);
        throw failure;
      }
      return id;
    },
    async unlisten(event, id) {
      handlers.delete(id);
      await call(SHELL + "event.unlisten", { event, id });
    },
    async emit(event, payload) {
      await call(SHELL + "event.emit", { event, payload: payload ?? null });
    },
  });

  function deliver(text) {
    const { event, payload } = JSON.parse(text);
    for (const [id, entry] of [...handlers]) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (failure) {
        // One handler's fault must not keep the event from the others; the console still shows it.
        queueMicrotask(() => {
          throw failure;
        });
      }
    }
  }

  Object.defineProperty(window, "__NUVEK_BRIDGE__", { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__nuvekDeliver", { value: deliver, enumerable: false, configurable: false, writable: false });
})();)JS";

}  // namespace nuvek::platform::desktop
