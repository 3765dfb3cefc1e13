import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { initTheme, invoke } from "./theme";
import { describeError, type BridgeState } from "./status";

initTheme();

function App() {
  const [status, setStatus] = useState<{ state: BridgeState; text: string }>({
    state: "pending",
    text: "Connecting…",
  });

  useEffect(() => {
    let live = true;
    Promise.all([invoke<unknown>("get_platform"), invoke<Record<string, unknown>>("get_config")])
      .then(([platform, config]) => {
        const keys = config && typeof config === "object" ? Object.keys(config).length : 0;
        if (live) setStatus({ state: "ok", text: `Connected: platform ${String(platform)}, settings with ${keys} keys` });
      })
      .catch((e: unknown) => {
        if (live) setStatus({ state: "error", text: describeError(e) });
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>Tovira</h1>
      <p id="bridge-status" data-state={status.state}>
        {status.text}
      </p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
