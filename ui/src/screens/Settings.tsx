// The Settings screen: everything the user tunes that is not a workflow, a model or a dictionary entry. Each
// control reads its setting from the core when the screen opens and writes it back through one command; the
// page keeps no copy between visits.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { commands, listen } from "../ipc";
import { changeLanguage, currentLanguage, onLanguageChanged, useT, type TextKey } from "../i18n";
import { useTheme, type ThemeChoice } from "../shared/hooks/useTheme";
import { AboutSection } from "./settings/AboutSection";
import { AccountSection } from "./settings/AccountSection";
import { CheckRow, Section, selectClass } from "./settings/controls";
import { clipboardRestoreCoupling, trailingSpaceCoupling, type AutoSubmitKey, type PasteMethod } from "./settings/couplings";
import { HotkeySection } from "./settings/HotkeySection";
import {
  AUTO_SUBMIT_KEYS,
  INTERFACE_LANGUAGES,
  OVERLAY_POSITIONS,
  PASTE_METHODS,
  TRANSLATION_TARGETS,
  type OverlayPosition,
} from "./settings/options";
import { whileMounted } from "./settings/listening";
import { useSetting } from "./settings/useSetting";
import { failureText, settle } from "../shared/failures";

const POST_PROCESSING_READ_FAILED = "post-processing settings read failed";

/**
 * The screen's error line. Only the writes the screen does not wait for report here (the language and the
 * signature): their answers would otherwise go unseen, and the choice would be lost at the next start. A later
 * success of the same write clears its own failure, since the shells deliver one page's calls in order.
 */
type WriteSource = "language" | "signature";
type ScreenError = { source: WriteSource; text: string } | null;

function useUnwaitedWrites() {
  const [error, setError] = useState<ScreenError>(null);
  const report = (source: WriteSource, written: Promise<{ status: "ok" } | { status: "error"; error: string }>) => {
    written.then(
      (answer) => {
        if (answer.status === "error") setError({ source, text: answer.error });
        else setError((shown) => (shown?.source === source ? null : shown));
      },
      (failure: unknown) => setError({ source, text: failureText(failure) }),
    );
  };
  return { error, report };
}

export function Settings() {
  const t = useT();
  const { error, report } = useUnwaitedWrites();

  const pasteMethod = useSetting<PasteMethod>(
    () => commands.pasteMethodGet() as Promise<PasteMethod>,
    (v) => commands.pasteMethodSet(v),
    "pasteMethodGet failed",
  );
  const autoSubmit = useSetting<AutoSubmitKey>(
    () => commands.autoSubmitGet() as Promise<AutoSubmitKey>,
    (v) => commands.autoSubmitSet(v),
    "autoSubmitGet failed",
  );

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-8 p-6">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold text-text-primary">{t("sidebar.settings")}</h1>
        {error !== null && (
          <p role="alert" className="text-xs text-semantic-error">
            {error.text}
          </p>
        )}
      </header>
      <GeneralSection />
      <AccountSection />
      <Section title={t("settings.hotkey.title")}>
        <HotkeySection />
      </Section>
      <Section title={t("settings.audio.title")}>
        <p className="text-xs text-text-tertiary">{t("settings.audio.hint")}</p>
        <Link to="/microphone" className="text-sm text-semantic-info hover:underline">
          {t("settings.audio.open")}
        </Link>
      </Section>
      <LanguageSection report={report} />
      <ThemeSection />
      <ClipboardSection pasteMethod={pasteMethod} autoSubmit={autoSubmit} />
      <TranslationSection />
      <TextProcessingSection autoSubmit={autoSubmit.value} report={report} />
      <AboutSection />
    </div>
  );
}

type Report = ReturnType<typeof useUnwaitedWrites>["report"];

function GeneralSection() {
  const t = useT();
  // Start at login: "loading" until the first answer; a failed read with nothing known hides the row.
  const [autostart, setAutostart] = useState<boolean | "loading" | "unreadable">("loading");
  // Why the last change was refused; kept for the developer tools, not shown.
  const [, setAutostartError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    const failed = (failure: unknown) => {
      console.warn("autostartGet failed", failure);
      if (alive) setAutostart((known) => (typeof known === "boolean" ? known : "unreadable"));
    };
    commands.autostartGet().then((answer) => {
      if (!alive) return;
      if (answer.status === "ok") setAutostart(answer.data);
      else failed(answer.error);
    }, failed);
    return () => {
      alive = false;
    };
  }, []);
  const changeAutostart = async (enabled: boolean) => {
    const answer = await commands.autostartSet(enabled);
    if (answer.status === "ok") setAutostart(enabled);
    else setAutostartError(answer.error);
  };

  const overlay = useSetting<OverlayPosition>(
    () => commands.overlayPositionGet() as Promise<OverlayPosition>,
    (v) => commands.overlayPositionSet(v),
  );

  return (
    <Section title={t("settings.general.title")}>
      {autostart === "loading" ? (
        <p className="text-sm text-text-tertiary">{t("home.loading")}</p>
      ) : (
        autostart !== "unreadable" && (
          <CheckRow
            id="autostart-toggle"
            label={t("settings.autostart.toggle")}
            hint={t("settings.autostart.hint")}
            checked={autostart}
            onChange={changeAutostart}
          />
        )
      )}
      <label className="flex items-center justify-between gap-4 text-sm text-text-primary">
        <span>{t("settings.overlayPosition.title")}</span>
        <select
          id="overlay-position"
          value={overlay.value ?? "bottom"}
          onChange={(e) => void overlay.change(e.target.value as OverlayPosition)}
          className={selectClass}
        >
          {OVERLAY_POSITIONS.map((position) => (
            <option key={position} value={position}>
              {t(`settings.overlayPosition.${position}`)}
            </option>
          ))}
        </select>
      </label>
    </Section>
  );
}

