// The custom-endpoint store: the address rule, the row's name, the list that changes only through the core's
// event, and the writes' answers.
// The library's wait is bounded by the suite's generous timeout (tests/support/setup.ts), not by a second.
import { waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CustomEndpointDto } from "../../src/bindings";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

type Module = typeof import("../../src/stores/customEndpoints");
let bridge: RecordingBridge;
let remove: () => void;
let endpoints: Module;

// A fresh import of the page's modules, the first one of a file transformed cold: slow on a loaded machine.
const IMPORT_TIMEOUT_MS = 120_000;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  vi.resetModules();
  endpoints = await import("../../src/stores/customEndpoints");
}, IMPORT_TIMEOUT_MS);
afterEach(() => {
  remove();
  vi.restoreAllMocks();
});

const store = () => endpoints.useCustomEndpointsStore.getState();
const endpoint = (url: string, label: string | null = null): CustomEndpointDto => ({ url, model_id: "llama3", label });

describe("the address rule", () => {
  it.each([
    ["https://api.example.com/v1", true],
    ["https://127.0.0.1:8443", true],
    ["https://[::1]:11434/v1", true],
    ["  https://api.example.com  ", true],
    ["http://localhost:11434/v1", false],
    ["HTTP://api.example.com", false],
    ["ftp://api.example.com", false],
    ["https://", false],
    ["https:", false],
    ["api.example.com/v1", false],
    ["/v1/models", false],
    ["", false],
    ["https://exa mple.com", false],
  ])("%j is allowed: %s", (text, allowed) => {
    expect(endpoints.endpointAddressAllowed(text)).toBe(allowed);
  });
});

describe("the row's name", () => {
  it.each([
    [endpoint("https://llm.example.com/v1", "Team proxy"), "Team proxy"],
    [endpoint("https://llm.example.com/v1"), "llm.example.com"],
    [endpoint("https://127.0.0.1:8443/v1"), "127.0.0.1:8443"],
    [endpoint("https://[::1]:11434"), "[::1]:11434"],
    [endpoint("https://llm.example.com:443/v1"), "llm.example.com"],
    [endpoint("not an address"), "not an address"],
  ])("%j is named %j", (row, name) => {
    expect(endpoints.endpointName(row)).toBe(name);
  });
});

describe("the list", () => {
  it("is read again on each change event; a failing read keeps the rows and ends the loading mark", async () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let list: CustomEndpointDto[] | string = [endpoint("https://a.example")];
    bridge.answer = () => {
      if (typeof list === "string") throw list;
      return list;
    };
    await store().refresh();
    expect(store().endpoints).toEqual([endpoint("https://a.example")]);

    list = [endpoint("https://a.example"), endpoint("https://b.example", "B")];
    bridge.deliver("custom_endpoints_changed", null);
    await waitFor(() => expect(store().endpoints).toHaveLength(2));

    list = "database error: locked";
    bridge.deliver("custom_endpoints_changed", null);
    await waitFor(() => expect(warned).toHaveBeenCalled());
    await waitFor(() => expect(store().loading).toBe(false));
    expect(store().endpoints).toHaveLength(2);
    expect(bridge.listens.map((l) => l.event)).toEqual(["custom_endpoints_changed"]);
  });

  it("a listener that could not be registered is tried again by the next refresh", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer = () => [];
    bridge.holdListens = true;
    const first = store().refresh();
    bridge.pendingListens[0]!.fail("refused");
    await first;
    await waitFor(() => expect(logged).toHaveBeenCalledWith("customEndpoints: listener failed:", "refused"));
    bridge.holdListens = false;
    await store().refresh();
    await store().refresh();
    expect(bridge.listens.map((l) => l.event)).toEqual(["custom_endpoints_changed", "custom_endpoints_changed"]);
  });
});

describe("the writes", () => {
  it("save and delete answer true and clear the error, or false with the core's text, and leave the list", async () => {
    bridge.answer = (call) => {
      if (call.name === "custom_endpoints_save" && call.args.url === "https://bad.example") throw "invalid url";
      if (call.name === "custom_endpoints_delete") throw "keyring: locked";
      return call.name === "custom_endpoints_save" ? call.args.url : null;
    };
    expect(await store().save("https://bad.example", "m", null, null)).toBe(false);
    expect(store().error).toBe("invalid url");
    expect(await store().save("https://ok.example", "m", "Label", "sk-1")).toBe(true);
    expect(store().error).toBeNull();
    expect(await store().remove("https://ok.example")).toBe(false);
    expect(store().error).toBe("keyring: locked");
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ["custom_endpoints_save", { url: "https://bad.example", modelId: "m", label: null, apiKey: null }],
      ["custom_endpoints_save", { url: "https://ok.example", modelId: "m", label: "Label", apiKey: "sk-1" }],
      ["custom_endpoints_delete", { url: "https://ok.example" }],
    ]);
    expect(store().endpoints).toEqual([]);
  });

  it("discover yields the ids in the order received, or null with the core's text", async () => {
    bridge.answer = (call) => {
      if (call.args.apiKey === "wrong") throw "discovery failed";
      return ["b-model", "a-model"];
    };
    expect(await store().discover("https://llm.example", null)).toEqual(["b-model", "a-model"]);
    expect(store().error).toBeNull();
    expect(await store().discover("https://llm.example", "wrong")).toBeNull();
    expect(store().error).toBe("discovery failed");
  });
});
