// The Tone styles screen: the dialog's may-save rule and the record it submits, server styles read-only with
// their badge, the keys inside the dialog, and a duplicate that becomes a custom style only when saved.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToneStyleDto } from "../../src/bindings";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

type ScreenModule = typeof import("../../src/screens/ToneStyles");
let bridge: RecordingBridge;
let remove: () => void;
let tones: ScreenModule;

const server: ToneStyleDto = { id: "srv-1", display_name: "Crisp", prompt_text: "Be crisp.", icon_system_name: "bolt", source: "server" };
const mine: ToneStyleDto = { id: "c-1", display_name: "Mine", prompt_text: "My way.", icon_system_name: "star", source: "custom" };

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  vi.resetModules();
  tones = await import("../../src/screens/ToneStyles");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

describe("the dialog's rules", () => {
  const add = { kind: "add" } as const;
  const edit = { kind: "edit", style: mine } as const;
  const view = { kind: "view", style: server } as const;

  it.each<[string, Parameters<ScreenModule["mayStyleBeSaved"]>[0], string, string, boolean]>([
    ["add with both texts", add, "N", "P", true],
    ["edit with both texts", edit, "N", "P", true],
    ["a blank name", add, "  \t", "P", false],
    ["a blank prompt", edit, "N", "\n ", false],
    ["view mode, whatever the texts", view, "N", "P", false],
  ])("%s", (_, mode, name, prompt, expected) => {
    expect(tones.mayStyleBeSaved(mode, name, prompt)).toBe(expected);
  });

  it("submits a custom style: an empty id and no icon when adding, the edited id and icon when editing, texts trimmed", () => {
    expect(tones.styleToSubmit(add, " New ", " Prompt\n")).toEqual({
      id: "",
      display_name: "New",
      prompt_text: "Prompt",
      icon_system_name: null,
      source: "custom",
    });
    expect(tones.styleToSubmit(edit, "Renamed", "P")).toEqual({ ...mine, display_name: "Renamed", prompt_text: "P" });
    expect(tones.styleToSubmit({ kind: "edit", style: server }, "S", "P").source).toBe("custom");
  });
});

describe("the screen", () => {
  beforeEach(() => {
    bridge.answer = (call) => (call.name === "tone_styles_list" ? [server, mine] : "new-id");
  });

  const saves = () => bridge.calls.filter((c) => c.name === "tone_styles_save").map((c) => c.args.dto);

  it("shows a server style read-only with its badge, offering only Cancel and Duplicate", async () => {
    render(<tones.ToneStyles />);
    const row = (await screen.findByText("Crisp")).closest("li")!;
    expect(within(row).getByText("synced")).toBeTruthy();
    expect(within(row).queryByRole("button", { name: "Edit" })).toBeNull();
    fireEvent.click(within(row).getByRole("button"));

    const dialog = screen.getByRole("dialog", { name: "View Tone Style" });
    expect((within(dialog).getByLabelText("Name") as HTMLInputElement).readOnly).toBe(true);
    expect((within(dialog).getByLabelText("Prompt") as HTMLTextAreaElement).readOnly).toBe(true);
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel", "Duplicate to My Styles"]);
    fireEvent.keyDown(within(dialog).getByLabelText("Prompt"), { key: "Enter", ctrlKey: true });
    expect(saves()).toEqual([]);
  });

  it("Ctrl or Meta with Enter saves a valid style and nothing while a text is blank; Escape closes", async () => {
    render(<tones.ToneStyles />);
    await screen.findByText("Mine");
    fireEvent.click(screen.getByRole("button", { name: "Add custom style" }));
    const dialog = screen.getByRole("dialog", { name: "Add Tone Style" });
    const prompt = within(dialog).getByLabelText("Prompt");
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Short" } });
    fireEvent.keyDown(prompt, { key: "Enter", ctrlKey: true });
    expect(saves()).toEqual([]);

    fireEvent.change(prompt, { target: { value: "Keep it short." } });
    await act(async () => {
      fireEvent.keyDown(prompt, { key: "Enter", metaKey: true });
    });
    expect(saves()).toEqual([{ id: "", display_name: "Short", prompt_text: "Keep it short.", icon_system_name: null, source: "custom" }]);
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.keyDown(screen.getByLabelText("Name"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a duplicate of a server style is offered as ' copy' and saved as a new custom style", async () => {
    render(<tones.ToneStyles />);
    fireEvent.click(await screen.findByText("Crisp"));
    fireEvent.click(screen.getByRole("button", { name: "Duplicate to My Styles" }));
    const dialog = screen.getByRole("dialog", { name: "Edit Tone Style" });
    expect((within(dialog).getByLabelText("Name") as HTMLInputElement).value).toBe("Crisp copy");
    expect((within(dialog).getByLabelText("Name") as HTMLInputElement).readOnly).toBe(false);
    expect(saves()).toEqual([]);
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    });
    const [saved] = saves() as ToneStyleDto[];
    expect(saved).toEqual({ ...server, id: saved!.id, display_name: "Crisp copy", source: "custom" });
    expect(saved!.id).not.toBe(server.id);
    expect(saved!.id).not.toBe("");
  });

  it("a refused save keeps the dialog open with the text and shows the core's error on the screen", async () => {
    bridge.answer = (call) => {
      if (call.name === "tone_styles_list") return [];
      throw "Name and prompt required";
    };
    render(<tones.ToneStyles />);
    expect(await screen.findByText("No custom styles")).toBeTruthy();
    expect(screen.queryByText("Server styles")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add custom style" }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "N" } });
    fireEvent.change(screen.getByLabelText("Prompt"), { target: { value: "P" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
    });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("N");
    // The screen's error line in the page's convention: one line of 12 px text.
    expect(screen.getByText("Name and prompt required").classList).toContain("text-xs");
  });
});
