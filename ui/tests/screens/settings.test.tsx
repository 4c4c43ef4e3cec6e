// The Settings screen against a fake core: the couplings derived on the page, setters that take a value only on
// success, translation following the core's change notice, the language and the signature whose failed saves
// show in the error line, start at login, and the update buttons and status line.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateStatusEvent } from "../../src/bindings";
import { changeLanguage } from "../../src/i18n";
import { Settings } from "../../src/screens/Settings";
import { answerFrom, callsOf, refuse, settle, type Replies } from "../support/fake-core";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";

let bridge: RecordingBridge;
let remove: () => void;
beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  await changeLanguage("en");
});
afterEach(async () => {
  cleanup();
  remove();
  vi.restoreAllMocks();
  await changeLanguage("en");
});

/** A core with every setting readable and every write accepted; `over` replaces single replies. */
function core(over: Replies = {}): Replies {
  return {
    auth_current: () => ({
      is_authenticated: true,
      user: { email: "ada@example.com", provider: "google", first_name: "Ada", last_name: null },
      expires_at: null,
    }),
    me_fetch: () => ({ email: "ada@example.com", provider: "google", first_name: "Ada", last_name: "Lovelace" }),
    autostart_get: () => false,
    autostart_set: () => null,
    overlay_position_get: () => "top",
    overlay_position_set: () => null,
    hotkey_get_current: () => ({ mode: "toggle", trigger: "F9" }),
    hotkey_presets: () => [],
    hotkey_set: () => null,
    theme_get: () => "system",
    theme_set: () => null,
    language_set: () => null,
    clipboard_restore_get: () => true,
    clipboard_restore_set: () => null,
    paste_method_get: () => "auto",
    paste_method_set: () => null,
    auto_submit_get: () => "none",
    auto_submit_set: () => null,
    translate_settings_get: () => ({ enabled: true, target_language: "german" }),
    translate_settings_set: () => null,
    filler_cleanup_get: () => true,
    filler_cleanup_set: () => null,
    fuzzy_dictionary_get: () => false,
    fuzzy_dictionary_set: () => null,
    trailing_space_get: () => true,
    trailing_space_set: () => null,
    creator_mode_get: () => true,
    creator_mode_set: () => null,
    creator_signature_get: () => "",
    creator_signature_set: () => null,
    "shell:app.version": () => "3.0.0",
    updater_check: () => null,
    updater_install: () => null,
    ...over,
  };
}

async function show(replies: Replies) {
  answerFrom(bridge, replies);
  render(
    <MemoryRouter initialEntries={["/settings"]}>
      <Settings />
    </MemoryRouter>,
  );
  await settle();
}

const el = <T extends HTMLElement = HTMLInputElement>(id: string) => {
  const found = document.getElementById(id);
  if (!found) throw new Error(`no element #${id}`);
  return found as T;
};
const select = (id: string) => el<HTMLSelectElement>(id);
const hintOf = (id: string) => document.getElementById(`${id}-hint`)?.textContent;

