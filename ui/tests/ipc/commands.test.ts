// The page's commands against the page's command table (page-commands.json, written from the table the page and
// the core agree on, never from the bindings): the name each member sends, its argument keys in order, and
// whether it is wrapped or plain.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commands } from "../../src/bindings";
import { appVersion, invoke, openUrl } from "../../src/ipc/core";
import table from "./page-commands.json";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

type Row = { member: string; command: string; form: "wrapped" | "plain"; keys: string[] };
const rows = table.commands as Row[];
type Member = (...args: unknown[]) => Promise<unknown>;
const memberOf = (name: string): Member => (commands as unknown as Record<string, Member>)[name]!;

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => remove());

describe("the command table", () => {
  it("has the page's members, in the core's registration order", () => {
    expect(rows).toHaveLength(92);
    expect(rows.filter((r) => r.form === "wrapped")).toHaveLength(63);
    expect(Object.keys(commands)).toEqual(rows.map((r) => r.member));
  });

  it.each(rows)("$member sends $command with its keys in order, $form", async (row) => {
    // A distinct value per position shows that each parameter lands under its own key.
    const values = row.keys.map((key, at) => ({ position: at, key }));
    bridge.answer = () => {
      throw "the core refused";
    };
    const refused = memberOf(row.member)(...values);
    if (row.form === "wrapped") {
      await expect(refused).resolves.toEqual({ status: "error", error: "the core refused" });
    } else {
      await expect(refused).rejects.toBe("the core refused");
    }
    expect(bridge.calls).toHaveLength(1);
    const [call] = bridge.calls;
    expect(call!.name).toBe(row.command);
    expect(Object.keys(call!.args)).toEqual(row.keys);
    expect(Object.values(call!.args)).toEqual(values);

    bridge.answer = () => ({ answered: row.command });
    const answered = await memberOf(row.member)(...values);
    if (row.form === "wrapped") {
      expect(answered).toEqual({ status: "ok", data: { answered: row.command } });
    } else if (row.command === "updater_check") {
      // Its answer carries nothing for the page: the check reports through its status event.
      expect(answered).toBeUndefined();
    } else {
      expect(answered).toEqual({ answered: row.command });
    }
  });
});

describe("the wrap rule", () => {
  it.each([
    { what: "a text error", member: "themeSet", args: ["dark"], refusal: "store: disk full" },
    { what: "a code error, not a sentence", member: "hotkeySet", args: [{ mode: "hold", trigger: "Meta+A" }], refusal: "super_key" },
    { what: "a sign-in code", member: "authSignInEmail", args: ["a@example.org", "pw"], refusal: "invalid_credentials" },
  ])("folds $what into status error", async ({ member, args, refusal }) => {
    bridge.answer = () => Promise.reject(refusal);
    await expect(memberOf(member)(...args)).resolves.toEqual({ status: "error", error: refusal });
  });

  it("gives data null for a command that succeeds with nothing", async () => {
    bridge.answer = () => null;
    await expect(commands.workflowsDelete("wf-1")).resolves.toEqual({ status: "ok", data: null });
  });

  it("rejects with the page's own Error unchanged", async () => {
    const fault = new TypeError("the bridge broke");
    bridge.answer = () => {
      throw fault;
    };
    await expect(commands.workflowsDelete("wf-1")).rejects.toBe(fault);
    await expect(commands.hotkeySet({ mode: "toggle", trigger: "F9" })).rejects.toBe(fault);
  });

  it("leaves a plain command rejecting with the core's own value", async () => {
    const refusal = { code: 7 };
    bridge.answer = () => Promise.reject(refusal);
    await expect(commands.themeGet()).rejects.toBe(refusal);
    await expect(commands.engineState()).rejects.toBe(refusal);
  });
});

describe("the base call", () => {
  it("sends an empty record when no arguments are given, and the options unchanged", async () => {
    bridge.answer = () => "pong";
    await expect(invoke("greet")).resolves.toBe("pong");
    await invoke("greet", { name: "x" }, { headers: { "X-Trace": "1" } });
    expect(bridge.calls).toEqual([
      { name: "greet", args: {} },
      { name: "greet", args: { name: "x" }, options: { headers: { "X-Trace": "1" } } },
    ]);
  });

  it("reaches the shell's operations under their shell names", async () => {
    bridge.answer = (call) => (call.name === "shell:app.version" ? "1.4.2" : null);
    await expect(appVersion()).resolves.toBe("1.4.2");
    await openUrl("https://example.org/help");
    expect(bridge.calls).toEqual([
      { name: "shell:app.version", args: {} },
      { name: "shell:opener.open_url", args: { url: "https://example.org/help" } },
    ]);
  });

  it("rejects with a clear Error when the page has no bridge, wrapped or plain", async () => {
    remove();
    await expect(invoke("theme_get")).rejects.toThrow(/bridge/);
    await expect(commands.themeGet()).rejects.toBeInstanceOf(Error);
    // Wrapped commands do not turn the missing bridge into the core's error.
    await expect(commands.themeSet("dark")).rejects.toThrow(/bridge/);
  });
});
