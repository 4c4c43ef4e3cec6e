// The Statistics dashboard against a recording bridge: the period's figures stay until the next period's
// answer, a late answer for a period already left is dropped, errors keep the figures, and the heat map's
// answer and failure.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { ChartPoint, StatsAggregate } from "../../src/bindings";
import { changeLanguage } from "../../src/i18n";
import { Dashboard } from "../../src/screens/Dashboard";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
});
afterEach(async () => {
  cleanup();
  remove();
  await changeLanguage("en");
});

function stats(period: string, totalWords: number, chart: ChartPoint[] = [], streak = 0): StatsAggregate {
  return { period, total_words: totalWords, avg_wpm: 100, best_wpm: 150, sessions: 7, streak, chart };
}
const weekPoints: ChartPoint[] = [
  { date: "2026-12-14", hour: "", words: 120, avg_wpm: 90, sessions: 2 },
  { date: "2026-12-15", hour: "", words: 300, avg_wpm: 110, sessions: 4 },
];

/** Holds every stats_fetch until the test answers it, by period; the heat map answers at once. */
function holdStats() {
  const pending = new Map<string, ReturnType<typeof deferred<unknown>>[]>();
  bridge.answer = (call) => {
    if (call.name === "stats_fetch_heatmap") return { days: [] };
    if (call.name !== "stats_fetch") return null;
    const d = deferred<unknown>();
    const period = String(call.args.period);
    pending.set(period, [...(pending.get(period) ?? []), d]);
    return d.promise;
  };
  return {
    answer: async (period: string, value: unknown) => {
      const d = pending.get(period)?.shift();
      if (!d) throw new Error(`no pending stats_fetch for ${period}`);
      await act(async () => d.resolve(value));
    },
    fail: async (period: string, error: string) => {
      const d = pending.get(period)?.shift();
      if (!d) throw new Error(`no pending stats_fetch for ${period}`);
      await act(async () => d.reject(error));
    },
  };
}

/** The value of the statistic card with this label. */
const figure = (label: string) => screen.getByText(label).nextElementSibling?.textContent;
const period = (name: string) => screen.getByRole("button", { name });
const xTicks = () => [...document.querySelectorAll(".recharts-xAxis-tick-labels .recharts-cartesian-axis-tick-value")].map((t) => t.textContent);