describe("couplings", () => {
  it("keystroke greys out clipboard restore with its own hint and keeps the tick; another method gives it back", async () => {
    await show(core());
    expect(hintOf("clipboard-restore-toggle")).toMatch(/^Puts back/);
    fireEvent.change(select("paste-method"), { target: { value: "keystroke" } });
    await settle();
    expect(el("clipboard-restore-toggle").disabled).toBe(true);
    expect(el("clipboard-restore-toggle").checked).toBe(true);
    expect(hintOf("clipboard-restore-toggle")).toBe("Not applicable — keystroke path skips the clipboard.");
    expect(screen.getByText("Types text directly without touching the clipboard.")).toBeTruthy();

    fireEvent.change(select("paste-method"), { target: { value: "clipboard" } });
    await settle();
    expect(el("clipboard-restore-toggle").disabled).toBe(false);
    expect(el("clipboard-restore-toggle").checked).toBe(true);
    // The page derived it all; the stored restore setting was never written.
    expect(callsOf(bridge, "clipboard_restore_set")).toEqual([]);
  });

  it("an auto-submit key warns under its select and disables the trailing space at once, without writing it", async () => {
    const warning = "Trailing space is disabled while an auto-submit key is active.";
    await show(core());
    expect(el("trailing-space-toggle").disabled).toBe(false);
    fireEvent.change(select("auto-submit"), { target: { value: "enter" } });
    await settle();
    expect(screen.getAllByText(warning)).toHaveLength(2);
    expect(el("trailing-space-toggle").disabled).toBe(true);
    expect(el("trailing-space-toggle").checked).toBe(true);
    expect(hintOf("trailing-space-toggle")).toBe(warning);

    fireEvent.change(select("auto-submit"), { target: { value: "none" } });
    await settle();
    expect(screen.queryByText(warning)).toBeNull();
    expect(el("trailing-space-toggle").disabled).toBe(false);
    expect(callsOf(bridge, "trailing_space_set")).toEqual([]);
  });

  it("a coupling follows the stored value, not the requested one: a refused keystroke disables nothing", async () => {
    await show(core({ paste_method_set: refuse("store failed") }));
    fireEvent.change(select("paste-method"), { target: { value: "keystroke" } });
    await settle();
    expect(select("paste-method").value).toBe("auto");
    expect(el("clipboard-restore-toggle").disabled).toBe(false);
  });
});

describe("setters", () => {
  // command, control, the value read, the value the user picks
  const controls: [string, string, string | boolean, string | boolean][] = [
    ["autostart_set", "autostart-toggle", false, true],
    ["overlay_position_set", "overlay-position", "top", "off"],
    ["clipboard_restore_set", "clipboard-restore-toggle", true, false],
    ["paste_method_set", "paste-method", "auto", "clipboard"],
    ["auto_submit_set", "auto-submit", "none", "tab"],
    ["filler_cleanup_set", "filler-cleanup-toggle", true, false],
    ["fuzzy_dictionary_set", "fuzzy-dictionary-toggle", false, true],
    ["trailing_space_set", "trailing-space-toggle", true, false],
    ["creator_mode_set", "creator-mode-toggle", true, false],
    ["translate_settings_set", "translate-toggle", true, false],
    ["translate_settings_set", "translate-target", "german", "french"],
  ];
  const shown = (id: string) => {
    const control = el(id);
    return control.type === "checkbox" ? control.checked : control.value;
  };
  const pick = (id: string, value: string | boolean) => {
    if (typeof value === "boolean") fireEvent.click(el(id));
    else fireEvent.change(select(id), { target: { value } });
  };

  it.each(controls)("%s: an error answer snaps %s back to what was read", async (command, id, read, picked) => {
    await show(core({ [command]: refuse("store failed") }));
    expect(shown(id)).toBe(read);
    pick(id, picked);
    await settle();
    expect(callsOf(bridge, command)).toHaveLength(1);
    expect(shown(id)).toBe(read);
  });

  it.each(controls)("%s: a success moves %s to the value sent", async (_command, id, _read, picked) => {
    await show(core());
    pick(id, picked);
    await settle();
    expect(shown(id)).toBe(picked);
  });

  it("two quick changes send two writes; each success shows the value it sent, so the last answer wins", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    await show(core({ overlay_position_set: () => answers[n++].promise }));
    fireEvent.change(select("overlay-position"), { target: { value: "off" } });
    fireEvent.change(select("overlay-position"), { target: { value: "bottom" } });
    await settle();
    expect(callsOf(bridge, "overlay_position_set")).toEqual([{ position: "off" }, { position: "bottom" }]);
    answers[1].resolve(null);
    await settle();
    expect(select("overlay-position").value).toBe("bottom");
    answers[0].resolve(null);
    await settle();
    expect(select("overlay-position").value).toBe("off");
  });

  it("failed reads leave their controls out, log their texts, and keep the overlay position at bottom", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await show(
      core({
        overlay_position_get: refuse("x"),
        filler_cleanup_get: refuse("x"),
        paste_method_get: refuse("x"),
        auto_submit_get: refuse("x"),
        translate_settings_get: refuse("x"),
        autostart_get: refuse("autostart unreadable"),
      }),
    );
    expect(select("overlay-position").value).toBe("bottom");
    for (const id of ["filler-cleanup-toggle", "paste-method", "auto-submit", "translate-toggle", "autostart-toggle"])
      expect(document.getElementById(id), id).toBeNull();
    expect(screen.getByText("Translation")).toBeTruthy();
    expect(screen.queryByText("Loading recent dictations…")).toBeNull();
    const logged = warn.mock.calls.map(([text]) => text);
    for (const text of [
      "post-processing settings read failed",
      "pasteMethodGet failed",
      "autoSubmitGet failed",
      "translateSettingsGet failed",
      "autostartGet failed",
    ])
      expect(logged, text).toContain(text);
  });

  it("start at login shows the loading line until its read answers", async () => {
    const read = deferred<unknown>();
    await show(core({ autostart_get: () => read.promise }));
    expect(screen.getByText("Loading recent dictations…")).toBeTruthy();
    read.resolve(true);
    await settle();
    expect(el("autostart-toggle").checked).toBe(true);
  });
});

