// Lets the user into the frame only while the core reports a signed-in session. Everyone else goes to the
// onboarding screen, and the guarded path is replaced in the history, so back does not return to it.
import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAuthStore } from "../stores/auth";

/**
 * Shown until the first snapshot read has answered. Fixed dark colours: the stored theme is applied by the frame
 * and the onboarding screen, and neither is shown yet.
 */
export function GuardPlaceholder() {
  return (
    <div className="flex h-full items-center justify-center bg-neutral-950 text-sm text-neutral-500" data-guard-placeholder>
      …
    </div>
  );
}

export function SignInGuard({ children }: { children: ReactNode }) {
  const snapshot = useAuthStore((s) => s.snapshot);
  if (snapshot === null) return <GuardPlaceholder />;
  if (!snapshot.is_authenticated) return <Navigate to="/onboarding" replace />;
  return children;
}
