// One workflow in the list: its name, badges and speech provider, the icon actions, and its right-click menu.
import { Check, Copy, Pencil, Trash2, Zap } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import type { WorkflowPayload } from "../../bindings";
import { useT } from "../../i18n";
import { providerLabel } from "./providers";
import { explicitOf } from "./workingCopy";

export type RowActions = {
  onActivate: () => void;
  onEdit: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
};

// The room kept for the menu at the window's right and bottom edges, so that one opened near an edge stays
// inside the window. A menu drawn larger than that (longer labels in another language) keeps its own size
// inside instead.
const MENU_HEIGHT_ROOM = 130;
const MENU_WIDTH_ROOM = 160;

export type MenuSize = { width: number; height: number };

export function menuPosition(
  x: number,
  y: number,
  innerWidth: number,
  innerHeight: number,
  size: MenuSize = { width: 0, height: 0 },
): { left: number; top: number } {
  return {
    left: Math.max(0, Math.min(x, innerWidth - Math.max(MENU_WIDTH_ROOM, size.width))),
    top: Math.max(0, Math.min(y, innerHeight - Math.max(MENU_HEIGHT_ROOM, size.height))),
  };
}

export function isShipped(workflow: WorkflowPayload): boolean {
  return typeof workflow.kind === "object" && workflow.kind !== null && "Shipped" in workflow.kind;
}

export function WorkflowRow({ workflow, active, actions }: { workflow: WorkflowPayload; active: boolean; actions: RowActions }) {
  const t = useT();
  const [menu, setMenu] = useState<{ x: number; y: number; left: number; top: number } | null>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const shipped = isShipped(workflow);
  const stt = explicitOf(workflow.sttModel);
  const deleteLabel = shipped ? t("workflows.actions.removeBuiltIn") : t("workflows.actions.delete");

  useEffect(() => {
    if (!menu) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenu(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu]);

  // Once drawn, the menu is moved in by its measured size before the frame is painted.
  useLayoutEffect(() => {
    const box = menuBox.current;
    if (!menu || !box) return;
    // Rounded up: a fraction of a pixel past the edge is still outside.
    const drawn = box.getBoundingClientRect();
    const at = menuPosition(menu.x, menu.y, window.innerWidth, window.innerHeight, {
      width: Math.ceil(drawn.width),
      height: Math.ceil(drawn.height),
    });
    if (at.left !== menu.left || at.top !== menu.top) setMenu({ ...menu, ...at });
  }, [menu]);

  function openMenu(event: MouseEvent) {
    event.preventDefault();
    const at = menuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
    setMenu({ x: event.clientX, y: event.clientY, ...at });
  }

  // The menu closes first, then the action runs.
  const choose = (action: () => void) => () => {
    setMenu(null);
    action();
  };

  const iconButton = "rounded-md p-1.5 text-text-secondary hover:bg-surface-elevated hover:text-text-primary";
  const menuItem = "block w-full whitespace-nowrap px-3 py-1 text-left text-sm text-text-primary hover:bg-surface-elevated";

  return (
    <li
      className="flex items-center gap-3 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3"
      onContextMenu={openMenu}
      data-workflow-id={workflow.id}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-sm font-medium text-text-primary" data-workflow-name>
            {workflow.displayName}
          </span>
          {active ? (
            <span
              className="inline-flex items-center gap-1 rounded-full bg-semantic-success/15 px-2 py-0.5 text-xs font-medium text-semantic-success"
              data-badge="active"
            >
              <Check aria-hidden="true" className="h-3 w-3" />
              {t("workflows.activeBadge.label")}
            </span>
          ) : null}
          {shipped ? (
            <span
              className="rounded bg-text-tertiary/20 px-1.5 py-0.5 text-[10px] font-semibold uppercase tracking-wide text-text-secondary"
              data-badge="shipped"
            >
              {t("workflows.shippedBadge")}
            </span>
          ) : null}
        </div>
        <div className="truncate text-xs text-text-tertiary" data-workflow-provider>
          {stt ? providerLabel(stt.provider) : t("workflows.editor.defaultProvider")}
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        {active ? null : (
          <button
            type="button"
            className={iconButton}
            aria-label={t("workflows.actions.activate")}
            title={t("workflows.actions.activate")}
            onClick={actions.onActivate}
          >
            <Zap aria-hidden="true" className="h-4 w-4" />
          </button>
        )}
        <button type="button" className={iconButton} aria-label={t("workflows.actions.edit")} onClick={actions.onEdit}>
          <Pencil aria-hidden="true" className="h-4 w-4" />
        </button>
        <button
          type="button"
          className={iconButton}
          aria-label={t("workflows.actions.duplicate")}
          title={t("workflows.actions.duplicate")}
          onClick={actions.onDuplicate}
        >
          <Copy aria-hidden="true" className="h-4 w-4" />
        </button>
        <button type="button" className={iconButton} aria-label={deleteLabel} onClick={actions.onDelete}>
          <Trash2 aria-hidden="true" className="h-4 w-4" />
        </button>
      </div>
      {menu ? (
        <>
          <div className="fixed inset-0 z-40" onClick={() => setMenu(null)} onContextMenu={(e) => {
              // A right click beside the menu closes it, and must not reach the row to open it again.
              e.preventDefault();
              e.stopPropagation();
              setMenu(null);
            }}
            data-menu-layer
          />
          <div
            ref={menuBox}
            role="menu"
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
            }}
            className="fixed z-50 rounded-lg border border-text-tertiary/20 bg-surface-elevated py-1 shadow-lg"
            style={{ left: menu.left, top: menu.top }}
          >
            <button type="button" role="menuitem" className={menuItem} onClick={choose(actions.onEdit)}>
              {t("workflows.actions.edit")}
            </button>
            <button type="button" role="menuitem" className={menuItem} onClick={choose(actions.onDuplicate)}>
              {t("workflows.actions.duplicate")}
            </button>
            {active ? null : (
              <button type="button" role="menuitem" className={menuItem} onClick={choose(actions.onActivate)}>
                {t("workflows.actions.activate")}
              </button>
            )}
            <button type="button" role="menuitem" className={`${menuItem} text-semantic-error`} onClick={choose(actions.onDelete)}>
              {deleteLabel}
            </button>
          </div>
        </>
      ) : null}
    </li>
  );
}
