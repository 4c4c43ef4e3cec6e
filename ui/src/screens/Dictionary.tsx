// The Dictionary screen: vocabulary entries, a spoken text and an optional replacement, applied to every
// dictation.
import { useState } from "react";
import { BookOpen, Pencil, Plus, Trash } from "lucide-react";
import { useT } from "../i18n";
import { ConfirmDialog, useConfirm } from "../shared/components/ConfirmDialog";
import { useDictionary } from "../stores/dictionary";
import { EditorDialog, Field, inputClass } from "./collection/EditorDialog";
import { entrySavable, entryValues } from "./collection/drafts";
import { AddButton, Card, ErrorLine, IconButton, ListArea, ScreenHeader } from "./collection/parts";
import { useEditorSave } from "./collection/useEditorSave";
import { useFirstFieldFocus } from "./collection/useFirstFieldFocus";

export type DictionaryEditorMode =
  | null
  | { kind: "add" }
  | { kind: "edit"; id: string; text: string; replacement: string | null };

type Save = (text: string, replacement: string | null) => Promise<boolean>;

export function Dictionary() {
  const t = useT();
  const dictionary = useDictionary();
  const [mode, setMode] = useState<DictionaryEditorMode>(null);
  const { confirm, dialogProps } = useConfirm();

  const remove = async (id: string) => {
    if (await confirm({ title: t("dictionary.confirmDelete"), destructive: true })) {
      await dictionary.remove(id);
    }
  };

  const save: Save | null =
    mode === null
      ? null
      : mode.kind === "add"
        ? dictionary.add
        : (text, replacement) => dictionary.edit(mode.id, text, replacement);

  return (
    <section className="flex flex-col gap-4 p-8">
      <ScreenHeader
        title={t("sidebar.dictionary")}
        subtitle={t("dictionary.subtitle")}
        action={<AddButton icon={Plus} label={t("dictionary.addEntry")} onClick={() => setMode({ kind: "add" })} />}
      />
      <ErrorLine error={dictionary.error} />
      <ListArea
        items={dictionary.items}
        empty={{ icon: BookOpen, title: t("dictionary.empty.title"), description: t("dictionary.empty.description") }}
        render={(e) => (
          <Card key={e.id}>
            <div className="flex items-center gap-2">
              <p className="min-w-0 truncate text-sm text-text-primary">
                <span>{e.text}</span>
                {e.replacement ? (
                  <>
                    <span className="text-text-tertiary"> → </span>
                    {e.replacement}
                  </>
                ) : null}
              </p>
              <span className="ml-auto flex shrink-0 gap-1">
                <IconButton
                  hidden
                  icon={Pencil}
                  label={t("common.edit")}
                  onClick={() => setMode({ kind: "edit", id: e.id, text: e.text, replacement: e.replacement })}
                />
                <IconButton hidden icon={Trash} label={t("common.delete")} onClick={() => void remove(e.id)} />
              </span>
            </div>
          </Card>
        )}
      />
      {mode !== null && save !== null && (
        <EntryEditor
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

function EntryEditor({
  mode,
  save,
  onClose,
}: {
  mode: Exclude<DictionaryEditorMode, null>;
  save: Save;
  onClose: () => void;
}) {
  const t = useT();
  const [text, setText] = useState(mode.kind === "edit" ? mode.text : "");
  const [replacement, setReplacement] = useState(mode.kind === "edit" ? (mode.replacement ?? "") : "");
  const textRef = useFirstFieldFocus<HTMLInputElement>();
  const { saving, run } = useEditorSave(onClose);
  const fields = { text, replacement };

  return (
    <EditorDialog
      title={t(mode.kind === "add" ? "dictionary.dialog.addTitle" : "dictionary.dialog.editTitle")}
      width="max-w-md"
      canSave={entrySavable(fields)}
      saving={saving}
      onClose={onClose}
      onSave={() => {
        const v = entryValues(fields);
        void run(() => save(v.text, v.replacement));
      }}
    >
      <Field label={t("dictionary.dialog.text")}>
        <input
          ref={textRef}
          className={inputClass}
          value={text}
          placeholder={t("dictionary.dialog.textPlaceholder")}
          onChange={(e) => setText(e.target.value)}
        />
      </Field>
      <Field label={t("dictionary.dialog.replacement")}>
        <input
          className={inputClass}
          value={replacement}
          placeholder={t("dictionary.dialog.replacementPlaceholder")}
          onChange={(e) => setReplacement(e.target.value)}
        />
      </Field>
    </EditorDialog>
  );
}
