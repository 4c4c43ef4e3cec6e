// The dashboard page's script: mounts the application into the page shell's "root" element.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { DashboardApp } from "./dashboard/DashboardApp";

const container = document.getElementById("root");
if (!container) throw new Error('the dashboard page has no element with the id "root"');
createRoot(container).render(
  <StrictMode>
    <DashboardApp />
  </StrictMode>,
);
