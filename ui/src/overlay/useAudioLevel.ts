// The latest input level, from the core's "audio-level" notifications. It lives in a ref, not in render state:
// a level event alone never redraws; the meter's frame loop reads it.
import { useEffect, useRef, type RefObject } from "react";
import { listen, type UnlistenFn } from "../ipc";

export const AUDIO_LEVEL_EVENT = "audio-level";

export function useAudioLevel(): RefObject<number> {
  const level = useRef(0);

  useEffect(() => {
    let mounted = true;
    let remove: UnlistenFn | null = null;
    listen<unknown>(AUDIO_LEVEL_EVENT, (event) => {
      if (!mounted) return;
      if (typeof event.payload === "number") {
        level.current = event.payload;
      } else {
        console.warn("audio-level: unexpected payload", event.payload);
        level.current = 0;
      }
    }).then(
      (unlisten) => {
        // Unmounted before the registration was confirmed: it goes as soon as it exists.
        if (mounted) remove = unlisten;
        else unlisten();
      },
      // Without the registration the meter stays at rest.
      () => undefined,
    );
    return () => {
      mounted = false;
      remove?.();
    };
  }, []);

  return level;
}
