// The editors' first field takes the keyboard focus on the display frame after the dialog appears, once the
// browser has laid the dialog out.
import { useEffect, useRef } from "react";

export function useFirstFieldFocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);
  return ref;
}
