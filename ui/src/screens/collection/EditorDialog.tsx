// The modal of the Snippets and Dictionary editors. A click on the dimmed backdrop closes it like Cancel; the
// Escape key does nothing, so a half-typed text block is not lost to a stray key press.
import { useId, type FormEvent, type ReactNode } from "react";
import { useT } from "../../i18n";
import { Backdrop } from "../../shared/components/Backdrop";

export function EditorDialog({
  title,
  width,
  canSave,
  saving,
  onSave,
  onClose,
  children,
}: {
  title: string;
  /** The box's widest, as a class: "max-w-lg" or "max-w-md". */
  width: string;
  canSave: boolean;
  saving: boolean;
  onSave: () => void;
  onClose: () => void;
  children: ReactNode;
}) {
  const t = useT();
  const titleId = useId();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canSave && !saving) onSave();
  };
  return (
    <Backdrop layer="z-50" onDismiss={onClose}>
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onSubmit={submit}
        className={`flex w-full ${width} flex-col gap-4 rounded-xl border border-text-tertiary/20 bg-surface-card p-5`}
      >
        <h2 id={titleId} className="text-base font-semibold text-text-primary">
          {title}
        </h2>
        {children}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={onClose}
            className="rounded-md border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm text-text-primary"
          >
            {t("common.cancel")}
          </button>
          <button
            type="submit"
            disabled={!canSave || saving}
            className="rounded-md bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background disabled:opacity-40"
          >
            {saving ? t("common.saving") : t("common.save")}
          </button>
        </div>
      </form>
    </Backdrop>
  );
}

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1.5 text-xs font-medium text-text-secondary">
      {label}
      {children}
    </label>
  );
}

export const inputClass =
  "rounded-md border border-text-tertiary/30 bg-surface-background px-3 py-2 text-sm text-text-primary placeholder:text-text-tertiary focus:border-text-secondary focus:outline-none";
