// The dashboard's route table. Every screen but onboarding lies behind the sign-in guard and inside the frame.
// There is deliberately no catch-all: a path outside the table gets the router's own not-found display.
import { Suspense, lazy } from "react";
import type { RouteObject } from "react-router";
import { Dictionary } from "../screens/Dictionary";
import { History } from "../screens/History";
import { Microphone } from "../screens/Microphone";
import { Models } from "../screens/Models";
import { Settings } from "../screens/Settings";
import { Snippets } from "../screens/Snippets";
import { Tones } from "../screens/Tones";
import { Workflows } from "../screens/Workflows";
import { Frame, ScreenLoading } from "./Frame";
import { Home } from "./Home";
import { Onboarding } from "./Onboarding";
import { SignInGuard } from "./SignInGuard";

// The statistics screen lives in a script of its own, loaded on the first visit, so the chart library costs
// nothing until then. Its boundary is new on each visit, so the frame shows its placeholder while it loads
// instead of keeping the previous screen.
const Dashboard = lazy(async () => ({ default: (await import("../screens/Dashboard")).Dashboard }));

export const routes: RouteObject[] = [
  {
    path: "/",
    element: (
      <SignInGuard>
        <Frame />
      </SignInGuard>
    ),
    children: [
      { index: true, element: <Home /> },
      { path: "history", element: <History /> },
      { path: "snippets", element: <Snippets /> },
      { path: "dictionary", element: <Dictionary /> },
      { path: "dashboard", element: <Suspense fallback={<ScreenLoading />}><Dashboard /></Suspense> },
      { path: "microphone", element: <Microphone /> },
      { path: "workflows", element: <Workflows /> },
      { path: "tones", element: <Tones /> },
      { path: "models", element: <Models /> },
      { path: "settings", element: <Settings /> },
    ],
  },
  { path: "/onboarding", element: <Onboarding /> },
];
