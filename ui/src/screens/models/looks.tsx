// The Models screen's shared pieces: the look of its fields and buttons, the frame of its two dialogs, and the
// section heading.
import type { ReactNode } from "react";
import { Backdrop } from "../../shared/components/Backdrop";

export const inputClass =
  "w-full rounded-md border border-text-tertiary/30 bg-surface-elevated px-2.5 py-1.5 text-sm text-text-primary outline-none focus:border-semantic-info disabled:opacity-60";
export const labelClass = "mb-1 block text-xs font-medium text-text-secondary";
export const primaryButton =
  "whitespace-nowrap rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background disabled:opacity-40";
export const secondaryButton =
  "whitespace-nowrap rounded-lg border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm font-medium text-text-primary disabled:opacity-40";
export const dangerButton = "whitespace-nowrap rounded-lg bg-semantic-error px-3 py-1.5 text-sm font-medium text-white disabled:opacity-40";

/**
 * A modal box over a dark backdrop. A click on the backdrop closes it (the shared rule: pressed and released
 * there); clicks inside the box do not, and there is no other way out but the box's own buttons.
 */
export function ModalFrame({ titleId, onClose, children }: { titleId: string; onClose: () => void; children: ReactNode }) {
  return (
    <Backdrop onDismiss={onClose} data-modal-backdrop>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="flex max-h-full w-full max-w-md flex-col gap-4 overflow-y-auto rounded-xl border border-text-tertiary/20 bg-surface-card p-5"
      >
        {children}
      </div>
    </Backdrop>
  );
}

export function SectionHeading({ id, title, subtitle }: { id: string; title: string; subtitle: string }) {
  return (
    <div>
      <h2 id={id} className="text-base font-semibold text-text-primary">
        {title}
      </h2>
      <p className="text-sm text-text-secondary">{subtitle}</p>
    </div>
  );
}
