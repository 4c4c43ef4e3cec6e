// Links that leave the application: the web view never follows them itself; the system's default handler
// opens them. The core's shell applies the same rule to the clicks it sees, so the two must agree case by case.
import { openUrl } from "./core";

/** One click on a link, as the rule reads it. */
export type LinkClick = {
  /** The link's resolved address. */
  url: string;
  /** The mouse button: 0 is the primary one. */
  button: number;
  /** Whether the link asks for a new window (its target is "_blank"). */
  targetsNewWindow: boolean;
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
};

const OPENED_SCHEMES = new Set(["http", "https", "mailto", "tel"]);

// The scheme is the text before the first colon, its ASCII letters in either case; an address without a colon
// has none. The address of a link is already resolved against the page, so this is the scheme the web view
// would follow.
function schemeOf(url: string): string | null {
  const colon = url.indexOf(":");
  return colon < 0 ? null : url.slice(0, colon).replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/**
 * Whether a click is taken over: a primary click without Alt or Meta, on a link that targets a new window or
 * made while Ctrl or Shift is held, to an http, https, mailto or tel address.
 */
export function opensInSystemHandler(click: LinkClick): boolean {
  if (click.button !== 0 || click.alt || click.meta) return false;
  if (!click.targetsNewWindow && !click.ctrl && !click.shift) return false;
  const scheme = schemeOf(click.url);
  return scheme !== null && OPENED_SCHEMES.has(scheme);
}

function linkOf(target: EventTarget | null): HTMLAnchorElement | null {
  if (!(target instanceof Element)) return null;
  const link = target.closest("a[href]");
  return link instanceof HTMLAnchorElement ? link : null;
}

/**
 * Takes over the page's link clicks that the rule names: their default is prevented and the address goes to the
 * shell's open URL. Returns the function that stops it. A click that a handler of the page has already
 * prevented is left alone: that handler has dealt with it.
 */
export function installLinkOpener(root: Document = document, open: (url: string) => Promise<void> = openUrl): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented) return;
    const link = linkOf(event.target);
    if (!link) return;
    const click: LinkClick = {
      url: link.href,
      button: event.button,
      targetsNewWindow: link.target.toLowerCase() === "_blank",
      ctrl: event.ctrlKey,
      shift: event.shiftKey,
      alt: event.altKey,
      meta: event.metaKey,
    };
    if (!opensInSystemHandler(click)) return;
    event.preventDefault();
    open(click.url).catch((failure: unknown) => console.error("opening a link failed:", failure));
  };
  root.addEventListener("click", onClick);
  return () => root.removeEventListener("click", onClick);
}
