// The theme hook: the stored choice against the operating system's appearance, and a choice that only counts
// once the core has stored it.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTheme, type ThemeChoice } from "../../src/shared/hooks/useTheme";
import { installColourScheme, type FakeColourScheme } from "../support/media-query";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
let scheme: FakeColourScheme;
let stored: unknown;
let setRefused: string | null;

beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
  scheme = installColourScheme();
  stored = "system";
  setRefused = null;
  bridge.answer = (call) => {
    if (call.name === "theme_get") return stored;
    if (call.name === "theme_set") {
      if (setRefused !== null) throw setRefused;
      return null;
    }
    return null;
  };
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  cleanup();
  remove();
});

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

const applied = () => document.documentElement.getAttribute("data-theme");

describe("useTheme: choice and the operating system's appearance", () => {
  // Each row: the stored choice, the system's appearance at mount, the appearance it switches to, and what the
  // page shows before and after the switch.
  it.each([
    { choice: "system", at: "dark", to: "light", before: "dark", after: "light" },
    { choice: "system", at: "light", to: "dark", before: "light", after: "dark" },
    { choice: "dark", at: "dark", to: "light", before: "dark", after: "dark" },
    { choice: "light", at: "light", to: "dark", before: "light", after: "light" },
    { choice: "light", at: "dark", to: "light", before: "light", after: "light" },
    // Anything the page does not know is "system".
    { choice: "sepia", at: "dark", to: "light", before: "dark", after: "light" },
  ] as const)("stored $choice, system $at then $to: $before then $after", async ({ choice, at, to, before, after }) => {
    stored = choice;
    scheme.light = at === "light";
    const { result } = renderHook(() => useTheme());
    await settle();
    expect(result.current.value).toBe(choice === "sepia" ? "system" : choice);
    expect(applied()).toBe(before);

    act(() => scheme.switchTo(to));
    expect(applied()).toBe(after);
  });

  it("a choice set to system later starts following again; the listener goes with the last user", async () => {
    stored = "dark";
    const first = renderHook(() => useTheme());
    const second = renderHook(() => useTheme());
    await settle();
    expect(scheme.listening).toBe(1);

    await act(() => first.result.current.setTheme("system"));
    act(() => scheme.switchTo("light"));
    expect(applied()).toBe("light");
    // Every user sees the page's one choice.
    expect(second.result.current.value).toBe("system");

    first.unmount();
    expect(scheme.listening).toBe(1);
    second.unmount();
    expect(scheme.listening).toBe(0);
  });

  it("a stored choice that arrives after its user unmounted changes nothing", async () => {
    const late = deferred<unknown>();
    bridge.answer = (call) => (call.name === "theme_get" ? late.promise : null);
    const { unmount } = renderHook(() => useTheme());
    unmount();
    late.resolve("light");
    await settle();
    expect(applied()).toBeNull();
  });
});

describe("useTheme: setTheme", () => {
  it("takes and applies the choice only after the core stored it", async () => {
    stored = "dark";
    const { result } = renderHook(() => useTheme());
    await settle();

    let ok: boolean | undefined;
    await act(async () => {
      ok = await result.current.setTheme("light");
    });
    expect(ok).toBe(true);
    expect(bridge.calls.at(-1)).toEqual({ name: "theme_set", args: { value: "light" } });
    expect(result.current.value).toBe("light");
    expect(applied()).toBe("light");
  });

  it.each(["light", "system"] as ThemeChoice[])("a refused %s keeps the choice and the appearance", async (choice) => {
    stored = "dark";
    scheme.light = true;
    const { result } = renderHook(() => useTheme());
    await settle();

    setRefused = "store: disk full";
    let ok: boolean | undefined;
    await act(async () => {
      ok = await result.current.setTheme(choice);
    });
    expect(ok).toBe(false);
    expect(result.current.value).toBe("dark");
    expect(applied()).toBe("dark");
    // Still "dark", so the system's appearance is not followed either.
    act(() => scheme.switchTo("light"));
    expect(applied()).toBe("dark");
  });
});
