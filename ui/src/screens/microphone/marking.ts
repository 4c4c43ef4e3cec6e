// Which rows of the device list show the stored choice. A row is highlighted when it is the stored choice; it
// carries a check mark when it is the device dictation records from, so with no stored choice the system's own
// default device is checked too, without being highlighted.
import type { InputDeviceInfo } from "../../bindings";

export type RowMark = { highlighted: boolean; checked: boolean };

/** The "Use system default" row: the choice when nothing is stored. */
export function systemDefaultMark(selected: string | null): RowMark {
  const chosen = selected === null;
  return { highlighted: chosen, checked: chosen };
}

/** A device row, against the stored device name (null: the system default). */
export function deviceMark(device: InputDeviceInfo, selected: string | null): RowMark {
  const chosen = selected !== null && device.name === selected;
  return { highlighted: chosen, checked: chosen || (selected === null && device.is_default) };
}