describe("the figures and the period", () => {
  test("opens on the week: loading, then its figures; zeros before any answer", async () => {
    const core = holdStats();
    render(<Dashboard />);
    expect(bridge.calls.filter((c) => c.name === "stats_fetch").map((c) => c.args)).toEqual([{ period: "week" }]);
    expect(period("Week").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    expect(figure("Total words")).toBe("0");
    await core.answer("week", stats("week", 12345, weekPoints, 4));
    expect(figure("Total words")).toBe((12345).toLocaleString());
    expect(figure("Sessions")).toBe("7");
    expect(figure("Best WPM")).toBe("150");
    expect(screen.getByText("4").nextElementSibling?.textContent).toBe("Day streak");
    await waitFor(() => expect(xTicks()).toContain("2026-12-14"));
  });

  test("switching to the day keeps the week's figures and points until the day's answer, and the x axis reads hours at once", async () => {
    const core = holdStats();
    render(<Dashboard />);
    await core.answer("week", stats("week", 900, weekPoints));
    await waitFor(() => expect(xTicks()).toContain("2026-12-15"));

    fireEvent.click(period("Day"));
    expect(period("Day").getAttribute("aria-pressed")).toBe("true");
    expect(figure("Total words")).toBe("900");
    // The week's points under the hour field, which they leave empty: no date shows on the axis any more.
    await waitFor(() => expect(xTicks().some((t) => t?.startsWith("2026-"))).toBe(false));
    expect(document.querySelector(".recharts-line")).not.toBeNull();

    await core.answer("day", stats("day", 40, [{ date: "", hour: "09:00", words: 40, avg_wpm: 80, sessions: 1 }]));
    expect(figure("Total words")).toBe("40");
    await waitFor(() => expect(xTicks()).toContain("09:00"));
  });

  test("a late answer for a period already left is dropped", async () => {
    const core = holdStats();
    render(<Dashboard />);
    await core.answer("week", stats("week", 900));
    fireEvent.click(period("Day"));
    fireEvent.click(period("Month"));
    await core.answer("month", stats("month", 31000));
    await core.answer("day", stats("day", 40));
    expect(period("Month").getAttribute("aria-pressed")).toBe("true");
    expect(figure("Total words")).toBe((31000).toLocaleString());
  });

  test("a failed fetch shows its text and keeps the last figures; the next answer clears it", async () => {
    const core = holdStats();
    render(<Dashboard />);
    await core.fail("week", "no auth session");
    expect(screen.getByRole("alert").textContent).toBe("no auth session");
    expect(figure("Total words")).toBe("0");
    expect(screen.getByText("No data for this period yet.")).toBeTruthy();

    fireEvent.click(period("Month"));
    await core.answer("month", stats("month", 500, weekPoints));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(period("Day"));
    await core.fail("day", "unauthorized (401)");
    expect(screen.getByRole("alert").textContent).toBe("unauthorized (401)");
    expect(figure("Total words")).toBe("500");
  });

  // In Ukrainian, where the singular and the other label differ (in English both read "Day streak").
  test.each([
    [0, "Днів поспіль", false],
    [1, "День поспіль", true],
    [2, "Днів поспіль", true],
  ])("a streak of %i reads %s with the flame lit: %s", async (streak, label, lit) => {
    await changeLanguage("uk");
    const core = holdStats();
    render(<Dashboard />);
    await core.answer("week", stats("week", 1, [], streak));
    const card = document.querySelector("[data-streak]")!;
    expect(card.textContent).toBe(`${streak}${label}`);
    expect(card.querySelector("svg")!.getAttribute("class")).toContain(lit ? "text-amber-400" : "text-text-tertiary");
  });
});

describe("the heat map", () => {
  test("is drawn at step 0 before its answer, then in the answer's colours; asked for 12 months", async () => {
    const heat = deferred<unknown>();
    bridge.answer = (call) => (call.name === "stats_fetch_heatmap" ? heat.promise : call.name === "stats_fetch" ? stats("week", 0) : null);
    render(<Dashboard />);
    expect(bridge.calls.filter((c) => c.name === "stats_fetch_heatmap").map((c) => c.args)).toEqual([{ months: 12 }]);
    const grid = screen.getByRole("img", { name: "Dictation activity heatmap, weeks across, days down" });
    expect(grid.getAttribute("width")).toBe("742");
    expect(grid.getAttribute("height")).toBe("98");
    const fills = () => new Set([...grid.querySelectorAll("rect")].map((r) => r.getAttribute("fill")));
    expect(fills()).toEqual(new Set(["oklch(26.9% 0 0)"]));

    const today = new Date();
    const date = `${today.getUTCFullYear()}-${String(today.getUTCMonth() + 1).padStart(2, "0")}-${String(today.getUTCDate()).padStart(2, "0")}`;
    await act(async () => heat.resolve({ days: [{ date, sessions: 8, words: 640 }] }));
    const cell = grid.querySelector(`rect[data-date="${date}"]`)!;
    expect(cell.getAttribute("fill")).toBe("oklch(69.6% 0.17 162.48)");
    expect(cell.querySelector("title")!.textContent).toBe(`${date} · 8 sessions · 640 words`);
    expect(screen.getByText("Less")).toBeTruthy();
  });

  test("a failed heat map read replaces the grid and its legend with the error", async () => {
    bridge.answer = (call) => {
      if (call.name === "stats_fetch_heatmap") throw "http: connection refused";
      return call.name === "stats_fetch" ? stats("week", 3) : null;
    };
    render(<Dashboard />);
    expect(await screen.findByText("http: connection refused")).toBeTruthy();
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.queryByText("Less")).toBeNull();
    expect(figure("Total words")).toBe("3");
  });
});
