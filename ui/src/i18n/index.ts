// The interface texts of both pages: the two catalogues held in memory, the page's current language, the lookup
// and the hook that re-renders a component on every language change, and the page's start-up that switches to
// the user's stored language once the core has answered.
import i18next, { type TOptions } from "i18next";
import { initReactI18next, useTranslation } from "react-i18next";
import { useCallback } from "react";
import { commands } from "../ipc";
import { en, type Catalogue } from "./en";
import { uk } from "./uk";

export { en, uk, type Catalogue };

/** The languages the interface offers, with their catalogues. */
export const catalogues = { en, uk } as const satisfies Record<string, Catalogue>;
export type Language = keyof typeof catalogues;

/** The initial language of every page and the one every lookup falls back to. */
export const fallbackLanguage: Language = "en";

/** The names a text may hold between double braces. */
export const placeholderNames = ["limit", "days", "count", "version", "percent", "error", "provider", "url"] as const;
export type PlaceholderName = (typeof placeholderNames)[number];
export type TextValues = Readonly<Partial<Record<PlaceholderName, string | number>>>;

type Leaves<T, P extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

/** Every key of the catalogues, as "family.segment…". */
export type TextKey = Leaves<Catalogue>;

export type Lookup = (key: TextKey, values?: TextValues) => string;

const texts = i18next.createInstance();

// Both catalogues are compiled in, so the set-up finishes synchronously and the first render already has texts.
const setUp: Promise<unknown> = texts.use(initReactI18next).init({
  resources: { en: { translation: en }, uk: { translation: uk } },
  lng: fallbackLanguage,
  fallbackLng: fallbackLanguage,
  initAsync: false,
  // Keys are dot paths; nothing in them names a namespace.
  keySeparator: ".",
  nsSeparator: false,
  // The screens render every text as text, so nothing is escaped here: markup in a value stays literal.
  interpolation: { escapeValue: false, skipOnVariables: true },
  // A key that names a group rather than a text answers like a missing key: the key itself.
  returnedObjectHandler: (key: string) => key,
  react: { useSuspense: false, bindI18n: "languageChanged" },
});

// Numbers in their plain decimal form whatever their size: String() would write 1e21 or 1e-7.
const plainDecimal = new Intl.NumberFormat("en-US", { useGrouping: false, maximumFractionDigits: 20 });

function replacements(values: TextValues): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(values)) {
    if (typeof value === "number") out[name] = Number.isFinite(value) ? plainDecimal.format(value) : String(value);
    else if (typeof value === "string") out[name] = value;
  }
  return out;
}

/**
 * The text of a key in the current language, else in English, else the key itself, with its placeholders
 * filled from `values`; a placeholder without a value stays as written.
 */
export function lookup(key: TextKey, values?: TextValues): string {
  // The values go in as replacements only, so none of them is taken for an option of the text library.
  const options: TOptions = values ? { replace: replacements(values) } : {};
  return texts.t(key, options) as string;
}

/** The lookup for a component; the component re-renders whenever the current language changes. */
export function useT(): Lookup {
  const { i18n } = useTranslation(undefined, { i18n: texts });
  const language = i18n.language;
  // A new function per language, so memoised children that take it also redraw.
  return useCallback<Lookup>((key, values) => lookup(key, values), [language]);
}

// The code the page was last switched to, exactly as given: "en", "uk", or a stored code the interface does not
// offer. The text library is only ever switched to one of the two catalogues, so that a code it would read itself
// ("uk-UA" as Ukrainian by its region fallback, "cimode" as its special code that answers every key with the key)
// shows English, as every other code does.
let current: string = fallbackLanguage;
const listeners = new Set<(code: string) => void>();

function catalogueFor(code: string): Language {
  return Object.hasOwn(catalogues, code) ? (code as Language) : fallbackLanguage;
}

/** The page's current interface language: "en", "uk", or a stored code the interface does not offer. */
export function currentLanguage(): string {
  return current;
}

/** Switches the page's language; every component that uses `useT` re-renders. Storing it is the caller's job. */
export async function changeLanguage(code: string): Promise<void> {
  current = code;
  await texts.changeLanguage(catalogueFor(code));
  // A later switch made while this one was out has the last word.
  if (current !== code) return;
  for (const listener of [...listeners]) listener(code);
}

/** Calls `listener` with the new code after each language change; gives the function that stops it. */
export function onLanguageChanged(listener: (code: string) => void): () => void {
  // One entry per subscription, so the same function subscribed twice is called twice and stopped once each.
  const entry = (code: string) => listener(code);
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

/**
 * The page's start-up: once the texts are set up, reads the stored language and switches to it. The page
 * renders without waiting for it; a failed read, no stored choice or an empty one leaves the page in English.
 */
export async function startInterfaceLanguage(): Promise<void> {
  try {
    await setUp;
    const stored = await commands.languageGet();
    if (typeof stored === "string" && stored !== "" && stored !== current) await changeLanguage(stored);
  } catch {
    // The page stays in its current language; nothing is shown for it.
  }
}
