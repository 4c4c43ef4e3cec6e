// The sign-in store's operations: what busy and error do while a request runs and after it, the one session
// read however many subscribe, and sign-out.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installRecordingBridge, type RecordingBridge } from "../support/recording-bridge";
import { SIGNED_IN_SNAPSHOT } from "../support/sessions";

type AuthModule = typeof import("../../src/stores/auth");

let bridge: RecordingBridge;
let remove: () => void;
let auth: AuthModule;

const SIGNED_IN = SIGNED_IN_SNAPSHOT;

beforeEach(async () => {
  ({ bridge, remove } = installRecordingBridge());
  // A fresh store per test: it is one per page, and its first read happens once per page.
  vi.resetModules();
  auth = await import("../../src/stores/auth");
});
afterEach(() => remove());

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

const state = () => {
  const { snapshot, busy, error } = auth.authStore.getState();
  return { snapshot, busy, error };
};

describe("the first session read", () => {
  it("starts with the first subscriber and never again", async () => {
    bridge.answer = () => SIGNED_IN;
    expect(bridge.calls).toHaveLength(0);
    const stops = [auth.authStore.subscribe(() => undefined), auth.authStore.subscribe(() => undefined)];
    await settle();
    stops.forEach((stop) => stop());
    auth.authStore.subscribe(() => undefined);
    await settle();
    expect(bridge.calls.map((c) => c.name)).toEqual(["auth_current"]);
    expect(state()).toEqual({ snapshot: SIGNED_IN, busy: false, error: null });
  });

  it.each([
    ["a core error value", "keychain: locked", "keychain: locked"],
    ["a page-side failure", new Error("no page bridge"), "no page bridge"],
  ])("%s counts as signed out, with its text", async (_name, failure, text) => {
    bridge.answer = () => {
      throw failure;
    };
    auth.authStore.subscribe(() => undefined);
    await settle();
    expect(state()).toEqual({ snapshot: auth.SIGNED_OUT_SNAPSHOT, busy: false, error: text });
  });
});

describe("requests", () => {
  it("busy while it runs, the error cleared at its start; success takes the snapshot", async () => {
    auth.authStore.setState({ snapshot: auth.SIGNED_OUT_SNAPSHOT, error: "earlier failure" });
    const answer = deferred<unknown>();
    bridge.answer = () => answer.promise;
    const running = auth.authStore.getState().signInEmail("a@b.c", " pw ");
    expect(state()).toMatchObject({ busy: true, error: null });
    expect(bridge.calls.at(-1)).toEqual({ name: "auth_sign_in_email", args: { email: "a@b.c", password: " pw " } });
    answer.resolve(SIGNED_IN);
    await running;
    expect(state()).toEqual({ snapshot: SIGNED_IN, busy: false, error: null });
  });

  it.each([
    ["signInGoogle", "auth_sign_in_google"],
    ["signInApple", "auth_sign_in_apple"],
  ] as const)("%s: an error answer keeps the snapshot and shows the text", async (operation, command) => {
    auth.authStore.setState({ snapshot: auth.SIGNED_OUT_SNAPSHOT });
    bridge.answer = () => {
      throw "sign-in timed out";
    };
    await auth.authStore.getState()[operation]();
    expect(bridge.calls.at(-1)?.name).toBe(command);
    expect(state()).toEqual({ snapshot: auth.SIGNED_OUT_SNAPSHOT, busy: false, error: "sign-in timed out" });
  });

  it("resend keeps the sign-in error and says whether the core sent the e-mail", async () => {
    auth.authStore.setState({ snapshot: auth.SIGNED_OUT_SNAPSHOT, error: "email_not_verified" });
    let refuse = false;
    bridge.answer = () => {
      if (refuse) throw "mailer down";
      return null;
    };
    await expect(auth.authStore.getState().resendVerification("a@b.c")).resolves.toBe(true);
    refuse = true;
    await expect(auth.authStore.getState().resendVerification("a@b.c")).resolves.toBe(false);
    expect(bridge.calls.at(-1)).toEqual({ name: "auth_resend_verification", args: { email: "a@b.c" } });
    expect(state()).toMatchObject({ busy: false, error: "email_not_verified" });
  });

  it("sign-out puts the signed-out snapshot in place; a refused one keeps the user signed in", async () => {
    auth.authStore.setState({ snapshot: SIGNED_IN });
    bridge.answer = () => {
      throw "keychain: locked";
    };
    await auth.authStore.getState().signOut();
    expect(state()).toEqual({ snapshot: SIGNED_IN, busy: false, error: "keychain: locked" });

    bridge.answer = () => null;
    await auth.authStore.getState().signOut();
    expect(bridge.calls.at(-1)?.name).toBe("auth_sign_out");
    expect(state()).toEqual({ snapshot: auth.SIGNED_OUT_SNAPSHOT, busy: false, error: null });
  });
});
