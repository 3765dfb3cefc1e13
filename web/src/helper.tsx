import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { initTheme, invoke } from "./theme";
import { describeError, type BridgeState } from "./status";

initTheme();

function Helper() {
  const [status, setStatus] = useState<{ state: BridgeState; text: string }>({
    state: "pending",
    text: "Connecting…",
  });

  useEffect(() => {
    let live = true;
    invoke<unknown>("helper_state")
      .then((state) => {
        if (live) setStatus({ state: "ok", text: `Connected: ${JSON.stringify(state)}` });
      })
      .catch((e: unknown) => {
        if (live) setStatus({ state: "error", text: describeError(e) });
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="helper">
      <h1>Meeting helper</h1>
      <p id="bridge-status" data-state={status.state}>
        {status.text}
      </p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Helper />
  </StrictMode>,
);
