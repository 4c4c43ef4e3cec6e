// The dictation engine as a component sees it: its state, the message of its last state event, and the outcome
// of the last dictation while it is held. Every mounted component follows on its own subscriptions.
import { useEffect, useState } from "react";
import { commands, events, type DictationOutcomeEvent, type EngineState } from "../bindings";
import type { UnlistenFn } from "./core";
import { OutcomeHolder, StateFollower } from "./engine-state";

export type EngineView = {
  state: EngineState;
  outcome: DictationOutcomeEvent | null;
  message: string | null;
};

export function useEngineState(): EngineView {
  const [state, setState] = useState<EngineState>("idle");
  const [message, setMessage] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<DictationOutcomeEvent | null>(null);

  useEffect(() => {
    let mounted = true;
    const holder = new OutcomeHolder<DictationOutcomeEvent>((next) => {
      if (mounted) setOutcome(next);
    });
    const follower = new StateFollower<EngineState>({
      subscribe: (onEvent) =>
        events.engineStateEvent.listen((event) => onEvent(event.payload.state, event.payload.message ?? null)),
      readState: () => commands.engineState(),
      commit: (next, nextMessage) => {
        holder.onEngineState(next);
        setState(next);
        setMessage(nextMessage);
      },
    });
    void follower.start();

    let removeOutcome: UnlistenFn | null = null;
    events.dictationOutcomeEvent
      .listen((event) => {
        if (mounted) holder.show(event.payload);
      })
      .then(
        (unlisten) => {
          // Unmounted before the registration completed: it goes as soon as it exists.
          if (mounted) removeOutcome = unlisten;
          else unlisten();
        },
        // Without the registration no outcome is ever shown; the state still follows.
        () => undefined,
      );

    return () => {
      mounted = false;
      holder.dispose();
      follower.dispose();
      removeOutcome?.();
    };
  }, []);

  return { state, outcome, message };
}
