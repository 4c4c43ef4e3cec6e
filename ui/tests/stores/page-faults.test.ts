// A call of the page's own that fails before it reaches the core (the bridge throws an Error): no store is left
// loading for good, the failure's message becomes the store's error line, and no write rejects at its caller.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToneStyleDto, WorkflowPayload } from "../../src/bindings";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
let workflows: typeof import("../../src/stores/workflows");
let models: typeof import("../../src/stores/models");
let toneStyles: typeof import("../../src/stores/toneStyles");
let endpoints: typeof import("../../src/stores/customEndpoints");

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  vi.resetModules();
  workflows = await import("../../src/stores/workflows");
  models = await import("../../src/stores/models");
  toneStyles = await import("../../src/stores/toneStyles");
  endpoints = await import("../../src/stores/customEndpoints");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  remove();
  vi.restoreAllMocks();
});

const FAULT = "bridge broke";
const breakBridge = () => {
  bridge.answer = () => {
    throw new Error(FAULT);
  };
};

const workflow = { id: "w1", displayName: "Kept" } as WorkflowPayload;
const style = { id: "s1", display_name: "Kept", prompt_text: "p", icon_system_name: null, source: "custom" } as ToneStyleDto;

describe("a refresh whose call fails on the page's side", () => {
  it("WorkflowsStore ends loading, keeps the list and shows the message", async () => {
    workflows.useWorkflowsStore.setState({ workflows: [workflow], activeId: "w1" });
    breakBridge();
    const refreshing = workflows.useWorkflowsStore.getState().refresh();
    expect(workflows.useWorkflowsStore.getState().loading).toBe(true);
    await refreshing;
    expect(workflows.useWorkflowsStore.getState()).toMatchObject({ loading: false, error: FAULT, workflows: [workflow], activeId: "w1" });

    // The next good reading clears the line.
    bridge.answer = (call) => (call.name === "workflows_list" ? [] : null);
    await workflows.useWorkflowsStore.getState().refresh();
    expect(workflows.useWorkflowsStore.getState()).toMatchObject({ loading: false, error: null, workflows: [] });
  });

  it("ModelsStore ends loading, keeps the key state and shows the message", async () => {
    models.useModelsStore.setState({ hasKey: { OpenAI: true } });
    breakBridge();
    await models.useModelsStore.getState().refresh();
    expect(models.useModelsStore.getState()).toMatchObject({ loading: false, error: FAULT, hasKey: { OpenAI: true } });
  });
});

describe("a write whose call fails on the page's side", () => {
  const writes: { name: string; run: () => Promise<unknown>; error: () => string | null; failed: unknown }[] = [
    { name: "saving a workflow", run: () => workflows.useWorkflowsStore.getState().save(workflow), error: () => workflows.useWorkflowsStore.getState().error, failed: false },
    { name: "activating a workflow", run: () => workflows.useWorkflowsStore.getState().setActive("w1"), error: () => workflows.useWorkflowsStore.getState().error, failed: false },
    { name: "saving a tone style", run: () => toneStyles.useToneStylesStore.getState().save(style), error: () => toneStyles.useToneStylesStore.getState().error, failed: false },
    { name: "storing a key", run: () => models.useModelsStore.getState().setKey("OpenAI", "sk-1"), error: () => models.useModelsStore.getState().error, failed: false },
    { name: "deleting a key", run: () => models.useModelsStore.getState().deleteKey("OpenAI"), error: () => models.useModelsStore.getState().error, failed: false },
    { name: "testing a key", run: () => models.useModelsStore.getState().testKey("OpenAI", "sk-1"), error: () => models.useModelsStore.getState().error, failed: null },
    { name: "saving an endpoint", run: () => endpoints.useCustomEndpointsStore.getState().save("https://a.example", "m", null, null), error: () => endpoints.useCustomEndpointsStore.getState().error, failed: false },
    { name: "discovering models", run: () => endpoints.useCustomEndpointsStore.getState().discover("https://a.example", null), error: () => endpoints.useCustomEndpointsStore.getState().error, failed: null },
  ];

  it.each(writes)("$name answers $failed with the message in the error line", async ({ run, error, failed }) => {
    breakBridge();
    await expect(run()).resolves.toBe(failed);
    expect(error()).toBe(FAULT);
  });
});
