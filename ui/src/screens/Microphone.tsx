// The Microphone screen: the input device dictation records from, and the audio around a recording (ducking,
// the voice-activity gate, the feedback sounds). Every control writes through to the core at once.
import { Check, Mic } from "lucide-react";
import type { ReactNode } from "react";
import { commands } from "../ipc";
import { useT } from "../i18n";
import { deviceMark, systemDefaultMark, type RowMark } from "./microphone/marking";
import { useCoreFlag, useInputDevices, useSoundSettings } from "./microphone/hooks";
import { CheckRow, Section, selectClass } from "./settings/controls";

export function Microphone() {
  const t = useT();
  const { devices, selected, error, select } = useInputDevices();
  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-6 p-6">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.microphone")}</h1>
        <p className="text-sm text-text-secondary">{t("microphone.subtitle")}</p>
        {error !== null && (
          <p role="alert" className="text-xs text-semantic-error">
            {error}
          </p>
        )}
      </header>
      <DeviceArea devices={devices} selected={selected} onSelect={(name) => void select(name)} />
      <AudioSettings />
    </div>
  );
}

function DeviceArea({
  devices,
  selected,
  onSelect,
}: {
  devices: ReturnType<typeof useInputDevices>["devices"];
  selected: string | null;
  onSelect: (name: string | null) => void;
}) {
  const t = useT();
  if (devices === null) return <p className="text-sm text-text-tertiary">{t("home.loading")}</p>;
  if (devices.length === 0) return <p className="text-sm text-text-tertiary">{t("microphone.empty")}</p>;
  return (
    <ul aria-label={t("sidebar.microphone")} className="flex flex-col gap-2">
      <li>
        <DeviceRow mark={systemDefaultMark(selected)} onClick={() => onSelect(null)}>
          {t("microphone.useSystemDefault")}
        </DeviceRow>
      </li>
      {devices.map((device) => (
        <li key={device.name}>
          <DeviceRow mark={deviceMark(device, selected)} onClick={() => onSelect(device.name)}>
            <span className="flex flex-col">
              <span>{device.name}</span>
              {device.is_default && (
                <span className="text-[10px] font-semibold uppercase tracking-wider text-text-tertiary">
                  {t("microphone.defaultTag")}
                </span>
              )}
            </span>
          </DeviceRow>
        </li>
      ))}
    </ul>
  );
}

function DeviceRow({ mark, onClick, children }: { mark: RowMark; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={mark.highlighted}
      data-checked={mark.checked}
      className={`flex w-full items-center gap-3 rounded-lg border px-4 py-3 text-left text-sm ${
        mark.highlighted
          ? "border-text-primary/40 bg-surface-elevated text-text-primary"
          : "border-text-tertiary/20 bg-surface-card text-text-secondary hover:bg-surface-elevated"
      }`}
    >
      <Mic aria-hidden className="h-4 w-4 shrink-0" />
      <span className="flex-1">{children}</span>
      {mark.checked && <Check aria-label="✓" className="h-4 w-4 shrink-0 text-semantic-success" />}
    </button>
  );
}

function AudioSettings() {
  const t = useT();
  const [duck, setDuck] = useCoreFlag(
    () => commands.duckAudioGet(),
    (enabled) => commands.duckAudioSet(enabled),
  );
  const [vad, setVad] = useCoreFlag(
    () => commands.vadGet(),
    (enabled) => commands.vadSet(enabled),
  );
  const [sound, setSound] = useSoundSettings();
  return (
    <Section title={t("microphone.audioSettings")}>
      {/* Until read, ducking shows off and the voice-activity gate on, as a fresh install has them. */}
      <CheckRow id="duck-audio-toggle" label={t("microphone.duckAudio")} checked={duck ?? false} onChange={setDuck} />
      <CheckRow
        id="vad-toggle"
        label={t("microphone.vadEnabled")}
        hint={t("microphone.vadHint")}
        checked={vad ?? true}
        onChange={setVad}
      />
      <CheckRow
        id="sound-feedback-toggle"
        label={t("microphone.soundFeedback.toggle")}
        hint={t("microphone.soundFeedback.hint")}
        checked={sound.enabled}
        onChange={(enabled) => setSound({ enabled })}
      />
      {sound.enabled && (
        <div className="ml-7 flex flex-col gap-3">
          <label className="flex items-center justify-between gap-4 text-sm text-text-secondary">
            <span>{t("microphone.soundFeedback.theme")}</span>
            <select
              id="sound-theme"
              value={sound.theme}
              onChange={(e) => void setSound({ theme: e.target.value })}
              className={selectClass}
            >
              <option value="subtle">{t("microphone.soundFeedback.themeSubtle")}</option>
              <option value="classic">{t("microphone.soundFeedback.themeClassic")}</option>
            </select>
          </label>
          <label className="flex items-center justify-between gap-4 text-sm text-text-secondary">
            <span>{t("microphone.soundFeedback.volume")}</span>
            <span className="flex items-center gap-3">
              <input
                id="sound-volume"
                type="range"
                min={0}
                max={1}
                step={0.05}
                value={sound.volume}
                onChange={(e) => void setSound({ volume: parseFloat(e.target.value) })}
              />
              <output htmlFor="sound-volume" className="w-10 text-right tabular-nums text-text-primary">
                {Math.round(sound.volume * 100)}%
              </output>
            </span>
          </label>
        </div>
      )}
    </Section>
  );
}
