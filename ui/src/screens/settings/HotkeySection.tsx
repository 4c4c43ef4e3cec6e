// The hotkey section: the core's presets, the mode, and a key or combination captured from the keyboard. The
// core validates and installs every binding; the section shows its refusal and warning codes as texts.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ForbiddenReason, HotkeyBinding, HotkeyMode, Preset, Warning } from "../../bindings";
import { commands } from "../../ipc";
import { useT, type TextKey } from "../../i18n";
import { bindingForMode, captureStep, presetMatches } from "./keyCapture";
import { selectClass } from "./controls";

export type HotkeyState = {
  binding: HotkeyBinding | null;
  presets: Preset[];
  error: ForbiddenReason | null;
  warning: Warning | null;
  /** Asks the core for `next`; true when it was accepted and is now the binding. */
  set: (next: HotkeyBinding) => Promise<boolean>;
};

export function useHotkey(): HotkeyState {
  const [binding, setBinding] = useState<HotkeyBinding | null>(null);
  const [presets, setPresets] = useState<Preset[]>([]);
  const [error, setError] = useState<ForbiddenReason | null>(null);
  const [warning, setWarning] = useState<Warning | null>(null);

  useEffect(() => {
    let alive = true;
    // Two independent reads; a failed one leaves its part as it started ("…", or no presets).
    commands.hotkeyGetCurrent().then(
      (current) => alive && setBinding(current),
      () => undefined,
    );
    commands.hotkeyPresets().then(
      (listed) => alive && setPresets(listed),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const set = async (next: HotkeyBinding) => {
    let answer: Awaited<ReturnType<typeof commands.hotkeySet>>;
    try {
      answer = await commands.hotkeySet(next);
    } catch (failure) {
      // Never reached the core: nothing changed, and the presets do not wait for the answer.
      console.error("settings: hotkey_set failed:", failure);
      return false;
    }
    if (answer.status === "ok") {
      setBinding(next);
      setError(null);
      setWarning(answer.data);
      return true;
    }
    setError(answer.error);
    return false;
  };

  return { binding, presets, error, warning, set };
}

const MODES: HotkeyMode[] = ["toggle", "hold", "double_tap"];

export function HotkeySection() {
  const t = useT();
  const { binding, presets, error, warning, set } = useHotkey();
  return (
    <div className="flex flex-col gap-3">
      <p className="text-xs text-text-tertiary">{t("settings.hotkey.hint")}</p>
      {binding === null ? (
        <p className="text-sm text-text-tertiary">…</p>
      ) : (
        <>
          <div role="radiogroup" aria-label={t("settings.hotkey.title")} className="flex flex-col gap-1">
            {presets.map((preset) => (
              <label key={preset.label_key} className="flex items-center gap-3 text-sm text-text-primary">
                <input
                  type="radio"
                  name="hotkey-preset"
                  value={preset.label_key}
                  checked={presetMatches(preset, binding)}
                  onChange={() => void set(preset.binding)}
                />
                <span className="flex-1">{t(`settings.hotkey.preset.${preset.label_key}` as TextKey)}</span>
                <kbd className="rounded border border-text-tertiary/30 bg-surface-elevated px-1.5 py-0.5 font-mono text-xs">
                  {preset.binding.trigger}
                </kbd>
              </label>
            ))}
          </div>
          <div className="flex flex-wrap items-start gap-3">
            <select
              aria-label={t("settings.hotkey.title")}
              value={binding.mode}
              onChange={(e) => {
                // A mode without a preset changes nothing; the select shows the current mode again.
                const next = bindingForMode(presets, e.target.value as HotkeyMode);
                if (next) void set(next);
              }}
              className={selectClass}
            >
              {MODES.map((mode) => (
                <option key={mode} value={mode}>
                  {t(`settings.hotkey.mode.${mode}`)}
                </option>
              ))}
            </select>
            <CaptureControl mode={binding.mode} set={set} />
          </div>
          {error !== null && (
            <p className="text-xs text-semantic-error">{t(`settings.hotkey.error.${error}` as TextKey)}</p>
          )}
          {warning !== null && (
            <p className="text-xs text-semantic-warning">{t(`settings.hotkey.warning.${warning}` as TextKey)}</p>
          )}
        </>
      )}
    </div>
  );
}

/** "Custom…": while it is pressed, the next key (or combination) on the focused button becomes the trigger. */
function CaptureControl({ mode, set }: { mode: HotkeyMode; set: (next: HotkeyBinding) => Promise<boolean> }) {
  const t = useT();
  const [capturing, setCapturing] = useState(false);
  const [failed, setFailed] = useState(false);
  // Set from the moment a trigger is taken until the core has answered: later presses are not a second try.
  const applying = useRef(false);
  const button = useRef<HTMLButtonElement>(null);

  const onKeyDown = async (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!capturing) return;
    // While capturing, no key does what it would otherwise do here (Enter and Space would press the button).
    e.preventDefault();
    e.stopPropagation();
    if (applying.current) return;
    const step = captureStep(mode, e.nativeEvent);
    if (step.kind === "ignore") return;
    if (step.kind === "end") {
      setCapturing(false);
      return;
    }
    applying.current = true;
    try {
      setFailed(!(await set({ mode, trigger: step.trigger })));
    } finally {
      applying.current = false;
      setCapturing(false);
      button.current?.blur();
    }
  };

  return (
    <div className="flex flex-col items-start gap-1">
      <button
        ref={button}
        type="button"
        aria-pressed={capturing}
        onClick={() => {
          setCapturing(true);
          setFailed(false);
        }}
        onKeyDown={(e) => void onKeyDown(e)}
        onKeyUp={(e) => {
          // Space presses a button when it is released; while capturing it is part of a combination.
          if (capturing) e.preventDefault();
        }}
        className={`rounded-md border px-3 py-1 text-sm ${
          capturing
            ? "border-semantic-info bg-surface-elevated text-text-primary"
            : "border-text-tertiary/20 bg-surface-card text-text-secondary hover:bg-surface-elevated"
        }`}
      >
        {capturing ? t("settings.hotkey.capturing") : t("settings.hotkey.custom")}
      </button>
      {failed && <p className="max-w-xs text-xs text-semantic-error">{t("settings.hotkey.bindFailed")}</p>}
    </div>
  );
}
