import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./base.css";
import "./ui.css";
import "./main.css";
import { MainApp } from "./shell";
import { initTheme } from "./theme";

initTheme();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainApp />
  </StrictMode>,
);
