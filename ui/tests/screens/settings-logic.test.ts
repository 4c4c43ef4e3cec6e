// The Settings screen's derived views: the update status line and the busy flag, the couplings between
// settings, and the names in the account block.
import { describe, expect, it } from "vitest";
import type { AuthSnapshot, Me, UpdateStatusEvent } from "../../src/bindings";
import { lookup } from "../../src/i18n";
import { displayName, signedInAs } from "../../src/screens/settings/account";
import { clipboardRestoreCoupling, trailingSpaceCoupling } from "../../src/screens/settings/couplings";
import { busyAfter, updateStatusLine } from "../../src/screens/settings/updateStatus";

const status = (phase: string, fields: Partial<UpdateStatusEvent> = {}): UpdateStatusEvent => ({
  phase,
  version: null,
  percent: null,
  error: null,
  ...fields,
});

describe("update status line", () => {
  it.each<[string, Partial<UpdateStatusEvent>, string]>([
    ["checking", {}, "Checking for updates…"],
    ["upToDate", {}, "You're up to date."],
    ["available", { version: "3.1.0" }, "Update 3.1.0 available — downloading…"],
    ["downloading", { version: "3.1.0", percent: 42 }, "Downloading 3.1.0… 42%"],
    ["ready", { version: "3.1.0" }, "Update 3.1.0 downloaded."],
    ["installing", { version: "3.1.0" }, "Installing…"],
    ["error", { error: "updater: feed answered status 500" }, "Update check failed: updater: feed answered status 500"],
  ])("%s", (phase, fields, line) => {
    expect(updateStatusLine(status(phase, fields), lookup)).toBe(line);
  });

  it("absent values leave no placeholder behind: no version and no error are empty, no percent is 0", () => {
    expect(updateStatusLine(status("error"), lookup)).toBe("Update check failed: ");
    expect(updateStatusLine(status("downloading"), lookup)).toBe("Downloading … 0%");
    expect(updateStatusLine(status("ready"), lookup)).toBe("Update  downloaded.");
  });

  it("an error text with markup is shown as it came", () => {
    expect(updateStatusLine(status("error", { error: "<b>x</b> & y" }), lookup)).toBe("Update check failed: <b>x</b> & y");
  });
});

describe("busy flag of the update buttons", () => {
  it("only the end of a run clears it; every other phase leaves it as it was", () => {
    const ends = ["upToDate", "ready", "error"];
    const goesOn = ["checking", "available", "downloading", "installing"];
    for (const phase of ends) {
      expect(busyAfter(true, status(phase)), phase).toBe(false);
      expect(busyAfter(false, status(phase)), phase).toBe(false);
    }
    for (const phase of goesOn) {
      expect(busyAfter(true, status(phase)), phase).toBe(true);
      expect(busyAfter(false, status(phase)), phase).toBe(false);
    }
  });
});

describe("couplings", () => {
  it("only the keystroke paste method disables clipboard restore, and says why", () => {
    expect(clipboardRestoreCoupling("keystroke")).toEqual({ disabled: true, hint: "settings.pasteMethod.keystrokeNoClipboard" });
    for (const method of ["auto", "clipboard", null] as const)
      expect(clipboardRestoreCoupling(method), String(method)).toEqual({ disabled: false, hint: "settings.clipboard_restore.hint" });
  });

  it("every auto-submit key but none disables the trailing space; an unread key disables nothing", () => {
    for (const key of ["enter", "ctrlEnter", "tab"] as const)
      expect(trailingSpaceCoupling(key), key).toEqual({
        disabled: true,
        hint: "settings.autoSubmit.trailingSpaceDisabledHint",
      });
    for (const key of ["none", null] as const)
      expect(trailingSpaceCoupling(key), String(key)).toEqual({ disabled: false, hint: "postProcessing.trailingSpaceHint" });
  });
});

describe("account names", () => {
  const snapshot = (user: Partial<AuthSnapshot["user"]>): AuthSnapshot => ({
    is_authenticated: true,
    user: { email: null, provider: null, first_name: null, last_name: null, ...user },
    expires_at: null,
  });
  const me = (first: string | null, last: string | null): Me => ({ email: null, provider: null, first_name: first, last_name: last });

  it("the display line: the profile's names joined, else the session's e-mail, else nothing", () => {
    const mail = snapshot({ email: "ada@example.com" });
    expect(displayName(me("Ada", "Lovelace"), mail)).toBe("Ada Lovelace");
    expect(displayName(me("Ada", null), mail)).toBe("Ada");
    expect(displayName(me("", "Lovelace"), mail)).toBe("Lovelace");
    expect(displayName(me(null, null), mail)).toBe("ada@example.com");
    expect(displayName(null, mail)).toBe("ada@example.com");
    expect(displayName(null, snapshot({}))).toBeNull();
    expect(displayName(null, null)).toBeNull();
  });

  it("the signed-in line: the e-mail, else the session's names, else the fixed text", () => {
    expect(signedInAs(snapshot({ email: "ada@example.com", first_name: "Ada" }))).toBe("ada@example.com");
    expect(signedInAs(snapshot({ first_name: "Ada", last_name: "Lovelace" }))).toBe("Ada Lovelace");
    expect(signedInAs(snapshot({}))).toBe("Signed in");
  });
});
