// The built scripts, as the web views load them: each page mounts, and the dashboard fetches the statistics
// script, which alone holds the charts, on the first visit. This runs the output of the bundler with its helpers
// moved into the shared script, so a broken move shows here and not first in a window.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { screen, waitFor } from "@testing-library/react";
import { beforeAll, describe, expect, inject, test } from "vitest";
import { checkDist } from "../scripts/check-dist.mjs";
import { nativeImport } from "./support/native-import.mjs";
import { useShellBody } from "./support/page-body";
import { installRecordingBridge } from "./support/recording-bridge";
import { SIGNED_IN_SNAPSHOT } from "./support/sessions";

const dist = inject("builtDist");
let files: ReturnType<typeof checkDist>["files"];

beforeAll(() => {
  files = checkDist(dist).files;
  // The built scripts carry their own copy of the component library, which the testing library's act() does not
  // drive; the tests wait for what the page shows instead.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
});

function loadScript(file: string | undefined): Promise<unknown> {
  return nativeImport(pathToFileURL(join(dist, file ?? "missing.js")).href);
}

describe("built pages", () => {
  test("the dashboard mounts and loads the statistics script on the first visit", async () => {
    window.history.replaceState({}, "", "/");
    useShellBody(readFileSync(join(dist, "index.html"), "utf8"));
    // Signed in, so the guard lets the page into the frame, where the statistics screen lives.
    const { bridge, remove } = installRecordingBridge();
    bridge.answer = (call) =>
      call.name === "auth_current"
        ? SIGNED_IN_SNAPSHOT
        : call.name === "transcriptions_list"
          ? []
          : null;

    await loadScript(files.dashboardScript);
    expect(await screen.findByRole("heading", { name: "Welcome to Nuvek" })).toBeTruthy();
    const statisticsName = (files.statisticsScript ?? "").slice("assets/".length);
    const preloadOfStatistics = () =>
      [...document.head.querySelectorAll("link")].filter((l) => (l.getAttribute("href") ?? "").endsWith(statisticsName));
    expect(preloadOfStatistics()).toEqual([]);

    window.history.pushState({}, "", "/dashboard");
    window.dispatchEvent(new PopStateEvent("popstate"));
    const statistics = await screen.findByRole("region", { name: "statistics" });
    await waitFor(() => expect(statistics.querySelector(".recharts-wrapper")).not.toBeNull());

    // The first visit asked for the statistics script through a preload (the web view's module preload; this
    // document only knows plain preloads).
    expect(preloadOfStatistics()).toHaveLength(1);
    remove();
  });

  test("the overlay mounts its frame once the engine has something to show", async () => {
    useShellBody(readFileSync(join(dist, "overlay.html"), "utf8"));
    const { bridge, remove } = installRecordingBridge();
    bridge.answer = (call) => (call.name === "engine_state" ? "processing" : null);
    try {
      await loadScript(files.overlayScript);
      await waitFor(() =>
        expect(document.querySelector("#overlay-root > [data-overlay-frame]")?.textContent).toBe("Transcribing…"),
      );
    } finally {
      remove();
    }
  });
});
