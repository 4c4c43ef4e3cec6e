// Session snapshots as the core answers `auth_current`, for tests that need the dashboard past its guard.
import type { AuthSnapshot } from "../../src/bindings";

export const SIGNED_IN_SNAPSHOT: AuthSnapshot = {
  is_authenticated: true,
  user: { email: "a@b.c", provider: "email", first_name: null, last_name: null },
  expires_at: "2099-01-01T00:00:00Z",
};
