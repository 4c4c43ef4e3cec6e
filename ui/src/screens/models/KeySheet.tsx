// The sheet in which the user stores, tests, replaces or deletes the API key of one provider. A typed key lives
// only in this component's state, which ends with the sheet; a stored key is never read back, the sheet only
// knows whether there is one.
import { Check, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { BYOKTestResult } from "../../bindings";
import { useT } from "../../i18n";
import { useModelsStore, type ByokProvider } from "../../stores/models";
import { dangerButton, inputClass, ModalFrame, primaryButton, secondaryButton } from "./looks";

type TestState = { kind: "idle" } | { kind: "testing" } | { kind: "ok" } | { kind: "failed"; message: string };

/** What a finished key test shows: null is a test the core could not run. */
export function testOutcome(result: BYOKTestResult | null, failedText: string): TestState {
  if (result === null) return { kind: "failed", message: failedText };
  if (result.ok) return { kind: "ok" };
  return { kind: "failed", message: result.message || failedText };
}

export function KeySheet({ provider, onClose }: { provider: ByokProvider; onClose: () => void }) {
  const t = useT();
  const stored = useModelsStore((s) => s.hasKey[provider.id] === true);
  const [field, setField] = useState("");
  const [test, setTest] = useState<TestState>({ kind: "idle" });
  const [saveError, setSaveError] = useState<string | null>(null);
  const [confirmingDelete, setConfirmingDelete] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  // A test or a write still running when the sheet closes is not cancelled; its answer is dropped.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const titleId = `key-sheet-title-${provider.id}`;
  const title = t("models.keySheet.titleFor", { provider: provider.name });
  const typed = field.trim();
  const blank = typed === "";
  const testing = test.kind === "testing";
  const store = useModelsStore.getState;

  async function runTest() {
    setTest({ kind: "testing" });
    // A blank field asks the core to test the key it has stored.
    const result = await store().testKey(provider.id, blank ? null : typed);
    if (open.current) setTest(testOutcome(result, t("models.keySheet.testFailed")));
  }

  async function save() {
    setSaveError(null);
    const saved = await store().setKey(provider.id, typed);
    if (!open.current) return;
    if (saved) onClose();
    else setSaveError(t("models.keySheet.saveFailed"));
  }

  async function remove() {
    setDeleteError(null);
    const removed = await store().deleteKey(provider.id);
    if (!open.current) return;
    // A key the core could not remove is still there: the sheet stays and says why, rather than look done.
    if (removed) onClose();
    else setDeleteError(store().error ?? "");
  }

  return (
    <ModalFrame titleId={titleId} onClose={onClose}>
      <h2 id={titleId} className="text-base font-semibold text-text-primary">
        {title}
      </h2>

      {stored ? (
        <div className="rounded-md border border-semantic-success/40 bg-semantic-success/10 px-3 py-2" data-saved-info>
          <p className="text-sm font-medium text-semantic-success">{t("models.keySheet.savedInfoTitle")}</p>
          <p className="text-xs text-text-secondary">{t("models.keySheet.savedInfoSubtitle")}</p>
        </div>
      ) : null}

      <div className="flex flex-col gap-1">
        <input
          type="password"
          aria-label={title}
          className={inputClass}
          value={field}
          placeholder={
            stored
              ? t("models.keySheet.placeholderReplace", { provider: provider.name })
              : t("models.keySheet.placeholderNew", { provider: provider.name })
          }
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => setField(e.target.value)}
        />
        <p className="text-xs text-text-tertiary">{t("models.keySheet.footer")}</p>
      </div>

      {test.kind === "ok" ? (
        <p role="status" className="flex items-center gap-1.5 text-sm text-semantic-success" data-test-result="ok">
          <Check aria-hidden="true" className="h-4 w-4" />
          {t("models.keySheet.testOk")}
        </p>
      ) : test.kind === "failed" ? (
        <p role="status" className="flex items-center gap-1.5 text-sm text-semantic-error" data-test-result="failed">
          <X aria-hidden="true" className="h-4 w-4" />
          {test.message}
        </p>
      ) : null}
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
          {stored ? (
            confirmingDelete ? (
              <>
                <span className="text-xs text-text-secondary">{t("models.keySheet.confirmDeleteMessage")}</span>
                <button type="button" className={dangerButton} onClick={() => void remove()}>
                  {t("common.delete")}
                </button>
              </>
            ) : (
              <button type="button" className="whitespace-nowrap text-sm font-medium text-semantic-error" onClick={() => setConfirmingDelete(true)}>
                {t("models.keySheet.delete")}
              </button>
            )
          ) : null}
        </div>
        <div className="ml-auto flex items-center gap-2">
          <button type="button" className={secondaryButton} disabled={testing || (blank && !stored)} onClick={() => void runTest()}>
            {testing ? t("models.keySheet.testing") : t("models.keySheet.test")}
          </button>
          <button type="button" className={primaryButton} disabled={blank} onClick={() => void save()}>
            {stored ? t("models.keySheet.replace") : t("models.keySheet.save")}
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}
