// One figure with its label and an optional hint. The caller formats the value, so a card never guesses a unit.
//
// A row of cards lines up: each card takes its rows from the grid it sits in, so a label that wraps to two lines
// makes that whole row of labels two lines high and every value stays level. A figure too long for its card
// shrinks to fit on one line rather than cross the card's edge.

export type StatCardProps = {
  label: string;
  value: string;
  hint?: string;
};

/** How wide one character of a figure is at most, in em: digits in the bold of the wider interface fonts. */
const FIGURE_CHARACTER_EM = 0.7;

/** The value's size: 24 px, or less when the figure would not fit the card's inner width at 24 px. */
export function figureFontSize(value: string): string {
  const widthInEm = Math.max(value.length, 1) * FIGURE_CHARACTER_EM;
  return `min(1.5rem, calc(100cqi / ${widthInEm.toFixed(2)}))`;
}

export function StatCard({ label, value, hint }: StatCardProps) {
  return (
    <div
      className={`@container grid ${hint ? "row-span-3" : "row-span-2"} grid-rows-subgrid gap-1 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3`}
      data-stat-card
    >
      <span className="text-[10px] font-semibold uppercase tracking-wide text-text-tertiary">{label}</span>
      <span className="whitespace-nowrap font-semibold leading-8 text-text-primary" style={{ fontSize: figureFontSize(value) }}>
        {value}
      </span>
      {hint ? <span className="text-xs text-text-tertiary">{hint}</span> : null}
    </div>
  );
}
