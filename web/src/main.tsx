import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./base.css";
import "./ui.css";
import "./main.css";
import { learnDesktopPlatform } from "./desktopWords";
import { MainApp } from "./shell";
import { initTheme, invoke } from "./theme";

initTheme();

// The desktop's words are known before the first render, so no other
// desktop's word shows for a moment.
void learnDesktopPlatform(() => invoke("get_app_info"), navigator.userAgent).then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <MainApp />
    </StrictMode>,
  );
});
