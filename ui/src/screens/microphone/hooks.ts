// The Microphone screen's four reads. Each starts when the screen is shown, keeps only what the core last
// answered, and takes a new value only when the core has accepted it. An answer that comes after the screen has
// gone is dropped.
import { useEffect, useState } from "react";
import { commands, type CommandResult } from "../../ipc";
import type { InputDeviceInfo, SoundSettings } from "../../bindings";
import { failureText, settle } from "../../shared/failures";

export type DeviceView = {
  /** null until the list has been read. */
  devices: InputDeviceInfo[] | null;
  /** The stored device name; null means the system default. */
  selected: string | null;
  error: string | null;
  select: (name: string | null) => Promise<void>;
};

export function useInputDevices(): DeviceView {
  const [devices, setDevices] = useState<InputDeviceInfo[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const listed = await commands.audioListDevices();
        if (!alive) return;
        if (listed.status === "ok") {
          setDevices(listed.data);
          setError(null);
        } else {
          setError(listed.error);
        }
      } catch (failure) {
        if (alive) setError(failureText(failure));
      }
      // The stored choice is read whatever the list's outcome.
      try {
        const chosen = await commands.audioDeviceGetSelected();
        if (alive) setSelected(chosen);
      } catch (failure) {
        if (alive) setError(failureText(failure));
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  // Never rejects: the screen does not wait for it, and a call that fails on the page's side shows as an error.
  const select = async (name: string | null) => {
    try {
      const answer = await commands.audioDeviceSetSelected(name);
      // A later success leaves an earlier error standing: it is the last thing that went wrong.
      if (answer.status === "ok") setSelected(name);
      else setError(answer.error);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return { devices, selected, error, select };
}

/** A switch of the core's: unknown (null) until read; a change counts only once the core has stored it. */
export function useCoreFlag(
  read: () => Promise<boolean>,
  write: (enabled: boolean) => Promise<CommandResult<null>>,
): [boolean | null, (enabled: boolean) => Promise<void>] {
  const [flag, setFlag] = useState<boolean | null>(null);
  useEffect(() => {
    let alive = true;
    // A failed read is not reported: the control keeps its initial display.
    read().then(
      (value) => alive && setFlag(value),
      () => undefined,
    );
    return () => {
      alive = false;
    };
    // The read belongs to the mount; the command functions never change.
  }, []);
  // Nobody waits for a change: one that fails on the page's side is logged, and the switch keeps its value.
  const change = (enabled: boolean) =>
    settle(async () => {
      const answer = await write(enabled);
      if (answer.status === "ok") setFlag(enabled);
    }, "microphone: setting write");
  return [flag, change];
}

/** The sound record shown until the core's arrives; the core fills absent keys the same way. */
export const DEFAULT_SOUND: SoundSettings = { enabled: false, theme: "subtle", volume: 0.5 };

export function useSoundSettings(): [SoundSettings, (change: Partial<SoundSettings>) => Promise<void>] {
  const [sound, setSound] = useState<SoundSettings>(DEFAULT_SOUND);
  useEffect(() => {
    let alive = true;
    commands.soundSettingsGet().then(
      (value) => alive && setSound({ ...DEFAULT_SOUND, ...value }),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  // Every change sends the whole record, the fields not changed included, and shows it only once stored.
  const change = (fields: Partial<SoundSettings>) =>
    settle(async () => {
      const next = { ...sound, ...fields };
      const answer = await commands.soundSettingsSet(next);
      if (answer.status === "ok") setSound(next);
    }, "microphone: sound_settings_set");
  return [sound, change];
}
