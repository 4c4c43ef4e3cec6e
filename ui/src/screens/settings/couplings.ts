// Settings that make another one meaningless. The page only disables and dims the other control; its stored
// value is never touched, so it counts again as soon as the first setting changes back.
import type { TextKey } from "../../i18n";
export type PasteMethod = "auto" | "clipboard" | "keystroke";
export type AutoSubmitKey = "none" | "enter" | "ctrlEnter" | "tab";

export type Coupled = { disabled: boolean; hint: TextKey };

/** Typing the text never touches the clipboard, so there is nothing to restore. */
export function clipboardRestoreCoupling(pasteMethod: PasteMethod | null): Coupled {
  return pasteMethod === "keystroke"
    ? { disabled: true, hint: "settings.pasteMethod.keystrokeNoClipboard" }
    : { disabled: false, hint: "settings.clipboard_restore.hint" };
}

/** A submit key sent after the text would follow a trailing space into the field, so the space is left out. */
export function trailingSpaceCoupling(autoSubmit: AutoSubmitKey | null): Coupled {
  return autoSubmit !== null && autoSubmit !== "none"
    ? { disabled: true, hint: "settings.autoSubmit.trailingSpaceDisabledHint" }
    : { disabled: false, hint: "postProcessing.trailingSpaceHint" };
}
