// The save of an editor: "saving" while the call runs, and the editor closed only when the call succeeded. An
// editor closed while its save was out (Cancel, the backdrop) lets the save finish and is not touched again: a
// later editor opened meanwhile must stay open.
import { useEffect, useRef, useState } from "react";

export function useEditorSave(onClose: () => void) {
  const [saving, setSaving] = useState(false);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  const run = async (call: () => Promise<boolean>) => {
    setSaving(true);
    const ok = await call();
    if (!open.current) return;
    setSaving(false);
    if (ok) onClose();
  };
  return { saving, run };
}
