// The names the account block shows, from the profile (`me_fetch`) and the session snapshot.
import type { AuthSnapshot, Me } from "../../bindings";

type Named = { first_name: string | null; last_name: string | null };

/** First and last name joined by one blank, leaving out whichever is empty; null when both are. */
export function joinedName(person: Named): string | null {
  const joined = [person.first_name, person.last_name].filter((part) => part).join(" ");
  return joined === "" ? null : joined;
}

/** The display line: the profile's name, else the session's e-mail address, else nothing. */
export function displayName(me: Me | null, snapshot: AuthSnapshot | null): string | null {
  return (me && joinedName(me)) || snapshot?.user.email || null;
}

/** Who the block says is signed in: the e-mail address, else the session's name, else the fixed "Signed in". */
export function signedInAs(snapshot: AuthSnapshot | null): string {
  if (!snapshot) return "Signed in";
  return snapshot.user.email || joinedName(snapshot.user) || "Signed in";
}
