// The suite must hold on a loaded machine: a wait for the page to show something is bounded generously and
// ends as soon as the page shows it.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 60_000 });
