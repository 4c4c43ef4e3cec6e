// The History screen against a recording bridge: the search and its empty panels, one record open at a time with
// its sections, copying, deleting without asking, and "Clear older" behind its confirmation.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { TranscriptionDto } from "../../src/bindings";
import { History } from "../../src/screens/History";
import { installRecordingBridge, type InvokeCall, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
  vi.restoreAllMocks();
});

function record(id: string, over: Partial<TranscriptionDto> = {}): TranscriptionDto {
  return {
    id,
    raw_text: `raw ${id}`,
    formatted_text: `Formatted ${id}.`,
    translated_text: null,
    source_language: "auto",
    was_translated: false,
    created_at: "2026-12-01T10:00:00Z",
    recording_duration: 3,
    speech_duration: 2,
    stt_latency_ms: null,
    format_latency_ms: null,
    translate_latency_ms: null,
    backend: null,
    ...over,
  };
}

function playCore(list: () => unknown, answers: Record<string, (call: InvokeCall) => unknown> = {}) {
  bridge.answer = (call) => {
    const own = answers[call.name];
    if (own) return own(call);
    if (call.name === "transcriptions_list") return list();
    return null;
  };
}

const callsOf = (name: string) => bridge.calls.filter((c) => c.name === name);
const search = (text: string) => fireEvent.change(screen.getByPlaceholderText("Search transcripts…"), { target: { value: text } });
const cardOf = (text: string) => screen.getByText(text).closest("li")!;
const toggles = () => screen.queryAllByRole("button", { name: "Toggle details" });

