// The confirmation dialog and the hook that drives it. A screen renders one dialog from the hook's properties
// and awaits `confirm`, acting only on true.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useT } from "../../i18n";
import { Backdrop } from "./Backdrop";

export type ConfirmRequest = {
  title: string;
  body?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  /** Absent means destructive: a confirmation usually guards a deletion. */
  destructive?: boolean;
};

export type ConfirmDialogProps = {
  open: boolean;
  title: string;
  body?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive: boolean;
  onConfirm: () => void;
  onCancel: () => void;
};

export type ConfirmHandle = {
  confirm: (request: ConfirmRequest) => Promise<boolean>;
  dialogProps: ConfirmDialogProps;
};

export function useConfirm(): ConfirmHandle {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const pending = useRef<((answer: boolean) => void) | null>(null);

  const answer = useCallback((value: boolean) => {
    const resolve = pending.current;
    pending.current = null;
    setRequest(null);
    resolve?.(value);
  }, []);

  const confirm = useCallback((next: ConfirmRequest) => {
    // A second request replaces the first; the first caller must not wait for ever, so it hears "no".
    pending.current?.(false);
    return new Promise<boolean>((resolve) => {
      pending.current = resolve;
      setRequest(next);
    });
  }, []);

  const onConfirm = useCallback(() => answer(true), [answer]);
  const onCancel = useCallback(() => answer(false), [answer]);

  const dialogProps: ConfirmDialogProps = {
    open: request !== null,
    title: request?.title ?? "",
    body: request?.body,
    confirmLabel: request?.confirmLabel,
    cancelLabel: request?.cancelLabel,
    destructive: request?.destructive ?? true,
    onConfirm,
    onCancel,
  };
  return { confirm, dialogProps };
}

export function ConfirmDialog({ open, title, body, confirmLabel, cancelLabel, destructive, onConfirm, onCancel }: ConfirmDialogProps) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);

  // The box itself takes the focus once it has been painted, so Enter and Escape reach it before the user has
  // pressed anything; a button is not focused, so a stray Enter never lands on confirm by accident of order.
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => box.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);

  if (!open) return null;

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    } else if (event.key === "Enter" && event.target === event.currentTarget) {
      // Only on the box: Enter on a button is that button's own activation.
      event.preventDefault();
      onConfirm();
    }
  }

  const confirmColours = destructive ? "bg-semantic-error text-white" : "bg-text-primary text-surface-background";

  return (
    <Backdrop layer="z-50" onDismiss={onCancel} data-confirm-backdrop>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-title"
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="flex w-full max-w-sm flex-col gap-4 rounded-xl border border-text-tertiary/20 bg-surface-card p-5 outline-none"
      >
        <h2 id="confirm-dialog-title" className="text-base font-semibold text-text-primary">
          {title}
        </h2>
        {body ? <p className="text-sm text-text-secondary">{body}</p> : null}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={onCancel}
            className="rounded-lg border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm font-medium text-text-primary"
          >
            {cancelLabel ?? t("common.cancel")}
          </button>
          <button type="button" onClick={onConfirm} className={`rounded-lg px-3 py-1.5 text-sm font-medium ${confirmColours}`}>
            {confirmLabel ?? t("common.confirm")}
          </button>
        </div>
      </div>
    </Backdrop>
  );
}
