// The heat map's grid, its colour steps and the streak's label, for fixed moments in UTC.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  HEATMAP_HEIGHT,
  HEATMAP_WIDTH,
  heatmapCells,
  heatmapStep,
  streakLabelKey,
} from "../../src/screens/statistics/heatmap";

describe("the grid", () => {
  // Far east of UTC, where the local date is already tomorrow for half of the UTC day: a grid built from local
  // dates shows here.
  let zone: string | undefined;
  beforeAll(() => {
    zone = process.env.TZ;
    process.env.TZ = "Pacific/Kiritimati";
  });
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  test.each([
    ["a Wednesday", "2026-12-16T12:00:00Z", 367, 3],
    ["a Sunday", "2026-12-20T12:00:00Z", 371, 7],
    ["a Monday", "2026-12-14T12:00:00Z", 365, 1],
  ])("on %s (%s) the grid has %i cells, %i of them in the current week", (_day, now, total, lastColumn) => {
    const cells = heatmapCells([], new Date(now));
    expect(cells).toHaveLength(total);
    expect(cells.filter((c) => c.x === 52 * 14)).toHaveLength(lastColumn);
  });

  test("the weekday is the one in UTC, not the machine's: late Sunday in UTC is still Sunday", () => {
    // 23:30 UTC on a Sunday is Monday 13:30 at UTC+14.
    expect(new Date("2026-12-20T23:30:00Z").getDay()).toBe(1);
    const cells = heatmapCells([], new Date("2026-12-20T23:30:00Z"));
    expect(cells).toHaveLength(371);
    expect(cells.at(-1)).toMatchObject({ date: "2026-12-20", x: 728, y: 84 });
  });

  test("the last cell is today; the first is Monday 52 weeks before this week's Monday", () => {
    const cells = heatmapCells(null, new Date("2026-12-16T00:00:01Z"));
    expect(cells.at(-1)).toMatchObject({ date: "2026-12-16", x: 728, y: 28 });
    expect(cells[0]).toMatchObject({ date: "2025-12-15", x: 0, y: 0 });
    expect(cells.every((c) => c.x <= HEATMAP_WIDTH - 14 && c.y <= HEATMAP_HEIGHT - 14)).toBe(true);
  });

  test("cell dates step through a month's and a year's end without a gap or a repeat", () => {
    // Today Tuesday 2026-01-06: the current column holds Monday 5 and Tuesday 6; the column before it runs from
    // Monday 2025-12-29 across the new year.
    const cells = heatmapCells([], new Date("2026-01-06T08:00:00Z"));
    const byPosition = (x: number, y: number) => cells.find((c) => c.x === x && c.y === y)?.date;
    expect([0, 1, 2, 3, 4, 5, 6].map((r) => byPosition(51 * 14, r * 14))).toEqual([
      "2025-12-29",
      "2025-12-30",
      "2025-12-31",
      "2026-01-01",
      "2026-01-02",
      "2026-01-03",
      "2026-01-04",
    ]);
    expect(byPosition(52 * 14, 0)).toBe("2026-01-05");
    expect(byPosition(52 * 14, 14)).toBe("2026-01-06");
    expect(byPosition(52 * 14, 28)).toBeUndefined();
    // Column-major order is date order: each cell is the day after the one before.
    for (let i = 1; i < cells.length; i += 1) {
      const gap = Date.parse(`${cells[i]!.date}T00:00:00Z`) - Date.parse(`${cells[i - 1]!.date}T00:00:00Z`);
      expect(gap).toBe(86_400_000);
    }
    // A month boundary inside the year: the end of February.
    const march = heatmapCells([], new Date("2026-03-02T08:00:00Z"));
    expect(march.slice(-3).map((c) => c.date)).toEqual(["2026-02-28", "2026-03-01", "2026-03-02"]);
  });

  test("a day takes the sessions and words of its date; a missing day is step 0", () => {
    const cells = heatmapCells(
      [
        { date: "2026-12-14", sessions: 3, words: 120 },
        { date: "2026-12-15", sessions: 16, words: 900 },
        { date: "2024-01-01", sessions: 9, words: 10 },
      ],
      new Date("2026-12-16T12:00:00Z"),
    );
    const of = (date: string) => cells.find((c) => c.date === date);
    expect(of("2026-12-14")).toMatchObject({ sessions: 3, words: 120, step: 1 });
    expect(of("2026-12-15")).toMatchObject({ sessions: 16, words: 900, step: 4 });
    expect(of("2026-12-16")).toMatchObject({ sessions: 0, words: 0, step: 0 });
    expect(cells.filter((c) => c.step !== 0)).toHaveLength(2);
  });
});

describe("steps and the streak label", () => {
  test.each([
    [0, 0],
    [-1, 0],
    [1, 1],
    [3, 1],
    [4, 2],
    [7, 2],
    [8, 3],
    [15, 3],
    [16, 4],
    [400, 4],
  ])("%i sessions are step %i", (sessions, step) => {
    expect(heatmapStep(sessions)).toBe(step);
  });

  test.each([
    [0, "dashboard.streak.daysLabel"],
    [1, "dashboard.streak.dayLabel"],
    [2, "dashboard.streak.daysLabel"],
  ])("a streak of %i reads %s", (streak, key) => {
    expect(streakLabelKey(streak)).toBe(key);
  });
});
