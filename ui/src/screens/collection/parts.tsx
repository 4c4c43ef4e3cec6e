// The pieces the list screens (History, Snippets, Dictionary) share: the header, the error line, the list area
// with its loading and empty states, and a card's hover-revealed icon buttons.
import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { EmptyState } from "../../shared/components/EmptyState";
import { useT } from "../../i18n";

export function ScreenHeader({ title, subtitle, action }: { title: string; subtitle: string; action?: ReactNode }) {
  return (
    <header className="flex items-start justify-between gap-4">
      <div className="flex flex-col gap-1">
        <h1 className="text-xl font-semibold text-text-primary">{title}</h1>
        <p className="text-xs text-text-tertiary">{subtitle}</p>
      </div>
      {action}
    </header>
  );
}

/** The core's error text, shown while the screen's hook holds one. */
export function ErrorLine({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <p role="alert" className="text-xs text-rose-400">
      {error}
    </p>
  );
}

type Empty = { icon: LucideIcon; title: string; description: string };

/** The list, or the loading text before the first answer, or the empty panel for an empty list. */
export function ListArea<T>({
  items,
  empty,
  render,
}: {
  items: readonly T[] | null;
  empty: Empty;
  render: (item: T) => ReactNode;
}) {
  const t = useT();
  if (items === null) return <p className="text-sm text-text-secondary">{t("home.loading")}</p>;
  if (items.length === 0) {
    return <EmptyState icon={empty.icon} title={empty.title} description={empty.description} />;
  }
  return <ul className="flex flex-col gap-2">{items.map(render)}</ul>;
}

/** A record's card; its buttons of class "card-action" show only while the pointer is over it. */
export function Card({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <li
      aria-label={label}
      className="group rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3"
    >
      {children}
    </li>
  );
}

export function IconButton({
  icon: Icon,
  label,
  onClick,
  hidden = false,
}: {
  icon: LucideIcon;
  label: string;
  onClick: () => void;
  /** Hidden until the pointer is over the card (or the button has the keyboard focus). */
  hidden?: boolean;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={`shrink-0 rounded-md p-1.5 text-text-tertiary hover:bg-surface-elevated hover:text-text-primary ${
        hidden ? "opacity-0 group-hover:opacity-100 focus-visible:opacity-100" : ""
      }`}
    >
      <Icon size={14} aria-hidden="true" />
    </button>
  );
}

/** The header's button that opens an editor in add mode. */
export function AddButton({ icon: Icon, label, onClick }: { icon: LucideIcon; label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="inline-flex shrink-0 items-center gap-1.5 rounded-md bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background"
    >
      <Icon size={14} aria-hidden="true" />
      {label}
    </button>
  );
}
