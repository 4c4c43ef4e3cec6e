// The dashboard page's script: mounts the application into the page shell's "root" element.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installLinkOpener } from "./ipc";
import { startInterfaceLanguage } from "./i18n";
import { DashboardApp } from "./dashboard/DashboardApp";

const container = document.getElementById("root");
if (!container) throw new Error('the dashboard page has no element with the id "root"');
// Links that leave the application open in the system's handler, never in this window.
installLinkOpener();
// The stored interface language arrives after the first frame, which is drawn in English.
void startInterfaceLanguage();
createRoot(container).render(
  <StrictMode>
    <DashboardApp />
  </StrictMode>,
);
