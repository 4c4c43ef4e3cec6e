// The Snippets and Dictionary screens against a recording bridge that plays a small core: what the editors
// allow and send, what a failed save keeps, how the editors close, and what a delete asks and sends.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { DictionaryEntryDto, SnippetDto } from "../../src/bindings";
import { Dictionary } from "../../src/screens/Dictionary";
import { Snippets } from "../../src/screens/Snippets";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../support/recording-bridge";
import { clickOn } from "../support/pointer";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
});

const at = "2026-12-01T10:00:00Z";
const snippet = (over: Partial<SnippetDto>): SnippetDto => ({
  id: "s1",
  name: "sig",
  content: "Cheers",
  local_only: false,
  created_at: at,
  updated_at: at,
  ...over,
});
const entry = (over: Partial<DictionaryEntryDto>): DictionaryEntryDto => ({
  id: "d1",
  text: "Olena",
  replacement: null,
  created_at: at,
  updated_at: at,
  ...over,
});

/**
 * Answers the list command with `list()` and every other command with null, unless `answers` names the command:
 * then its function decides (a thrown text is the core's error answer).
 */
function playCore(list: () => unknown[], answers: Record<string, (call: InvokeCall) => unknown> = {}) {
  bridge.answer = (call) => {
    const own = answers[call.name];
    if (own) return own(call);
    if (call.name.endsWith("_list")) return list();
    return null;
  };
}

const callsOf = (name: string) => bridge.calls.filter((c) => c.name === name);
const dialog = () => screen.getByRole("dialog");
const saveButton = () => within(dialog()).getByRole("button", { name: /^(Save|Saving…)$/ });
const type = (placeholder: string, value: string) =>
  fireEvent.change(within(dialog()).getByPlaceholderText(placeholder), { target: { value } });

async function openSnippetsAdd() {
  render(<Snippets />);
  fireEvent.click(await screen.findByRole("button", { name: "Add snippet" }));
  return dialog();
}

async function openDictionaryAdd() {
  render(<Dictionary />);
  fireEvent.click(await screen.findByRole("button", { name: "Add entry" }));
  return dialog();
}

describe("the snippet editor: when Save is enabled and what it sends", () => {
  test.each([
    ["a trimmed name and the content as typed", "  email-sig \t", "Cheers,\n  Olena ", { name: "email-sig", content: "Cheers,\n  Olena " }],
    ["content of only blanks is accepted and sent as it is", "sig", "   ", { name: "sig", content: "   " }],
    ["a name of only blanks keeps Save disabled", "   ", "Cheers", null],
    ["an empty content keeps Save disabled", "sig", "", null],
  ])("%s", async (_what, name, content, sent) => {
    playCore(() => []);
    await openSnippetsAdd();
    type("email-signature", name);
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Content" }), { target: { value: content } });
    expect((saveButton() as HTMLButtonElement).disabled).toBe(sent === null);
    if (sent === null) return;
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("snippets_add").map((c) => c.args)).toEqual([{ ...sent, localOnly: false }]);
  });

  test("the local-only flag goes with the save, and edit mode fills the fields and sends the row's id", async () => {
    let rows = [snippet({ id: "s7", name: "addr", content: "Kyiv\nMain St 1", local_only: true })];
    playCore(() => rows);
    render(<Snippets />);
    const card = (await screen.findByText("addr")).closest("li")!;
    expect(within(card).getByText("Local")).toBeTruthy();
    fireEvent.click(within(card).getByRole("button", { name: "Edit" }));
    expect(within(dialog()).getByRole("heading", { name: "Edit snippet" })).toBeTruthy();
    expect((within(dialog()).getByPlaceholderText("email-signature") as HTMLInputElement).value).toBe("addr");
    const box = within(dialog()).getByRole("checkbox") as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    rows = [snippet({ id: "s7", name: "addr", content: "Kyiv\nMain St 1", local_only: false })];
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("snippets_edit").map((c) => c.args)).toEqual([
      { id: "s7", name: "addr", content: "Kyiv\nMain St 1", localOnly: false },
    ]);
    // The list is read again after the save, and the card follows.
    expect(callsOf("snippets_list")).toHaveLength(2);
    expect(within(screen.getByText("addr").closest("li")!).queryByText("Local")).toBeNull();
  });

  test("the name field takes the keyboard focus once the dialog is shown", async () => {
    playCore(() => []);
    await openSnippetsAdd();
    await waitFor(() => expect(document.activeElement).toBe(within(dialog()).getByPlaceholderText("email-signature")));
  });
});

describe("the dictionary editor: when Save is enabled and what it sends", () => {
  test.each([
    ["text and replacement trimmed", "  Olena ", "  Alyona ", { text: "Olena", replacement: "Alyona" }],
    ["a replacement of only blanks is sent as null", "Olena", "   ", { text: "Olena", replacement: null }],
    ["no replacement is sent as null", "Olena", "", { text: "Olena", replacement: null }],
    ["a text of only blanks keeps Save disabled", "  ", "Alyona", null],
  ])("%s", async (_what, text, replacement, sent) => {
    playCore(() => []);
    await openDictionaryAdd();
    type("Word or phrase as spoken", text);
    type("What it should become", replacement);
    expect((saveButton() as HTMLButtonElement).disabled).toBe(sent === null);
    if (sent === null) return;
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("dictionary_add").map((c) => c.args)).toEqual([sent]);
  });

  test("edit mode fills a missing replacement with an empty field and sends the row's id", async () => {
    playCore(() => [entry({ id: "d9", text: "nuvek", replacement: null })]);
    render(<Dictionary />);
    const card = (await screen.findByText("nuvek")).closest("li")!;
    expect(card.textContent).toBe("nuvek");
    fireEvent.click(within(card).getByRole("button", { name: "Edit" }));
    expect((within(dialog()).getByPlaceholderText("What it should become") as HTMLInputElement).value).toBe("");
    type("What it should become", "Nuvek");
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("dictionary_edit").map((c) => c.args)).toEqual([{ id: "d9", text: "nuvek", replacement: "Nuvek" }]);
  });

  test("a card shows the replacement after an arrow only when it has one", async () => {
    playCore(() => [entry({ id: "a", text: "gpt", replacement: "GPT" }), entry({ id: "b", text: "plain", replacement: "" })]);
    render(<Dictionary />);
    expect((await screen.findByText("gpt")).closest("li")!.textContent).toBe("gpt → GPT");
    expect(screen.getByText("plain").closest("li")!.textContent).toBe("plain");
  });
});

