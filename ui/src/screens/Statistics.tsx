// The Statistics dashboard: the service's figures for a chosen period with the day streak, words over time, and
// a heat map of daily activity over the last year. The screen computes only the heat map's layout.
import { useState } from "react";
import { Flame } from "lucide-react";
import { useT } from "../i18n";
import { StatCard } from "../shared/components/StatCard";
import { PERIODS, type Period, useHeatmap, useStats } from "../stores/stats";
import { Heatmap } from "./statistics/Heatmap";
import { streakLabelKey } from "./statistics/heatmap";
import { WordsChart } from "./statistics/WordsChart";

const number = (n: number) => n.toLocaleString();

export function Statistics() {
  const t = useT();
  const [period, setPeriod] = useState<Period>("week");
  const stats = useStats(period);
  const heatmap = useHeatmap();
  const data = stats.data;
  const points = data?.chart ?? [];
  const streak = data?.streak ?? 0;

  return (
    <section aria-label={t("sidebar.dashboard")} className="flex flex-col gap-6 p-8">
      <header className="flex items-start justify-between gap-4">
        <div className="flex flex-col gap-1">
          <h1 className="text-xl font-semibold text-text-primary">{t("sidebar.dashboard")}</h1>
          <p className="text-xs text-text-tertiary">{t("dashboard.subtitle")}</p>
        </div>
        <div role="group" className="flex shrink-0 gap-1 rounded-lg border border-text-tertiary/20 p-1">
          {PERIODS.map((p) => (
            <button
              key={p}
              type="button"
              aria-pressed={p === period}
              onClick={() => setPeriod(p)}
              className={`rounded-md px-3 py-1 text-xs uppercase ${
                p === period ? "bg-surface-elevated text-text-primary" : "text-text-secondary"
              }`}
            >
              {t(`dashboard.period.${p}`)}
            </button>
          ))}
        </div>
      </header>

      {stats.error !== null && (
        <p role="alert" className="text-xs text-rose-400">
          {stats.error}
        </p>
      )}

      <div className="flex flex-col gap-4 md:flex-row">
        {/* Four in a row only where four fit: the figures' own width decides, not the window's. */}
        <div className="@container min-w-0 flex-1">
          <div className="grid grid-cols-2 gap-4 @lg:grid-cols-4" data-figures>
            <StatCard label={t("dashboard.metrics.totalWords")} value={number(data?.total_words ?? 0)} />
            <StatCard label={t("dashboard.metrics.avgWpm")} value={number(data?.avg_wpm ?? 0)} />
            <StatCard label={t("dashboard.metrics.bestWpm")} value={number(data?.best_wpm ?? 0)} />
            <StatCard label={t("dashboard.metrics.sessions")} value={number(data?.sessions ?? 0)} />
          </div>
        </div>
        <div
          data-streak
          className="flex flex-col items-center justify-center gap-1 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3 md:w-[200px] md:shrink-0"
        >
          <Flame size={32} aria-hidden="true" className={streak > 0 ? "text-amber-400" : "text-text-tertiary"} />
          <span className="whitespace-nowrap text-3xl font-semibold text-text-primary">{number(streak)}</span>
          <span className="text-xs text-text-tertiary">{t(streakLabelKey(streak))}</span>
        </div>
      </div>

      <div className="flex flex-col gap-3 rounded-lg border border-text-tertiary/20 bg-surface-card/40 p-4">
        <h2 className="text-sm font-semibold text-text-primary">{t("dashboard.chart.title")}</h2>
        <div data-chart className="flex h-56 items-center justify-center">
          {points.length > 0 ? (
            <WordsChart points={points} period={period} />
          ) : (
            <p className="text-sm text-text-secondary">{t(stats.loading ? "home.loading" : "dashboard.chart.empty")}</p>
          )}
        </div>
      </div>

      <div className="flex flex-col gap-3 rounded-lg border border-text-tertiary/20 bg-surface-card/40 p-4">
        <h2 className="text-sm font-semibold text-text-primary">{t("dashboard.heatmap.title")}</h2>
        {heatmap.error !== null ? (
          <p role="alert" className="text-xs text-rose-400">
            {heatmap.error}
          </p>
        ) : (
          <Heatmap days={heatmap.data?.days ?? null} />
        )}
      </div>
    </section>
  );
}
