// The page's one list of workflows and the active mark, shared by the Workflows screen and its editor. Writes
// never touch the list: it changes only through the core's events and the refresh they cause, so the list always
// shows what the core holds.
import { create } from "zustand";
import type { WorkflowPayload } from "../bindings";
import { commands, listen } from "../ipc";

export interface WorkflowsStore {
  /** In the core's order: most recently updated first. */
  workflows: WorkflowPayload[];
  activeId: string | null;
  loading: boolean;
  error: string | null;
  refresh(): Promise<void>;
  save(workflow: WorkflowPayload): Promise<boolean>;
  remove(id: string): Promise<boolean>;
  setActive(id: string): Promise<boolean>;
}

let workflowsListening = false;
let activeListening = false;

function installListeners(): void {
  if (!workflowsListening) {
    workflowsListening = true;
    listen("workflows_changed", () => {
      void useWorkflowsStore.getState().refresh();
    }).catch((failure: unknown) => {
      console.error("workflows: workflows_changed listener failed:", failure);
      workflowsListening = false;
    });
  }
  if (!activeListening) {
    activeListening = true;
    listen<string | null>("active_workflow_changed", (event) => {
      useWorkflowsStore.setState({ activeId: event.payload ?? null });
    }).catch((failure: unknown) => {
      console.error("workflows: active_workflow_changed listener failed:", failure);
      activeListening = false;
    });
  }
}

export const useWorkflowsStore = create<WorkflowsStore>()((set) => {
  /** A write's answer: the core's text into `error` on failure, cleared on success. */
  async function write(call: Promise<{ status: "ok" } | { status: "error"; error: string }>): Promise<boolean> {
    const answer = await call;
    if (answer.status === "error") {
      set({ error: answer.error });
      return false;
    }
    set({ error: null });
    return true;
  }

  return {
    workflows: [],
    activeId: null,
    loading: false,
    error: null,

    async refresh() {
      set({ loading: true });
      installListeners();
      const [list, active] = await Promise.all([commands.workflowsList(), commands.workflowsGetActive()]);
      if (list.status === "error") {
        set({ loading: false, error: list.error });
        return;
      }
      set({
        loading: false,
        error: null,
        workflows: list.data,
        activeId: active.status === "ok" ? active.data : null,
      });
    },

    save: (workflow) => write(commands.workflowsSave(workflow)),
    remove: (id) => write(commands.workflowsDelete(id)),
    setActive: (id) => write(commands.workflowsSetActive(id)),
  };
});
