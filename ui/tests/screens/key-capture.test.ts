// Key capture for the hotkey, read by physical key code, and how presets match the current binding.
import { describe, expect, it } from "vitest";
import type { HotkeyMode, Preset } from "../../src/bindings";
import { bindingForMode, captureStep, presetMatches, type CapturedPress } from "../../src/screens/settings/keyCapture";

type Held = Partial<Omit<CapturedPress, "code">>;
const press = (code: string, held: Held = {}): CapturedPress => ({
  code,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...held,
});
const trigger = (t: string) => ({ kind: "trigger", trigger: t });
const IGNORE = { kind: "ignore" };

// The presets as the core lists them.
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
].map(([label_key, mode, t]) => ({ label_key, binding: { mode: mode as HotkeyMode, trigger: t } }));

describe("captureStep", () => {
  it.each<HotkeyMode>(["double_tap", "hold", "toggle"])("Escape ends capturing in %s mode, modifiers held or not", (mode) => {
    expect(captureStep(mode, press("Escape"))).toEqual({ kind: "end" });
    expect(captureStep(mode, press("Escape", { ctrlKey: true, altKey: true }))).toEqual({ kind: "end" });
  });

  it("double tap takes only the six modifiers, each by its side", () => {
    const sided: [string, string][] = [
      ["ControlLeft", "LeftControl"],
      ["ControlRight", "RightControl"],
      ["ShiftLeft", "LeftShift"],
      ["ShiftRight", "RightShift"],
      ["AltLeft", "LeftAlt"],
      ["AltRight", "RightAlt"],
    ];
    for (const [code, name] of sided) expect(captureStep("double_tap", press(code)), code).toEqual(trigger(name));
    for (const code of ["KeyA", "Space", "F8", "MetaLeft", "Digit1", "Enter"])
      expect(captureStep("double_tap", press(code)), code).toEqual(IGNORE);
  });

  it("hold takes a modifier or a function key with one or two digits, and nothing else", () => {
    const cases: [string, object][] = [
      ["ControlRight", trigger("RightControl")],
      ["AltLeft", trigger("LeftAlt")],
      ["F1", trigger("F1")],
      ["F8", trigger("F8")],
      ["F12", trigger("F12")],
      ["F24", trigger("F24")],
      ["F", IGNORE],
      ["F123", IGNORE],
      ["Space", IGNORE],
      ["KeyF", IGNORE],
      ["Digit8", IGNORE],
      ["MetaRight", IGNORE],
    ];
    for (const [code, step] of cases) expect(captureStep("hold", press(code)), code).toEqual(step);
  });

  it("toggle joins the held modifiers in the order Ctrl, Shift, Alt, Super, then the key's name", () => {
    const all = { ctrlKey: true, shiftKey: true, altKey: true, metaKey: true };
    const cases: [CapturedPress, string][] = [
      [press("Space", { ctrlKey: true, altKey: true }), "Ctrl+Alt+Space"],
      [press("KeyA", all), "Ctrl+Shift+Alt+Super+A"],
      [press("KeyK", { altKey: true, shiftKey: true }), "Shift+Alt+K"],
      [press("Digit1", { ctrlKey: true }), "Ctrl+1"],
      [press("Backquote", { altKey: true }), "Alt+`"],
      [press("F9"), "F9"],
      [press("Space"), "Space"],
      [press("KeyA"), "A"],
      [press("Digit0", { metaKey: true }), "Super+0"],
      // Codes other than letters, digits and the backquote keep their own names.
      [press("Enter", { ctrlKey: true }), "Ctrl+Enter"],
      [press("Numpad1", { ctrlKey: true }), "Ctrl+Numpad1"],
    ];
    for (const [p, combo] of cases) expect(captureStep("toggle", p), combo).toEqual(trigger(combo));
  });

  it("toggle passes over a modifier pressed alone, while the combination is still being held", () => {
    const codes = ["ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"];
    for (const code of codes) expect(captureStep("toggle", press(code, { ctrlKey: true, altKey: true })), code).toEqual(IGNORE);
  });
});

describe("presets against the binding", () => {
  it("a preset is checked only when mode and trigger both match", () => {
    const checked = (mode: HotkeyMode, t: string) =>
      PRESETS.filter((p) => presetMatches(p, { mode, trigger: t })).map((p) => p.label_key);
    expect(checked("hold", "RightControl")).toEqual(["hold_right_ctrl"]);
    expect(checked("double_tap", "RightControl")).toEqual(["double_tap_right_ctrl"]);
    // The same trigger in a mode without that preset, and a captured combination, match nothing.
    expect(checked("toggle", "RightControl")).toEqual([]);
    expect(checked("toggle", "Ctrl+Shift+K")).toEqual([]);
    expect(PRESETS.some((p) => presetMatches(p, null))).toBe(false);
  });

  it("choosing a mode applies the first preset of that mode, or nothing when there is none", () => {
    expect(bindingForMode(PRESETS, "hold")).toEqual({ mode: "hold", trigger: "RightControl" });
    expect(bindingForMode(PRESETS, "toggle")).toEqual({ mode: "toggle", trigger: "Ctrl+Alt+Space" });
    expect(bindingForMode(PRESETS.slice(3), "double_tap")).toBeNull();
    expect(bindingForMode([], "hold")).toBeNull();
  });
});
