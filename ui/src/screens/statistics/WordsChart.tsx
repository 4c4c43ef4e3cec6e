// The line chart of words over time: hours for the day period, dates otherwise.
import { CartesianGrid, Line, LineChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import type { ChartPoint } from "../../bindings";
import type { Period } from "../../stores/stats";

const AXIS = { stroke: "#737373", tick: { fontSize: 10, fill: "#737373" } };

export function WordsChart({ points, period }: { points: readonly ChartPoint[]; period: Period }) {
  return (
    <ResponsiveContainer width="100%" height="100%" initialDimension={{ width: 640, height: 224 }}>
      <LineChart data={points as ChartPoint[]}>
        <CartesianGrid strokeDasharray="3 3" stroke="#262626" />
        <XAxis dataKey={period === "day" ? "hour" : "date"} {...AXIS} />
        <YAxis allowDecimals={false} {...AXIS} />
        <Tooltip
          contentStyle={{ background: "#0a0a0a", border: "1px solid #262626", borderRadius: 6, fontSize: 12 }}
          labelStyle={{ color: "#a3a3a3" }}
        />
        <Line type="monotone" dataKey="words" stroke="#22c55e" strokeWidth={2} dot={false} isAnimationActive={false} />
      </LineChart>
    </ResponsiveContainer>
  );
}
