// The interface theme: one choice per page, shared by every component that uses the hook, written to the root
// element's data-theme as "light" or "dark". The stylesheet keys its colour tokens on that attribute.
import { useCallback, useEffect } from "react";
import { create } from "zustand";
import { commands } from "../../ipc";

export type ThemeChoice = "system" | "light" | "dark";

const LIGHT_SCHEME = "(prefers-color-scheme: light)";

/** The page's choice; "system" until the stored one has been read. */
const useChoice = create<{ value: ThemeChoice }>(() => ({ value: "system" }));

function asChoice(stored: unknown): ThemeChoice {
  return stored === "light" || stored === "dark" ? stored : "system";
}

function prefersLight(): boolean {
  return window.matchMedia(LIGHT_SCHEME).matches;
}

function apply(choice: ThemeChoice): void {
  const light = choice === "light" || (choice === "system" && prefersLight());
  document.documentElement.setAttribute("data-theme", light ? "light" : "dark");
}

function take(choice: ThemeChoice): void {
  useChoice.setState({ value: choice });
  apply(choice);
}

// The operating system's appearance is followed while at least one user is mounted, through one listener for
// the page, and only matters while the choice is "system".
let followers = 0;
let schemeQuery: MediaQueryList | null = null;

function onSchemeChange(): void {
  if (useChoice.getState().value === "system") apply("system");
}

function followScheme(): () => void {
  if (followers++ === 0) {
    schemeQuery = window.matchMedia(LIGHT_SCHEME);
    schemeQuery.addEventListener("change", onSchemeChange);
  }
  return () => {
    if (--followers === 0) {
      schemeQuery?.removeEventListener("change", onSchemeChange);
      schemeQuery = null;
    }
  };
}

export type ThemeHandle = {
  value: ThemeChoice;
  /** Stores the choice; only once the core has stored it does the page take and apply it. */
  setTheme: (choice: ThemeChoice) => Promise<boolean>;
};

export function useTheme(): ThemeHandle {
  const value = useChoice((s) => s.value);

  useEffect(() => {
    let mounted = true;
    const stopFollowing = followScheme();
    commands.themeGet().then(
      (stored) => {
        if (mounted) take(asChoice(stored));
      },
      // Unreadable: the page keeps the choice it has, and with it the appearance.
      (failure: unknown) => console.warn("theme_get failed", failure),
    );
    return () => {
      mounted = false;
      stopFollowing();
    };
  }, []);

  const setTheme = useCallback(async (choice: ThemeChoice) => {
    try {
      const answer = await commands.themeSet(choice);
      if (answer.status !== "ok") return false;
    } catch (failure) {
      // Never reached the core: like a refusal, the choice and the appearance stay.
      console.error("theme_set failed:", failure);
      return false;
    }
    take(choice);
    return true;
  }, []);

  return { value, setTheme };
}
