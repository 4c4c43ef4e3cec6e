// The lookup as the screens see it: fallback to English, the key for a missing text, placeholders filled or
// left as written, values shown literally, the stored language read once at start, and components that
// re-render on a language change.
import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  changeLanguage,
  currentLanguage,
  lookup,
  onLanguageChanged,
  startInterfaceLanguage,
  useT,
  type TextKey,
  type TextValues,
} from "../../src/i18n";
import { productWebAddress } from "../../src/shared/product";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  await changeLanguage("en");
});
afterEach(async () => {
  remove();
  await changeLanguage("en");
});

describe("lookup", () => {
  const cases: { name: string; language: string; key: string; values?: Record<string, unknown>; text: string }[] = [
    { name: "English text", language: "en", key: "overlay.noSpeech", text: "Speech not detected" },
    { name: "Ukrainian text", language: "uk", key: "overlay.noSpeech", text: "Мовлення не виявлено" },
    { name: "an unoffered code falls back to English", language: "de", key: "settings.theme.dark", text: "Dark" },
    { name: "a missing key is the key", language: "uk", key: "settings.nothing.here", text: "settings.nothing.here" },
    { name: "a group key is the key", language: "en", key: "settings.hotkey", text: "settings.hotkey" },
    {
      name: "both placeholders, percent right after the number",
      language: "en",
      key: "settings.about.updater.downloading",
      values: { version: "3.1.0", percent: 42.5 },
      text: "Downloading 3.1.0… 42.5%",
    },
    {
      name: "count 1 changes nothing else",
      language: "en",
      key: "workflows.lastRun.minutesAgo",
      values: { count: 1 },
      text: "1 min ago",
    },
    {
      name: "count in Ukrainian",
      language: "uk",
      key: "workflows.lastRun.hoursAgo",
      values: { count: 5 },
      text: "5 год тому",
    },
    {
      name: "a placeholder without a value stays",
      language: "en",
      key: "settings.about.updater.downloading",
      values: { version: "3.1.0" },
      text: "Downloading 3.1.0… {{percent}}%",
    },
    {
      name: "a wrong placeholder name leaves it written",
      language: "en",
      key: "history.subtitle",
      values: { days: 7 },
      text: "Showing your most recent {{limit}} dictations.",
    },
    {
      name: "no values at all",
      language: "en",
      key: "models.keySheet.titleFor",
      text: "{{provider}} API key",
    },
    {
      name: "large and small numbers in plain decimal",
      language: "en",
      key: "history.clearOlder",
      values: { days: 1e21 },
      text: "Clear older than 1000000000000000000000 days",
    },
    {
      name: "markup in a value is kept literally",
      language: "en",
      key: "settings.about.updater.error",
      values: { error: '<img src=x onerror="alert(1)"> & a < b' },
      text: 'Update check failed: <img src=x onerror="alert(1)"> & a < b',
    },
    {
      name: "a value that looks like a placeholder or a nesting is not expanded",
      language: "en",
      key: "workflows.editor.customEndpointPreserved",
      values: { url: "{{provider}} $t(app.title)" },
      text: "Custom endpoint preserved: {{provider}} $t(app.title)",
    },
    {
      name: "the default signature line holds the product's address",
      language: "uk",
      key: "postProcessing.creatorSignaturePlaceholder",
      text: `Написано за допомогою ${productWebAddress}`,
    },
  ];

  it.each(cases)("$name", async ({ language, key, values, text }) => {
    await changeLanguage(language);
    expect(currentLanguage()).toBe(language);
    expect(lookup(key as TextKey, values as TextValues)).toBe(text);
  });
});

