// The overlay page's script: mounts the dictation indicator into the page shell's "overlay-root" element.
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { OverlayApp } from "./overlay/OverlayApp";

const container = document.getElementById("overlay-root");
if (!container) throw new Error('the overlay page has no element with the id "overlay-root"');
createRoot(container).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
