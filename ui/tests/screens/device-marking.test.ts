// Which rows of the Microphone screen show the stored device choice.
import { describe, expect, it } from "vitest";
import type { InputDeviceInfo } from "../../src/bindings";
import { deviceMark, systemDefaultMark } from "../../src/screens/microphone/marking";

const WITH_DEFAULT: InputDeviceInfo[] = [
  { name: "USB Headset", is_default: false },
  { name: "Built-in Microphone", is_default: true },
];
const WITHOUT_DEFAULT: InputDeviceInfo[] = WITH_DEFAULT.map((d) => ({ ...d, is_default: false }));

/** Every row's marks as "H" (highlighted) and "C" (checked), the system-default row first. */
function marks(devices: InputDeviceInfo[], selected: string | null): string[] {
  const show = (m: { highlighted: boolean; checked: boolean }) => (m.highlighted ? "H" : "") + (m.checked ? "C" : "");
  return [show(systemDefaultMark(selected)), ...devices.map((d) => show(deviceMark(d, selected)))];
}

describe("device marking: the stored choice × whether a default device exists", () => {
  it.each([
    // stored choice, devices, [system default, USB Headset, Built-in Microphone]
    ["none", null, WITH_DEFAULT, ["HC", "", "C"]],
    ["none", null, WITHOUT_DEFAULT, ["HC", "", ""]],
    ["a listed name", "USB Headset", WITH_DEFAULT, ["", "HC", ""]],
    ["a listed name", "USB Headset", WITHOUT_DEFAULT, ["", "HC", ""]],
    ["the default device by name", "Built-in Microphone", WITH_DEFAULT, ["", "", "HC"]],
    ["an unknown name", "Gone Mic", WITH_DEFAULT, ["", "", ""]],
    ["an unknown name", "Gone Mic", WITHOUT_DEFAULT, ["", "", ""]],
  ] as const)("%s (%s)", (_what, selected, devices, expected) => {
    expect(marks([...devices], selected)).toEqual(expected);
  });
});
