// Type tests of the generated bindings: `tsc --noEmit` checks them with the bindings, nothing runs them. A line
// under `@ts-expect-error` must fail to type-check; every other line must pass.
import {
  commands,
  type AuthSnapshot,
  type ForbiddenReason,
  type HotkeyBinding,
  type Result,
  type SpeechModelDto,
  type Warning,
} from "./bindings";

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
type Expect<T extends true> = T;
type Resolved<F extends (...args: never[]) => Promise<unknown>> = Awaited<ReturnType<F>>;

export type BindingTypeChecks = [
  // hotkeySet alone fails with a code, not a text; its value is the optional warning.
  Expect<Equal<Resolved<typeof commands.hotkeySet>, Result<Warning | null, ForbiddenReason>>>,
  Expect<Equal<Resolved<typeof commands.byokSet>, Result<null, string>>>,
  // updaterCheck declares no result; updaterInstall has the result of unit.
  Expect<Equal<ReturnType<typeof commands.updaterCheck>, Promise<void>>>,
  Expect<Equal<Resolved<typeof commands.updaterInstall>, Result<null, string>>>,
  // A plain command resolves to the value itself, not to a result object.
  Expect<Equal<Resolved<typeof commands.speechModels>, SpeechModelDto[]>>,
  Expect<Equal<Resolved<typeof commands.speechGetActive>, string>>,
];

export function checkedByTheTypes(): void {
  // A provider is a ProviderId, not any text.
  // @ts-expect-error
  void commands.byokSet("openai", "k");
  void commands.byokSet("OpenAI", "k");
  void commands.byokSet({ CustomOpenAICompat: "http://127.0.0.1:8080/v1" }, "k");

  // Every key of a record is present: a snapshot always carries its user, whose unknown members are null.
  // @ts-expect-error
  const noUser: AuthSnapshot = { is_authenticated: false, expires_at: null };
  const signedOut: AuthSnapshot = {
    is_authenticated: false,
    user: { email: null, provider: null, first_name: null, last_name: null },
    expires_at: null,
  };

  // The mode goes on the wire in snake case.
  // @ts-expect-error
  const upper: HotkeyBinding = { mode: "Toggle", trigger: "RightControl" };
  const binding: HotkeyBinding = { mode: "double_tap", trigger: "RightControl" };

  void noUser;
  void signedOut;
  void upper;
  void binding;
}
