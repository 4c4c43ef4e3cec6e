// The hotkey section against a fake core: presets and the mode select, capture on the focused button, and the
// refusal and warning texts.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HotkeyBinding, HotkeyMode, Preset } from "../../src/bindings";
import { HotkeySection } from "../../src/screens/settings/HotkeySection";
import { answerFrom, callsOf, refuse, settle, type Replies } from "../support/fake-core";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(() => {
  cleanup();
  remove();
});

const PRESETS: Preset[] = [
  ["double_tap_right_ctrl", "double_tap", "RightControl"],
  ["double_tap_left_ctrl", "double_tap", "LeftControl"],
  ["double_tap_right_shift", "double_tap", "RightShift"],
  ["hold_right_ctrl", "hold", "RightControl"],
  ["hold_f8", "hold", "F8"],
  ["hold_right_alt", "hold", "RightAlt"],
  ["toggle_ctrl_alt_space", "toggle", "Ctrl+Alt+Space"],
  ["toggle_alt_backquote", "toggle", "Alt+`"],
  ["toggle_f9", "toggle", "F9"],
].map(([label_key, mode, trigger]) => ({ label_key, binding: { mode: mode as HotkeyMode, trigger } }));

function core(current: HotkeyBinding, over: Replies = {}): Replies {
  return {
    hotkey_get_current: () => current,
    hotkey_presets: () => PRESETS,
    hotkey_set: () => null,
    ...over,
  };
}

async function show(replies: Replies) {
  answerFrom(bridge, replies);
  render(<HotkeySection />);
  await settle();
}

const checkedPresets = () =>
  (screen.queryAllByRole("radio") as HTMLInputElement[]).filter((r) => r.checked).map((r) => r.value);
const customButton = () => screen.getByRole("button", { name: /Custom…|Press keys…/ });

/** Starts capturing and presses keys on the focused button. */
async function capture(...presses: KeyboardEventInit[]) {
  const button = customButton();
  fireEvent.click(button);
  button.focus();
  for (const p of presses) fireEvent.keyDown(button, p);
  await settle();
}

describe("presets and the mode", () => {
  it("while the binding is unread the section shows only the hint and …", async () => {
    await show(core({ mode: "toggle", trigger: "F9" }, { hotkey_get_current: refuse("unreadable") }));
    expect(screen.getByText("…")).toBeTruthy();
    expect(screen.queryAllByRole("radio")).toHaveLength(0);
  });

  it("choosing Hold applies the first hold preset the core lists, and its radio becomes checked", async () => {
    await show(core({ mode: "double_tap", trigger: "RightControl" }));
    expect(checkedPresets()).toEqual(["double_tap_right_ctrl"]);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "hold" } });
    await settle();
    expect(callsOf(bridge, "hotkey_set")).toEqual([{ binding: { mode: "hold", trigger: "RightControl" } }]);
    expect(checkedPresets()).toEqual(["hold_right_ctrl"]);
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("hold");
  });

  it("a mode without a preset changes nothing and the select shows the current mode again", async () => {
    await show(core({ mode: "toggle", trigger: "F9" }, { hotkey_presets: () => PRESETS.slice(6) }));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "hold" } });
    await settle();
    expect(callsOf(bridge, "hotkey_set")).toEqual([]);
    expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("toggle");
  });

  it("a refused preset leaves the checked radio where it was and shows the refusal", async () => {
    await show(core({ mode: "toggle", trigger: "F9" }, { hotkey_set: refuse("storage_failed") }));
    fireEvent.click(screen.getByRole("radio", { name: /Hold F8/ }));
    await settle();
    expect(checkedPresets()).toEqual(["toggle_f9"]);
    expect(screen.getByText("Couldn't save the hotkey. Please try again.")).toBeTruthy();
  });
});

