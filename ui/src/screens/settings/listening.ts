// A listener that lives exactly as long as the effect that made it.
import type { UnlistenFn } from "../../ipc";

/**
 * Takes a registration in progress and gives the effect's clean-up: it removes the registration, at once when
 * it is in place, else as soon as it completes.
 */
export function whileMounted(registration: Promise<UnlistenFn>, what: string): () => void {
  let gone = false;
  let remove: UnlistenFn | null = null;
  registration.then(
    (unlisten) => {
      if (gone) unlisten();
      else remove = unlisten;
    },
    (failure: unknown) => console.warn(`${what} listen failed`, failure),
  );
  return () => {
    gone = true;
    remove?.();
  };
}
