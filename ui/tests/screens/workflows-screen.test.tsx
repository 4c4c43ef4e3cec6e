// The Workflows screen around its store: the receipt followed only while the screen is shown, deletes behind
// the confirmation, and the error line that moves into the editor while it is open.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LastRunReceipt, WorkflowPayload } from "../../src/bindings";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
let Workflows: typeof import("../../src/screens/Workflows").Workflows;

const shipped: WorkflowPayload = {
  id: "formal",
  kind: { Shipped: { seed_id: "formal" } },
  displayName: "Formal",
  iconSystemName: "doc.text",
  sourceLanguage: "auto",
  sttModel: { Explicit: { provider: { CustomOpenAICompat: "https://e.example/v1" }, model_id: "m" } },
  toneStyleId: "formal",
  toneModel: "UseDefault",
  translateModel: null,
  translateTargetLanguage: null,
  behaviorFlags: { useDictionary: true, realtime: false },
  cachedPromptVersion: null,
  addedFromCatalogAt: null,
};
const receipt = (chars: number): LastRunReceipt => ({
  workflowId: null,
  stt: "server-ws",
  tone: null,
  toneStyle: null,
  translateTarget: null,
  sttLatencyMs: null,
  formatLatencyMs: null,
  totalMs: null,
  finishedAt: new Date().toISOString(),
  textChars: chars,
});

let chars = 10;
// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  chars = 10;
  bridge.answer = (call) => {
    switch (call.name) {
      case "workflows_list":
        return [shipped];
      case "workflows_get_active":
        return "formal";
      case "last_run_receipt_get":
        return receipt(chars);
      case "tone_styles_list":
        return [];
      case "byok_get_status":
        return { has_key: false };
      case "workflows_delete":
        throw "database error: busy";
      default:
        return null;
    }
  };
  vi.resetModules();
  ({ Workflows } = await import("../../src/screens/Workflows"));
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

const receiptRegistrations = () => bridge.listens.filter((l) => l.event === "last_run_receipt_changed");

describe("the Workflows screen", () => {
  it("says it is loading from its first frame until the list is in, and that there is none only then", async () => {
    const list = deferred<WorkflowPayload[]>();
    const answer = bridge.answer;
    bridge.answer = (call) => (call.name === "workflows_list" ? list.promise : answer(call));
    // Its layout effect runs once the screen's first render is in the document and before any passive effect,
    // so before the screen has started its reading: what it records is what the first frame shows.
    const frames: string[] = [];
    function FirstFrame() {
      useLayoutEffect(() => void frames.push(document.body.textContent ?? ""), []);
      return null;
    }
    render(
      <>
        <Workflows />
        <FirstFrame />
      </>,
    );
    expect(frames).toHaveLength(1);
    expect(frames[0]).toContain("Loading recent dictations…");
    expect(frames[0]).not.toContain("No workflows yet");
    await vi.waitFor(() => expect(bridge.calls.some((c) => c.name === "workflows_list")).toBe(true));
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    expect(screen.queryByText("No workflows yet")).toBeNull();

    await act(async () => list.resolve([]));
    expect(await screen.findByText("No workflows yet")).toBeTruthy();
    expect(screen.queryByText("Loading recent dictations…")).toBeNull();
  });

  it("reads the receipt again on each run while shown, and stops following it when left", async () => {
    const view = render(<Workflows />);
    expect(await screen.findByText("10 chars")).toBeTruthy();
    expect(screen.getByText("just now")).toBeTruthy();
    chars = 25;
    await vi.waitFor(() => expect(bridge.liveFor("last_run_receipt_changed")).toHaveLength(1));
    act(() => void bridge.deliver("last_run_receipt_changed", null));
    expect(await screen.findByText("25 chars")).toBeTruthy();

    view.unmount();
    expect(bridge.unlistens).toEqual([{ event: "last_run_receipt_changed", id: receiptRegistrations()[0]!.id }]);
    // The store's own listeners stay for the page.
    expect(bridge.liveFor("workflows_changed")).toHaveLength(1);
  });

  it("ends a subscription that completes only after the screen was left", async () => {
    bridge.holdListens = true;
    const view = render(<Workflows />);
    await vi.waitFor(() => expect(receiptRegistrations()).toHaveLength(1));
    view.unmount();
    const pending = bridge.pendingListens.find((p) => p.listener.event === "last_run_receipt_changed")!;
    pending.release();
    await vi.waitFor(() => expect(bridge.unlistens.map((u) => u.id)).toEqual([pending.listener.id]));
  });

  it("deletes only on confirmation, and shows a refused delete's text outside and then inside the editor", async () => {
    render(<Workflows />);
    const row = (await screen.findByText("Formal")).closest("li")!;
    expect(within(row).getByText("Custom: https://e.example/v1")).toBeTruthy();
    expect(within(row).getByText("Built-in")).toBeTruthy();
    expect(within(row).queryByRole("button", { name: "Set as active" })).toBeNull();

    fireEvent.click(within(row).getByRole("button", { name: "Remove built-in workflow" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(async () => undefined);
    expect(bridge.calls.some((c) => c.name === "workflows_delete")).toBe(false);

    fireEvent.click(within(row).getByRole("button", { name: "Remove built-in workflow" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    });
    expect(bridge.calls.filter((c) => c.name === "workflows_delete").map((c) => c.args)).toEqual([{ id: "formal" }]);
    // The screen's error line in the page's convention: one line of 12 px text.
    expect(screen.getByText("database error: busy").classList).toContain("text-xs");

    // An error left from an earlier action shows in the editor when it opens, and only there.
    fireEvent.click(within(row).getByRole("button", { name: "Edit" }));
    const dialog = screen.getByRole("dialog", { name: "Edit workflow" });
    expect(within(dialog).getByRole("alert").textContent).toBe("database error: busy");
    expect(screen.getAllByText("database error: busy")).toHaveLength(1);
  });
});
