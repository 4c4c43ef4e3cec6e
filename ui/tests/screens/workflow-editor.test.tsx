// The workflow editor as the user meets it: stored values it does not offer go back unchanged, Escape does
// nothing, the tone-style list is read afresh at each showing, each opening reads the catalogue, and a refused
// save keeps the editor open.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelCatalog, ToneStyleDto, WorkflowPayload } from "../../src/bindings";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";
import { clickOn } from "../support/pointer";

type EditorModule = typeof import("../../src/screens/workflows/WorkflowEditor");
let bridge: RecordingBridge;
let remove: () => void;
let editor: EditorModule;

const catalog: ModelCatalog = {
  stt: [
    {
      provider: "NuvekCloud",
      display_name: "Nuvek Cloud",
      model_id: "cloud",
      meta_key: "cloudSelfHosted",
      pills: ["NEW"],
      source: "nuvek",
      has_key: true,
      is_available: true,
    },
  ],
  tone: [],
  translate: [],
};
const styles: ToneStyleDto[] = [
  { id: "srv-1", display_name: "Server Crisp", prompt_text: "p", icon_system_name: null, source: "server" },
  { id: "mine", display_name: "Mine", prompt_text: "p", icon_system_name: null, source: "custom" },
];

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  bridge.answer = (call) => {
    if (call.name === "models_catalog") return catalog;
    if (call.name === "tone_styles_list") return styles;
    return null;
  };
  vi.resetModules();
  editor = await import("../../src/screens/workflows/WorkflowEditor");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

const stored: WorkflowPayload = {
  id: "w-1",
  kind: "UserDefined",
  displayName: "  Odd one  ",
  iconSystemName: "star",
  sourceLanguage: "polish",
  sttModel: { Explicit: { provider: { CustomOpenAICompat: "https://stt.example/v1" }, model_id: "whisper-x" } },
  toneStyleId: "srv-1",
  toneModel: { Explicit: { provider: "Google", model_id: "gemini-x" } },
  translateModel: { Explicit: { provider: "Anthropic", model_id: "claude-y" } },
  translateTargetLanguage: "maltese",
  behaviorFlags: { useDictionary: false, realtime: true },
  cachedPromptVersion: 3,
  addedFromCatalogAt: 12,
};

function renderEditor(mode: import("../../src/screens/workflows/WorkflowEditor").EditorMode, submit = vi.fn(async (_: WorkflowPayload) => true)) {
  const onClose = vi.fn();
  const view = render(<editor.WorkflowEditor mode={mode} onClose={onClose} onSubmit={submit} error={null} />);
  const rerender = (next: typeof mode) => view.rerender(<editor.WorkflowEditor mode={next} onClose={onClose} onSubmit={submit} error={null} />);
  return { onClose, submit, rerender };
}

const calls = (name: string) => bridge.calls.filter((c) => c.name === name).length;

describe("the workflow editor", () => {
  it("saves stored values that none of its choices offers exactly as they were, with the name trimmed", async () => {
    const { submit, onClose } = renderEditor({ kind: "edit", workflow: stored });
    await screen.findByRole("option", { name: "Server Crisp" });
    expect(screen.getByText("Custom endpoint preserved: https://stt.example/v1")).toBeTruthy();
    expect(screen.getByText("Not available for dictation on Windows — uses Default.")).toBeTruthy();
    expect((screen.getByLabelText("Tone provider") as HTMLSelectElement).selectedOptions[0]!.textContent).toBe("Google (BYOK)");
    expect((screen.getByLabelText("Translate with") as HTMLSelectElement).selectedOptions[0]!.textContent).toBe("Anthropic (BYOK)");
    expect((screen.getByLabelText("Target language") as HTMLSelectElement).value).toBe("maltese");

    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(submit).toHaveBeenCalledWith({ ...stored, displayName: "Odd one" });
  });

  it("does not close on Escape, and closes on a click on the outer layer but not inside the panel", () => {
    const { onClose } = renderEditor({ kind: "add" });
    const dialog = screen.getByRole("dialog");
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.keyDown(screen.getByLabelText("Name"), { key: "Escape" });
    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    clickOn(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("reads the tone styles each time the style drop-down is shown, and the catalogue at each opening", async () => {
    const { rerender } = renderEditor({ kind: "add" });
    await vi.waitFor(() => expect(calls("tone_styles_list")).toBe(1));
    expect(calls("models_catalog")).toBe(1);

    const tone = screen.getByLabelText("Tone provider");
    fireEvent.change(tone, { target: { value: "__tone_off__" } });
    expect(screen.queryByLabelText("Tone style")).toBeNull();
    fireEvent.change(tone, { target: { value: "" } });
    expect(screen.getByLabelText("Tone style")).toBeTruthy();
    await vi.waitFor(() => expect(calls("tone_styles_list")).toBe(2));

    // Server styles are not offered; the user's own are, under My Styles.
    const select = screen.getByLabelText("Tone style");
    expect(await within(select).findByRole("option", { name: "Mine" })).toBeTruthy();
    expect(within(select).queryByRole("option", { name: "Server Crisp" })).toBeNull();

    rerender({ kind: "closed" });
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender({ kind: "add" });
    await vi.waitFor(() => expect(calls("models_catalog")).toBe(2));
    await vi.waitFor(() => expect(calls("tone_styles_list")).toBe(3));
  });

  it("opens with a fresh blank copy each time, and a refused save leaves it open with the user's text", async () => {
    const submit = vi.fn(async (_: WorkflowPayload) => false);
    const { rerender, onClose } = renderEditor({ kind: "add" }, submit);
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "   " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: " Notes " } });
    expect(save.disabled).toBe(false);
    await act(async () => {
      fireEvent.click(save);
    });
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe(" Notes ");
    const firstId = submit.mock.calls[0]![0].id;

    rerender({ kind: "closed" });
    rerender({ kind: "add" });
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("");
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Other" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
    });
    expect(submit.mock.calls[1]![0].id).not.toBe(firstId);
    expect(submit.mock.calls[1]![0].displayName).toBe("Other");
  });
});