describe("translation", () => {
  it("off disables the target but keeps it; on again writes the same target", async () => {
    await show(core());
    fireEvent.click(el("translate-toggle"));
    await settle();
    expect(select("translate-target").disabled).toBe(true);
    expect(select("translate-target").value).toBe("german");
    fireEvent.click(el("translate-toggle"));
    await settle();
    expect(callsOf(bridge, "translate_settings_set")).toEqual([
      { value: { enabled: false, target_language: "german" } },
      { value: { enabled: true, target_language: "german" } },
    ]);
    expect(select("translate-target").disabled).toBe(false);
  });

  it("the change notice reads the settings again, so a choice made elsewhere moves the select", async () => {
    let stored = { enabled: true, target_language: "german" };
    await show(core({ translate_settings_get: () => stored }));
    stored = { enabled: true, target_language: "japanese" };
    await act(async () => {
      expect(bridge.deliver("translate_settings_changed", null)).toBe(1);
    });
    await settle();
    expect(select("translate-target").value).toBe("japanese");
  });

  it("the targets are the tray's twelve, in its order", async () => {
    await show(core());
    const codes = [...select("translate-target").options].map((o) => o.value);
    expect(codes).toEqual([
      "english",
      "ukrainian",
      "german",
      "spanish",
      "french",
      "italian",
      "portuguese",
      "dutch",
      "polish",
      "czech",
      "japanese",
      "chinese",
    ]);
  });

  it("the notice's listener goes when the screen does", async () => {
    await show(core());
    cleanup();
    await settle();
    expect(bridge.liveFor("translate_settings_changed")).toHaveLength(0);
  });
});

