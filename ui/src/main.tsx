import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import * as bridge from "./bridge";
import { App } from "./App";
import { installButtonSounds } from "./sounds/sounds";
import "./styles.css";
import { requestVersion } from "./version";

// Browser mode is for tests and development: there the bridge is reachable from outside the
// bundle, so a test drives the real back end through the page's own door.
if (bridge.transportKind(location) === "http") {
  (window as unknown as { pellomire: typeof bridge }).pellomire = bridge;
}

installButtonSounds();
requestVersion();

// The document already shows the start screen; the page takes it over in place rather than
// drawing it anew, so nothing moves and its animations run on.
hydrateRoot(
  document.getElementById("root")!,
  <StrictMode>
    <App />
  </StrictMode>,
);
