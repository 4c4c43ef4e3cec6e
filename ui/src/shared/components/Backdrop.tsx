// The dimmed layer behind every modal dialog and sheet of the dashboard. A click on it closes what it holds, but
// only a click whose press and release both happened on the layer itself: selecting text in a field and letting
// go a little outside the box makes the browser fire a click on the layer, and that must not throw away what the
// user typed. A press on the layer released inside the box does not close either.
import { useRef, type HTMLAttributes, type MouseEvent, type ReactNode } from "react";

type LayerHandlers = "onMouseDown" | "onMouseUp" | "onClick" | "className" | "children";

export type BackdropProps = Omit<HTMLAttributes<HTMLDivElement>, LayerHandlers> & {
  onDismiss: () => void;
  /** The stacking level: the confirmation dialog sits above the screens' own dialogs. */
  layer?: "z-40" | "z-50";
  children: ReactNode;
};

/** Handlers that tell a genuine click on the layer from a drag that merely ended there. */
export function useBackdropDismiss(onDismiss: () => void) {
  const pressed = useRef(false);
  const released = useRef(false);
  return {
    onMouseDown(event: MouseEvent<HTMLElement>) {
      pressed.current = event.target === event.currentTarget;
      released.current = false;
    },
    onMouseUp(event: MouseEvent<HTMLElement>) {
      released.current = event.target === event.currentTarget;
    },
    onClick(event: MouseEvent<HTMLElement>) {
      const onLayer = pressed.current && released.current && event.target === event.currentTarget;
      pressed.current = false;
      released.current = false;
      if (onLayer) onDismiss();
    },
  };
}

export function Backdrop({ onDismiss, layer = "z-40", children, ...rest }: BackdropProps) {
  const handlers = useBackdropDismiss(onDismiss);
  return (
    <div {...rest} {...handlers} className={`fixed inset-0 ${layer} flex items-center justify-center bg-black/60 p-4`}>
      {children}
    </div>
  );
}