describe("the writes the screen does not wait for", () => {
  it("a language switches the page at once; a refused save shows in the error line and the page keeps it", async () => {
    const saved = deferred<unknown>();
    await show(core({ language_set: () => saved.promise }));
    fireEvent.change(select("interface-language"), { target: { value: "uk" } });
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Параметри");
    expect(select("interface-language").value).toBe("uk");
    expect(callsOf(bridge, "language_set")).toEqual([{ value: "uk" }]);
    saved.reject("settings file is read-only");
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("settings file is read-only");
    expect(select("interface-language").value).toBe("uk");
  });

  it("the language select follows a change made elsewhere on the page", async () => {
    await show(core());
    await act(async () => {
      await changeLanguage("uk");
    });
    expect(select("interface-language").value).toBe("uk");
  });

  it("the signature is sent on every edit; a failure shows, and a later success of the signature clears it", async () => {
    let fail = true;
    await show(
      core({
        creator_signature_set: () => {
          if (fail) throw "disk full";
          return null;
        },
      }),
    );
    const field = el("creator-signature");
    expect(field.value).toBe("");
    expect(field.placeholder).toMatch(/^Written with /);
    expect(screen.getByText("Leave empty to use the default signature.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "C" } });
    fireEvent.change(field, { target: { value: "Ch" } });
    await settle();
    expect(callsOf(bridge, "creator_signature_set")).toEqual([{ value: "C" }, { value: "Ch" }]);
    expect(field.value).toBe("Ch");
    expect(screen.queryByText("Leave empty to use the default signature.")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("disk full");

    fail = false;
    fireEvent.change(field, { target: { value: "Che" } });
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a success of one write does not clear the other's failure", async () => {
    await show(core({ language_set: refuse("no settings store") }));
    fireEvent.change(select("interface-language"), { target: { value: "uk" } });
    await settle();
    fireEvent.change(el("creator-signature"), { target: { value: "x" } });
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("no settings store");
  });
});

describe("about", () => {
  const statusLine = () => screen.queryByRole("status")?.textContent ?? null;
  const checkButton = () => screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement;
  const send = async (status: Partial<UpdateStatusEvent> & { phase: string }) => {
    await act(async () => {
      bridge.deliver("update-status-event", { version: null, percent: null, error: null, ...status });
    });
  };

  it("the version from the shell, and the site's link in a new context without a referrer", async () => {
    await show(core());
    expect(screen.getByText("Version 3.0.0")).toBeTruthy();
    const about = screen.getByRole("region", { name: "About" });
    const link = within(about).getByRole("link") as HTMLAnchorElement;
    expect(link.target).toBe("_blank");
    expect(link.rel.split(" ")).toContain("noreferrer");
    expect(link.href).toBe(`https://${link.textContent}/`);
  });

  it("a check keeps the button busy through the run, each status replaces the last, and ready offers the install", async () => {
    await show(core());
    expect(statusLine()).toBeNull();
    fireEvent.click(checkButton());
    await settle();
    expect(callsOf(bridge, "updater_check")).toHaveLength(1);
    expect(checkButton().disabled).toBe(true);

    const seen: (string | null)[] = [];
    for (const status of [
      { phase: "checking" },
      { phase: "available", version: "3.1.0" },
      { phase: "downloading", version: "3.1.0", percent: 42 },
    ]) {
      await send(status);
      seen.push(statusLine());
      expect(checkButton().disabled, status.phase).toBe(true);
    }
    expect(seen).toEqual(["Checking for updates…", "Update 3.1.0 available — downloading…", "Downloading 3.1.0… 42%"]);
    expect(screen.queryByRole("button", { name: "Restart & install" })).toBeNull();

    await send({ phase: "ready", version: "3.1.0" });
    expect(statusLine()).toBe("Update 3.1.0 downloaded.");
    expect(checkButton().disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Restart & install" }));
    await settle();
    expect(callsOf(bridge, "updater_install")).toHaveLength(1);
    expect(checkButton().disabled).toBe(true);
    await send({ phase: "installing", version: "3.1.0" });
    expect(statusLine()).toBe("Installing…");
    expect(screen.queryByRole("button", { name: "Restart & install" })).toBeNull();
    expect(checkButton().disabled).toBe(true);
  });

  it("an error ends the run: the button is free and the line says why", async () => {
    await show(core());
    fireEvent.click(checkButton());
    await send({ phase: "checking" });
    await send({ phase: "error" });
    expect(statusLine()).toBe("Update check failed: ");
    expect(checkButton().disabled).toBe(false);
  });
});

describe("account", () => {
  it("the profile's name as the display line, and the session's e-mail and provider in the block", async () => {
    await show(core());
    const account = screen.getByRole("region", { name: "Account" });
    expect(within(account).getByText("Ada Lovelace")).toBeTruthy();
    expect(within(account).getByText("ada@example.com")).toBeTruthy();
    expect(within(account).getByText("via google")).toBeTruthy();
    expect(within(account).getByRole("button", { name: "Sign out" })).toBeTruthy();
  });
});
