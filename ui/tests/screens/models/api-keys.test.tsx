// The API Keys section and its key sheet: the rows' marks follow the core's event only, the enable rules of the
// sheet's buttons, the texts of a test's outcome, the writes' answers, and a typed key that ends with the sheet.
import { act, cleanup, fireEvent, render, screen, within, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../../support/recording-bridge";
import { clickOn } from "../../support/pointer";

let bridge: RecordingBridge;
let remove: () => void;
let ApiKeysSection: typeof import("../../../src/screens/models/ApiKeysSection").ApiKeysSection;

/** Whether the core holds a key, by provider; answers of the other commands come from `replies`. */
let stored: Record<string, boolean>;
let replies: Record<string, (call: InvokeCall) => unknown>;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  stored = {};
  replies = {};
  bridge.answer = (call) => {
    const own = replies[call.name];
    if (own) return own(call);
    if (call.name === "byok_get_status") return { has_key: stored[call.args.provider as string] ?? false };
    return null;
  };
  vi.resetModules();
  ({ ApiKeysSection } = await import("../../../src/screens/models/ApiKeysSection"));
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const row = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });
const sheet = (provider: string) => screen.getByRole("dialog", { name: `${provider} API key` });
const keyField = (provider: string) => within(sheet(provider)).getByLabelText(`${provider} API key`) as HTMLInputElement;
const sheetButton = (provider: string, name: string) => within(sheet(provider)).getByRole("button", { name }) as HTMLButtonElement;

async function openSheet(provider: string) {
  render(<ApiKeysSection />);
  await waitFor(() => expect(calls("byok_get_status")).toHaveLength(4));
  // The rows show the key state once the store has taken the answers.
  await screen.findAllByText(/^(Add|Saved)$/);
  if (stored[provider]) await within(row(provider)).findByText("Saved");
  fireEvent.click(row(provider));
  return sheet(provider);
}

