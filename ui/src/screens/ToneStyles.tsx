// The Tone styles screen: the styles synced from the server, read-only, and the user's own, which can be added,
// edited and deleted; a server style can be copied into the user's own.
import { Paintbrush, Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ToneStyleDto } from "../bindings";
import { useT } from "../i18n";
import { Backdrop } from "../shared/components/Backdrop";
import { ConfirmDialog, useConfirm } from "../shared/components/ConfirmDialog";
import { EmptyState } from "../shared/components/EmptyState";
import { useToneStylesStore } from "../stores/toneStyles";

export type ToneDialogMode =
  | { kind: "closed" }
  | { kind: "add" }
  | { kind: "edit"; style: ToneStyleDto }
  | { kind: "view"; style: ToneStyleDto };

/** Not in view mode, and both texts hold more than white space. */
export function mayStyleBeSaved(mode: ToneDialogMode, name: string, prompt: string): boolean {
  return mode.kind !== "view" && mode.kind !== "closed" && name.trim() !== "" && prompt.trim() !== "";
}

/** The record a save submits: a custom style, with an empty id when adding so that the core gives it one. */
export function styleToSubmit(mode: ToneDialogMode, name: string, prompt: string): ToneStyleDto {
  const edited = mode.kind === "edit" ? mode.style : null;
  return {
    id: edited?.id ?? "",
    display_name: name.trim(),
    prompt_text: prompt.trim(),
    icon_system_name: edited?.icon_system_name ?? null,
    source: "custom",
  };
}

/** A server style as a custom one not stored yet: a new id and " copy" after its name. */
export function duplicateStyle(style: ToneStyleDto): ToneStyleDto {
  return { ...style, id: crypto.randomUUID(), source: "custom", display_name: `${style.display_name} copy` };
}

