// The Custom Endpoints section and its dialog: the rows and the one inline delete confirmation, the address
// checked before any call, discovery and the manual model field, what a save sends, and deletes the core refused.
import { cleanup, fireEvent, render, screen, within, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CustomEndpointDto } from "../../../src/bindings";
import { deferred, installRecordingBridge, type InvokeCall, type RecordingBridge } from "../../support/recording-bridge";
import { clickOn } from "../../support/pointer";

let bridge: RecordingBridge;
let remove: () => void;
let CustomEndpointsSection: typeof import("../../../src/screens/models/CustomEndpointsSection").CustomEndpointsSection;

let list: CustomEndpointDto[];
let replies: Record<string, (call: InvokeCall) => unknown>;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  list = [];
  replies = {};
  bridge.answer = (call) => {
    const own = replies[call.name];
    if (own) return own(call);
    if (call.name === "custom_endpoints_list") return list;
    if (call.name === "custom_endpoints_save") return call.args.url;
    return null;
  };
  vi.resetModules();
  ({ CustomEndpointsSection } = await import("../../../src/screens/models/CustomEndpointsSection"));
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  cleanup();
  remove();
});

const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const coreWrites = () => bridge.calls.filter((c) => c.name !== "custom_endpoints_list");
const dialog = () => screen.getByRole("dialog");
// A field by its label; the manual model field by its placeholder, beside the label "Model" it shares with the select.
const field = (name: string) =>
  (name === "Enter model id manually" ? within(dialog()).getByPlaceholderText(name) : within(dialog()).getByLabelText(name)) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const press = (name: string) => fireEvent.click(within(dialog()).getByRole("button", { name }));
const saveButton = () => within(dialog()).getByRole("button", { name: "Save" }) as HTMLButtonElement;
const rows = () => [...document.querySelectorAll("[data-endpoint-url]")] as HTMLElement[];

async function shown() {
  render(<CustomEndpointsSection />);
  await waitFor(() => expect(rows()).toHaveLength(list.length));
  await waitFor(() => expect(calls("custom_endpoints_list")).toHaveLength(1));
}

async function adding() {
  await shown();
  fireEvent.click(screen.getByRole("button", { name: "Add OpenAI-compatible URL" }));
  expect(within(dialog()).getByRole("heading").textContent).toBe("Add OpenAI-compatible URL");
}

describe("the rows", () => {
  it("name each endpoint by its label, else its host with the port, over its model", async () => {
    list = [
      { url: "https://proxy.example.com/v1", model_id: "gpt-4o-mini", label: "Team proxy" },
      { url: "https://127.0.0.1:11434/v1", model_id: "llama3", label: null },
    ];
    await shown();
    expect(rows().map((r) => [r.querySelector("[data-endpoint-name]")!.textContent, r.querySelector("[data-endpoint-model]")!.textContent])).toEqual([
      ["Team proxy", "gpt-4o-mini"],
      ["127.0.0.1:11434", "llama3"],
    ]);
  });

  it("show one delete confirmation at a time, the last one asked; Cancel hides it and sends nothing", async () => {
    list = [
      { url: "https://a.example/v1", model_id: "m", label: null },
      { url: "https://b.example/v1", model_id: "m", label: null },
    ];
    await shown();
    const [first, second] = rows();
    fireEvent.click(within(first!).getByRole("button", { name: "Delete" }));
    expect(within(first!).getByText("Delete custom endpoint?")).toBeTruthy();
    fireEvent.click(within(second!).getByRole("button", { name: "Delete" }));
    expect(within(first!).queryByText("Delete custom endpoint?")).toBeNull();
    expect(within(second!).getByText("Delete custom endpoint?")).toBeTruthy();
    fireEvent.click(within(second!).getByRole("button", { name: "Cancel" }));
    expect(document.querySelector("[data-confirm-delete]")).toBeNull();
    expect(coreWrites()).toEqual([]);
  });

  it("a delete the core refused hides the confirmation and shows the core's text on the row; the list waits for the event", async () => {
    list = [{ url: "https://a.example/v1", model_id: "m", label: null }];
    let refuse = true;
    replies.custom_endpoints_delete = () => (refuse ? Promise.reject("keyring: the collection is locked") : null);
    await shown();
    const [row] = rows();
    fireEvent.click(within(row!).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(row!).getByRole("button", { name: "Delete" }));
    expect((await within(row!).findByRole("alert")).textContent).toBe("keyring: the collection is locked");
    expect(row!.querySelector("[data-confirm-delete]")).toBeNull();

    refuse = false;
    fireEvent.click(within(row!).getByRole("button", { name: "Delete" }));
    expect(within(row!).queryByRole("alert")).toBeNull();
    fireEvent.click(within(row!).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(calls("custom_endpoints_delete")).toHaveLength(2));
    await waitFor(() => expect(row!.querySelector("[data-confirm-delete]")).toBeNull());
    expect(rows()).toHaveLength(1);
    list = [];
    bridge.deliver("custom_endpoints_changed", null);
    await waitFor(() => expect(rows()).toHaveLength(0));
  });
});