describe("capture", () => {
  it("Control+Alt+Space in toggle mode sets Ctrl+Alt+Space; the button then lets go of the focus", async () => {
    await show(core({ mode: "toggle", trigger: "F9" }));
    fireEvent.click(customButton());
    expect(customButton().textContent).toBe("Press keys…");
    expect(customButton().getAttribute("aria-pressed")).toBe("true");
    customButton().focus();
    fireEvent.keyDown(customButton(), { code: "ControlLeft", ctrlKey: true });
    fireEvent.keyDown(customButton(), { code: "AltLeft", ctrlKey: true, altKey: true });
    const space = fireEvent.keyDown(customButton(), { code: "Space", ctrlKey: true, altKey: true });
    await settle();
    // The press did not do what Space does on a button.
    expect(space).toBe(false);
    expect(callsOf(bridge, "hotkey_set")).toEqual([{ binding: { mode: "toggle", trigger: "Ctrl+Alt+Space" } }]);
    expect(checkedPresets()).toEqual(["toggle_ctrl_alt_space"]);
    expect(customButton().textContent).toBe("Custom…");
    expect(document.activeElement).not.toBe(customButton());
  });

  it("a refused combination shows both texts and keeps the binding; the next start clears the button's own", async () => {
    await show(core({ mode: "toggle", trigger: "F9" }, { hotkey_set: refuse("bare_typing_key") }));
    await capture({ code: "KeyK" });
    expect(callsOf(bridge, "hotkey_set")).toEqual([{ binding: { mode: "toggle", trigger: "K" } }]);
    expect(screen.getByText("Add a modifier — a plain key would block typing.")).toBeTruthy();
    expect(screen.getByText(/Couldn't register that combo/)).toBeTruthy();
    expect(checkedPresets()).toEqual(["toggle_f9"]);

    fireEvent.click(customButton());
    expect(screen.queryByText(/Couldn't register that combo/)).toBeNull();
  });

  it("in double-tap mode a letter is passed over and Escape ends capturing without a call", async () => {
    await show(core({ mode: "double_tap", trigger: "RightControl" }));
    await capture({ code: "KeyA" });
    expect(customButton().textContent).toBe("Press keys…");
    await capture({ code: "Escape" });
    expect(customButton().textContent).toBe("Custom…");
    expect(callsOf(bridge, "hotkey_set")).toEqual([]);
  });

  it("in hold mode the space bar is passed over and F12 taken as it is", async () => {
    await show(core({ mode: "hold", trigger: "F8" }));
    await capture({ code: "Space" }, { code: "F12" });
    expect(callsOf(bridge, "hotkey_set")).toEqual([{ binding: { mode: "hold", trigger: "F12" } }]);
  });

  it("presses after a trigger was taken, while the core is still answering, are not a second try", async () => {
    let answer!: (v: unknown) => void;
    await show(core({ mode: "hold", trigger: "F8" }, { hotkey_set: () => new Promise((r) => (answer = r)) }));
    await capture({ code: "F7" }, { code: "F6" });
    expect(callsOf(bridge, "hotkey_set")).toHaveLength(1);
    answer(null);
    await settle();
    expect(customButton().textContent).toBe("Custom…");
  });

  it("keys reach the capture only while capturing", async () => {
    await show(core({ mode: "hold", trigger: "F8" }));
    customButton().focus();
    expect(fireEvent.keyDown(customButton(), { code: "F12" })).toBe(true);
    await settle();
    expect(callsOf(bridge, "hotkey_set")).toEqual([]);
  });
});

describe("warnings", () => {
  it("an accepted binding with a warning shows it; the next one without a warning removes it", async () => {
    let warning: string | null = "right_alt_alt_gr";
    await show(core({ mode: "toggle", trigger: "F9" }, { hotkey_set: () => warning }));
    fireEvent.click(screen.getByRole("radio", { name: /Hold Right Alt/ }));
    await settle();
    expect(screen.getByText("Right Alt is AltGr on some layouts — may conflict.")).toBeTruthy();
    expect(checkedPresets()).toEqual(["hold_right_alt"]);
    warning = null;
    fireEvent.click(screen.getByRole("radio", { name: /Hold F8/ }));
    await settle();
    expect(screen.queryByText(/AltGr/)).toBeNull();
  });

  it("a refusal keeps the warning of the binding that stays in force, beside the refusal text", async () => {
    let refuseNext = false;
    await show(
      core(
        { mode: "toggle", trigger: "F9" },
        {
          hotkey_set: () => {
            if (refuseNext) throw "os_reserved";
            return "ctrl_shift_combo";
          },
        },
      ),
    );
    fireEvent.click(screen.getByRole("radio", { name: /Hold F8/ }));
    await settle();
    refuseNext = true;
    fireEvent.click(screen.getByRole("radio", { name: /Hold Right Ctrl/ }));
    await settle();
    expect(screen.getByText("That combo is reserved by Windows.")).toBeTruthy();
    expect(screen.getByText("Ctrl+Shift may interact with layout switching.")).toBeTruthy();
    expect(checkedPresets()).toEqual(["hold_f8"]);
  });
});
