// The suite must hold on a loaded machine: a wait for the page to show something is bounded generously and
// ends as soon as the page shows it.
import { configure } from "@testing-library/react";
import { installColourScheme } from "./media-query";

configure({ asyncUtilTimeout: 60_000 });

// jsdom has no matchMedia; the theme hook asks it for the colour scheme. A dark system unless a test says else.
if (typeof window !== "undefined") installColourScheme();
