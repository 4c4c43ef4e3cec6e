// The statistics screen. It is the only module that uses the chart library, and it is loaded on first use.
import { CartesianGrid, Line, LineChart, XAxis, YAxis } from "recharts";

export type DailyWords = { day: string; words: number };

export function Dashboard({ days = [] }: { days?: DailyWords[] }) {
  return (
    <section aria-label="statistics" className="p-6">
      <div className="rounded-xl border border-text-tertiary/20 bg-surface-card/40 p-4">
        <LineChart width={640} height={240} data={days}>
          <CartesianGrid strokeDasharray="3 3" />
          <XAxis dataKey="day" />
          <YAxis allowDecimals={false} />
          <Line type="monotone" dataKey="words" stroke="var(--color-semantic-info)" dot={false} />
        </LineChart>
      </div>
    </section>
  );
}
