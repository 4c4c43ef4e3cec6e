// The link rule, case by case from the table the core's shell is tested against too: the same clicks must be
// taken over on both sides.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installLinkOpener, opensInSystemHandler } from "../../src/ipc/links";
import table from "../../../tests/platform/opener_link_clicks.json";
import { installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

type Case = { url: string; button: number; target: string; modifiers: string[]; intercepted: boolean };
const cases = table.cases as Case[];

function describeCase(c: Case): string {
  const keys = c.modifiers.length ? c.modifiers.join("+") : "no keys";
  return `button ${c.button}, target "${c.target}", ${keys}, ${c.url}`;
}

let bridge: RecordingBridge;
let remove: () => void;
let stopOpener: () => void;
// What the web view would have done: recorded here, and then stopped, because the test page cannot navigate.
let followed: boolean[];
const recordFollowed = (event: Event) => {
  followed.push(!event.defaultPrevented);
  event.preventDefault();
};

beforeEach(() => {
  ({ bridge, remove } = installRecordingBridge());
  stopOpener = installLinkOpener();
  followed = [];
  window.addEventListener("click", recordFollowed);
});
afterEach(() => {
  window.removeEventListener("click", recordFollowed);
  stopOpener();
  remove();
  document.body.replaceChildren();
});

function link(url: string, target: string): HTMLAnchorElement {
  const a = document.createElement("a");
  a.href = url;
  if (target) a.target = target;
  a.textContent = "a link";
  document.body.append(a);
  return a;
}

function click(on: Element, c: Pick<Case, "button" | "modifiers">): void {
  on.dispatchEvent(
    new MouseEvent("click", {
      bubbles: true,
      cancelable: true,
      button: c.button,
      ctrlKey: c.modifiers.includes("ctrl"),
      shiftKey: c.modifiers.includes("shift"),
      altKey: c.modifiers.includes("alt"),
      metaKey: c.modifiers.includes("meta"),
    }),
  );
}

const opened = () => bridge.calls.filter((c) => c.name === "shell:opener.open_url").map((c) => c.args["url"]);

describe("the link rule", () => {
  it.each(cases.map((c) => [describeCase(c), c] as const))("%s", (_, c) => {
    expect(
      opensInSystemHandler({
        url: c.url,
        button: c.button,
        targetsNewWindow: c.target === "_blank",
        ctrl: c.modifiers.includes("ctrl"),
        shift: c.modifiers.includes("shift"),
        alt: c.modifiers.includes("alt"),
        meta: c.modifiers.includes("meta"),
      }),
    ).toBe(c.intercepted);

    // The same click on a real link of the page.
    const a = link(c.url, c.target);
    click(a, c);
    expect(followed).toEqual([!c.intercepted]);
    expect(opened()).toEqual(c.intercepted ? [a.href] : []);
  });
});

describe("the opener on the page", () => {
  it("takes a click on an element inside the link as the link's click", () => {
    const a = link("https://example.org/docs", "_blank");
    const icon = document.createElement("span");
    a.append(icon);
    click(icon, { button: 0, modifiers: [] });
    expect(followed).toEqual([false]);
    expect(opened()).toEqual(["https://example.org/docs"]);
  });

  it("leaves a click that the page's own handler prevented, and clicks outside links", () => {
    const a = link("https://example.org/docs", "_blank");
    a.addEventListener("click", (event) => event.preventDefault());
    click(a, { button: 0, modifiers: [] });
    const plain = document.createElement("button");
    document.body.append(plain);
    click(plain, { button: 0, modifiers: ["ctrl"] });
    expect(opened()).toEqual([]);
  });

  it("reads the target keyword in any case, and stops when asked", () => {
    const a = link("https://example.org/docs", "_BLANK");
    click(a, { button: 0, modifiers: [] });
    expect(opened()).toEqual(["https://example.org/docs"]);
    stopOpener();
    click(a, { button: 0, modifiers: [] });
    expect(opened()).toHaveLength(1);
    expect(followed).toEqual([false, true]);
  });
});
