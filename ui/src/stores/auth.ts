// The sign-in store: one per page, shared by the guard, the onboarding screen and the account block of the
// settings. It holds the session snapshot for the page's life; the core sends no event when the session
// changes, so the snapshot changes only through the operations below.
import { useStore } from "zustand";
import { createStore, type StoreApi } from "zustand/vanilla";
import { commands, type CommandResult } from "../ipc";
import type { AuthSnapshot } from "../bindings";
import { failureText } from "../shared/failures";

/** What the page takes for "nobody is signed in": after a sign-out and after a failed first read. */
export const SIGNED_OUT_SNAPSHOT: AuthSnapshot = Object.freeze({
  is_authenticated: false,
  user: Object.freeze({ email: null, provider: null, first_name: null, last_name: null }),
  expires_at: null,
});

export type AuthState = {
  /** null until the first read has answered. */
  snapshot: AuthSnapshot | null;
  /** A sign-in, resend or sign-out is running. A display flag, not a lock. */
  busy: boolean;
  /** The text of the last failure. */
  error: string | null;
  signInGoogle: () => Promise<void>;
  signInApple: () => Promise<void>;
  signInEmail: (email: string, password: string) => Promise<void>;
  /** true when the core sent the e-mail. */
  resendVerification: (email: string) => Promise<boolean>;
  signOut: () => Promise<void>;
};

function makeStore(set: StoreApi<AuthState>["setState"]): AuthState {
  async function request(run: () => Promise<CommandResult<AuthSnapshot>>): Promise<void> {
    set({ busy: true, error: null });
    try {
      const answer = await run();
      if (answer.status === "ok") set({ snapshot: answer.data, busy: false });
      else set({ error: answer.error, busy: false });
    } catch (failure) {
      set({ error: failureText(failure), busy: false });
    }
  }

  return {
    snapshot: null,
    busy: false,
    error: null,
    signInGoogle: () => request(() => commands.authSignInGoogle()),
    signInApple: () => request(() => commands.authSignInApple()),
    signInEmail: (email, password) => request(() => commands.authSignInEmail(email, password)),
    resendVerification: async (email) => {
      // The error stays: the onboarding screen keeps its resend button while it shows "email_not_verified".
      set({ busy: true });
      try {
        return (await commands.authResendVerification(email)).status === "ok";
      } catch {
        return false;
      } finally {
        set({ busy: false });
      }
    },
    signOut: async () => {
      set({ busy: true, error: null });
      try {
        const answer = await commands.authSignOut();
        if (answer.status === "ok") set({ snapshot: SIGNED_OUT_SNAPSHOT, busy: false });
        else set({ error: answer.error, busy: false });
      } catch (failure) {
        set({ error: failureText(failure), busy: false });
      }
    },
  };
}

/** The store itself, for code outside components and for tests. */
export const authStore = createStore<AuthState>()((set) => makeStore(set));

// The first subscriber starts the one snapshot read of the page; every later one finds it started. Reading on
// subscription rather than on import keeps a page that never shows a guarded screen from asking at all.
let readStarted = false;

function readSnapshot(): void {
  if (readStarted) return;
  readStarted = true;
  commands.authCurrent().then(
    (snapshot) => authStore.setState({ snapshot }),
    (failure: unknown) => authStore.setState({ snapshot: SIGNED_OUT_SNAPSHOT, error: failureText(failure) }),
  );
}

const subscribe = authStore.subscribe;
authStore.subscribe = (listener) => {
  readSnapshot();
  return subscribe(listener);
};

/** A slice of the sign-in state; the component re-renders when that slice changes. */
export function useAuthStore<T>(selector: (state: AuthState) => T): T {
  return useStore(authStore, selector);
}
