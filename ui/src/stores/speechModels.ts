// The page's one view of the on-device speech models: the list the core reports, the progress of a download as
// its events arrive, the request running for each model and the last failure of each. The store outlives visits
// to the Models screen, so coming back during a download shows where it stands.
//
// The display rules below are plain functions of a model and the store's entries, so the screen and its tests
// read the same tables.
import { create } from "zustand";
import type { ModelDownloadProgressEvent, SpeechModelDto } from "../bindings";
import { commands, events, type CommandResult } from "../ipc";
import { failureText } from "../shared/failures";
import { pageListener } from "./pageListener";

/** An event's phase, or "pending": asked for by the page, no event yet. */
export type ProgressPhase = "pending" | "downloading" | "verifying" | "error" | (string & {});
export type ModelProgress = { percent: number; phase: ProgressPhase; error: string | null };
export type PendingKind = "download" | "activate" | "deactivate" | "delete";
export type DisplayState = "active" | "downloaded" | "verifying" | "downloading" | "needs_repair" | "download";
export type ModelAction =
  | "deactivate"
  | "activate"
  | "redownload"
  | "redownload_disabled"
  | "delete"
  | "download"
  | "download_disabled";
export type ModelNote = "upgrade" | "low_memory";

type ById<T> = Record<string, T>;

export interface SpeechModelsStore {
  models: SpeechModelDto[];
  /** Whether on-device recognition is offered at all; null until read. */
  available: boolean | null;
  progress: ById<ModelProgress>;
  pending: ById<PendingKind>;
  /** The number of the download request that owns a model's entries. */
  downloadGenerations: ById<number>;
  errors: ById<string>;
  catalogError: string | null;
  refresh(): Promise<void>;
  /** True when the core accepted the download; its progress then comes as events. */
  download(modelId: string): Promise<boolean>;
  activate(modelId: string): Promise<boolean>;
  deactivate(modelId: string): Promise<boolean>;
  remove(modelId: string): Promise<boolean>;
}

export function displayState(model: SpeechModelDto, progress: ModelProgress | undefined): DisplayState {
  if (model.status === "active") return "active";
  if (model.status === "downloaded") return "downloaded";
  if (progress?.phase === "verifying") return "verifying";
  if (progress?.phase === "downloading") return "downloading";
  if (model.status === "needs_repair") return "needs_repair";
  return "download";
}

const RUNNING_PHASES: readonly string[] = ["pending", "downloading", "verifying"];

/** Whether any model's download runs, as far as the page knows: the core takes one at a time. */
export function downloadRunning(progress: ById<ModelProgress>, pending: ById<PendingKind>): boolean {
  return (
    Object.values(progress).some((p) => RUNNING_PHASES.includes(p.phase)) ||
    Object.values(pending).some((kind) => kind === "download")
  );
}

export function actionsFor(state: DisplayState, running: boolean): ModelAction[] {
  switch (state) {
    case "active":
      return ["deactivate", "delete"];
    case "downloaded":
      return ["activate", "delete"];
    case "needs_repair":
      return [running ? "redownload_disabled" : "redownload", "delete"];
    case "download":
      return [running ? "download_disabled" : "download"];
    default:
      return [];
  }
}

export function notesFor(model: SpeechModelDto, state: DisplayState): ModelNote[] {
  const notes: ModelNote[] = [];
  if (model.upgradeRequired && (state === "download" || state === "needs_repair")) notes.push("upgrade");
  if (model.lowMemory) notes.push("low_memory");
  return notes;
}

function without<T>(map: ById<T>, id: string): ById<T> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

// Page-wide, outside the store: they describe the page's work, not what the screen shows.
let downloadCounter = 0;
let progressListening = false;
let progressRegistration: Promise<void> | null = null;

// The core activates a model after its download once the files are in place, which is after the "done" event
// and so after the list that event makes the store read. Without this the row would keep offering "Activate"
// for a model the core has since made active.
const followChanges = pageListener(
  "speech_models_changed",
  () => void useSpeechModelsStore.getState().refresh(),
  "speechModels: speech_models_changed",
);