describe("the rows", () => {
  it("list the four providers in order, marked from the key state", async () => {
    stored = { Anthropic: true };
    render(<ApiKeysSection />);
    expect(await within(row("Anthropic")).findByText("Saved")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("data-provider"))).toEqual(["OpenAI", "Anthropic", "Deepgram", "ElevenLabs"]);
    for (const name of ["OpenAI", "Deepgram", "ElevenLabs"]) expect(within(row(name)).getByText("Add")).toBeTruthy();
  });

  it("show no mark until the core has answered, then the one it answered", async () => {
    stored = { Deepgram: true };
    const answers = deferred<void>();
    replies.byok_get_status = async (call) => {
      await answers.promise;
      return { has_key: stored[call.args.provider as string] ?? false };
    };
    render(<ApiKeysSection />);
    await waitFor(() => expect(calls("byok_get_status")).toHaveLength(4));
    expect(screen.queryByText(/^(Add|Saved)$/)).toBeNull();
    expect(document.querySelector("[data-key-mark]")).toBeNull();
    answers.resolve();
    expect(await within(row("Deepgram")).findByText("Saved")).toBeTruthy();
    expect(within(row("OpenAI")).getByText("Add")).toBeTruthy();
  });

  it("change the mark only when byok_changed has made the store read the keys again", async () => {
    await openSheet("OpenAI");
    fireEvent.change(keyField("OpenAI"), { target: { value: "sk-new" } });
    stored.OpenAI = true;
    fireEvent.click(sheetButton("OpenAI", "Save"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // The sheet closed on the core's answer; the mark waits for the event.
    expect(within(row("OpenAI")).getByText("Add")).toBeTruthy();
    await waitFor(() => expect(bridge.liveFor("byok_changed")).toHaveLength(1));
    act(() => void bridge.deliver("byok_changed", "nuvek.openai"));
    expect(await within(row("OpenAI")).findByText("Saved")).toBeTruthy();
  });
});

describe("the sheet's buttons", () => {
  it.each([
    ["no key stored, empty field", false, "", { test: true, save: true }],
    ["no key stored, blanks only", false, "   ", { test: true, save: true }],
    ["no key stored, a typed key", false, "sk-1", { test: false, save: false }],
    ["a stored key, empty field", true, "", { test: false, save: true }],
    ["a stored key, blanks only", true, " \t ", { test: false, save: true }],
    ["a stored key, a typed key", true, "sk-2", { test: false, save: false }],
  ])("with %s, the buttons are disabled as the rules say", async (_, hasKey, typed, disabled) => {
    stored = { Deepgram: hasKey };
    await openSheet("Deepgram");
    fireEvent.change(keyField("Deepgram"), { target: { value: typed } });
    expect(sheetButton("Deepgram", "Test connection").disabled).toBe(disabled.test);
    expect(sheetButton("Deepgram", hasKey ? "Replace key" : "Save").disabled).toBe(disabled.save);
  });

  it("a stored key and a blank field test the stored key; a typed key is tested trimmed", async () => {
    stored = { OpenAI: true };
    replies.byok_test = () => ({ ok: true, message: null });
    await openSheet("OpenAI");
    fireEvent.change(keyField("OpenAI"), { target: { value: "   " } });
    fireEvent.click(sheetButton("OpenAI", "Test connection"));
    await within(sheet("OpenAI")).findByText("Connection works");
    fireEvent.change(keyField("OpenAI"), { target: { value: "  sk-typed \n" } });
    fireEvent.click(sheetButton("OpenAI", "Test connection"));
    await waitFor(() => expect(calls("byok_test")).toHaveLength(2));
    expect(calls("byok_test").map((c) => c.args)).toEqual([
      { provider: "OpenAI", candidate: null },
      { provider: "OpenAI", candidate: "sk-typed" },
    ]);
  });

  it("a running test disables Test connection and shows Testing…, but not Save", async () => {
    const answer = deferred<unknown>();
    replies.byok_test = () => answer.promise;
    await openSheet("ElevenLabs");
    fireEvent.change(keyField("ElevenLabs"), { target: { value: "xi-1" } });
    fireEvent.click(sheetButton("ElevenLabs", "Test connection"));
    const testing = sheetButton("ElevenLabs", "Testing…");
    expect(testing.disabled).toBe(true);
    expect(sheetButton("ElevenLabs", "Save").disabled).toBe(false);
    answer.resolve({ ok: true, message: null });
    await within(sheet("ElevenLabs")).findByText("Connection works");
    expect(sheetButton("ElevenLabs", "Test connection").disabled).toBe(false);
  });
});

describe("the test's outcome", () => {
  it.each([
    ["a working key", "Connection works", () => ({ ok: true, message: null }), "ok"],
    ["a refused key", "Invalid API key", () => ({ ok: false, message: "Invalid API key" }), "failed"],
    ["a failure without a message", "Connection test failed.", () => ({ ok: false, message: null }), "failed"],
    ["a failure with an empty message", "Connection test failed.", () => ({ ok: false, message: "" }), "failed"],
    ["a test the core could not run", "Connection test failed.", () => Promise.reject("keyring: locked"), "failed"],
  ])("%s shows %j", async (_, text, reply, kind) => {
    replies.byok_test = reply;
    await openSheet("Anthropic");
    fireEvent.change(keyField("Anthropic"), { target: { value: "sk-ant" } });
    fireEvent.click(sheetButton("Anthropic", "Test connection"));
    const shown = await within(sheet("Anthropic")).findByText(text);
    expect(shown.getAttribute("data-test-result")).toBe(kind);
  });
});

describe("saving and deleting", () => {
  it("a refused save keeps the sheet open with its text; a stored save sends the trimmed key and closes", async () => {
    let refuse = true;
    replies.byok_set = () => (refuse ? Promise.reject("keyring: locked") : null);
    await openSheet("OpenAI");
    fireEvent.change(keyField("OpenAI"), { target: { value: "  sk-live  " } });
    fireEvent.click(sheetButton("OpenAI", "Save"));
    expect(await within(sheet("OpenAI")).findByText("Couldn't save the key. Try again.")).toBeTruthy();
    refuse = false;
    fireEvent.click(sheetButton("OpenAI", "Save"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("byok_set").map((c) => c.args)).toEqual([
      { provider: "OpenAI", key: "sk-live" },
      { provider: "OpenAI", key: "sk-live" },
    ]);
  });

  it("a refused delete keeps the sheet open with the core's text; a done one closes it", async () => {
    stored = { Deepgram: true };
    let refuse = true;
    replies.byok_delete = () => (refuse ? Promise.reject("keyring: the collection is locked") : null);
    await openSheet("Deepgram");
    expect(within(sheet("Deepgram")).getByText("Key is saved on this device")).toBeTruthy();
    fireEvent.click(sheetButton("Deepgram", "Delete key"));
    expect(within(sheet("Deepgram")).getByText("The key will be removed from this device's keychain.")).toBeTruthy();
    fireEvent.click(sheetButton("Deepgram", "Delete"));
    expect(await within(sheet("Deepgram")).findByText("keyring: the collection is locked")).toBeTruthy();
    refuse = false;
    fireEvent.click(sheetButton("Deepgram", "Delete"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("byok_delete").map((c) => c.args)).toEqual([{ provider: "Deepgram" }, { provider: "Deepgram" }]);
  });

  it("offers no delete without a stored key, and a backdrop click closes the sheet but a click inside does not", async () => {
    await openSheet("OpenAI");
    expect(within(sheet("OpenAI")).queryByRole("button", { name: "Delete key" })).toBeNull();
    fireEvent.click(sheet("OpenAI"));
    expect(sheet("OpenAI")).toBeTruthy();
    clickOn(sheet("OpenAI").parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the key field", () => {
  it("is a password field without completion or spell check, and a reopened sheet starts empty", async () => {
    stored = { OpenAI: true };
    await openSheet("OpenAI");
    const field = keyField("OpenAI");
    expect([field.type, field.getAttribute("autocomplete"), field.getAttribute("spellcheck")]).toEqual(["password", "off", "false"]);
    expect(field.placeholder).toBe("Type new OpenAI key to replace");
    fireEvent.change(field, { target: { value: "sk-typed-not-saved" } });
    clickOn(sheet("OpenAI").parentElement!);
    fireEvent.click(row("OpenAI"));
    expect(keyField("OpenAI").value).toBe("");
    expect(document.body.innerHTML).not.toContain("sk-typed-not-saved");
    // The page never asks the core for a stored key: only whether there is one.
    expect(new Set(bridge.calls.map((c) => c.name))).toEqual(new Set(["byok_get_status"]));
  });

  it("without a stored key asks for one to be pasted", async () => {
    await openSheet("ElevenLabs");
    expect(keyField("ElevenLabs").placeholder).toBe("Paste ElevenLabs API key");
    expect(within(sheet("ElevenLabs")).queryByText("Key is saved on this device")).toBeNull();
  });
});
