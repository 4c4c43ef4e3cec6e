// The activity heat map's layout and colour steps. The grid ends with the current week (Monday first) and covers
// the 52 weeks before it, all in UTC, which is how the service dates its days.
import type { HeatmapDay } from "../../bindings";

export const HEATMAP_CELL = 12;
export const HEATMAP_GAP = 2;
export const HEATMAP_COLUMNS = 53;
export const HEATMAP_ROWS = 7;
const PITCH = HEATMAP_CELL + HEATMAP_GAP;
export const HEATMAP_WIDTH = HEATMAP_COLUMNS * PITCH;
export const HEATMAP_HEIGHT = HEATMAP_ROWS * PITCH;

export type HeatmapStep = 0 | 1 | 2 | 3 | 4;

/** The colour of each step, from no activity (a dark grey) to the most (the lightest green). */
export const HEATMAP_STEP_COLOURS: readonly string[] = [
  "oklch(26.9% 0 0)",
  "oklch(37.8% 0.077 168.94)",
  "oklch(50.8% 0.118 165.612)",
  "oklch(69.6% 0.17 162.48)",
  "oklch(84.5% 0.143 164.978)",
];

/** A day's step by its sessions: none, 1 to 3, 4 to 7, 8 to 15, 16 or more. */
export function heatmapStep(sessions: number): HeatmapStep {
  if (sessions >= 16) return 4;
  if (sessions >= 8) return 3;
  if (sessions >= 4) return 2;
  if (sessions >= 1) return 1;
  return 0;
}

export type HeatmapCell = {
  date: string;
  x: number;
  y: number;
  sessions: number;
  words: number;
  step: HeatmapStep;
};

const DAY_MS = 86_400_000;

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** A UTC day as the service writes it: year-month-day, with four, two and two digits. */
export function utcDayText(at: Date): string {
  return `${pad(at.getUTCFullYear(), 4)}-${pad(at.getUTCMonth() + 1, 2)}-${pad(at.getUTCDate(), 2)}`;
}

/** The grid's cells for the days the service reported (none counts as none reported) and the moment `now`. */
export function heatmapCells(days: readonly HeatmapDay[] | null | undefined, now: Date): HeatmapCell[] {
  const byDate = new Map<string, HeatmapDay>();
  for (const day of days ?? []) byDate.set(day.date, day);
  const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  const weekday = (now.getUTCDay() + 6) % 7;
  const cells: HeatmapCell[] = [];
  for (let c = 0; c < HEATMAP_COLUMNS; c += 1) {
    for (let r = 0; r < HEATMAP_ROWS; r += 1) {
      const back = (HEATMAP_COLUMNS - 1 - c) * 7 + (weekday - r);
      if (back < 0) continue;
      const date = utcDayText(new Date(today - back * DAY_MS));
      const day = byDate.get(date);
      const sessions = day?.sessions ?? 0;
      cells.push({ date, x: c * PITCH, y: r * PITCH, sessions, words: day?.words ?? 0, step: heatmapStep(sessions) });
    }
  }
  return cells;
}

/** The text key under the streak: the singular for exactly one day. */
export function streakLabelKey(streak: number): "dashboard.streak.dayLabel" | "dashboard.streak.daysLabel" {
  return streak === 1 ? "dashboard.streak.dayLabel" : "dashboard.streak.daysLabel";
}
