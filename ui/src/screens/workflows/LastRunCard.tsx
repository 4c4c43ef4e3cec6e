// The receipt of the last dictation run: which stages ran, how long they took, and how long ago.
import type { LastRunReceipt } from "../../bindings";
import { useT } from "../../i18n";
import { receiptAge, receiptChips } from "./receipt";

export function LastRunCard({ receipt }: { receipt: LastRunReceipt }) {
  const t = useT();
  // Computed when the card is drawn; it does not tick on its own.
  const age = receiptAge(receipt.finishedAt, Date.now(), t);
  return (
    <section className="rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3" aria-label={t("workflows.lastRun.title")}>
      <div className="mb-2 flex items-center justify-between">
        <h2 className="text-xs font-semibold uppercase tracking-wide text-text-tertiary">{t("workflows.lastRun.title")}</h2>
        <span className="text-xs text-text-tertiary" data-receipt-age>
          {age}
        </span>
      </div>
      <ul className="flex flex-wrap gap-1.5">
        {receiptChips(receipt, t).map((chip, i) => (
          <li key={i} className="rounded bg-surface-elevated px-2 py-0.5 text-xs text-text-secondary" data-receipt-chip>
            {chip}
          </li>
        ))}
      </ul>
    </section>
  );
}
