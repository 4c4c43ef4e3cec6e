// Both page scripts mount into the elements their shells provide, and the dashboard loads the statistics screen
// when it is first visited.
import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { readShell, useShellBody } from "./support/page-body";
import { installRecordingBridge } from "./support/recording-bridge";
import { SIGNED_IN_SNAPSHOT } from "./support/sessions";

function navigate(path: string) {
  act(() => {
    window.history.pushState({}, "", path);
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
}

describe("page roots", () => {
  test("the dashboard page mounts into #root and loads the statistics screen on its first visit", async () => {
    window.history.replaceState({}, "", "/");
    useShellBody(readShell("index.html"));
    // Signed in, so the guard lets the page into the frame.
    const { bridge, remove } = installRecordingBridge();
    bridge.answer = (call) =>
      call.name === "auth_current"
        ? SIGNED_IN_SNAPSHOT
        : call.name === "transcriptions_list"
          ? []
          : null;

    await import("../src/main");

    const root = document.getElementById("root")!;
    expect(await screen.findByRole("heading", { name: "Welcome to Nuvek" })).toBeTruthy();
    expect(root.contains(screen.getByRole("heading", { name: "Welcome to Nuvek" }))).toBe(true);
    expect(screen.queryByRole("region", { name: "statistics" })).toBeNull();

    navigate("/dashboard");
    const statistics = await screen.findByRole("region", { name: "statistics" });
    expect(root.contains(statistics)).toBe(true);
    await waitFor(() => expect(statistics.querySelector(".recharts-wrapper")).not.toBeNull());
    remove();
  });

  test("the overlay page mounts into #overlay-root and draws nothing while the engine is idle", async () => {
    useShellBody(readShell("overlay.html"));
    const { bridge, remove } = installRecordingBridge();
    bridge.answer = (call) => (call.name === "engine_state" ? "processing" : null);
    try {
      await import("../src/overlay-main");

      const root = document.getElementById("overlay-root")!;
      const frame = await waitFor(() => {
        const found = root.querySelector(":scope > [data-overlay-frame]");
        expect(found).not.toBeNull();
        return found!;
      });
      expect(frame.className).toContain("pointer-events-none");
      expect(frame.textContent).toBe("Transcribing…");

      act(() => void bridge.deliver("engine-state-event", { state: "idle", message: null }));
      await waitFor(() => expect(root.childElementCount).toBe(0));
      expect(bridge.calls.map((c) => c.name)).toContain("language_get");
    } finally {
      remove();
    }
  });
});
