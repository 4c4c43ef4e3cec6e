// Turning key presses into a hotkey trigger, and matching bindings against the core's presets. The page only
// proposes a trigger; whether it is allowed is decided by the core when it is set.
import type { HotkeyBinding, HotkeyMode, Preset } from "../../bindings";

/** What a key press tells the capture control; the fields are those of a `KeyboardEvent`. */
export type CapturedPress = Pick<KeyboardEvent, "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">;

/** A press ends capturing (Escape), is passed over (capturing goes on), or gives a trigger. */
export type CaptureStep = { kind: "end" } | { kind: "ignore" } | { kind: "trigger"; trigger: string };

// The six modifiers that can stand alone as a trigger, by physical key code, with the core's names for them.
const SIDED_MODIFIERS: Readonly<Record<string, string>> = {
  ControlLeft: "LeftControl",
  ControlRight: "RightControl",
  ShiftLeft: "LeftShift",
  ShiftRight: "RightShift",
  AltLeft: "LeftAlt",
  AltRight: "RightAlt",
};

// Every code of a modifier key, the Super keys included: alone, none of them finishes a combination.
const MODIFIER_CODES = new Set([...Object.keys(SIDED_MODIFIERS), "MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

const FUNCTION_KEY = /^F\d{1,2}$/;

/** The name a combination gives a key: letters and digits by themselves, the backquote as its character. */
export function comboKeyName(code: string): string {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (code === "Backquote") return "`";
  return code;
}

/** The step one key press makes while capturing in `mode`. */
export function captureStep(mode: HotkeyMode, press: CapturedPress): CaptureStep {
  if (press.code === "Escape") return { kind: "end" };
  const sided = SIDED_MODIFIERS[press.code];
  switch (mode) {
    case "double_tap":
      return sided ? { kind: "trigger", trigger: sided } : { kind: "ignore" };
    case "hold":
      if (sided) return { kind: "trigger", trigger: sided };
      return FUNCTION_KEY.test(press.code) ? { kind: "trigger", trigger: press.code } : { kind: "ignore" };
    case "toggle": {
      // The user is still building the combination while only modifiers are down.
      if (MODIFIER_CODES.has(press.code)) return { kind: "ignore" };
      const parts: string[] = [];
      if (press.ctrlKey) parts.push("Ctrl");
      if (press.shiftKey) parts.push("Shift");
      if (press.altKey) parts.push("Alt");
      if (press.metaKey) parts.push("Super");
      parts.push(comboKeyName(press.code));
      return { kind: "trigger", trigger: parts.join("+") };
    }
  }
}

/** A preset is the current one when both its mode and its trigger are the binding's. */
export function presetMatches(preset: Preset, binding: HotkeyBinding | null): boolean {
  return binding !== null && preset.binding.mode === binding.mode && preset.binding.trigger === binding.trigger;
}

/** The binding that choosing `mode` in the mode select applies: the first preset of that mode, if any. */
export function bindingForMode(presets: readonly Preset[], mode: HotkeyMode): HotkeyBinding | null {
  return presets.find((p) => p.binding.mode === mode)?.binding ?? null;
}
