// The Home screen: a welcome panel with the engine's state and the user's hotkey, three figures over the latest
// dictations, and the five most recent of them.
import { Fragment, useEffect, useMemo, useState } from "react";
import { Sparkles } from "lucide-react";
import type { EngineState, HotkeyBinding } from "../bindings";
import { commands, useEngineState } from "../ipc";
import { useT } from "../i18n";
import { EmptyState } from "../shared/components/EmptyState";
import { StatCard } from "../shared/components/StatCard";
import { useTranscriptions } from "../shared/hooks/useTranscriptions";
import { homeFigures, keyCaps } from "./homeFigures";

const FIGURES_LIMIT = 50;
const RECENT_SHOWN = 5;

const PILL_CLASS: Record<EngineState, string> = {
  idle: "bg-surface-elevated text-text-secondary",
  recording: "bg-[#82181a66] text-red-200",
  processing: "bg-[#7b330666] text-amber-200",
  error: "bg-[#8b083699] text-rose-100",
};

const numberFormat = new Intl.NumberFormat();

function StatusPill({ state }: { state: EngineState }) {
  const t = useT();
  return (
    <span className={`inline-flex items-center gap-2 rounded-full px-3 py-1 text-xs font-medium ${PILL_CLASS[state]}`} data-status-pill={state}>
      <span aria-hidden="true" className="h-1.5 w-1.5 rounded-full bg-current" />
      {t(`home.status.${state}`)}
    </span>
  );
}

function Shortcut({ binding }: { binding: HotkeyBinding }) {
  const t = useT();
  return (
    <span className="inline-flex flex-wrap items-center gap-1.5 text-xs text-text-secondary">
      {t("home.shortcut")}
      {keyCaps(binding.trigger).map((cap, i) => (
        <Fragment key={i}>
          {i > 0 ? <span aria-hidden="true">+</span> : null}
          <kbd className="rounded-md border border-text-tertiary/30 bg-surface-elevated px-1.5 py-0.5 font-sans text-xs text-text-primary">
            {cap}
          </kbd>
        </Fragment>
      ))}
    </span>
  );
}

function useHotkey(): HotkeyBinding | null {
  const [binding, setBinding] = useState<HotkeyBinding | null>(null);
  useEffect(() => {
    let mounted = true;
    commands.hotkeyGetCurrent().then(
      (current) => {
        if (mounted) setBinding(current);
      },
      // Without it the welcome panel simply shows no shortcut.
      (failure: unknown) => console.warn("hotkey_get_current failed", failure),
    );
    return () => {
      mounted = false;
    };
  }, []);
  return binding;
}

export function Home() {
  const t = useT();
  const { state } = useEngineState();
  const binding = useHotkey();
  // A failed read keeps the list and the figures as they were; Home does not show the error.
  const { items } = useTranscriptions(FIGURES_LIMIT);
  const figures = useMemo(() => homeFigures(items), [items]);

  return (
    <div className="flex flex-col gap-6 p-8">
      <section className="flex flex-col gap-2 rounded-2xl bg-linear-to-br from-surface-card to-surface-background p-6">
        <h1 className="text-2xl font-semibold text-text-primary">{t("app.welcome")}</h1>
        <p className="text-sm text-text-secondary">{t("home.tagline")}</p>
        <div className="mt-2 flex flex-wrap items-center gap-3">
          <StatusPill state={state} />
          {binding ? <Shortcut binding={binding} /> : null}
        </div>
      </section>

      <div className="grid grid-cols-3 gap-4">
        <StatCard label={t("home.stats.totalWords")} value={numberFormat.format(figures.totalWords)} hint={t("home.stats.totalWordsHint")} />
        <StatCard label={t("home.stats.avgWpm")} value={numberFormat.format(figures.avgWpm)} hint={t("home.stats.avgWpmHint")} />
        <StatCard label={t("home.stats.sessions")} value={numberFormat.format(figures.sessions)} hint={t("home.stats.sessionsHint")} />
      </div>

      <section className="flex flex-col gap-3">
        <h2 className="text-xs font-semibold uppercase tracking-wide text-text-tertiary">{t("home.recent.title")}</h2>
        {items === null ? (
          <p className="text-sm text-text-secondary">{t("home.loading")}</p>
        ) : items.length === 0 ? (
          <EmptyState icon={Sparkles} title={t("home.empty.title")} description={t("home.empty.description")} />
        ) : (
          <ul className="flex flex-col gap-2">
            {items.slice(0, RECENT_SHOWN).map((item) => (
              <li key={item.id} className="flex flex-col gap-1 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3">
                <p className="line-clamp-2 text-sm text-text-primary">{item.formatted_text}</p>
                <time dateTime={item.created_at} className="text-[10px] uppercase text-text-tertiary">
                  {new Date(item.created_at).toLocaleString()}
                </time>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
