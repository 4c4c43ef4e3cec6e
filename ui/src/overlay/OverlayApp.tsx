// The overlay view. The window is transparent and takes no input: the frame lets every pointer event pass
// through, and draws nothing while there is nothing to say.

export function OverlayApp() {
  return <div className="pointer-events-none flex h-full w-full items-center justify-center" data-overlay-frame="" />;
}
