// What the overlay shows, decided from the engine snapshot on every render.
import type { DictationOutcomeEvent } from "../bindings";
import type { Lookup } from "../i18n";
import type { EngineView } from "../ipc";

export type OverlayView =
  | { kind: "recording" }
  | { kind: "processing" }
  | { kind: "engine_error"; message: string | null }
  | { kind: "outcome"; outcome: DictationOutcomeEvent }
  | { kind: "hidden" };

/** The first rule that holds: the engine's own state, then a held outcome worth a word, else nothing. */
export function selectOverlayView(snapshot: EngineView): OverlayView {
  switch (snapshot.state) {
    case "recording":
      return { kind: "recording" };
    case "processing":
      return { kind: "processing" };
    case "error":
      return { kind: "engine_error", message: snapshot.message };
  }
  const outcome = snapshot.outcome;
  if (outcome && (outcome.kind === "no_speech" || outcome.kind === "error")) return { kind: "outcome", outcome };
  // A delivered dictation needs no word: the text is already where the user wanted it.
  return { kind: "hidden" };
}

/** A line of text the overlay shows in place of the meter, and whether it reads as an error. */
export type OverlayNotice = { text: string; error: boolean };

function messageOr(message: string | null | undefined, t: Lookup): string {
  return typeof message === "string" && message !== "" ? message : t("overlay.error");
}

/** The notice of an outcome view: why the dictation gave no text. No notice for the other views. */
export function overlayNotice(view: OverlayView, t: Lookup): OverlayNotice | null {
  if (view.kind !== "outcome") return null;
  if (view.outcome.kind === "no_speech") return { text: t("overlay.noSpeech"), error: false };
  return { text: messageOr(view.outcome.message, t), error: true };
}

/** The text of an engine error: its message, or the generic failure text when it came without one. */
export function engineErrorText(view: Extract<OverlayView, { kind: "engine_error" }>, t: Lookup): string {
  return messageOr(view.message, t);
}