describe("a failed save", () => {
  test("keeps the editor open with what was typed and shows the core's error; a later save closes it", async () => {
    let fail = true;
    playCore(() => [], {
      dictionary_add: () => {
        if (fail) throw "database is locked";
        return entry({});
      },
    });
    await openDictionaryAdd();
    type("Word or phrase as spoken", " Olena ");
    type("What it should become", "Alyona");
    fireEvent.click(saveButton());
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "database is locked");
    expect((within(dialog()).getByPlaceholderText("Word or phrase as spoken") as HTMLInputElement).value).toBe(" Olena ");
    expect((within(dialog()).getByPlaceholderText("What it should become") as HTMLInputElement).value).toBe("Alyona");
    expect(saveButton().textContent).toBe("Save");
    expect(callsOf("dictionary_list")).toHaveLength(1);

    fail = false;
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // The list read after the save clears the line.
    expect(callsOf("dictionary_list")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("reads Saving… while the call runs, and a call that never reached the core keeps the editor too", async () => {
    const answer = deferred<unknown>();
    playCore(() => [], { snippets_add: () => answer.promise });
    await openSnippetsAdd();
    type("email-signature", "sig");
    fireEvent.change(within(dialog()).getByRole("textbox", { name: "Content" }), { target: { value: "x" } });
    fireEvent.click(saveButton());
    expect(saveButton().textContent).toBe("Saving…");
    expect((saveButton() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.reject(new Error("no page bridge")));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "no page bridge");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("closing an editor", () => {
  test("a click on the backdrop closes it without saving; a click inside and Escape do not", async () => {
    playCore(() => []);
    const box = await openSnippetsAdd();
    type("email-signature", "sig");
    fireEvent.mouseDown(within(box).getByRole("heading"));
    fireEvent.keyDown(within(box).getByPlaceholderText("email-signature"), { key: "Escape" });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBe(box);
    clickOn(box.parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(callsOf("snippets_add")).toEqual([]);
  });

  test("Cancel during a save closes at once; the save still completes and the list is read again", async () => {
    const answer = deferred<unknown>();
    playCore(() => [], { dictionary_add: () => answer.promise });
    await openDictionaryAdd();
    type("Word or phrase as spoken", "Olena");
    fireEvent.click(saveButton());
    fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    // An editor opened again meanwhile is fresh, and the first save finishing does not close it.
    fireEvent.click(screen.getByRole("button", { name: "Add entry" }));
    expect((within(dialog()).getByPlaceholderText("Word or phrase as spoken") as HTMLInputElement).value).toBe("");
    await act(async () => answer.resolve(entry({})));
    await waitFor(() => expect(callsOf("dictionary_list")).toHaveLength(2));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("deleting", () => {
  test.each([
    ["a local-only snippet sends its flag true", true],
    ["a synced snippet sends its flag false", false],
  ])("%s, and only once the confirmation says yes", async (_what, localOnly) => {
    playCore(() => [snippet({ id: "s3", name: "addr", local_only: localOnly })]);
    render(<Snippets />);
    const card = (await screen.findByText("addr")).closest("li")!;
    fireEvent.click(within(card).getByRole("button", { name: "Delete" }));
    expect(screen.getByRole("dialog", { name: "Delete this snippet?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("snippets_delete")).toEqual([]);

    fireEvent.click(within(card).getByRole("button", { name: "Delete" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(callsOf("snippets_delete").map((c) => c.args)).toEqual([{ id: "s3", localOnly }]));
    await waitFor(() => expect(callsOf("snippets_list")).toHaveLength(2));
  });

  test("a dictionary entry asks its own question and sends its id; a refused delete shows the error and keeps the row", async () => {
    playCore(() => [entry({ id: "d4", text: "kyiv" })], {
      dictionary_delete: () => {
        throw "db: disk I/O error";
      },
    });
    render(<Dictionary />);
    const card = (await screen.findByText("kyiv")).closest("li")!;
    fireEvent.click(within(card).getByRole("button", { name: "Delete" }));
    expect(screen.getByRole("dialog", { name: "Delete this entry?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "db: disk I/O error");
    expect(callsOf("dictionary_delete").map((c) => c.args)).toEqual([{ id: "d4" }]);
    expect(screen.getByText("kyiv")).toBeTruthy();
    expect(callsOf("dictionary_list")).toHaveLength(1);
  });
});

describe("the list area", () => {
  test("reads Loading until the first answer, then shows the empty panel; a failed read shows its error", async () => {
    const first = deferred<unknown>();
    playCore(() => [], { snippets_list: () => first.promise });
    render(<Snippets />);
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    await act(async () => first.reject("no auth session"));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "no auth session");
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    cleanup();

    playCore(() => []);
    render(<Dictionary />);
    expect(await screen.findByRole("heading", { name: "No vocabulary yet" })).toBeTruthy();
  });
});
