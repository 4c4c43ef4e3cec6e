// The dictation indicator. The window is transparent and takes no input: the frame lets every pointer event
// pass through, and nothing at all is drawn while there is nothing to say.
import { useT } from "../i18n";
import { useEngineState } from "../ipc";
import { LevelMeter } from "./LevelMeter";
import { MicIcon } from "./MicIcon";
import { engineErrorText, overlayNotice, selectOverlayView, type OverlayView } from "./view";

/** The processing text reads the same in every interface language. */
export const TRANSCRIBING_TEXT = "Transcribing…";

const ERROR_TEXT = "text-[oklch(70.4%_0.191_22.216)]";

/**
 * A notice in the 52 px inside the frame: two lines of 20 px at most, which leaves a margin above and below, and a
 * longer text ends in an ellipsis at the end of the second line. The cut falls between line boxes, never through
 * a glyph, and a word too long for a line breaks rather than run past the side.
 */
const NOTICE_TEXT = "line-clamp-2 min-w-0 text-center leading-5 [overflow-wrap:anywhere]";

function Notice({ text, error }: { text: string; error: boolean }) {
  return (
    <span className={error ? `${NOTICE_TEXT} ${ERROR_TEXT}` : NOTICE_TEXT} data-overlay-notice>
      {text}
    </span>
  );
}

function Content({ view }: { view: Exclude<OverlayView, { kind: "hidden" }> }) {
  const t = useT();
  const notice = overlayNotice(view, t);
  if (notice) return <Notice text={notice.text} error={notice.error} />;
  switch (view.kind) {
    case "recording":
      return (
        <>
          <MicIcon />
          <LevelMeter />
        </>
      );
    case "processing":
      return <span>{TRANSCRIBING_TEXT}</span>;
    case "engine_error":
      return <Notice text={engineErrorText(view, t)} error />;
    default:
      return null;
  }
}

export function OverlayApp() {
  const view = selectOverlayView(useEngineState());
  if (view.kind === "hidden") return null;
  return (
    <div
      className="pointer-events-none fixed inset-0 flex items-center justify-center border border-[#ffffff1a] bg-[#0000004d]"
      data-overlay-frame=""
      data-overlay-view={view.kind}
    >
      <div className="flex min-w-0 max-w-full items-center gap-2 px-4 text-sm text-white">
        <Content view={view} />
      </div>
    </div>
  );
}