export function ToneStyles() {
  const t = useT();
  const styles = useToneStylesStore((s) => s.styles);
  const error = useToneStylesStore((s) => s.error);
  const [mode, setMode] = useState<ToneDialogMode>({ kind: "closed" });
  const { confirm, dialogProps } = useConfirm();

  useEffect(() => {
    void useToneStylesStore.getState().refresh();
  }, []);

  const server = styles.filter((s) => s.source === "server");
  const custom = styles.filter((s) => s.source === "custom");

  async function askDelete(style: ToneStyleDto) {
    if (await confirm({ title: t("toneStyles.confirmDelete"), destructive: true })) {
      await useToneStylesStore.getState().remove(style.id);
    }
  }

  const iconButton = "rounded-md p-1.5 text-text-secondary hover:bg-surface-elevated hover:text-text-primary";

  return (
    <section className="flex min-h-full flex-col gap-4 p-6" aria-labelledby="tone-styles-title">
      <header className="flex items-start justify-between gap-4">
        <h1 id="tone-styles-title" className="text-xl font-semibold text-text-primary">
          {t("toneStyles.title")}
        </h1>
        <button
          type="button"
          onClick={() => setMode({ kind: "add" })}
          className="inline-flex shrink-0 items-center gap-1.5 rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background"
        >
          <Plus aria-hidden="true" className="h-4 w-4" />
          {t("toneStyles.addCustom")}
        </button>
      </header>

      {error ? (
        <p role="alert" className="text-xs text-semantic-error" data-store-error>
          {error}
        </p>
      ) : null}

      {server.length > 0 ? (
        <section aria-labelledby="server-styles-title" className="flex flex-col gap-2">
          <h2 id="server-styles-title" className="text-xs font-semibold uppercase tracking-wide text-text-tertiary">
            {t("toneStyles.serverStyles")}
          </h2>
          <ul className="flex flex-col gap-2">
            {server.map((s) => (
              <li key={s.id} data-style-id={s.id}>
                <button
                  type="button"
                  onClick={() => setMode({ kind: "view", style: s })}
                  className="flex w-full items-center gap-2 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3 text-left"
                >
                  <span className="min-w-0 flex-1 truncate text-sm text-text-primary">{s.display_name}</span>
                  <span
                    className="rounded bg-semantic-success/15 px-1.5 py-0.5 text-[10px] font-semibold uppercase text-semantic-success"
                    data-badge="synced"
                  >
                    {t("toneStyles.syncedBadge")}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}

      <section aria-labelledby="custom-styles-title" className="flex flex-1 flex-col gap-2">
        <h2 id="custom-styles-title" className="text-xs font-semibold uppercase tracking-wide text-text-tertiary">
          {t("toneStyles.custom")}
        </h2>
        {custom.length === 0 ? (
          <EmptyState icon={Paintbrush} title={t("toneStyles.empty.title")} description={t("toneStyles.empty.description")} />
        ) : (
          <ul className="flex flex-col gap-2">
            {custom.map((s) => (
              <li
                key={s.id}
                data-style-id={s.id}
                className="group flex items-center gap-2 rounded-lg border border-text-tertiary/20 bg-surface-card/40 px-4 py-3"
              >
                <span className="min-w-0 flex-1 truncate text-sm text-text-primary">{s.display_name}</span>
                <div className="flex gap-1 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
                  <button type="button" className={iconButton} aria-label={t("common.edit")} onClick={() => setMode({ kind: "edit", style: s })}>
                    <Pencil aria-hidden="true" className="h-4 w-4" />
                  </button>
                  <button type="button" className={iconButton} aria-label={t("common.delete")} onClick={() => void askDelete(s)}>
                    <Trash2 aria-hidden="true" className="h-4 w-4" />
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>

      <ToneStyleDialog mode={mode} onMode={setMode} />
      <ConfirmDialog {...dialogProps} />
    </section>
  );
}

function ToneStyleDialog({ mode, onMode }: { mode: ToneDialogMode; onMode: (mode: ToneDialogMode) => void }) {
  const t = useT();
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [saving, setSaving] = useState(false);
  const [openedFor, setOpenedFor] = useState<ToneDialogMode | null>(null);
  const nameField = useRef<HTMLInputElement>(null);

  if (mode !== openedFor) {
    setOpenedFor(mode);
    if (mode.kind === "add") {
      setName("");
      setPrompt("");
    } else if (mode.kind === "edit" || mode.kind === "view") {
      setName(mode.style.display_name);
      setPrompt(mode.style.prompt_text);
    }
  }

  const open = mode.kind !== "closed";
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => nameField.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open, mode]);

  if (mode.kind === "closed") return null;

  const viewing = mode.kind === "view";
  const canSave = mayStyleBeSaved(mode, name, prompt) && !saving;
  const close = () => onMode({ kind: "closed" });

  async function save() {
    if (!mayStyleBeSaved(mode, name, prompt) || saving) return;
    setSaving(true);
    let stored = false;
    try {
      stored = await useToneStylesStore.getState().save(styleToSubmit(mode, name, prompt));
    } finally {
      setSaving(false);
    }
    if (stored) close();
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save();
    }
  }

  const title = mode.kind === "add" ? t("toneStyles.dialog.addTitle") : mode.kind === "edit" ? t("toneStyles.dialog.editTitle") : t("toneStyles.dialog.viewTitle");
  const fieldClass =
    "w-full rounded-md border border-text-tertiary/30 bg-surface-elevated px-2.5 py-1.5 text-sm text-text-primary outline-none focus:border-semantic-info read-only:opacity-80";

  return (
    <Backdrop onDismiss={close} data-tone-dialog-layer>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="tone-style-dialog-title"
        onKeyDown={onKeyDown}
        className="flex w-full max-w-lg flex-col gap-4 rounded-xl border border-text-tertiary/20 bg-surface-card p-5"
      >
        <h2 id="tone-style-dialog-title" className="text-base font-semibold text-text-primary">
          {title}
        </h2>
        <div>
          <label htmlFor="tone-style-name" className="mb-1 block text-xs font-medium text-text-secondary">
            {t("toneStyles.dialog.name")}
          </label>
          <input
            id="tone-style-name"
            ref={nameField}
            className={fieldClass}
            value={name}
            readOnly={viewing}
            placeholder={t("toneStyles.namePlaceholder")}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <div>
          <label htmlFor="tone-style-prompt" className="mb-1 block text-xs font-medium text-text-secondary">
            {t("toneStyles.dialog.prompt")}
          </label>
          <textarea
            id="tone-style-prompt"
            rows={10}
            className={`${fieldClass} resize-y`}
            value={prompt}
            readOnly={viewing}
            placeholder={t("toneStyles.promptPlaceholder")}
            onChange={(e) => setPrompt(e.target.value)}
          />
        </div>
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={close}
            className="rounded-lg border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm font-medium text-text-primary"
          >
            {t("common.cancel")}
          </button>
          {mode.kind === "view" ? (
            <button
              type="button"
              onClick={() => onMode({ kind: "edit", style: duplicateStyle(mode.style) })}
              className="rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background"
            >
              {t("toneStyles.duplicateToMy")}
            </button>
          ) : (
            <button
              type="button"
              onClick={() => void save()}
              disabled={!canSave}
              className="rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background disabled:opacity-40"
            >
              {saving ? t("common.saving") : t("common.save")}
            </button>
          )}
        </div>
      </div>
    </Backdrop>
  );
}
