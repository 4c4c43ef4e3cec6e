// The Workflows screen: the workflows the core keeps, the active one marked, the actions on each, the receipt of
// the last run, and the editor in which workflows are created and changed.
import { Layers, Plus } from "lucide-react";
import { useEffect, useState } from "react";
import type { LastRunReceipt, WorkflowPayload } from "../bindings";
import { useT } from "../i18n";
import { commands, listen } from "../ipc";
import { ConfirmDialog, useConfirm } from "../shared/components/ConfirmDialog";
import { EmptyState } from "../shared/components/EmptyState";
import { useModelsStore } from "../stores/models";
import { useWorkflowsStore } from "../stores/workflows";
import { LastRunCard } from "./workflows/LastRunCard";
import { WorkflowEditor, type EditorMode } from "./workflows/WorkflowEditor";
import { WorkflowRow } from "./workflows/WorkflowRow";
import { duplicateWorkflow } from "./workflows/workingCopy";

/** The last run's receipt, read when the screen is shown and again after every run while it is. */
function useLastRunReceipt(): LastRunReceipt | null {
  const [receipt, setReceipt] = useState<LastRunReceipt | null>(null);
  useEffect(() => {
    let shown = true;
    let unlisten: (() => void) | null = null;
    const read = () => {
      commands
        .lastRunReceiptGet()
        .then((next) => {
          if (shown) setReceipt(next);
        })
        .catch((failure: unknown) => console.warn("workflows: last run receipt read failed:", failure));
    };
    read();
    listen("last_run_receipt_changed", read)
      .then((remove) => {
        // Left before the subscription was in place: it ends as soon as it is.
        if (shown) unlisten = remove;
        else remove();
      })
      .catch((failure: unknown) => console.warn("workflows: last_run_receipt_changed listener failed:", failure));
    return () => {
      shown = false;
      unlisten?.();
    };
  }, []);
  return receipt;
}

export function Workflows() {
  const t = useT();
  const workflows = useWorkflowsStore((s) => s.workflows);
  const activeId = useWorkflowsStore((s) => s.activeId);
  // An empty list says "no workflows" only once the core has answered a reading of it.
  const unknown = useWorkflowsStore((s) => s.loading || !s.listed);
  const error = useWorkflowsStore((s) => s.error);
  const [mode, setMode] = useState<EditorMode>({ kind: "closed" });
  const { confirm, dialogProps } = useConfirm();
  const receipt = useLastRunReceipt();

  useEffect(() => {
    void useWorkflowsStore.getState().refresh();
    // The editor belongs to the screen even while closed: the key state is read once here, not at each opening.
    void useModelsStore.getState().refresh();
  }, []);

  const store = useWorkflowsStore.getState;

  async function askDelete(workflow: WorkflowPayload) {
    if (await confirm({ title: t("workflows.confirmDelete"), destructive: true })) await store().remove(workflow.id);
  }

  const editorOpen = mode.kind !== "closed";

  return (
    <section className="flex min-h-full flex-col gap-4 p-6" aria-labelledby="workflows-title">
      <header className="flex items-start justify-between gap-4">
        <div>
          <h1 id="workflows-title" className="text-xl font-semibold text-text-primary">
            {t("sidebar.workflows")}
          </h1>
          <p className="text-sm text-text-secondary">{t("workflows.subtitle")}</p>
        </div>
        <button
          type="button"
          onClick={() => setMode({ kind: "add" })}
          className="inline-flex shrink-0 items-center gap-1.5 rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background"
        >
          <Plus aria-hidden="true" className="h-4 w-4" />
          {t("workflows.newButton")}
        </button>
      </header>

      {receipt ? <LastRunCard receipt={receipt} /> : null}

      {error && !editorOpen ? (
        <p role="alert" className="text-xs text-semantic-error" data-store-error>
          {error}
        </p>
      ) : null}

      {unknown && workflows.length === 0 ? (
        <p className="text-sm text-text-tertiary">{t("home.loading")}</p>
      ) : workflows.length === 0 ? (
        <EmptyState icon={Layers} title={t("workflows.empty.title")} description={t("workflows.empty.description")} />
      ) : (
        <ul className="flex flex-col gap-2">
          {workflows.map((w) => (
            <WorkflowRow
              key={w.id}
              workflow={w}
              active={w.id === activeId}
              actions={{
                onActivate: () => void store().setActive(w.id),
                onEdit: () => setMode({ kind: "edit", workflow: w }),
                onDuplicate: () => setMode({ kind: "edit", workflow: duplicateWorkflow(w) }),
                onDelete: () => void askDelete(w),
              }}
            />
          ))}
        </ul>
      )}

      <WorkflowEditor
        mode={mode}
        onClose={() => setMode({ kind: "closed" })}
        onSubmit={(w) => store().save(w)}
        error={editorOpen ? error : null}
      />
      <ConfirmDialog {...dialogProps} />
    </section>
  );
}