describe("the list and the search", () => {
  test("reads the newest 200; the search narrows the cards, and blanks alone show them all", async () => {
    playCore(() => [record("a", { formatted_text: "Meeting with Olena." }), record("b", { raw_text: "buy GROCERIES" })]);
    render(<History />);
    expect(await screen.findByText("Meeting with Olena.")).toBeTruthy();
    expect(callsOf("transcriptions_list").map((c) => c.args)).toEqual([{ limit: 200 }]);
    expect(screen.getByText("Showing your most recent 200 dictations.")).toBeTruthy();

    search("  groceries ");
    expect(toggles()).toHaveLength(1);
    expect(screen.getByText("Formatted b.")).toBeTruthy();
    search("   ");
    expect(toggles()).toHaveLength(2);
    search("zebra");
    expect(screen.getByRole("heading", { name: "No matches" })).toBeTruthy();
  });

  test.each([
    ["an empty search", "No history yet", ""],
    ["a search of only blanks", "No matches", "  "],
  ])("an empty list with %s shows %s", async (_what, title, text) => {
    playCore(() => []);
    render(<History />);
    await screen.findByRole("heading", { name: "No history yet" });
    search(text);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect((screen.getByRole("button", { name: /Clear older than 30 days/ }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("an open record", () => {
  test("opening one closes the other; its sections come in order, Translated only with a translation", async () => {
    playCore(() => [
      record("a", { was_translated: true, translated_text: "Hallo", formatted_text: "Hello" }),
      // As the core's pipeline stores a translated dictation: the translation is the formatted text.
      record("b", { was_translated: true, translated_text: null, formatted_text: "Bonjour" }),
    ]);
    render(<History />);
    const [a, b] = await waitFor(() => {
      const t = toggles();
      expect(t).toHaveLength(2);
      return t;
    });
    const sections = () => [...document.querySelectorAll("[data-section]")].map((s) => s.getAttribute("data-section"));

    fireEvent.click(a!);
    expect(a!.getAttribute("aria-expanded")).toBe("true");
    expect(a!.getAttribute("aria-controls")).toBe("history-detail-a");
    expect(document.getElementById("history-detail-a")).not.toBeNull();
    expect(sections()).toEqual(["formatted", "raw", "translated"]);
    expect(within(document.getElementById("history-detail-a")!).getByText("Hallo")).toBeTruthy();

    fireEvent.click(b!);
    expect(a!.getAttribute("aria-expanded")).toBe("false");
    expect(document.getElementById("history-detail-a")).toBeNull();
    expect(sections()).toEqual(["formatted", "raw"]);

    fireEvent.click(b!);
    expect(sections()).toEqual([]);
  });

  test("copy writes that section's text to the clipboard; a refused write is ignored", async () => {
    const writeText = vi.fn<(text: string) => Promise<void>>().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    playCore(() => [record("a", { raw_text: "um line one\n  line two", formatted_text: "Line one." })]);
    render(<History />);
    fireEvent.click(await screen.findByRole("button", { name: "Toggle details" }));
    const raw = document.querySelector('[data-section="raw"]')!;
    fireEvent.click(within(raw as HTMLElement).getByRole("button", { name: "Copy" }));
    expect(writeText).toHaveBeenCalledWith("um line one\n  line two");

    writeText.mockRejectedValueOnce(new DOMException("denied", "NotAllowedError"));
    const formatted = document.querySelector('[data-section="formatted"]') as HTMLElement;
    fireEvent.click(within(formatted).getByRole("button", { name: "Copy" }));
    await act(async () => undefined);
    expect(writeText).toHaveBeenLastCalledWith("Line one.");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the meta line and the delete", () => {
  test("the meta line names the backend and the latencies the record has", async () => {
    playCore(() => [record("a", { backend: "local", stt_latency_ms: 412, format_latency_ms: 38 }), record("b")]);
    render(<History />);
    const time = new Date("2026-12-01T10:00:00Z").toLocaleString();
    await screen.findByText("Formatted a.");
    expect(within(cardOf("Formatted a.")).getByText(`${time} · local · STT 412 ms · Format 38 ms`)).toBeTruthy();
    expect(within(cardOf("Formatted b.")).getByText(time)).toBeTruthy();
  });

  test("delete removes the record at once without asking and without reading the list again", async () => {
    playCore(() => [record("a"), record("b")]);
    render(<History />);
    fireEvent.click(within(await waitFor(() => cardOf("Formatted a."))).getByRole("button", { name: "Delete this transcript" }));
    await waitFor(() => expect(screen.queryByText("Formatted a.")).toBeNull());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(callsOf("transcriptions_delete_by_id").map((c) => c.args)).toEqual([{ id: "a" }]);
    expect(callsOf("transcriptions_list")).toHaveLength(1);
    expect(screen.getByText("Formatted b.")).toBeTruthy();
  });

  test("a delete whose call fails on the page's side keeps the record and shows the message, not an unhandled failure", async () => {
    playCore(() => [record("a")], {
      transcriptions_delete_by_id: () => {
        throw new Error("bridge broke");
      },
    });
    render(<History />);
    fireEvent.click(within(await waitFor(() => cardOf("Formatted a."))).getByRole("button", { name: "Delete this transcript" }));
    expect(await screen.findByText("bridge broke")).toBeTruthy();
    expect(screen.getByText("Formatted a.")).toBeTruthy();
  });
});

describe("Clear older", () => {
  const open = async () => {
    render(<History />);
    const button = await waitFor(() => {
      const b = screen.getByRole("button", { name: "Clear older than 30 days" }) as HTMLButtonElement;
      expect(b.disabled).toBe(false);
      return b;
    });
    fireEvent.click(button);
    return screen.getByRole("dialog", { name: "Delete all transcripts older than 30 days?" });
  };

  test("asks first; a no deletes nothing", async () => {
    playCore(() => [record("a")]);
    const dialog = await open();
    expect(within(dialog).getByText("This removes every transcript older than 30 days. There is no undo.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("transcriptions_delete_older_than_days")).toEqual([]);
    expect(callsOf("transcriptions_list")).toHaveLength(1);
  });

  test.each([
    ["an answer", () => 3],
    ["an error answer", () => {
      throw "db: database is locked";
    }],
    ["a call that never reached the core", () => {
      throw new Error("no page bridge");
    }],
  ])("a yes deletes with 30 days, then the list is read again after %s", async (_what, answer) => {
    let rows = [record("new"), record("old")];
    playCore(() => rows, { transcriptions_delete_older_than_days: answer });
    const dialog = await open();
    rows = [record("new")];
    fireEvent.click(within(dialog).getByRole("button", { name: "Clear older than 30 days" }));
    await waitFor(() => expect(screen.queryByText("Formatted old.")).toBeNull());
    expect(callsOf("transcriptions_delete_older_than_days").map((c) => c.args)).toEqual([{ days: 30 }]);
    const names = bridge.calls.map((c) => c.name);
    expect(names.lastIndexOf("transcriptions_list")).toBeGreaterThan(names.indexOf("transcriptions_delete_older_than_days"));
  });
});
