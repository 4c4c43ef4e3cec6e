// The activity heat map: one image of the last 53 weeks, a square per day in its step's colour, and the legend.
import { useMemo } from "react";
import type { HeatmapDay } from "../../bindings";
import { useT } from "../../i18n";
import {
  HEATMAP_CELL,
  HEATMAP_HEIGHT,
  HEATMAP_STEP_COLOURS,
  HEATMAP_WIDTH,
  heatmapCells,
} from "./heatmap";

export function Heatmap({ days }: { days: readonly HeatmapDay[] | null }) {
  const t = useT();
  // Today is taken when the days change, which is when the screen opens and when the answer arrives.
  const cells = useMemo(() => heatmapCells(days, new Date()), [days]);
  const sessions = t("dashboard.heatmap.sessionsShort");
  const words = t("dashboard.heatmap.wordsShort");
  return (
    <div className="flex flex-col gap-3">
      <div className="overflow-x-auto" data-scrolls-sideways>
        <svg
          role="img"
          aria-label={t("dashboard.heatmap.ariaLabel")}
          width={HEATMAP_WIDTH}
          height={HEATMAP_HEIGHT}
          viewBox={`0 0 ${HEATMAP_WIDTH} ${HEATMAP_HEIGHT}`}
          className="block"
        >
          {cells.map((c) => (
            <rect
              key={c.date}
              data-date={c.date}
              x={c.x}
              y={c.y}
              width={HEATMAP_CELL}
              height={HEATMAP_CELL}
              rx={2}
              fill={HEATMAP_STEP_COLOURS[c.step]}
            >
              <title>{`${c.date} · ${c.sessions} ${sessions} · ${c.words} ${words}`}</title>
            </rect>
          ))}
        </svg>
      </div>
      <div className="flex items-center gap-1 text-[10px] uppercase text-text-tertiary">
        <span className="mr-1">{t("dashboard.heatmap.less")}</span>
        {HEATMAP_STEP_COLOURS.map((colour) => (
          <svg key={colour} width={HEATMAP_CELL} height={HEATMAP_CELL} aria-hidden="true">
            <rect width={HEATMAP_CELL} height={HEATMAP_CELL} rx={2} fill={colour} />
          </svg>
        ))}
        <span className="ml-1">{t("dashboard.heatmap.more")}</span>
      </div>
    </div>
  );
}
