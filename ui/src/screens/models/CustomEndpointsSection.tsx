// The Custom Endpoints section: the endpoints the core keeps, oldest first, each opening the dialog for editing,
// with one inline delete confirmation at a time, and the button that opens the dialog for adding. The list
// changes only through the core's "custom_endpoints_changed".
import { Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import type { CustomEndpointDto } from "../../bindings";
import { useT } from "../../i18n";
import { endpointName, useCustomEndpointsStore } from "../../stores/customEndpoints";
import { EndpointDialog } from "./EndpointDialog";
import { dangerButton, SectionHeading, secondaryButton } from "./looks";

type DialogMode = { kind: "closed" } | { kind: "add" } | { kind: "edit"; endpoint: CustomEndpointDto };

export function CustomEndpointsSection() {
  const t = useT();
  const endpoints = useCustomEndpointsStore((s) => s.endpoints);
  const [mode, setMode] = useState<DialogMode>({ kind: "closed" });
  // Each opening is a new dialog, so nothing typed in an earlier one survives.
  const [opening, setOpening] = useState(0);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [rowError, setRowError] = useState<{ url: string; text: string } | null>(null);

  useEffect(() => {
    void useCustomEndpointsStore.getState().refresh();
  }, []);

  function openDialog(next: DialogMode) {
    setOpening((n) => n + 1);
    setMode(next);
  }

  function askDelete(url: string) {
    setRowError(null);
    setConfirming(url);
  }

  async function remove(url: string) {
    const store = useCustomEndpointsStore.getState;
    const removed = await store().remove(url);
    setConfirming((current) => (current === url ? null : current));
    // The row stays when the core could not remove the endpoint or its key; it says why instead of looking done.
    if (!removed) setRowError({ url, text: store().error ?? "" });
  }

  return (
    <section className="flex flex-col gap-3" aria-labelledby="custom-endpoints-title">
      <SectionHeading
        id="custom-endpoints-title"
        title={t("models.customEndpoints.title")}
        subtitle={t("models.customEndpoints.subtitle")}
      />
      {endpoints.length > 0 ? (
        <ul className="flex flex-col gap-2">
          {endpoints.map((endpoint) => (
            <li
              key={endpoint.url}
              data-endpoint-url={endpoint.url}
              className="flex flex-col gap-1 rounded-lg border border-text-tertiary/20 bg-surface-card px-3 py-2"
            >
              <div className="flex items-center gap-2">
                <button
                  type="button"
                  className="flex min-w-0 flex-1 flex-col items-start text-left"
                  onClick={() => openDialog({ kind: "edit", endpoint })}
                >
                  <span className="truncate text-sm font-medium text-text-primary" data-endpoint-name>
                    {endpointName(endpoint)}
                  </span>
                  <span className="truncate text-xs text-text-tertiary" data-endpoint-model>
                    {endpoint.model_id}
                  </span>
                </button>
                {confirming === endpoint.url ? (
                  <div className="flex items-center gap-2" data-confirm-delete>
                    <span className="text-xs text-text-secondary">{t("models.customEndpoints.confirmDeleteTitle")}</span>
                    <button type="button" className={dangerButton} onClick={() => void remove(endpoint.url)}>
                      {t("common.delete")}
                    </button>
                    <button type="button" className={secondaryButton} onClick={() => setConfirming(null)}>
                      {t("common.cancel")}
                    </button>
                  </div>
                ) : (
                  <button
                    type="button"
                    aria-label={t("models.customEndpoints.delete")}
                    className="rounded-md p-1.5 text-text-tertiary hover:bg-surface-elevated hover:text-semantic-error"
                    onClick={() => askDelete(endpoint.url)}
                  >
                    <Trash2 aria-hidden="true" className="h-4 w-4" />
                  </button>
                )}
              </div>
              {rowError?.url === endpoint.url ? (
                <p role="alert" className="text-xs text-semantic-error" data-delete-error>
                  {rowError.text}
                </p>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      <button
        type="button"
        className="flex items-center gap-1.5 self-start rounded-lg border border-dashed border-text-tertiary/40 px-3 py-2 text-sm text-text-secondary hover:text-text-primary"
        onClick={() => openDialog({ kind: "add" })}
      >
        <Plus aria-hidden="true" className="h-4 w-4" />
        {t("models.customEndpoints.add")}
      </button>
      {mode.kind !== "closed" ? (
        <EndpointDialog
          key={opening}
          editing={mode.kind === "edit" ? mode.endpoint : null}
          onClose={() => setMode({ kind: "closed" })}
        />
      ) : null}
    </section>
  );
}
