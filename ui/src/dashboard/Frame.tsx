// The application frame: the content area shows the matched screen.
import { Outlet } from "react-router";

export function Frame() {
  return (
    <main className="h-full overflow-auto">
      <Outlet />
    </main>
  );
}
