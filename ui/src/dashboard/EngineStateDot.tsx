// The engine's state at the foot of the sidebar: a coloured dot and the raw state word, which is not translated.
import type { EngineState } from "../bindings";
import { useEngineState } from "../ipc";

export const ENGINE_DOT_CLASS: Record<EngineState, string> = {
  idle: "bg-surface-elevated",
  recording: "bg-rose-500",
  processing: "bg-amber-500",
  error: "bg-red-600",
};

export function EngineStateDot() {
  const { state } = useEngineState();
  return (
    <div className="flex items-center gap-2" data-engine-state={state}>
      <span aria-hidden="true" className={`h-2 w-2 shrink-0 rounded-full ${ENGINE_DOT_CLASS[state]}`} data-engine-dot />
      <span className="text-xs text-text-secondary">{state}</span>
    </div>
  );
}