function LanguageSection({ report }: { report: Report }) {
  const t = useT();
  const [language, setLanguage] = useState(currentLanguage);
  // Follows every change of the interface's language while the screen is open, whoever made it.
  useEffect(() => onLanguageChanged(setLanguage), []);
  const choose = (code: string) => {
    void settle(() => changeLanguage(code), "settings: language change");
    // Stored without waiting; a refusal shows in the error line, the page keeps the new language.
    report("language", commands.languageSet(code));
  };
  return (
    <Section title={t("settings.language.title")}>
      <select
        id="interface-language"
        aria-label={t("settings.language.title")}
        value={language}
        onChange={(e) => choose(e.target.value)}
        className={`${selectClass} self-start`}
      >
        {INTERFACE_LANGUAGES.map(([code, label]) => (
          <option key={code} value={code}>
            {label}
          </option>
        ))}
      </select>
    </Section>
  );
}

const THEMES: ThemeChoice[] = ["system", "light", "dark"];

function ThemeSection() {
  const t = useT();
  const { value, setTheme } = useTheme();
  return (
    <Section title={t("settings.theme.title")}>
      <div role="group" aria-label={t("settings.theme.title")} className="flex gap-2">
        {THEMES.map((choice) => (
          <button
            key={choice}
            type="button"
            aria-pressed={value === choice}
            onClick={() => void setTheme(choice)}
            className={`rounded-md border px-3 py-1 text-sm ${
              value === choice
                ? "border-text-primary/40 bg-surface-elevated text-text-primary"
                : "border-text-tertiary/20 bg-surface-card text-text-secondary hover:bg-surface-elevated"
            }`}
          >
            {t(`settings.theme.${choice}`)}
          </button>
        ))}
      </div>
      <p className="text-xs text-text-tertiary">{t("settings.theme.hint")}</p>
    </Section>
  );
}

function ClipboardSection({
  pasteMethod,
  autoSubmit,
}: {
  pasteMethod: ReturnType<typeof useSetting<PasteMethod>>;
  autoSubmit: ReturnType<typeof useSetting<AutoSubmitKey>>;
}) {
  const t = useT();
  const restore = useSetting<boolean>(
    () => commands.clipboardRestoreGet(),
    (v) => commands.clipboardRestoreSet(v),
  );
  const restoreCoupling = clipboardRestoreCoupling(pasteMethod.value);
  return (
    <Section title={t("settings.clipboard_restore.title")}>
      {restore.value !== null && (
        <CheckRow
          id="clipboard-restore-toggle"
          label={t("settings.clipboard_restore.toggle")}
          hint={t(restoreCoupling.hint)}
          checked={restore.value}
          disabled={restoreCoupling.disabled}
          onChange={restore.change}
        />
      )}
      {pasteMethod.value !== null && (
        <div className="flex flex-col gap-1">
          <label className="flex items-center justify-between gap-4 text-sm text-text-primary">
            <span>{t("settings.pasteMethod.title")}</span>
            <select
              id="paste-method"
              value={pasteMethod.value}
              onChange={(e) => void pasteMethod.change(e.target.value as PasteMethod)}
              className={selectClass}
            >
              {PASTE_METHODS.map((method) => (
                <option key={method} value={method}>
                  {t(`settings.pasteMethod.${method}`)}
                </option>
              ))}
            </select>
          </label>
          <p className="text-xs text-text-tertiary">{t(`settings.pasteMethod.hint_${pasteMethod.value}` as TextKey)}</p>
        </div>
      )}
      {autoSubmit.value !== null && (
        <div className="flex flex-col gap-1">
          <label className="flex items-center justify-between gap-4 text-sm text-text-primary">
            <span>{t("settings.autoSubmit.title")}</span>
            <select
              id="auto-submit"
              value={autoSubmit.value}
              onChange={(e) => void autoSubmit.change(e.target.value as AutoSubmitKey)}
              className={selectClass}
            >
              {AUTO_SUBMIT_KEYS.map((key) => (
                <option key={key} value={key}>
                  {t(`settings.autoSubmit.${key}`)}
                </option>
              ))}
            </select>
          </label>
          {autoSubmit.value !== "none" && (
            <p className="text-xs text-semantic-warning">{t("settings.autoSubmit.trailingSpaceDisabledHint")}</p>
          )}
        </div>
      )}
    </Section>
  );
}

