// The fixed choices of the Settings screen's selects, in the order they are offered.
import type { AutoSubmitKey, PasteMethod } from "./couplings";

export const OVERLAY_POSITIONS = ["bottom", "top", "off"] as const;
export type OverlayPosition = (typeof OVERLAY_POSITIONS)[number];

export const PASTE_METHODS: readonly PasteMethod[] = ["auto", "clipboard", "keystroke"];
export const AUTO_SUBMIT_KEYS: readonly AutoSubmitKey[] = ["none", "enter", "ctrlEnter", "tab"];

/** The interface languages, labelled in their own language whatever the interface shows. */
export const INTERFACE_LANGUAGES = [
  ["en", "English"],
  ["uk", "Українська"],
] as const;

/** Translation targets with fixed English labels: the same twelve, in the same order, as the tray's submenu. */
export const TRANSLATION_TARGETS = [
  ["english", "English"],
  ["ukrainian", "Ukrainian"],
  ["german", "German"],
  ["spanish", "Spanish"],
  ["french", "French"],
  ["italian", "Italian"],
  ["portuguese", "Portuguese"],
  ["dutch", "Dutch"],
  ["polish", "Polish"],
  ["czech", "Czech"],
  ["japanese", "Japanese"],
  ["chinese", "Chinese"],
] as const;
