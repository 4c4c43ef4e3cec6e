// The workflow editor: a dialog over the Workflows screen that edits a working copy of one workflow and hands
// the whole record to the screen's submit when the user saves. Its choices come from the model catalogue, the
// provider keys and the tone styles; its rules are in ./workingCopy.
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Language, WorkflowPayload } from "../../bindings";
import { useT, type TextKey } from "../../i18n";
import { Backdrop } from "../../shared/components/Backdrop";
import { useModelsStore } from "../../stores/models";
import { useToneStylesStore } from "../../stores/toneStyles";
import { customEndpointUrl } from "./providers";
import {
  BUILT_IN_TONE_STYLES,
  LANGUAGES,
  TARGET_LANGUAGES,
  TONE_STYLE_NONE,
  blankWorkflow,
  chooseSpeech,
  chooseTone,
  chooseToneStyle,
  chooseTranslate,
  explicitOf,
  keptProviderChoice,
  languageLabel,
  maySave,
  setTranslate,
  speechOptions,
  speechValue,
  submitted,
  toneChoices,
  toneShown,
  translateChoices,
  translateShown,
  type Choice,
  type SpeechGroup,
  type SpeechOption,
} from "./workingCopy";

export type EditorMode = { kind: "closed" } | { kind: "add" } | { kind: "edit"; workflow: WorkflowPayload };

export type WorkflowEditorProps = {
  mode: EditorMode;
  onClose: () => void;
  /** The store's save: true when the core stored the workflow. */
  onSubmit: (workflow: WorkflowPayload) => Promise<boolean>;
  /** The store's error while the editor is open. */
  error: string | null;
};

const SPEECH_GROUPS: readonly Exclude<SpeechGroup, "default">[] = ["local", "cloud", "byok", "current"];
const KNOWN_META = new Set(["localProfile", "cloudSelfHosted", "byokPaid", "custom"]);

const inputClass =
  "w-full rounded-md border border-text-tertiary/30 bg-surface-elevated px-2.5 py-1.5 text-sm text-text-primary outline-none focus:border-semantic-info";
const labelClass = "mb-1 block text-xs font-medium text-text-secondary";

function pillClass(pill: string): string {
  if (pill === "NEW") return "bg-semantic-success/15 text-semantic-success";
  if (pill === "Local") return "bg-semantic-info/15 text-semantic-info";
  return "bg-text-tertiary/20 text-text-secondary";
}

