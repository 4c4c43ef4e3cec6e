// The confirmation dialog as a screen drives it: which gesture answers what, where the focus goes, and what the
// dialog shows by default.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ConfirmDialog, useConfirm, type ConfirmRequest } from "../../src/shared/components/ConfirmDialog";
import { clickOn } from "../support/pointer";

afterEach(() => cleanup());

/** A screen with the one dialog; `ask` opens it and gives the promise of the answer. */
function renderScreen() {
  const handle: { ask?: (request: ConfirmRequest) => Promise<boolean> } = {};
  function Screen() {
    const { confirm, dialogProps } = useConfirm();
    handle.ask = confirm;
    return (
      <div>
        <p>screen content</p>
        <ConfirmDialog {...dialogProps} />
      </div>
    );
  }
  render(<Screen />);
  return {
    async open(request: ConfirmRequest = { title: "Delete this entry?" }) {
      let answer!: Promise<boolean>;
      act(() => {
        answer = handle.ask!(request);
      });
      const box = screen.getByRole("dialog", { name: request.title });
      // The box takes the focus on the next display frame.
      await waitFor(() => expect(document.activeElement).toBe(box));
      return { answer, box };
    },
  };
}

const backdrop = () => document.querySelector<HTMLElement>("[data-confirm-backdrop]")!;

describe("ConfirmDialog: answers", () => {
  // Each row: a gesture on the open dialog and the answer it gives.
  const gestures: { name: string; act: (box: HTMLElement) => void; answer: boolean }[] = [
    { name: "the confirm button", act: () => fireEvent.click(screen.getByRole("button", { name: "Confirm" })), answer: true },
    { name: "the cancel button", act: () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })), answer: false },
    { name: "Enter on the box", act: (box) => fireEvent.keyDown(box, { key: "Enter" }), answer: true },
    {
      // The browser turns Enter on a focused button into that button's click; the box's own Enter rule must not
      // answer first.
      name: "Enter on the cancel button",
      act: () => {
        const cancel = screen.getByRole("button", { name: "Cancel" });
        cancel.focus();
        fireEvent.keyDown(cancel, { key: "Enter" });
        fireEvent.click(cancel);
      },
      answer: false,
    },
    { name: "Escape on the box", act: (box) => fireEvent.keyDown(box, { key: "Escape" }), answer: false },
    {
      name: "Escape with the confirm button focused",
      act: () => {
        const confirm = screen.getByRole("button", { name: "Confirm" });
        confirm.focus();
        fireEvent.keyDown(confirm, { key: "Escape" });
      },
      answer: false,
    },
    { name: "a click on the backdrop", act: () => clickOn(backdrop()), answer: false },
  ];

  it.each(gestures)("$name answers $answer and closes the dialog", async ({ act: gesture, answer }) => {
    const view = renderScreen();
    const { answer: pending, box } = await view.open();
    act(() => gesture(box));
    await expect(pending).resolves.toBe(answer);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("clicks inside the box are not backdrop clicks, and other keys answer nothing", async () => {
    const view = renderScreen();
    const { answer, box } = await view.open({ title: "Remove?", body: "There is no undo." });
    let settled = false;
    void answer.then(() => (settled = true));
    act(() => {
      fireEvent.click(box);
      fireEvent.click(screen.getByText("There is no undo."));
      fireEvent.click(screen.getByRole("heading", { name: "Remove?" }));
      fireEvent.keyDown(box, { key: "a" });
    });
    await act(async () => {
      await Promise.resolve();
    });
    expect(settled).toBe(false);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("a new request while one is open answers the first with false", async () => {
    const view = renderScreen();
    const first = await view.open({ title: "First?" });
    const second = await view.open({ title: "Second?" });
    await expect(first.answer).resolves.toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await expect(second.answer).resolves.toBe(true);
  });
});

describe("ConfirmDialog: what it shows", () => {
  it("draws nothing while closed", () => {
    renderScreen();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backdrop()).toBeNull();
  });

  it("without body and labels: no body line, Cancel and Confirm, the destructive confirm button", async () => {
    const view = renderScreen();
    const { box } = await view.open({ title: "Delete?" });
    expect(box.getAttribute("aria-labelledby")).toBe("confirm-dialog-title");
    expect(box.tabIndex).toBe(-1);
    expect(box.querySelectorAll("p")).toHaveLength(0);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel", "Confirm"]);
    expect(screen.getByRole("button", { name: "Confirm" }).className).toContain("bg-semantic-error");
  });

  it("takes the given body and labels, and the plain form when not destructive", async () => {
    const view = renderScreen();
    await view.open({ title: "Activate?", body: "It replaces the active one.", confirmLabel: "Activate", cancelLabel: "Keep", destructive: false });
    expect(screen.getByText("It replaces the active one.")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Keep", "Activate"]);
    const confirm = screen.getByRole("button", { name: "Activate" });
    expect(confirm.className).toContain("bg-text-primary");
    expect(confirm.className).not.toContain("bg-semantic-error");
  });
});
