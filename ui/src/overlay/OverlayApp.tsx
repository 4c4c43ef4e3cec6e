// The overlay view. The window is transparent and takes no input: the frame lets every pointer event pass
// through, and draws nothing while there is nothing to say. It follows the engine from the page's first moment.
import { useEngineState } from "../ipc";

export function OverlayApp() {
  const { state } = useEngineState();
  return (
    <div
      className="pointer-events-none flex h-full w-full items-center justify-center"
      data-overlay-frame=""
      data-engine-state={state}
    />
  );
}
