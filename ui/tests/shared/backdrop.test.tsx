// The one rule by which the dimmed layer of a dialog closes it: only a click pressed and released on the layer.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Backdrop } from "../../src/shared/components/Backdrop";
import { clickOn, drag } from "../support/pointer";

afterEach(() => cleanup());

function renderLayer() {
  const onDismiss = vi.fn();
  render(
    <Backdrop onDismiss={onDismiss} data-testid="layer">
      <div role="dialog">
        <input aria-label="Name" />
      </div>
    </Backdrop>,
  );
  return { onDismiss, layer: screen.getByTestId("layer"), field: screen.getByLabelText("Name"), box: screen.getByRole("dialog") };
}

describe("Backdrop", () => {
  const gestures: { name: string; act: (v: ReturnType<typeof renderLayer>) => void; closes: boolean }[] = [
    { name: "a click pressed and released on the layer", act: (v) => clickOn(v.layer), closes: true },
    { name: "a text selection dragged from the field and released on the layer", act: (v) => drag(v.field, v.layer), closes: false },
    { name: "a press on the layer released inside the box", act: (v) => drag(v.layer, v.field), closes: false },
    { name: "a click inside the box", act: (v) => clickOn(v.box), closes: false },
    // A click with no press before it (as after a drag the browser lost track of) is not the user's click.
    { name: "a lone click event on the layer", act: (v) => fireEvent.click(v.layer), closes: false },
  ];

  it.each(gestures)("$name: closes $closes", ({ act, closes }) => {
    const view = renderLayer();
    act(view);
    expect(view.onDismiss).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it("a drag that ended on the layer does not make the next click inside count", () => {
    const view = renderLayer();
    drag(view.field, view.layer);
    clickOn(view.box);
    expect(view.onDismiss).not.toHaveBeenCalled();
    clickOn(view.layer);
    expect(view.onDismiss).toHaveBeenCalledTimes(1);
  });
});
