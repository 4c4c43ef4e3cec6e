// The dialog in which the user adds an OpenAI-compatible endpoint or changes one: its address, an optional label
// and key, and the model, picked from the endpoint's own list or typed. The address is checked here before any
// call, so a refused one never reaches the core. A stored key is never shown: the key field starts empty, and
// left empty when editing it keeps the stored key.
import { AlertTriangle, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { CustomEndpointDto } from "../../bindings";
import { useT } from "../../i18n";
import { endpointAddressAllowed, useCustomEndpointsStore } from "../../stores/customEndpoints";
import { dangerButton, inputClass, labelClass, ModalFrame, primaryButton, secondaryButton } from "./looks";

type Discovery = { kind: "idle" } | { kind: "discovering" } | { kind: "done"; ids: string[] } | { kind: "error" };

/** What the save sends: trimmed texts, and none for a blank label or key. */
export function endpointSubmission(fields: { url: string; model: string; label: string; key: string }) {
  const label = fields.label.trim();
  const key = fields.key.trim();
  return { url: fields.url.trim(), modelId: fields.model.trim(), label: label === "" ? null : label, apiKey: key === "" ? null : key };
}

export function EndpointDialog({ editing, onClose }: { editing: CustomEndpointDto | null; onClose: () => void }) {
  const t = useT();
  const [url, setUrl] = useState(editing?.url ?? "");
  const [label, setLabel] = useState(editing?.label ?? "");
  const [key, setKey] = useState("");
  const [discovered, setDiscovered] = useState(editing?.model_id ?? "");
  const [manual, setManual] = useState(editing?.model_id ?? "");
  const [discovery, setDiscovery] = useState<Discovery>({ kind: "idle" });
  const [urlError, setUrlError] = useState<string | null>(null);
  const [modelError, setModelError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // A discovery or a write still running when the dialog closes is not cancelled; its answer is dropped.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const store = useCustomEndpointsStore.getState;
  const listed = discovery.kind === "done" && discovery.ids.length > 0 ? discovery.ids : null;
  const chosen = listed ? discovered : manual;
  const discovering = discovery.kind === "discovering";
  const canSave = !saving && url.trim() !== "" && chosen.trim() !== "";
  const titleId = "endpoint-dialog-title";

  async function discover() {
    if (!endpointAddressAllowed(url)) {
      setUrlError(t("models.customEndpoints.errorUrl"));
      return;
    }
    setUrlError(null);
    setDiscovery({ kind: "discovering" });
    const typedKey = key.trim();
    const ids = await store().discover(url.trim(), typedKey === "" ? null : typedKey);
    if (!open.current) return;
    if (ids === null) {
      setDiscovery({ kind: "error" });
      return;
    }
    setDiscovery({ kind: "done", ids });
    // The list replaces a saved model: the user picks it again from what the endpoint offers now.
    setDiscovered(ids[0] ?? "");
  }

  async function save() {
    setUrlError(null);
    setModelError(null);
    setSaveError(null);
    if (!endpointAddressAllowed(url)) {
      setUrlError(t("models.customEndpoints.errorUrl"));
      return;
    }
    if (chosen.trim() === "") {
      setModelError(t("models.customEndpoints.errorModel"));
      return;
    }
    const sent = endpointSubmission({ url, model: chosen, label, key });
    setSaving(true);
    let saved = false;
    try {
      saved = await store().save(sent.url, sent.modelId, sent.label, sent.apiKey);
    } finally {
      if (open.current) setSaving(false);
    }
    if (!open.current) return;
    if (saved) onClose();
    else setSaveError(t("models.customEndpoints.errorSave"));
  }

  async function remove() {
    if (!editing) return;
    setDeleteError(null);
    const removed = await store().remove(editing.url);
    if (!open.current) return;
    // An endpoint (or its key) the core could not remove is still there: the dialog stays and says why.
    if (removed) onClose();
    else setDeleteError(store().error ?? "");
  }

  return (
    <ModalFrame titleId={titleId} onClose={onClose}>
      <h2 id={titleId} className="text-base font-semibold text-text-primary">
        {editing ? t("models.customEndpoints.title") : t("models.customEndpoints.add")}
      </h2>

      <div>
        <label htmlFor="endpoint-url" className={labelClass}>
          {t("models.customEndpoints.urlLabel")}
        </label>
        <input
          id="endpoint-url"
          className={inputClass}
          value={url}
          placeholder={t("models.customEndpoints.urlPlaceholder")}
          disabled={editing !== null}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => {
            setUrl(e.target.value);
            setUrlError(null);
          }}
        />
        {urlError ? (
          <p role="alert" className="mt-1 flex items-center gap-1.5 text-xs text-semantic-error" data-url-error>
            <AlertTriangle aria-hidden="true" className="h-3.5 w-3.5" />
            {urlError}
          </p>
        ) : null}
      </div>

      <div>
        <label htmlFor="endpoint-label" className={labelClass}>
          {t("models.customEndpoints.labelLabel")}
        </label>
        <input id="endpoint-label" className={inputClass} value={label} onChange={(e) => setLabel(e.target.value)} />
      </div>

      <div>
        <label htmlFor="endpoint-key" className={labelClass}>
          {t("models.customEndpoints.keyLabel")}
        </label>
        <input
          id="endpoint-key"
          type="password"
          className={inputClass}
          value={key}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => setKey(e.target.value)}
        />
      </div>

      <div className="flex flex-col gap-1">
        <div className="flex items-center justify-between">
          <label htmlFor="endpoint-model" className="block text-xs font-medium text-text-secondary">
            {t("models.customEndpoints.modelLabel")}
          </label>
          <button
            type="button"
            className="flex items-center gap-1 text-xs font-medium text-semantic-info disabled:opacity-40"
            disabled={discovering || url.trim() === ""}
            onClick={() => void discover()}
          >
            {discovering ? <Loader2 aria-hidden="true" className="h-3.5 w-3.5 animate-spin" /> : null}
            {discovering ? t("models.customEndpoints.discovering") : t("models.customEndpoints.discover")}
          </button>
        </div>
        {listed ? (
          <select id="endpoint-model" className={inputClass} value={discovered} onChange={(e) => setDiscovered(e.target.value)}>
            {listed.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        ) : (
          <input
            id="endpoint-model"
            className={inputClass}
            value={manual}
            placeholder={t("models.customEndpoints.manualModel")}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => {
              setManual(e.target.value);
              setModelError(null);
            }}
          />
        )}
        {discovery.kind === "error" ? (
          <p className="text-xs text-semantic-warning" data-discover-error>
            {t("models.customEndpoints.errorDiscover")}
          </p>
        ) : null}
        {modelError ? (
          <p role="alert" className="text-xs text-semantic-error">
            {modelError}
          </p>
        ) : null}
      </div>

      {saveError ? (
        <p role="alert" className="text-sm text-semantic-error">
          {saveError}
        </p>
      ) : null}
      {deleteError !== null ? (
        <p role="alert" className="text-sm text-semantic-error" data-delete-error>
          {deleteError}
        </p>
      ) : null}

      {/* A footer too narrow for both groups puts the buttons on a row of their own, never a label on two lines. */}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex items-center gap-2">
          {editing ? (
            confirmingDelete ? (
              <>
                <span className="text-xs text-text-secondary">{t("models.customEndpoints.confirmDeleteMessage")}</span>
                <button type="button" className={dangerButton} onClick={() => void remove()}>
                  {t("common.delete")}
                </button>
              </>
            ) : (
              <button type="button" className="whitespace-nowrap text-sm font-medium text-semantic-error" onClick={() => setConfirmingDelete(true)}>
                {t("models.customEndpoints.delete")}
              </button>
            )
          ) : null}
        </div>
        <div className="ml-auto flex items-center gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" className={primaryButton} disabled={!canSave} onClick={() => void save()}>
            {saving ? t("common.saving") : t("models.customEndpoints.save")}
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}