describe("codes other than en and uk", () => {
  // Codes the text library would otherwise read itself: a region of an offered language, its special code that
  // answers keys, its development code, another case, and a tag that names a script.
  const codes = ["uk-UA", "cimode", "CIMODE", "dev", "UK", "uk_UA", "en-US", "uk-Cyrl", "de"];

  it.each(codes)("%s stays the current language and every text is English", async (code) => {
    await changeLanguage("uk");
    await changeLanguage(code);
    expect(currentLanguage()).toBe(code);
    expect(lookup("overlay.noSpeech")).toBe("Speech not detected");
    expect(lookup("history.clearOlder", { days: 7 })).toBe("Clear older than 7 days");
  });

  it("a stored uk-UA or cimode shows English on the page, and the listeners hear the code as stored", async () => {
    const seen: string[] = [];
    const stop = onLanguageChanged((code) => seen.push(code));
    function Probe() {
      const t = useT();
      return <p>{t("overlay.noSpeech")}</p>;
    }
    render(<Probe />);
    for (const stored of ["uk-UA", "cimode"]) {
      await act(() => changeLanguage("uk"));
      expect(screen.getByText("Мовлення не виявлено")).toBeTruthy();
      bridge.answer = (call) => (call.name === "language_get" ? stored : null);
      await act(() => startInterfaceLanguage());
      expect(screen.getByText("Speech not detected")).toBeTruthy();
    }
    stop();
    expect(seen).toEqual(["uk", "uk-UA", "uk", "cimode"]);
  });
});

describe("start-up", () => {
  const cases: { name: string; answer: () => unknown; language: string }[] = [
    { name: "a stored uk switches", answer: () => "uk", language: "uk" },
    { name: "a stored code the interface does not offer becomes the language", answer: () => "de", language: "de" },
    { name: "null stays English", answer: () => null, language: "en" },
    { name: "an empty text stays English", answer: () => "", language: "en" },
    {
      name: "a failed read stays English",
      answer: () => {
        throw "settings store unreadable";
      },
      language: "en",
    },
  ];

  it.each(cases)("$name", async ({ answer, language }) => {
    bridge.answer = (call) => (call.name === "language_get" ? answer() : null);
    await startInterfaceLanguage();
    expect(bridge.calls.map((c) => c.name)).toEqual(["language_get"]);
    expect(currentLanguage()).toBe(language);
  });

  it("the page renders in English while the read is out, and switches when it answers", async () => {
    const answer = deferred<unknown>();
    bridge.answer = (call) => (call.name === "language_get" ? answer.promise : null);
    function Title() {
      const t = useT();
      return <h1>{t("app.welcome")}</h1>;
    }
    const started = startInterfaceLanguage();
    render(<Title />);
    expect(screen.getByRole("heading").textContent).toBe("Welcome to Nuvek");
    answer.resolve("uk");
    await act(() => started);
    expect(screen.getByRole("heading").textContent).toBe("Ласкаво просимо до Nuvek");
  });

  it("without a page bridge the page stays English and nothing throws", async () => {
    remove();
    await expect(startInterfaceLanguage()).resolves.toBeUndefined();
    expect(currentLanguage()).toBe("en");
  });
});

describe("useT and the language-changed notification", () => {
  function Probe() {
    const t = useT();
    return <p>{t("history.confirmClearOlder", { days: 30 })}</p>;
  }

  it("re-renders on every change and renders values as text", async () => {
    const seen: string[] = [];
    const stop = onLanguageChanged((code) => seen.push(code));
    render(<Probe />);
    expect(screen.getByText("Delete all transcripts older than 30 days?")).toBeTruthy();

    await act(() => changeLanguage("uk"));
    expect(screen.getByText("Видалити всі транскрипти, старші за 30 днів?")).toBeTruthy();
    await act(() => changeLanguage("de"));
    expect(screen.getByText("Delete all transcripts older than 30 days?")).toBeTruthy();

    stop();
    await act(() => changeLanguage("en"));
    expect(seen).toEqual(["uk", "de"]);
  });

  it("a markup value reaches the page as text, never as elements", () => {
    function Markup() {
      const t = useT();
      return <p data-testid="m">{t("settings.about.updater.error", { error: "<b>bold</b>" })}</p>;
    }
    render(<Markup />);
    const p = screen.getByTestId("m");
    expect(p.textContent).toBe("Update check failed: <b>bold</b>");
    expect(p.querySelector("b")).toBeNull();
  });
});
