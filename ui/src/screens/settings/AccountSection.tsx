// The account: the user's display name from the profile, and the block with the session and the sign-out.
// The block's texts are fixed English words, not interface texts.
import { useEffect, useState } from "react";
import type { Me } from "../../bindings";
import { commands } from "../../ipc";
import { useT } from "../../i18n";
import { useAuthStore } from "../../stores/auth";
import { Section } from "./controls";
import { displayName, signedInAs } from "./account";

export function AccountSection() {
  const t = useT();
  const [me, setMe] = useState<Me | null>(null);
  // Why the profile could not be fetched; kept, not shown: the line falls back to the session's address.
  const [, setMeError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    commands.meFetch().then(
      (answer) => {
        if (!alive) return;
        if (answer.status === "ok") setMe(answer.data);
        else setMeError(answer.error);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const snapshot = useAuthStore((s) => s.snapshot);
  const busy = useAuthStore((s) => s.busy);
  const error = useAuthStore((s) => s.error);
  const signOut = useAuthStore((s) => s.signOut);
  const name = displayName(me, snapshot);
  const provider = snapshot?.user.provider;
  return (
    <Section title={t("settings.account.title")}>
      {name !== null && <p className="text-sm text-text-primary [overflow-wrap:anywhere]">{name}</p>}
      <div className="flex items-center justify-between gap-4 rounded-lg border border-text-tertiary/20 bg-surface-card px-4 py-3">
        {/* A long address breaks anywhere rather than push the button out of the box. */}
        <div className="flex min-w-0 flex-col gap-0.5">
          <span className="text-xs text-text-tertiary">Signed in</span>
          <span className="text-sm text-text-primary [overflow-wrap:anywhere]">{signedInAs(snapshot)}</span>
          {provider ? <span className="text-xs text-text-tertiary">via {provider}</span> : null}
          {error !== null && <span className="text-xs text-semantic-error">Error: {error}</span>}
        </div>
        <button
          type="button"
          disabled={busy}
          onClick={() => void signOut()}
          className="shrink-0 whitespace-nowrap rounded-md border border-text-tertiary/20 bg-surface-elevated px-3 py-1 text-sm text-text-primary disabled:opacity-50"
        >
          {busy ? "Signing out…" : "Sign out"}
        </button>
      </div>
    </Section>
  );
}