describe("the address rule, before any call", () => {
  it.each([
    ["http://localhost:11434/v1"],
    ["https://"],
    ["https:"],
    ["localhost:11434"],
    ["//llm.example.com/v1"],
  ])("%j gives the address error on Discover and on Save without calling the core", async (address) => {
    await adding();
    type("Base URL", address);
    type("Enter model id manually", "llama3");
    press("Discover models");
    expect(within(dialog()).getByRole("alert").textContent).toBe("URL must use https:// and include a host.");
    type("Base URL", address + " ");
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    press("Save");
    expect(within(dialog()).getByRole("alert").textContent).toBe("URL must use https:// and include a host.");
    expect(coreWrites()).toEqual([]);
  });

  it("an address with a port passes and is asked for its models", async () => {
    replies.custom_endpoints_discover = () => ["qwen2.5"];
    await adding();
    type("Base URL", "https://127.0.0.1:8443/v1");
    press("Discover models");
    await waitFor(() => expect(calls("custom_endpoints_discover").map((c) => c.args)).toEqual([{ url: "https://127.0.0.1:8443/v1", apiKey: null }]));
    expect(within(dialog()).queryByRole("alert")).toBeNull();
  });
});

describe("discovery", () => {
  it("lists the ids in the order received and picks the first; a running discovery disables its button", async () => {
    const answer = deferred<string[]>();
    replies.custom_endpoints_discover = () => answer.promise;
    await adding();
    type("Base URL", "https://llm.example.com");
    type("API key (optional)", "  sk-local  ");
    press("Discover models");
    const running = within(dialog()).getByRole("button", { name: "Discovering…" }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    answer.resolve(["zeta", "alpha"]);
    const select = (await within(dialog()).findByRole("combobox")) as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["zeta", "alpha"]);
    expect(select.value).toBe("zeta");
    expect(calls("custom_endpoints_discover")[0]!.args).toEqual({ url: "https://llm.example.com", apiKey: "sk-local" });
    fireEvent.change(select, { target: { value: "alpha" } });
    press("Save");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("custom_endpoints_save")[0]!.args).toEqual({ url: "https://llm.example.com", modelId: "alpha", label: null, apiKey: "sk-local" });
  });

  it.each([
    ["an empty list", () => [], false],
    ["a refusal", () => Promise.reject("discovery failed"), true],
  ])("after %s the manual field is offered, and a typed model can be saved", async (_, reply, failed) => {
    replies.custom_endpoints_discover = reply;
    await adding();
    type("Base URL", "https://llm.example.com/v1");
    press("Discover models");
    await within(dialog()).findByRole("button", { name: "Discover models" });
    expect(within(dialog()).queryByRole("combobox")).toBeNull();
    expect(within(dialog()).queryByText("Could not list models. Enter model id manually.") !== null).toBe(failed);
    expect(saveButton().disabled).toBe(true);
    type("Enter model id manually", "  my-model ");
    expect(saveButton().disabled).toBe(false);
    press("Save");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("custom_endpoints_save")[0]!.args).toEqual({ url: "https://llm.example.com/v1", modelId: "my-model", label: null, apiKey: null });
  });
});