export function WorkflowEditor({ mode, onClose, onSubmit, error }: WorkflowEditorProps) {
  const t = useT();
  const catalog = useModelsStore((s) => s.catalog);
  const catalogError = useModelsStore((s) => s.catalogError);
  const catalogLoading = useModelsStore((s) => s.catalogLoading);
  const hasKey = useModelsStore((s) => s.hasKey);
  const [working, setWorking] = useState<WorkflowPayload>(blankWorkflow);
  const [saving, setSaving] = useState(false);
  const [openedFor, setOpenedFor] = useState<EditorMode | null>(null);
  const nameField = useRef<HTMLInputElement>(null);

  // A new opening replaces the working copy before anything is drawn from it.
  if (mode !== openedFor) {
    setOpenedFor(mode);
    if (mode.kind === "add") setWorking(blankWorkflow());
    else if (mode.kind === "edit") setWorking(mode.workflow);
  }

  useEffect(() => {
    if (mode.kind === "closed") return;
    void useModelsStore.getState().refreshCatalog();
    const frame = requestAnimationFrame(() => nameField.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [mode]);

  if (mode.kind === "closed") return null;

  const options = speechOptions(catalog?.stt ?? null, working.sttModel);
  const chosenValue = speechValue(working.sttModel);
  const chosen = options.find((o) => o.value === chosenValue && o.group !== "default") ?? null;
  const customUrl = customEndpointUrl(explicitOf(working.sttModel)?.provider);
  const metaText = (o: SpeechOption) => (KNOWN_META.has(o.metaKey) ? t(`workflows.editor.sttMeta.${o.metaKey}` as TextKey) : "");
  const canSave = maySave(working, saving);

  const tones = toneChoices(hasKey);
  const keptTone = keptProviderChoice(working.toneModel, tones);
  const translations = translateChoices(hasKey);
  const keptTranslate = keptProviderChoice(working.translateModel, translations);
  const translating = working.translateModel !== null;

  async function save() {
    if (!maySave(working, saving)) return;
    setSaving(true);
    let stored = false;
    try {
      stored = await onSubmit(submitted(working));
    } finally {
      setSaving(false);
    }
    if (stored) onClose();
  }

  const providerOptions = (choices: Choice[], kept: Choice | null, noKey: string) => (
    <>
      {choices.map((c) => (
        <option key={c.value} value={c.value} disabled={!c.available}>
          {c.available ? c.name : `${c.name} — ${noKey}`}
        </option>
      ))}
      {kept ? (
        <option key={`kept:${kept.value}`} value={kept.value}>
          {kept.name}
        </option>
      ) : null}
    </>
  );

  return (
    <Backdrop onDismiss={onClose} data-editor-layer>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="workflow-editor-title"
        className="flex max-h-full w-full max-w-lg flex-col gap-4 overflow-y-auto rounded-xl border border-text-tertiary/20 bg-surface-card p-5"
      >
        <h2 id="workflow-editor-title" className="text-base font-semibold text-text-primary">
          {mode.kind === "add" ? t("workflows.editor.addTitle") : t("workflows.editor.editTitle")}
        </h2>

        {error ? (
          <div role="alert" className="rounded-md border border-semantic-error/40 bg-semantic-error/10 px-3 py-2 text-sm text-semantic-error">
            {error}
          </div>
        ) : null}

        <Field label={t("workflows.editor.nameLabel")} id="workflow-name">
          <input
            id="workflow-name"
            ref={nameField}
            className={inputClass}
            value={working.displayName}
            placeholder={t("workflows.editor.namePlaceholder")}
            onChange={(e) => setWorking({ ...working, displayName: e.target.value })}
          />
        </Field>

        <Field label={t("workflows.editor.sourceLanguageLabel")} id="workflow-source-language">
          <select
            id="workflow-source-language"
            className={inputClass}
            value={working.sourceLanguage}
            onChange={(e) => setWorking({ ...working, sourceLanguage: e.target.value as Language })}
          >
            {withKept(LANGUAGES, working.sourceLanguage).map((l) => (
              <option key={l} value={l}>
                {languageLabel(l, t("workflows.editor.languageAuto"))}
              </option>
            ))}
          </select>
        </Field>

        {customUrl !== null ? (
          <div className="rounded-md border border-semantic-info/40 bg-semantic-info/10 px-3 py-2 text-sm text-semantic-info" data-custom-endpoint>
            {t("workflows.editor.customEndpointPreserved", { url: customUrl })}
          </div>
        ) : null}

        <Field label={t("workflows.editor.sttModelLabel")} id="workflow-stt-model">
          <select
            id="workflow-stt-model"
            className={inputClass}
            value={chosenValue}
            onChange={(e) => setWorking({ ...working, sttModel: chooseSpeech(options, e.target.value) })}
          >
            <option value="">{t("workflows.editor.defaultProvider")}</option>
            {SPEECH_GROUPS.map((group) => {
              const inGroup = options.filter((o) => o.group === group);
              if (inGroup.length === 0) return null;
              return (
                <optgroup key={group} label={t(`workflows.editor.sttGroups.${group}`)}>
                  {inGroup.map((o) => (
                    <option key={o.value} value={o.value}>
                      {metaText(o) ? `${o.name} — ${metaText(o)}` : o.name}
                    </option>
                  ))}
                </optgroup>
              );
            })}
          </select>
          {chosen ? (
            <div className="mt-1.5 flex flex-wrap items-center gap-1.5" data-stt-details>
              {chosen.pills.map((pill, i) => (
                <span key={i} className={`rounded px-1.5 py-0.5 text-[10px] font-semibold uppercase ${pillClass(pill)}`}>
                  {pill}
                </span>
              ))}
              {metaText(chosen) ? <span className="text-xs text-text-tertiary">{metaText(chosen)}</span> : null}
            </div>
          ) : null}
          {chosen?.reason ? (
            <p className="mt-1 text-xs text-semantic-warning" data-stt-reason={chosen.reason}>
              {chosen.reason === "needs_key"
                ? t("workflows.editor.sttModelNoKey")
                : chosen.reason === "no_engine"
                  ? t("workflows.editor.sttModelNoEngine")
                  : t("workflows.editor.sttModelUsesDefault")}
            </p>
          ) : null}
        </Field>

        {catalogError !== null ? (
          <p className="text-xs text-semantic-warning">{t("workflows.editor.sttCatalogUnavailable")}</p>
        ) : catalogLoading && catalog === null ? (
          <p className="text-xs text-text-tertiary">{t("workflows.editor.sttCatalogLoading")}</p>
        ) : null}

        <Field label={t("workflows.editor.toneProviderLabel")} id="workflow-tone-provider">
          <select
            id="workflow-tone-provider"
            className={inputClass}
            value={toneShown(working)}
            onChange={(e) => setWorking(chooseTone(working, e.target.value))}
          >
            {providerOptions(tones, keptTone, t("workflows.editor.toneProviderNoKeyWarning"))}
          </select>
        </Field>

        {working.toneStyleId !== TONE_STYLE_NONE ? (
          <Field label={t("workflows.editor.toneStyleLabel")} id="workflow-tone-style">
            <ToneStyleSelect value={working.toneStyleId} onChoose={(id) => setWorking(chooseToneStyle(working, id))} />
          </Field>
        ) : null}

        <fieldset className="flex flex-col gap-2">
          <legend className={labelClass}>{t("workflows.editor.translate.enable")}</legend>
          <label className="flex items-center gap-2 text-sm text-text-primary">
            <input type="checkbox" checked={translating} onChange={(e) => setWorking(setTranslate(working, e.target.checked))} />
            {t("workflows.editor.translate.enable")}
          </label>
          {translating ? (
            <>
              <Field label={t("workflows.editor.translate.provider")} id="workflow-translate-provider">
                <select
                  id="workflow-translate-provider"
                  className={inputClass}
                  value={translateShown(working)}
                  onChange={(e) => setWorking(chooseTranslate(working, e.target.value))}
                >
                  {providerOptions(translations, keptTranslate, t("workflows.editor.translate.providerNoKeyWarning"))}
                </select>
              </Field>
              <Field label={t("workflows.editor.translate.targetLanguage")} id="workflow-translate-target">
                <select
                  id="workflow-translate-target"
                  className={inputClass}
                  value={working.translateTargetLanguage ?? "english"}
                  onChange={(e) => setWorking({ ...working, translateTargetLanguage: e.target.value as Language })}
                >
                  {withKept(TARGET_LANGUAGES, working.translateTargetLanguage ?? "english").map((l) => (
                    <option key={l} value={l}>
                      {languageLabel(l, t("workflows.editor.languageAuto"))}
                    </option>
                  ))}
                </select>
              </Field>
            </>
          ) : null}
        </fieldset>

        <fieldset className="flex flex-col gap-2">
          <legend className={labelClass}>{t("workflows.editor.behaviourLabel")}</legend>
          <label className="flex items-center gap-2 text-sm text-text-primary">
            <input
              type="checkbox"
              checked={working.behaviorFlags.useDictionary}
              onChange={(e) => setWorking({ ...working, behaviorFlags: { ...working.behaviorFlags, useDictionary: e.target.checked } })}
            />
            {t("workflows.editor.useDictionaryLabel")}
          </label>
          <label className="flex items-center gap-2 text-sm text-text-primary">
            <input
              type="checkbox"
              checked={working.behaviorFlags.realtime}
              onChange={(e) => setWorking({ ...working, behaviorFlags: { ...working.behaviorFlags, realtime: e.target.checked } })}
            />
            {t("workflows.editor.realtimeLabel")}
          </label>
        </fieldset>

        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg border border-text-tertiary/30 bg-surface-elevated px-3 py-1.5 text-sm font-medium text-text-primary"
          >
            {t("common.cancel")}
          </button>
          <button
            type="button"
            onClick={() => void save()}
            disabled={!canSave}
            className="rounded-lg bg-text-primary px-3 py-1.5 text-sm font-medium text-surface-background disabled:opacity-40"
          >
            {saving ? t("common.saving") : t("common.save")}
          </button>
        </div>
      </div>
    </Backdrop>
  );
}

function Field({ label, id, children }: { label: string; id: string; children: ReactNode }) {
  return (
    <div>
      <label htmlFor={id} className={labelClass}>
        {label}
      </label>
      {children}
    </div>
  );
}

/** The offered values, and the stored one after them when none of them is it, so that it shows and stays. */
function withKept<T extends string>(offered: readonly T[], stored: string): T[] {
  return offered.includes(stored as T) ? [...offered] : [...offered, stored as T];
}

/** The tone styles a workflow can use; each showing reads the styles afresh. */
function ToneStyleSelect({ value, onChoose }: { value: string | null; onChoose: (id: string) => void }) {
  const t = useT();
  const styles = useToneStylesStore((s) => s.styles);

  useEffect(() => {
    void useToneStylesStore.getState().refresh();
  }, []);

  const custom = styles.filter((s) => s.source === "custom");
  const shown = value ?? "";
  const offered = shown === "" || custom.some((s) => s.id === shown) || (BUILT_IN_TONE_STYLES as readonly string[]).includes(shown);
  // A stored style this list does not offer (a server style, one since deleted) is shown and kept as it is.
  const keptName = offered ? null : (styles.find((s) => s.id === shown)?.display_name ?? shown);

  return (
    <select
      id="workflow-tone-style"
      aria-label={t("workflows.editor.toneStyleLabel")}
      className={inputClass}
      value={shown}
      onChange={(e) => onChoose(e.target.value)}
    >
      <option value="">{t("toneStyles.none")}</option>
      {custom.length > 0 ? (
        <optgroup label={t("toneStyles.custom")}>
          {custom.map((s) => (
            <option key={s.id} value={s.id}>
              {s.display_name}
            </option>
          ))}
        </optgroup>
      ) : null}
      <optgroup label={t("toneStyles.builtIn")}>
        {BUILT_IN_TONE_STYLES.map((id) => (
          <option key={id} value={id}>
            {t(`toneStyles.${id}`)}
          </option>
        ))}
      </optgroup>
      {keptName !== null ? (
        <optgroup label={t("workflows.editor.sttGroups.current")}>
          <option value={shown}>{keptName}</option>
        </optgroup>
      ) : null}
    </select>
  );
}
