// The overlay page's script: mounts the dictation indicator into the page shell's "overlay-root" element.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installLinkOpener } from "./ipc";
import { startInterfaceLanguage } from "./i18n";
import { OverlayApp } from "./overlay/OverlayApp";

const container = document.getElementById("overlay-root");
if (!container) throw new Error('the overlay page has no element with the id "overlay-root"');
// Links that leave the application open in the system's handler, never in this window.
installLinkOpener();
// The stored interface language arrives after the first frame, which is drawn in English.
void startInterfaceLanguage();
createRoot(container).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
