// The page's one list of workflows and the active mark, shared by the Workflows screen and its editor. Writes
// never touch the list: it changes only through the core's events and the refresh they cause, so the list always
// shows what the core holds.
import { create } from "zustand";
import type { WorkflowPayload } from "../bindings";
import { commands } from "../ipc";
import { failureText } from "../shared/failures";
import { applyWriteAnswer, pageListener } from "./pageListener";

export interface WorkflowsStore {
  /** In the core's order: most recently updated first. */
  workflows: WorkflowPayload[];
  activeId: string | null;
  loading: boolean;
  /**
   * Whether a reading of the list has ended, well or not. Before that the empty list is no answer: the screen's
   * first frame comes before its reading has even started.
   */
  listed: boolean;
  error: string | null;
  refresh(): Promise<void>;
  save(workflow: WorkflowPayload): Promise<boolean>;
  remove(id: string): Promise<boolean>;
  setActive(id: string): Promise<boolean>;
}

const followWorkflows = pageListener(
  "workflows_changed",
  () => void useWorkflowsStore.getState().refresh(),
  "workflows: workflows_changed",
);
const followActive = pageListener<string | null>(
  "active_workflow_changed",
  (event) => useWorkflowsStore.setState({ activeId: event.payload ?? null }),
  "workflows: active_workflow_changed",
);

function installListeners(): void {
  followWorkflows();
  followActive();
}

export const useWorkflowsStore = create<WorkflowsStore>()((set) => {
  const write = (call: Parameters<typeof applyWriteAnswer>[0]) => applyWriteAnswer(call, set);

  return {
    workflows: [],
    activeId: null,
    loading: false,
    listed: false,
    error: null,

    async refresh() {
      set({ loading: true });
      // The loading mark ends however the reading ends, or the list would say "Loading" for good.
      try {
        installListeners();
        const [list, active] = await Promise.all([commands.workflowsList(), commands.workflowsGetActive()]);
        if (list.status === "error") {
          set({ error: list.error });
          return;
        }
        set({ error: null, workflows: list.data, activeId: active.status === "ok" ? active.data : null });
      } catch (failure) {
        set({ error: failureText(failure) });
      } finally {
        set({ loading: false, listed: true });
      }
    },

    save: (workflow) => write(commands.workflowsSave(workflow)),
    remove: (id) => write(commands.workflowsDelete(id)),
    setActive: (id) => write(commands.workflowsSetActive(id)),
  };
});
