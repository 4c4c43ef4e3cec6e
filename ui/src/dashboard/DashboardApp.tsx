// The dashboard page's application: a router over the window's own path and history.
import { useState } from "react";
import { RouterProvider, createBrowserRouter } from "react-router";
import { routes } from "./routes";

export function DashboardApp() {
  // One router for the page's lifetime; StrictMode's second render must not make a second one.
  const [router] = useState(() => createBrowserRouter(routes));
  return <RouterProvider router={router} />;
}