type TranslateSettings = Awaited<ReturnType<typeof commands.translateSettingsGet>>;

function TranslationSection() {
  const t = useT();
  const translation = useSetting<TranslateSettings>(
    () => commands.translateSettingsGet(),
    (v) => commands.translateSettingsSet(v),
    "translateSettingsGet failed",
  );
  const { reload } = translation;
  // The core announces every change, the tray's included; the section then reads the settings again.
  useEffect(() => whileMounted(listen("translate_settings_changed", () => reload()), "translate_settings_changed"), [reload]);

  const value = translation.value;
  return (
    <Section title={t("settings.translate.title")}>
      {value !== null && (
        <>
          <CheckRow
            id="translate-toggle"
            label={t("settings.translate.toggle")}
            checked={value.enabled}
            onChange={(enabled) => translation.change({ enabled, target_language: value.target_language })}
          />
          <label
            className={`flex items-center justify-between gap-4 text-sm text-text-primary ${value.enabled ? "" : "opacity-50"}`}
          >
            <span>{t("settings.translate.targetLanguage")}</span>
            <select
              id="translate-target"
              value={value.target_language}
              disabled={!value.enabled}
              onChange={(e) => void translation.change({ enabled: value.enabled, target_language: e.target.value })}
              className={selectClass}
            >
              {TRANSLATION_TARGETS.map(([code, label]) => (
                <option key={code} value={code}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
    </Section>
  );
}

function TextProcessingSection({ autoSubmit, report }: { autoSubmit: AutoSubmitKey | null; report: Report }) {
  const t = useT();
  const filler = useSetting<boolean>(
    () => commands.fillerCleanupGet(),
    (v) => commands.fillerCleanupSet(v),
    POST_PROCESSING_READ_FAILED,
  );
  const fuzzy = useSetting<boolean>(
    () => commands.fuzzyDictionaryGet(),
    (v) => commands.fuzzyDictionarySet(v),
    POST_PROCESSING_READ_FAILED,
  );
  const trailing = useSetting<boolean>(
    () => commands.trailingSpaceGet(),
    (v) => commands.trailingSpaceSet(v),
    POST_PROCESSING_READ_FAILED,
  );
  const creator = useSetting<boolean>(
    () => commands.creatorModeGet(),
    (v) => commands.creatorModeSet(v),
    POST_PROCESSING_READ_FAILED,
  );
  const [signature, setSignature] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    commands.creatorSignatureGet().then(
      (text) => alive && setSignature(text),
      (failure: unknown) => console.warn(POST_PROCESSING_READ_FAILED, failure),
    );
    return () => {
      alive = false;
    };
  }, []);
  const editSignature = (text: string) => {
    // Every edit is sent as it is typed, one call each, in order; the field does not wait for the answers.
    setSignature(text);
    report("signature", commands.creatorSignatureSet(text));
  };

  const trailingCoupling = trailingSpaceCoupling(autoSubmit);
  return (
    <Section title={t("postProcessing.title")}>
      {filler.value !== null && (
        <CheckRow
          id="filler-cleanup-toggle"
          label={t("postProcessing.fillerCleanup")}
          hint={t("postProcessing.fillerCleanupHint")}
          checked={filler.value}
          onChange={filler.change}
        />
      )}
      {fuzzy.value !== null && (
        <CheckRow
          id="fuzzy-dictionary-toggle"
          label={t("postProcessing.fuzzyDictionary")}
          hint={t("postProcessing.fuzzyDictionaryHint")}
          checked={fuzzy.value}
          onChange={fuzzy.change}
        />
      )}
      {trailing.value !== null && (
        <CheckRow
          id="trailing-space-toggle"
          label={t("postProcessing.trailingSpace")}
          hint={t(trailingCoupling.hint)}
          checked={trailing.value}
          disabled={trailingCoupling.disabled}
          onChange={trailing.change}
        />
      )}
      {creator.value !== null && (
        <CheckRow
          id="creator-mode-toggle"
          label={t("postProcessing.creatorMode")}
          hint={t("postProcessing.creatorModeHint")}
          checked={creator.value}
          onChange={creator.change}
        />
      )}
      {creator.value === true && signature !== null && (
        <div className="ml-7 flex flex-col gap-1">
          <input
            id="creator-signature"
            type="text"
            aria-label={t("postProcessing.creatorMode")}
            value={signature}
            placeholder={t("postProcessing.creatorSignaturePlaceholder")}
            onChange={(e) => editSignature(e.target.value)}
            className="rounded-md border border-text-tertiary/20 bg-surface-card px-2 py-1 text-sm text-text-primary"
          />
          {signature.trim() === "" && (
            <p className="text-xs text-text-tertiary">{t("postProcessing.creatorSignatureEmptyHint")}</p>
          )}
        </div>
      )}
    </Section>
  );
}
