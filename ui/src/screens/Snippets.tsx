// The Snippets screen: named text blocks that the user inserts by voice, each synchronised with the service or
// kept on this device only.
import { useState } from "react";
import { Lock, Pencil, Plus, Scissors, Trash } from "lucide-react";
import type { SnippetDto } from "../bindings";
import { useT } from "../i18n";
import { ConfirmDialog, useConfirm } from "../shared/components/ConfirmDialog";
import { useSnippets } from "../stores/snippets";
import { EditorDialog, Field, inputClass } from "./collection/EditorDialog";
import { snippetSavable, snippetValues } from "./collection/drafts";
import { AddButton, Card, ErrorLine, IconButton, ListArea, ScreenHeader } from "./collection/parts";
import { useEditorSave } from "./collection/useEditorSave";
import { useFirstFieldFocus } from "./collection/useFirstFieldFocus";

export type SnippetEditorMode =
  | null
  | { kind: "add" }
  | { kind: "edit"; id: string; name: string; content: string; localOnly: boolean };

type Save = (name: string, content: string, localOnly: boolean) => Promise<boolean>;

export function Snippets() {
  const t = useT();
  const snippets = useSnippets();
  const [mode, setMode] = useState<SnippetEditorMode>(null);
  const { confirm, dialogProps } = useConfirm();

  const remove = async (s: SnippetDto) => {
    if (await confirm({ title: t("snippets.confirmDelete"), destructive: true })) {
      await snippets.remove(s.id, s.local_only);
    }
  };

  const save: Save | null =
    mode === null
      ? null
      : mode.kind === "add"
        ? snippets.add
        : (name, content, localOnly) => snippets.edit(mode.id, name, content, localOnly);

  return (
    <section className="flex flex-col gap-4 p-8">
      <ScreenHeader
        title={t("sidebar.snippets")}
        subtitle={t("snippets.subtitle")}
        action={<AddButton icon={Plus} label={t("snippets.addEntry")} onClick={() => setMode({ kind: "add" })} />}
      />
      <ErrorLine error={snippets.error} />
      <ListArea
        items={snippets.items}
        empty={{ icon: Scissors, title: t("snippets.empty.title"), description: t("snippets.empty.description") }}
        render={(s) => (
          <Card key={s.id}>
            <div className="flex items-center gap-2">
              <span className="min-w-0 truncate text-sm font-medium text-text-primary">{s.name}</span>
              {s.local_only && (
                <span
                  title={t("snippets.localOnlyBadgeHint")}
                  className="inline-flex shrink-0 items-center gap-1 rounded-full bg-surface-elevated px-2 py-0.5 text-[10px] text-text-secondary"
                >
                  <Lock size={10} aria-hidden="true" />
                  {t("snippets.localOnlyBadge")}
                </span>
              )}
              <span className="ml-auto flex shrink-0 gap-1">
                <IconButton
                  hidden
                  icon={Pencil}
                  label={t("common.edit")}
                  onClick={() =>
                    setMode({ kind: "edit", id: s.id, name: s.name, content: s.content, localOnly: s.local_only })
                  }
                />
                <IconButton hidden icon={Trash} label={t("common.delete")} onClick={() => void remove(s)} />
              </span>
            </div>
            <p className="mt-1 line-clamp-3 whitespace-pre-line text-xs text-text-secondary">{s.content}</p>
          </Card>
        )}
      />
      {mode !== null && save !== null && (
        <SnippetEditor
          // A fresh editor (fields, focus, saving) for every opening.
          key={mode.kind === "edit" ? `edit:${mode.id}` : "add"}
          mode={mode}
          save={save}
          onClose={() => setMode(null)}
        />
      )}
      <ConfirmDialog {...dialogProps} />
    </section>
  );
}

function SnippetEditor({
  mode,
  save,
  onClose,
}: {
  mode: Exclude<SnippetEditorMode, null>;
  save: Save;
  onClose: () => void;
}) {
  const t = useT();
  const [name, setName] = useState(mode.kind === "edit" ? mode.name : "");
  const [content, setContent] = useState(mode.kind === "edit" ? mode.content : "");
  const [localOnly, setLocalOnly] = useState(mode.kind === "edit" ? mode.localOnly : false);
  const nameRef = useFirstFieldFocus<HTMLInputElement>();
  const { saving, run } = useEditorSave(onClose);
  const fields = { name, content, localOnly };

  return (
    <EditorDialog
      title={t(mode.kind === "add" ? "snippets.dialog.addTitle" : "snippets.dialog.editTitle")}
      width="max-w-lg"
      canSave={snippetSavable(fields)}
      saving={saving}
      onClose={onClose}
      onSave={() => {
        const v = snippetValues(fields);
        void run(() => save(v.name, v.content, v.localOnly));
      }}
    >
      <Field label={t("snippets.dialog.name")}>
        <input
          ref={nameRef}
          className={inputClass}
          value={name}
          placeholder={t("snippets.dialog.namePlaceholder")}
          onChange={(e) => setName(e.target.value)}
        />
      </Field>
      <Field label={t("snippets.dialog.content")}>
        <textarea
          rows={5}
          className={`${inputClass} resize-y`}
          value={content}
          placeholder={t("snippets.dialog.contentPlaceholder")}
          onChange={(e) => setContent(e.target.value)}
        />
      </Field>
      <label className="flex items-start gap-2 text-sm text-text-primary">
        <input
          type="checkbox"
          className="mt-0.5"
          checked={localOnly}
          onChange={(e) => setLocalOnly(e.target.checked)}
        />
        <span className="flex flex-col gap-0.5">
          {t("snippets.dialog.localOnly")}
          <span className="text-xs text-text-tertiary">{t("snippets.dialog.localOnlyHint")}</span>
        </span>
      </label>
    </EditorDialog>
  );
}
