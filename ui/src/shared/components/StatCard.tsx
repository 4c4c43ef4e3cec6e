// One figure with its label and an optional hint. The caller formats the value, so a card never guesses a unit.

export type StatCardProps = {
  label: string;
  value: string;
  hint?: string;
};

export function StatCard({ label, value, hint }: StatCardProps) {
  return (
    <div className="flex flex-col gap-1 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3">
      <span className="text-[10px] font-semibold uppercase tracking-wide text-text-tertiary">{label}</span>
      <span className="text-2xl font-semibold text-text-primary">{value}</span>
      {hint ? <span className="text-xs text-text-tertiary">{hint}</span> : null}
    </div>
  );
}
