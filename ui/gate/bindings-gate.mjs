// The front-end's command object against the core's exported signatures and the commands' described
// parameters: one member per signature, in order, each sending its own command with its arguments under their
// keys, and wrapping the reply exactly when the command's result is a result. Run by scripts/bindings-gate.sh
// over bindings.ts compiled into a temporary folder (NUVEK_BINDINGS_JS), with a recording bridge on globalThis.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const signatures = JSON.parse(readFileSync(join(root, "bindings", "signatures.json"), "utf8")).commands;
const described = JSON.parse(readFileSync(join(root, "tests", "ipc", "command-params.json"), "utf8")).commands;
// The page's own table of its command calls, written from the page's side (the front-end's tests check the
// generated object against it too).
const pageTable = JSON.parse(readFileSync(join(root, "ui", "tests", "ipc", "page-commands.json"), "utf8")).commands;
const bindingsJs = process.env.NUVEK_BINDINGS_JS;
assert.ok(bindingsJs, "NUVEK_BINDINGS_JS names the compiled bindings");
const { commands } = createRequire(import.meta.url)(bindingsJs);

const camel = (name) => name.replace(/_(.)/g, (_, c) => c.toUpperCase());
const RESULT = "nuvek::bindings::Result";
const isWrapped = (signature) => signature.result?.reference?.identity === RESULT;

// The bridge the shell puts on the page, recording every call and answering with the next scripted outcome.
function recordingBridge() {
  const calls = [];
  let answer = () => Promise.resolve(null);
  globalThis.__NUVEK_BRIDGE__ = {
    invoke(command, args, options) {
      calls.push({ command, args, options });
      return answer();
    },
    listen: () => Promise.resolve(0),
    unlisten: () => Promise.resolve(),
    emit: () => Promise.resolve(),
  };
  return {
    calls,
    resolveWith(value) {
      answer = () => Promise.resolve(value);
    },
    rejectWith(error) {
      answer = () => Promise.reject(error);
    },
  };
}

// Distinct values, one per argument, so that a swapped or dropped key shows.
const sampleArgs = (signature) => signature.arguments.map(([name], i) => ({ sample: `${name}-${i}` }));

test("the members are the signatures' names in lower camel case, in order", () => {
  assert.equal(signatures.length, 92);
  assert.deepEqual(Object.keys(commands), signatures.map((s) => camel(s.name)));
});

test("the signatures are the described commands, in order, with their argument keys and kinds", () => {
  assert.deepEqual(signatures.map((s) => s.name), described.map((d) => d.name));
  for (const [i, s] of signatures.entries()) {
    const d = described[i];
    const keys = d.parameters.filter((p) => typeof p === "object" && "argument" in p).map((p) => p.argument);
    assert.deepEqual(s.arguments.map(([name]) => camel(name)), keys, s.name);
    assert.equal(s.asynchronous, d.kind === "async", s.name);
    assert.equal(isWrapped(s), d.result.startsWith("result of"), s.name);
  }
  assert.equal(signatures.filter((s) => s.asynchronous).length, 26);
  assert.equal(signatures.filter(isWrapped).length, 63);
});

test("each member sends its own command with its arguments under their keys", async () => {
  const bridge = recordingBridge();
  for (const s of signatures) {
    const args = sampleArgs(s);
    bridge.calls.length = 0;
    await commands[camel(s.name)](...args);
    assert.equal(bridge.calls.length, 1, s.name);
    assert.equal(bridge.calls[0].command, s.name);
    const sent = bridge.calls[0].args ?? {};
    assert.deepEqual(Object.keys(sent), s.arguments.map(([name]) => camel(name)), s.name);
    s.arguments.forEach(([name], i) => assert.equal(sent[camel(name)], args[i], `${s.name}.${name}`));
  }
});

test("a wrapped member folds the reply into ok or error; a plain one hands it back as it comes", async () => {
  const bridge = recordingBridge();
  const reply = { some: "value" };
  for (const s of signatures) {
    const member = commands[camel(s.name)];
    const args = sampleArgs(s);
    bridge.resolveWith(reply);
    const ok = await member(...args);
    bridge.rejectWith("core said no");
    const refused = member(...args);
    if (s.result === null) {
      assert.equal(ok, undefined, s.name);
      await assert.rejects(refused, (e) => e === "core said no", s.name);
    } else if (isWrapped(s)) {
      assert.deepEqual(ok, { status: "ok", data: reply }, s.name);
      assert.deepEqual(await refused, { status: "error", error: "core said no" }, s.name);
      // A failure of the call itself, not of the command, is not folded in.
      bridge.rejectWith(new Error("bridge broke"));
      await assert.rejects(member(...args), /bridge broke/, s.name);
    } else {
      assert.equal(ok, reply, s.name);
      await assert.rejects(refused, (e) => e === "core said no", s.name);
    }
  }
});

test("the signatures agree with the page's table of command calls: member, command, form and keys", () => {
  assert.equal(pageTable.length, signatures.length);
  for (const [i, s] of signatures.entries()) {
    assert.deepEqual(
      pageTable[i],
      {
        member: camel(s.name),
        command: s.name,
        form: isWrapped(s) ? "wrapped" : "plain",
        keys: s.arguments.map(([name]) => camel(name)),
      },
      s.name,
    );
  }
});
