// The dashboard's route table. The statistics screen lives in a script of its own, loaded on the first
// navigation to it, so the chart library costs nothing until then.
import type { RouteObject } from "react-router";
import { Frame } from "./Frame";
import { Home } from "./Home";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <Frame />,
    children: [
      { index: true, element: <Home /> },
      {
        path: "dashboard",
        lazy: async () => ({ Component: (await import("../screens/Dashboard")).Dashboard }),
      },
    ],
  },
];