export const useSpeechModelsStore = create<SpeechModelsStore>()((set, get) => {
  function onProgress(event: ModelDownloadProgressEvent): void {
    const id = event.model_id;
    if (event.phase === "done") {
      set((s) => ({
        progress: without(s.progress, id),
        pending: without(s.pending, id),
        downloadGenerations: without(s.downloadGenerations, id),
        errors: without(s.errors, id),
      }));
      void get().refresh();
      return;
    }
    const entry: ModelProgress = { percent: event.percent, phase: event.phase, error: event.error };
    if (event.phase === "error") {
      set((s) => ({
        progress: { ...s.progress, [id]: entry },
        errors: event.error ? { ...s.errors, [id]: event.error } : without(s.errors, id),
        pending: without(s.pending, id),
        downloadGenerations: without(s.downloadGenerations, id),
      }));
      return;
    }
    set((s) => ({ progress: { ...s.progress, [id]: entry } }));
  }

  /** One registration per page; callers that come while it runs wait for the same attempt. */
  function listenForProgress(): Promise<void> {
    if (progressListening) return Promise.resolve();
    if (progressRegistration) return progressRegistration;
    progressRegistration = events.modelDownloadProgressEvent
      .listen((e) => onProgress(e.payload))
      .then(() => {
        progressListening = true;
      })
      .finally(() => {
        // A failed attempt leaves nothing behind: the next caller tries again.
        progressRegistration = null;
      });
    return progressRegistration;
  }

  async function request(kind: Exclude<PendingKind, "download">, modelId: string, call: (id: string) => Promise<CommandResult<null, string>>) {
    set((s) => ({ errors: without(s.errors, modelId), pending: { ...s.pending, [modelId]: kind } }));
    try {
      const answer = await call(modelId);
      if (answer.status === "error") {
        set((s) => ({ errors: { ...s.errors, [modelId]: answer.error } }));
        return false;
      }
      await get().refresh();
      return true;
    } catch (failure) {
      set((s) => ({ errors: { ...s.errors, [modelId]: failureText(failure) } }));
      return false;
    } finally {
      set((s) => ({ pending: without(s.pending, modelId) }));
    }
  }

  return {
    models: [],
    available: null,
    progress: {},
    pending: {},
    downloadGenerations: {},
    errors: {},
    catalogError: null,

    async refresh() {
      try {
        let available = get().available;
        if (available === null) {
          available = await commands.speechLocalSttAvailable();
          set({ available });
        }
        if (!available) return;
        followChanges();
        await listenForProgress();
        const models = await commands.speechModels();
        set({ models, catalogError: null });
      } catch (failure) {
        set({ catalogError: failureText(failure) });
      }
    },

    async download(modelId) {
      // Awaited only when needed: with the listener in place the pending entry shows in the same frame as the press.
      if (!progressListening) {
        try {
          await listenForProgress();
        } catch (failure) {
          set((s) => ({ errors: { ...s.errors, [modelId]: failureText(failure) } }));
          return false;
        }
      }
      const generation = ++downloadCounter;
      set((s) => ({
        errors: without(s.errors, modelId),
        pending: { ...s.pending, [modelId]: "download" },
        downloadGenerations: { ...s.downloadGenerations, [modelId]: generation },
        progress: { ...s.progress, [modelId]: { percent: 0, phase: "pending", error: null } },
      }));
      let failure: string | null = null;
      try {
        const answer = await commands.speechDownload(modelId);
        if (answer.status === "error") failure = answer.error;
      } catch (thrown) {
        failure = failureText(thrown);
      }
      set((s) => {
        // An event (the end of the download, its failure) or a newer request has taken the entries over.
        if (s.downloadGenerations[modelId] !== generation) return {};
        if (failure === null) return { pending: without(s.pending, modelId) };
        return {
          pending: without(s.pending, modelId),
          downloadGenerations: without(s.downloadGenerations, modelId),
          progress: s.progress[modelId]?.phase === "pending" ? without(s.progress, modelId) : s.progress,
          errors: { ...s.errors, [modelId]: failure },
        };
      });
      return failure === null;
    },

    activate: (modelId) => request("activate", modelId, (id) => commands.speechSetActive(id)),
    deactivate: (modelId) => request("deactivate", modelId, (id) => commands.speechDeactivate(id)),
    remove: (modelId) => request("delete", modelId, (id) => commands.speechDelete(id)),
  };
});
