// The onboarding form's own rules: when the submit button is enabled, and which texts an error code becomes.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { RouterProvider, createMemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { lookup } from "../../src/i18n";
import { Onboarding, signInErrorText } from "../../src/dashboard/Onboarding";
import { SIGNED_OUT_SNAPSHOT } from "../../src/stores/auth";
import { installRecordingBridge } from "../support/recording-bridge";

let remove: () => void;
beforeEach(() => {
  const installed = installRecordingBridge();
  installed.bridge.answer = (call) => (call.name === "auth_current" ? SIGNED_OUT_SNAPSHOT : null);
  remove = installed.remove;
});
afterEach(() => {
  cleanup();
  remove();
});

function renderForm() {
  const router = createMemoryRouter([{ path: "/onboarding", element: <Onboarding /> }], { initialEntries: ["/onboarding"] });
  render(<RouterProvider router={router} />);
  fireEvent.click(screen.getByRole("button", { name: "Sign in with Email" }));
  return {
    email: screen.getByPlaceholderText("Email") as HTMLInputElement,
    password: screen.getByPlaceholderText("Password") as HTMLInputElement,
    submit: screen.getByRole("button", { name: "Sign In" }) as HTMLButtonElement,
  };
}

describe("onboarding: the submit button", () => {
  it.each([
    { email: "", password: "", enabled: false },
    { email: "user@example.com", password: "", enabled: false },
    { email: "", password: "secret", enabled: false },
    { email: "user@example.com", password: "secret", enabled: true },
    // Any character counts: a password of blanks is a password.
    { email: "user@example.com", password: "   ", enabled: true },
  ])("e-mail $email, password $password: enabled $enabled", ({ email, password, enabled }) => {
    const form = renderForm();
    fireEvent.change(form.email, { target: { value: email } });
    fireEvent.change(form.password, { target: { value: password } });
    expect(form.submit.disabled).toBe(!enabled);
  });

  it("keeps the typed text while the form is hidden and shown again", () => {
    const form = renderForm();
    fireEvent.change(form.email, { target: { value: "user@example.com" } });
    fireEvent.change(form.password, { target: { value: "secret" } });
    const toggle = screen.getByRole("button", { name: "Sign in with Email" });
    fireEvent.click(toggle);
    expect(screen.queryByPlaceholderText("Email")).toBeNull();
    fireEvent.click(toggle);
    expect((screen.getByPlaceholderText("Email") as HTMLInputElement).value).toBe("user@example.com");
    expect((screen.getByPlaceholderText("Password") as HTMLInputElement).value).toBe("secret");
  });
});

describe("onboarding: error texts", () => {
  it.each([
    ["invalid_credentials", "Invalid email or password."],
    ["email_not_verified", "Please verify your email first — check your inbox."],
    ["rate_limited", "Too many attempts. Try again in a minute."],
    ["auth failed (HTTP 500): upstream", "auth failed (HTTP 500): upstream"],
    // Only the three codes are codes; a text that merely looks like a key is the core's text.
    ["toString", "toString"],
    ["onboarding.errors.rateLimited", "onboarding.errors.rateLimited"],
  ])("%s", (error, text) => {
    expect(signInErrorText(error, lookup)).toBe(text);
  });
});
