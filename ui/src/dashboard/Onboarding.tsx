// The sign-in screen, outside the frame: Google or Apple through the system browser, or e-mail and password.
// It drives the sign-in store and says the core's error codes in the user's words.
import { useEffect, useState, type FormEvent } from "react";
import { Mic } from "lucide-react";
import { useNavigate } from "react-router";
import { useT, type Lookup, type TextKey } from "../i18n";
import { useTheme } from "../shared/hooks/useTheme";
import { useAuthStore } from "../stores/auth";

const ERROR_TEXTS: Readonly<Record<string, TextKey>> = {
  invalid_credentials: "onboarding.errors.invalidCredentials",
  email_not_verified: "onboarding.errors.emailNotVerified",
  rate_limited: "onboarding.errors.rateLimited",
};

/** A known code in the user's words; anything else is the core's own text. */
export function signInErrorText(error: string, t: Lookup): string {
  return Object.hasOwn(ERROR_TEXTS, error) ? t(ERROR_TEXTS[error]!) : error;
}

type ResendResult = "none" | "sent" | "failed";

const FIELD =
  "w-full rounded-lg border border-text-tertiary/30 bg-surface-card px-3 py-2 text-sm text-text-primary placeholder:text-text-tertiary disabled:opacity-50";
const BUTTON = "w-full rounded-lg px-4 py-2 text-sm font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50";

export function Onboarding() {
  // Outside the frame, so the screen applies the stored theme itself.
  useTheme();
  const t = useT();
  const navigate = useNavigate();
  const signedIn = useAuthStore((s) => s.snapshot?.is_authenticated === true);
  const busy = useAuthStore((s) => s.busy);
  const error = useAuthStore((s) => s.error);
  const signInGoogle = useAuthStore((s) => s.signInGoogle);
  const signInApple = useAuthStore((s) => s.signInApple);
  const signInEmail = useAuthStore((s) => s.signInEmail);
  const resendVerification = useAuthStore((s) => s.resendVerification);

  const [formShown, setFormShown] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [resend, setResend] = useState<ResendResult>("none");

  // Signed in, now or already on arrival: into the frame, and this screen leaves the history.
  useEffect(() => {
    if (signedIn) void navigate("/", { replace: true });
  }, [signedIn, navigate]);

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setResend("none");
    // Blanks around an address are never part of it; a password is taken exactly as typed.
    void signInEmail(email.trim(), password);
  }

  async function resendEmail() {
    setResend((await resendVerification(email.trim())) ? "sent" : "failed");
  }

  const canSubmit = !busy && email !== "" && password !== "";

  return (
    <div className="flex min-h-full items-center justify-center bg-surface-background p-6">
      <div className="flex w-full max-w-xs flex-col items-center gap-6">
        <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-linear-to-br from-emerald-400 to-emerald-700">
          <Mic aria-hidden="true" className="h-8 w-8 text-white" />
        </div>
        <div className="flex flex-col items-center gap-1 text-center">
          <h1 className="text-2xl font-semibold text-text-primary">{t("onboarding.title")}</h1>
          <p className="text-sm text-text-secondary">{t("onboarding.tagline")}</p>
        </div>

        <div className="flex w-full flex-col gap-3">
          <button type="button" className={`${BUTTON} bg-blue-600 text-white hover:bg-blue-500`} disabled={busy} onClick={() => void signInGoogle()}>
            {busy ? t("onboarding.waiting") : t("onboarding.signInWithGoogle")}
          </button>
          <button type="button" className={`${BUTTON} bg-black text-white hover:bg-neutral-900`} disabled={busy} onClick={() => void signInApple()}>
            {busy ? t("onboarding.waiting") : t("onboarding.signInWithApple")}
          </button>
          <button
            type="button"
            className={`${BUTTON} border border-text-tertiary/30 text-text-primary hover:bg-surface-card`}
            disabled={busy}
            aria-expanded={formShown}
            onClick={() => setFormShown((shown) => !shown)}
          >
            {t("onboarding.signInWithEmail")}
          </button>

          {formShown ? (
            <form className="flex flex-col gap-2" onSubmit={submit}>
              <input
                type="email"
                className={FIELD}
                placeholder={t("onboarding.emailPlaceholder")}
                autoComplete="email"
                value={email}
                disabled={busy}
                onChange={(e) => setEmail(e.target.value)}
              />
              <input
                type="password"
                className={FIELD}
                placeholder={t("onboarding.passwordPlaceholder")}
                autoComplete="current-password"
                value={password}
                disabled={busy}
                onChange={(e) => setPassword(e.target.value)}
              />
              <button type="submit" className={`${BUTTON} bg-text-primary text-surface-background`} disabled={!canSubmit}>
                {busy ? t("onboarding.waiting") : t("onboarding.signIn")}
              </button>
              {error === "email_not_verified" ? (
                <button
                  type="button"
                  className="self-center text-xs text-semantic-info underline disabled:opacity-50"
                  disabled={busy}
                  onClick={() => void resendEmail()}
                >
                  {t("onboarding.resendVerification")}
                </button>
              ) : null}
              {resend === "sent" ? <p className="text-center text-xs text-semantic-success">{t("onboarding.verificationSent")}</p> : null}
              {resend === "failed" ? (
                <p className="text-center text-xs text-semantic-error">{t("onboarding.verificationSendFailed")}</p>
              ) : null}
            </form>
          ) : null}

          {error !== null ? (
            <p role="alert" className="text-center text-sm text-semantic-error">
              {signInErrorText(error, t)}
            </p>
          ) : null}
        </div>

        <p className="text-center text-[10px] text-text-tertiary">{t("onboarding.legal")}</p>
      </div>
    </div>
  );
}
