// The application frame: the content area shows the matched screen; the frame follows the engine's state.
import { Outlet } from "react-router";
import { useEngineState } from "../ipc";

export function Frame() {
  const { state } = useEngineState();
  return (
    <main className="h-full overflow-auto" data-engine-state={state}>
      <Outlet />
    </main>
  );
}
