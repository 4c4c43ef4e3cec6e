// The workflow store and the tone-style store: what a refresh takes, what the writes answer, the events they
// follow and the listeners they install once per page.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToneStyleDto, WorkflowPayload } from "../../src/bindings";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
let workflows: typeof import("../../src/stores/workflows");
let toneStyles: typeof import("../../src/stores/toneStyles");

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  vi.resetModules();
  workflows = await import("../../src/stores/workflows");
  toneStyles = await import("../../src/stores/toneStyles");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  remove();
  vi.restoreAllMocks();
});

const wf = (id: string): WorkflowPayload => ({
  id,
  kind: "UserDefined",
  displayName: id,
  iconSystemName: "mic.fill",
  sourceLanguage: "auto",
  sttModel: "UseDefault",
  toneStyleId: null,
  toneModel: "UseDefault",
  translateModel: null,
  translateTargetLanguage: null,
  behaviorFlags: { useDictionary: true, realtime: false },
  cachedPromptVersion: null,
  addedFromCatalogAt: null,
});
const style = (id: string, source = "custom"): ToneStyleDto => ({
  id,
  display_name: id,
  prompt_text: "p",
  icon_system_name: null,
  source,
});

describe("WorkflowsStore", () => {
  const store = () => workflows.useWorkflowsStore.getState();

  it("takes the list and the active id together; a failed active read leaves no active id", async () => {
    workflows.useWorkflowsStore.setState({ activeId: "old" });
    const list = deferred<WorkflowPayload[]>();
    bridge.answer = (call) => {
      if (call.name === "workflows_list") return list.promise;
      if (call.name === "workflows_get_active") throw "settings unreadable";
      return null;
    };
    expect(store().listed).toBe(false);
    const refreshing = store().refresh();
    expect(store()).toMatchObject({ loading: true, listed: false });
    // Both reads are under way before either answers.
    expect(bridge.calls.map((c) => c.name)).toEqual(["workflows_list", "workflows_get_active"]);
    list.resolve([wf("a"), wf("b")]);
    await refreshing;
    expect(store()).toMatchObject({ loading: false, listed: true, error: null, activeId: null });
    expect(store().workflows.map((w) => w.id)).toEqual(["a", "b"]);
  });

  it("a failed first read has listed all the same: what the screen shows is the error, not a loading line", async () => {
    bridge.answer = () => {
      throw "database error: locked";
    };
    await store().refresh();
    expect(store()).toMatchObject({ loading: false, listed: true, error: "database error: locked", workflows: [] });
  });

  it("a failed list read keeps the list and active id and shows the error; the next good read clears it", async () => {
    bridge.answer = (call) => (call.name === "workflows_list" ? [wf("a")] : "a");
    await store().refresh();
    bridge.answer = (call) => {
      if (call.name === "workflows_list") throw "database error: locked";
      return "b";
    };
    await store().refresh();
    expect(store()).toMatchObject({ loading: false, error: "database error: locked", activeId: "a" });
    expect(store().workflows.map((w) => w.id)).toEqual(["a"]);
  });

  it.each([
    ["save", "workflows_save", (s: ReturnType<typeof store>) => s.save(wf("n")), { workflow: wf("n") }],
    ["remove", "workflows_delete", (s: ReturnType<typeof store>) => s.remove("n"), { id: "n" }],
    ["setActive", "workflows_set_active", (s: ReturnType<typeof store>) => s.setActive("n"), { id: "n" }],
  ])("%s answers false with the core's text, true with the error cleared, and never touches the list", async (_, name, run, args) => {
    workflows.useWorkflowsStore.setState({ workflows: [wf("kept")], activeId: "kept" });
    bridge.answer = () => {
      throw "validation error: name";
    };
    expect(await run(store())).toBe(false);
    expect(store().error).toBe("validation error: name");
    bridge.answer = () => null;
    expect(await run(store())).toBe(true);
    expect(store().error).toBeNull();
    expect(bridge.calls).toEqual([
      { name, args },
      { name, args },
    ]);
    expect(store()).toMatchObject({ workflows: [wf("kept")], activeId: "kept" });
  });

  it("follows the core: workflows_changed refreshes, active_workflow_changed moves the mark (also to none)", async () => {
    let list = [wf("a")];
    bridge.answer = (call) => (call.name === "workflows_list" ? list : "a");
    await store().refresh();
    await store().refresh();
    expect(bridge.listens.map((l) => l.event).sort()).toEqual(["active_workflow_changed", "workflows_changed"]);

    list = [wf("b"), wf("a")];
    bridge.deliver("workflows_changed", null);
    await vi.waitFor(() => expect(store().workflows.map((w) => w.id)).toEqual(["b", "a"]));
    bridge.deliver("active_workflow_changed", "b");
    expect(store().activeId).toBe("b");
    bridge.deliver("active_workflow_changed", null);
    expect(store().activeId).toBeNull();
  });

  it("tries a failed listener again on the next refresh, after logging it", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer = (call) => (call.name === "workflows_list" ? [] : null);
    bridge.holdListens = true;
    await store().refresh();
    bridge.pendingListens[0]!.release();
    bridge.pendingListens[1]!.fail("denied");
    await vi.waitFor(() =>
      expect(logged).toHaveBeenCalledWith("workflows: active_workflow_changed listener failed:", "denied"),
    );
    await store().refresh();
    expect(bridge.listens.map((l) => l.event)).toEqual([
      "workflows_changed",
      "active_workflow_changed",
      "active_workflow_changed",
    ]);
  });
});

describe("ToneStylesStore", () => {
  const store = () => toneStyles.useToneStylesStore.getState();

  it("a failed list read keeps the list, shows nothing and still ends the loading mark", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    bridge.answer = () => [style("a")];
    await store().refresh();
    toneStyles.useToneStylesStore.setState({ error: "earlier save failed" });
    bridge.answer = () => {
      throw "database error";
    };
    await store().refresh();
    expect(store()).toMatchObject({ loading: false, error: "earlier save failed", styles: [style("a")] });

    bridge.answer = () => [style("b", "server")];
    await store().refresh();
    expect(store()).toMatchObject({ loading: false, error: null, styles: [style("b", "server")] });
  });

  it("save and remove answer by the core's result and leave the list to the change event", async () => {
    bridge.answer = (call) => {
      if (call.name === "tone_styles_list") return [style("a"), style("new")];
      if (call.name === "tone_styles_save") throw "Name and prompt required";
      return null;
    };
    expect(await store().save(style(""))).toBe(false);
    expect(store().error).toBe("Name and prompt required");
    expect(await store().remove("a")).toBe(true);
    expect(store().error).toBeNull();
    expect(store().styles).toEqual([]);
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ["tone_styles_save", { dto: style("") }],
      ["tone_styles_delete", { id: "a" }],
    ]);

    await store().refresh();
    bridge.deliver("tone_styles_changed", null);
    await vi.waitFor(() => expect(bridge.calls.filter((c) => c.name === "tone_styles_list")).toHaveLength(2));
    expect(bridge.listens.map((l) => l.event)).toEqual(["tone_styles_changed"]);
  });

  it("tries a failed listener again on the next refresh", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer = () => [];
    bridge.holdListens = true;
    await store().refresh();
    bridge.pendingListens[0]!.fail("denied");
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("toneStyles: listener failed:", "denied"));
    await store().refresh();
    expect(bridge.listens).toHaveLength(2);
  });
});
