// The on-device speech models: one row per model the core lists, with what it can do now, the progress of its
// download and the last failure under it. The rules of what shows are the store's tables.
import { AlertTriangle } from "lucide-react";
import { useEffect } from "react";
import type { SpeechModelDto } from "../../bindings";
import { useT, type TextKey } from "../../i18n";
import {
  actionsFor,
  displayState,
  downloadRunning,
  notesFor,
  useSpeechModelsStore,
  type ModelAction,
  type ModelNote,
} from "../../stores/speechModels";
import { dangerButton, primaryButton, SectionHeading, secondaryButton } from "./looks";

const NOTE_TEXT: Record<ModelNote, TextKey> = {
  upgrade: "models.speechModels.upgradeNotice",
  low_memory: "models.speechModels.lowMemory",
};

// The order in which a row's buttons stand, whatever its state offers.
const BUTTON_ORDER = ["deactivate", "activate", "redownload", "delete", "download"] as const;
type ButtonKind = (typeof BUTTON_ORDER)[number];

function buttonOf(action: ModelAction): ButtonKind {
  if (action === "redownload_disabled") return "redownload";
  if (action === "download_disabled") return "download";
  return action;
}

export function SpeechModelsSection() {
  const t = useT();
  const available = useSpeechModelsStore((s) => s.available);
  const models = useSpeechModelsStore((s) => s.models);
  const catalogError = useSpeechModelsStore((s) => s.catalogError);

  useEffect(() => {
    void useSpeechModelsStore.getState().refresh();
  }, []);

  if (available === false) return null;

  return (
    <section className="flex flex-col gap-3" aria-labelledby="speech-models-title" data-section="speech-models">
      <SectionHeading id="speech-models-title" title={t("models.speechModels.title")} subtitle={t("models.speechModels.subtitle")} />
      {catalogError ? (
        <p role="alert" className="text-sm text-semantic-error">
          {catalogError}
        </p>
      ) : null}
      {available === null && models.length === 0 ? (
        <p className="text-sm text-text-tertiary">{t("models.speechModels.loading")}</p>
      ) : (
        <div className="flex flex-col gap-2">
          {models.map((m) => (
            <ModelRow key={m.id} model={m} />
          ))}
        </div>
      )}
    </section>
  );
}

function ModelRow({ model }: { model: SpeechModelDto }) {
  const t = useT();
  const progress = useSpeechModelsStore((s) => s.progress[model.id]);
  const pendingKind = useSpeechModelsStore((s) => s.pending[model.id]);
  const error = useSpeechModelsStore((s) => s.errors[model.id]);
  const running = useSpeechModelsStore((s) => downloadRunning(s.progress, s.pending));
  const store = useSpeechModelsStore.getState;

  const state = displayState(model, progress);
  const actions = actionsFor(state, running);
  const notes = notesFor(model, state);
  const busy = pendingKind !== undefined;
  const showsProgress = progress?.phase === "pending" || state === "downloading" || state === "verifying";
  const name = t("models.speechModels.parakeet.name");
  const hintId = `speech-model-hint-${model.id}`;
  const nameId = `speech-model-name-${model.id}`;
  const percent = Math.max(0, Math.min(100, progress?.percent ?? 0));

  const offered = new Map(actions.map((a) => [buttonOf(a), a] as const));

  function button(kind: ButtonKind, action: ModelAction) {
    const disabledVariant = action === "redownload_disabled" || action === "download_disabled";
    const idle = t(`models.speechModels.${kind}`);
    let working = false;
    let disabled = busy;
    let run: () => Promise<boolean>;
    let look = secondaryButton;
    switch (kind) {
      case "deactivate":
        working = busy;
        run = () => store().deactivate(model.id);
        break;
      case "activate":
        working = busy;
        look = primaryButton;
        run = () => store().activate(model.id);
        break;
      case "redownload":
        working = busy || running;
        disabled = busy || disabledVariant;
        run = () => store().download(model.id);
        break;
      case "delete":
        look = dangerButton;
        run = () => store().remove(model.id);
        break;
      case "download":
        working = busy || disabledVariant;
        disabled = busy || disabledVariant;
        look = primaryButton;
        run = () => store().download(model.id);
        break;
    }
    return (
      <button
        key={kind}
        type="button"
        className={look}
        disabled={disabled}
        // The name stays the idle text while the button reads "Working…", so it can always be found by it.
        aria-label={`${idle} ${name}`}
        data-action={kind}
        onClick={() => void run()}
      >
        {working ? t("models.speechModels.working") : idle}
      </button>
    );
  }

  return (
    <div
      role="group"
      aria-labelledby={nameId}
      aria-describedby={state === "needs_repair" ? hintId : undefined}
      aria-busy={busy || showsProgress}
      data-model-id={model.id}
      data-display-state={state}
      className="flex flex-col gap-2 rounded-lg border border-text-tertiary/20 bg-surface-card px-4 py-3"
    >
      <div className="flex items-center gap-2">
        <span id={nameId} className="text-sm font-semibold text-text-primary">
          {name}
        </span>
        {state === "active" ? (
          <span className="rounded-full bg-semantic-success/15 px-2 py-0.5 text-[11px] font-medium text-semantic-success" data-badge="active">
            {t("models.speechModels.active")}
          </span>
        ) : state === "needs_repair" ? (
          <span className="rounded-full bg-semantic-warning/15 px-2 py-0.5 text-[11px] font-medium text-semantic-warning" data-badge="needs-repair">
            {t("models.speechModels.needsRepair")}
          </span>
        ) : null}
      </div>
      <p className="text-xs text-text-tertiary">{t("models.speechModels.parakeet.meta")}</p>

      {notes.map((note) => (
        <p key={note} role="status" className="flex items-start gap-1.5 text-xs text-semantic-warning" data-note={note}>
          <AlertTriangle aria-hidden="true" className="mt-0.5 h-3.5 w-3.5 shrink-0" />
          {t(NOTE_TEXT[note])}
        </p>
      ))}

      {state === "needs_repair" ? (
        <p id={hintId} className="text-xs text-text-secondary">
          {t("models.speechModels.repairHint")}
        </p>
      ) : null}

      {showsProgress ? (
        <div className="flex flex-col gap-1" data-progress>
          <div className="flex justify-between text-xs text-text-secondary">
            <span>{state === "verifying" ? t("models.speechModels.verifying") : t("models.speechModels.downloading")}</span>
            <span data-percent>{`${percent}%`}</span>
          </div>
          <div
            role="progressbar"
            aria-label={name}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            className="h-1.5 w-full overflow-hidden rounded-full bg-surface-elevated"
          >
            <div
              className="h-full rounded-full bg-semantic-info transition-[width] duration-200 ease-out motion-reduce:transition-none"
              style={{ width: `${percent}%` }}
              data-progress-fill
            />
          </div>
        </div>
      ) : null}

      {error ? (
        <p role="alert" className="text-sm text-semantic-error" data-model-error>
          {error}
        </p>
      ) : null}

      {offered.size > 0 ? (
        <div className="flex flex-wrap gap-2">
          {BUTTON_ORDER.filter((kind) => offered.has(kind)).map((kind) => button(kind, offered.get(kind)!))}
        </div>
      ) : null}
    </div>
  );
}