describe("saving", () => {
  it("sends trimmed values and none for a blank label or key", async () => {
    await adding();
    type("Base URL", "  https://llm.example.com/v1  ");
    type("Label (optional)", "   ");
    type("API key (optional)", " \t ");
    type("Enter model id manually", " llama3 ");
    press("Save");
    await waitFor(() => expect(calls("custom_endpoints_save")).toHaveLength(1));
    expect(calls("custom_endpoints_save")[0]!.args).toEqual({ url: "https://llm.example.com/v1", modelId: "llama3", label: null, apiKey: null });

    fireEvent.click(screen.getByRole("button", { name: "Add OpenAI-compatible URL" }));
    type("Base URL", "https://other.example.com");
    type("Label (optional)", "  Home lab ");
    type("API key (optional)", " sk-1 ");
    type("Enter model id manually", "m");
    press("Save");
    await waitFor(() => expect(calls("custom_endpoints_save")).toHaveLength(2));
    expect(calls("custom_endpoints_save")[1]!.args).toEqual({ url: "https://other.example.com", modelId: "m", label: "Home lab", apiKey: "sk-1" });
  });

  it("a blank model is refused on the page; Save is disabled while blank and while saving", async () => {
    const answer = deferred<string>();
    replies.custom_endpoints_save = () => answer.promise;
    await adding();
    type("Base URL", "https://llm.example.com");
    expect(saveButton().disabled).toBe(true);
    type("Enter model id manually", "   ");
    expect(saveButton().disabled).toBe(true);
    type("Enter model id manually", "m");
    press("Save");
    const saving = within(dialog()).getByRole("button", { name: "Saving…" }) as HTMLButtonElement;
    expect(saving.disabled).toBe(true);
    answer.reject("invalid url");
    expect(await within(dialog()).findByText("Could not save endpoint. Try again.")).toBeTruthy();
    expect(saveButton().disabled).toBe(false);
    expect(calls("custom_endpoints_save")).toHaveLength(1);
  });

  it("when editing, the address is fixed, the key starts empty and an empty key keeps the stored one", async () => {
    list = [{ url: "https://llm.example.com/v1", model_id: "llama3", label: "Lab" }];
    await shown();
    fireEvent.click(screen.getByRole("button", { name: /^Lab/ }));
    expect(within(dialog()).getByRole("heading").textContent).toBe("Custom Endpoints");
    expect(field("Base URL").disabled).toBe(true);
    expect(field("Base URL").value).toBe("https://llm.example.com/v1");
    expect(field("Label (optional)").value).toBe("Lab");
    expect(field("API key (optional)").value).toBe("");
    expect(field("Enter model id manually").value).toBe("llama3");
    type("Label (optional)", "Lab 2");
    press("Save");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("custom_endpoints_save")[0]!.args).toEqual({ url: "https://llm.example.com/v1", modelId: "llama3", label: "Lab 2", apiKey: null });
  });
});

describe("deleting from the dialog", () => {
  it("a refusal keeps the dialog open with the core's text; a done delete closes it", async () => {
    list = [{ url: "https://llm.example.com/v1", model_id: "llama3", label: null }];
    let refuse = true;
    replies.custom_endpoints_delete = () => (refuse ? Promise.reject("keyring: the collection is locked") : null);
    await shown();
    fireEvent.click(screen.getByRole("button", { name: /^llm\.example\.com/ }));
    press("Delete");
    expect(within(dialog()).getByText("This endpoint will be removed from this device.")).toBeTruthy();
    press("Delete");
    expect((await within(dialog()).findByRole("alert")).textContent).toBe("keyring: the collection is locked");
    refuse = false;
    press("Delete");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("custom_endpoints_delete").map((c) => c.args)).toEqual([{ url: "https://llm.example.com/v1" }, { url: "https://llm.example.com/v1" }]);
  });

  it("is not offered when adding; Cancel and the backdrop close the dialog, a click inside does not", async () => {
    await adding();
    expect(within(dialog()).queryByRole("button", { name: "Delete" })).toBeNull();
    fireEvent.click(dialog());
    expect(dialog()).toBeTruthy();
    press("Cancel");
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add OpenAI-compatible URL" }));
    type("Base URL", "https://typed.example");
    clickOn(dialog().parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add OpenAI-compatible URL" }));
    expect(field("Base URL").value).toBe("");
  });
});
