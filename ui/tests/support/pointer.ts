// Mouse gestures as the browser fires them: a whole click on one element, and a drag whose press and release land
// on different elements, after which the browser fires the click on the nearest element holding both.
import { fireEvent } from "@testing-library/react";

export function clickOn(element: Element): void {
  fireEvent.mouseDown(element);
  fireEvent.mouseUp(element);
  fireEvent.click(element);
}

export function drag(from: Element, to: Element): void {
  fireEvent.mouseDown(from);
  fireEvent.mouseUp(to);
  let shared: Element | null = to;
  while (shared && !shared.contains(from)) shared = shared.parentElement;
  if (shared) fireEvent.click(shared);
}
