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

function Content({ view }: { view: Exclude<OverlayView, { kind: "hidden" }> }) {
  const t = useT();
  const notice = overlayNotice(view, t);
  if (notice) return <span className={notice.error ? ERROR_TEXT : undefined}>{notice.text}</span>;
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
      return <span className={ERROR_TEXT}>{engineErrorText(view, t)}</span>;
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
      <div className="flex items-center gap-2 px-4 text-sm text-white">
        <Content view={view} />
      </div>
    </div>
  );
}
