// The application frame: the sidebar with the screens grouped by purpose and the engine's state at its foot,
// and the content area with the matched screen. It applies the stored theme and follows the tray's "navigate".
import { useEffect } from "react";
import type { LucideIcon } from "lucide-react";
import { BookOpen, ChartColumn, Clock, Download, House, Layers, Mic, Paintbrush, Scissors, Settings } from "lucide-react";
import { NavLink, Outlet, useNavigate } from "react-router";
import { listen, type UnlistenFn } from "../ipc";
import { useT, type TextKey } from "../i18n";
import { useTheme } from "../shared/hooks/useTheme";
import { EngineStateDot } from "./EngineStateDot";

type Entry = { path: string; icon: LucideIcon; text: TextKey };
type Group = { label: TextKey | null; entries: Entry[] };

export const SIDEBAR: { top: Group[]; bottom: Group } = {
  top: [
    {
      label: "sidebar.section.work",
      entries: [
        { path: "/", icon: House, text: "sidebar.home" },
        { path: "/history", icon: Clock, text: "sidebar.history" },
        { path: "/snippets", icon: Scissors, text: "sidebar.snippets" },
        { path: "/dictionary", icon: BookOpen, text: "sidebar.dictionary" },
        { path: "/dashboard", icon: ChartColumn, text: "sidebar.dashboard" },
        { path: "/microphone", icon: Mic, text: "sidebar.microphone" },
      ],
    },
    {
      label: "sidebar.section.customize",
      entries: [
        { path: "/workflows", icon: Layers, text: "sidebar.workflows" },
        { path: "/tones", icon: Paintbrush, text: "sidebar.tones" },
        { path: "/models", icon: Download, text: "sidebar.models" },
      ],
    },
  ],
  bottom: { label: null, entries: [{ path: "/settings", icon: Settings, text: "sidebar.settings" }] },
};

/** The content area's placeholder while a screen loaded on first use is not ready. */
export function ScreenLoading() {
  return <div className="flex h-full items-center justify-center text-sm text-text-secondary">…</div>;
}

function SidebarGroup({ group }: { group: Group }) {
  const t = useT();
  return (
    <nav className="flex flex-col gap-0.5" aria-label={group.label ? t(group.label) : undefined}>
      {group.label ? (
        <span className="px-2 pb-1 text-[10px] font-semibold uppercase text-text-tertiary">{t(group.label)}</span>
      ) : null}
      {group.entries.map(({ path, icon: Icon, text }) => (
        <NavLink
          key={path}
          to={path}
          // Home owns only "/" itself; every other entry also stays lit on the paths below it.
          end={path === "/"}
          className={({ isActive }) =>
            `flex items-center gap-2 rounded-md px-2 py-1.5 text-sm transition-colors ${
              isActive ? "bg-surface-elevated text-text-primary" : "text-text-secondary hover:bg-surface-card"
            }`
          }
        >
          <Icon aria-hidden="true" className="h-4 w-4 shrink-0" />
          {t(text)}
        </NavLink>
      ))}
    </nav>
  );
}

/** Follows the tray's "navigate" while the frame is mounted. */
function useNavigateEvent(): void {
  const navigate = useNavigate();
  useEffect(() => {
    let mounted = true;
    let remove: UnlistenFn | null = null;
    listen<unknown>("navigate", (event) => {
      if (typeof event.payload === "string") void navigate(event.payload);
    }).then(
      (unlisten) => {
        // Unmounted before the registration completed: it goes as soon as it exists.
        if (mounted) remove = unlisten;
        else unlisten();
      },
      (failure: unknown) => console.warn("navigate listen failed", failure),
    );
    return () => {
      mounted = false;
      remove?.();
    };
  }, [navigate]);
}

export function Frame() {
  const t = useT();
  useTheme();
  useNavigateEvent();
  return (
    <div className="flex h-full">
      <aside className="flex w-56 shrink-0 flex-col gap-4 border-r border-text-tertiary/20 bg-surface-background p-3" data-sidebar>
        <span className="px-2 text-lg font-semibold text-text-primary">{t("app.title")}</span>
        {SIDEBAR.top.map((group) => (
          <SidebarGroup key={group.label} group={group} />
        ))}
        <div className="flex-1" />
        <SidebarGroup group={SIDEBAR.bottom} />
        <div className="border-t border-text-tertiary/20 px-2 pt-3">
          <EngineStateDot />
        </div>
      </aside>
      <main className="min-w-0 flex-1 overflow-auto">
        <Outlet />
      </main>
    </div>
  );
}
