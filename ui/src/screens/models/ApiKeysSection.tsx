// The API Keys section: one row per provider whose key the user brings, marked "Saved" while the core holds a
// key for it. The mark follows the core's "byok_changed" through the model store, never the sheet's own answers,
// and a row shows no mark until the core has said whether it holds a key: an "Add" shown before the answer would
// be a claim the page cannot make, and a user who trusts it replaces a key they already have.
import { Check, ChevronRight } from "lucide-react";
import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { BYOK_PROVIDERS, useModelsStore, type ByokProvider } from "../../stores/models";
import { KeySheet } from "./KeySheet";
import { SectionHeading } from "./looks";

export function ApiKeysSection() {
  const t = useT();
  const hasKey = useModelsStore((s) => s.hasKey);
  const [sheetFor, setSheetFor] = useState<ByokProvider | null>(null);
  // Each opening is a new sheet, so nothing typed in an earlier one survives.
  const [opening, setOpening] = useState(0);

  useEffect(() => {
    void useModelsStore.getState().refresh();
  }, []);

  function open(provider: ByokProvider) {
    setOpening((n) => n + 1);
    setSheetFor(provider);
  }

  return (
    <section className="flex flex-col gap-3" aria-labelledby="api-keys-title">
      <SectionHeading id="api-keys-title" title={t("models.apiKeys.title")} subtitle={t("models.apiKeys.subtitle")} />
      <ul className="flex flex-col gap-2">
        {BYOK_PROVIDERS.filter((p) => p.active).map((provider) => (
          <li key={provider.id}>
            <button
              type="button"
              onClick={() => open(provider)}
              data-provider={provider.id}
              className="flex w-full items-center justify-between rounded-lg border border-text-tertiary/20 bg-surface-card px-3 py-2.5 text-left text-sm text-text-primary hover:bg-surface-elevated"
            >
              <span className="font-medium">{provider.name}</span>
              {hasKey[provider.id] === undefined ? null : hasKey[provider.id] ? (
                <span className="flex items-center gap-1 text-xs font-medium text-semantic-success" data-key-mark="saved">
                  <Check aria-hidden="true" className="h-3.5 w-3.5" />
                  {t("models.apiKeys.saved")}
                </span>
              ) : (
                <span className="flex items-center gap-1 text-xs text-text-tertiary" data-key-mark="add">
                  {t("models.apiKeys.add")}
                  <ChevronRight aria-hidden="true" className="h-3.5 w-3.5" />
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>
      {sheetFor ? <KeySheet key={opening} provider={sheetFor} onClose={() => setSheetFor(null)} /> : null}
    </section>
  );
}
