// Small controls that the Microphone and Settings screens share: a checkbox row with its hint, a section with
// its upper-case title, and the look of the selects.
import type { ReactNode } from "react";

export const selectClass =
  "rounded-md border border-text-tertiary/20 bg-surface-card px-2 py-1 text-sm text-text-primary disabled:opacity-50";

export function Section({ title, children, label }: { title: string; children?: ReactNode; label?: string }) {
  return (
    <section aria-label={label ?? title} className="flex flex-col gap-3">
      <h2 className="text-xs font-semibold uppercase tracking-wider text-text-tertiary">{title}</h2>
      {children}
    </section>
  );
}

/** A checkbox with its label and an optional hint; a disabled row is dimmed as a whole. */
export function CheckRow({
  id,
  label,
  hint,
  checked,
  disabled = false,
  onChange,
}: {
  id: string;
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void | Promise<void>;
}) {
  return (
    <div className={`flex items-start gap-3 ${disabled ? "opacity-50" : ""}`} data-disabled={disabled || undefined}>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => void onChange(e.target.checked)}
        className="mt-0.5 h-4 w-4 shrink-0"
      />
      <label htmlFor={id} className="flex flex-col gap-0.5 text-sm text-text-primary">
        <span>{label}</span>
        {hint !== undefined && (
          <span id={`${id}-hint`} className="text-xs text-text-tertiary">
            {hint}
          </span>
        )}
      </label>
    </div>
  );
}
