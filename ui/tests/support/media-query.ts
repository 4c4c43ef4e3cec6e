// The web view's colour-scheme query, which jsdom lacks: a fake whose answer a test sets and whose change it
// announces, as the operating system would on an appearance switch.
type Listener = (event: MediaQueryListEvent) => void;

export class FakeColourScheme {
  light = false;
  private readonly listeners = new Set<Listener>();

  /** How many change listeners are attached right now. */
  get listening(): number {
    return this.listeners.size;
  }

  /** Switches the operating system's appearance and tells every listener. */
  switchTo(scheme: "light" | "dark"): void {
    this.light = scheme === "light";
    for (const listener of [...this.listeners]) listener({ matches: this.light } as MediaQueryListEvent);
  }

  matchMedia = (query: string): MediaQueryList => {
    const fake = this;
    const isLightQuery = query === "(prefers-color-scheme: light)";
    return {
      media: query,
      get matches() {
        return isLightQuery && fake.light;
      },
      onchange: null,
      addEventListener: (_type: string, listener: Listener) => {
        if (isLightQuery) fake.listeners.add(listener);
      },
      removeEventListener: (_type: string, listener: Listener) => {
        fake.listeners.delete(listener);
      },
      addListener: () => undefined,
      removeListener: () => undefined,
      dispatchEvent: () => false,
    } as unknown as MediaQueryList;
  };
}

/** Puts a fresh fake on the window; each test that cares about the scheme takes its own. */
export function installColourScheme(): FakeColourScheme {
  const scheme = new FakeColourScheme();
  window.matchMedia = scheme.matchMedia;
  return scheme;
}
