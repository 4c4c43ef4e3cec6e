// The statistics screen's two reads. The figures of the period shown stay until the next period's answer
// replaces them; an answer for a period the user has already left is dropped, so the figures always belong to
// the period that is highlighted.
import { useEffect, useState } from "react";
import type { HeatmapResponse, StatsAggregate } from "../bindings";
import { commands } from "../ipc";
import { failureText } from "../shared/failures";

export type Period = "day" | "week" | "month";
export const PERIODS: readonly Period[] = ["day", "week", "month"];

export type StatsState = { data: StatsAggregate | null; error: string | null; loading: boolean };

export function useStats(period: Period): StatsState {
  const [state, setState] = useState<StatsState>({ data: null, error: null, loading: true });
  useEffect(() => {
    let current = true;
    setState((s) => ({ ...s, loading: true }));
    commands.statsFetch(period).then(
      (answer) => {
        if (!current) return;
        setState((s) =>
          answer.status === "ok"
            ? { data: answer.data, error: null, loading: false }
            : { data: s.data, error: answer.error, loading: false },
        );
      },
      (failure: unknown) => {
        if (current) setState((s) => ({ data: s.data, error: failureText(failure), loading: false }));
      },
    );
    return () => {
      current = false;
    };
  }, [period]);
  return state;
}

export const HEATMAP_MONTHS = 12;

export type HeatmapState = { data: HeatmapResponse | null; error: string | null };

export function useHeatmap(months: number = HEATMAP_MONTHS): HeatmapState {
  const [state, setState] = useState<HeatmapState>({ data: null, error: null });
  useEffect(() => {
    let current = true;
    commands.statsFetchHeatmap(months).then(
      (answer) => {
        if (!current) return;
        setState((s) => (answer.status === "ok" ? { data: answer.data, error: null } : { data: s.data, error: answer.error }));
      },
      (failure: unknown) => {
        if (current) setState((s) => ({ data: s.data, error: failureText(failure) }));
      },
    );
    return () => {
      current = false;
    };
  }, [months]);
  return state;
}
