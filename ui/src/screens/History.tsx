// The History screen: the most recent dictations with search, details, copy, delete, and a clean-up of every
// record older than a month.
import { useMemo, useState } from "react";
import { ChevronDown, ChevronRight, Clock, Copy, Search, Trash } from "lucide-react";
import type { TranscriptionDto } from "../bindings";
import { useT } from "../i18n";
import { ConfirmDialog, useConfirm } from "../shared/components/ConfirmDialog";
import { useTranscriptions } from "../shared/hooks/useTranscriptions";
import { Card, ErrorLine, IconButton, ListArea, ScreenHeader } from "./collection/parts";
import { filterTranscriptions, historySections, metaLine } from "./history/records";

export const HISTORY_LIMIT = 200;
export const CLEAR_OLDER_DAYS = 30;

/** Writes a text to the system clipboard through the web view; a refused write is ignored. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Nothing to tell the user: the text is still on screen to select by hand.
  }
}

export function History() {
  const t = useT();
  const { items, error, refresh, deleteById, deleteOlderThanDays } = useTranscriptions(HISTORY_LIMIT);
  const [search, setSearch] = useState("");
  const [openId, setOpenId] = useState<string | null>(null);
  const { confirm, dialogProps } = useConfirm();
  const days = CLEAR_OLDER_DAYS;

  const shown = useMemo(() => (items === null ? null : filterTranscriptions(items, search)), [items, search]);
  const searching = search !== "";

  const clearOlder = async () => {
    const yes = await confirm({
      title: t("history.confirmClearOlder", { days }),
      body: t("history.clearOlderBody", { days }),
      confirmLabel: t("history.clearOlder", { days }),
      destructive: true,
    });
    if (!yes) return;
    await deleteOlderThanDays(days);
    // Read again whatever the delete answered, so the list is current.
    await refresh();
  };

  return (
    <section className="flex flex-col gap-4 p-8">
      <ScreenHeader title={t("sidebar.history")} subtitle={t("history.subtitle", { limit: HISTORY_LIMIT })} />
      <div className="flex items-center gap-2">
        <label className="flex flex-1 items-center gap-2 rounded-md border border-text-tertiary/30 bg-surface-card/40 px-3 py-1.5">
          <Search size={14} aria-hidden="true" className="text-text-tertiary" />
          <input
            type="search"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t("history.searchPlaceholder")}
            className="w-full bg-transparent text-sm text-text-primary placeholder:text-text-tertiary focus:outline-none"
          />
        </label>
        <button
          type="button"
          disabled={items === null || items.length === 0}
          onClick={() => void clearOlder()}
          className="inline-flex shrink-0 items-center gap-1.5 rounded-md border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm text-text-primary disabled:opacity-40"
        >
          <Trash size={14} aria-hidden="true" />
          {t("history.clearOlder", { days })}
        </button>
      </div>
      <ErrorLine error={error} />
      <ListArea
        items={shown}
        empty={
          searching
            ? { icon: Clock, title: t("history.empty.searchTitle"), description: t("history.empty.searchDescription") }
            : { icon: Clock, title: t("history.empty.title"), description: t("history.empty.description") }
        }
        render={(r) => (
          <HistoryCard
            key={r.id}
            record={r}
            open={openId === r.id}
            onToggle={() => setOpenId((current) => (current === r.id ? null : r.id))}
            onDelete={() => void deleteById(r.id)}
          />
        )}
      />
      <ConfirmDialog {...dialogProps} />
    </section>
  );
}

function HistoryCard({
  record,
  open,
  onToggle,
  onDelete,
}: {
  record: TranscriptionDto;
  open: boolean;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const t = useT();
  const detailId = `history-detail-${record.id}`;
  const Chevron = open ? ChevronDown : ChevronRight;
  return (
    <Card>
      <div className="flex items-start gap-2">
        <button
          type="button"
          onClick={onToggle}
          aria-expanded={open}
          aria-controls={detailId}
          aria-label={t("history.expandAria")}
          className="flex min-w-0 flex-1 items-start gap-2 text-left"
        >
          <Chevron size={14} aria-hidden="true" className="mt-0.5 shrink-0 text-text-tertiary" />
          <span className={`min-w-0 text-sm text-text-primary ${open ? "whitespace-pre-wrap [overflow-wrap:anywhere]" : "line-clamp-2"}`}>
            {record.formatted_text}
          </span>
        </button>
        <IconButton hidden icon={Trash} label={t("history.deleteAria")} onClick={onDelete} />
      </div>
      {open && (
        <div id={detailId} className="mt-3 flex flex-col gap-3">
          {historySections(record).map((s) => (
            <div key={s.kind} data-section={s.kind} className="flex flex-col gap-1">
              <div className="flex items-center justify-between">
                <span className="text-[10px] uppercase tracking-wide text-text-tertiary">
                  {t(`history.section.${s.kind}`)}
                </span>
                <IconButton icon={Copy} label={t("history.copyAria")} onClick={() => void copyText(s.text)} />
              </div>
              <p className="whitespace-pre-wrap text-sm text-text-secondary [overflow-wrap:anywhere]">{s.text}</p>
            </div>
          ))}
        </div>
      )}
      <p className="mt-2 text-[10px] uppercase text-text-tertiary">{metaLine(record)}</p>
    </Card>
  );
}
