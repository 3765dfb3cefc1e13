// The main window's shared status hooks: account, Cloud reachability, the
// on-device speech model, the mode switch, the engine and the live dictation.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText, useEvent, type AuthStatus, type CloudProbeResult, type EngineStatus } from "./runtime";
import { downloadFailureText, isOnDeviceBackend } from "./shellRules";
import type { SettingsStoreApi } from "./settingsStore";

export function useAuthStatus(): [AuthStatus | null, (s: AuthStatus) => void] {
  const [status, setStatus] = useState<AuthStatus | null>(null);
  useEffect(() => {
    let live = true;
    api.authStatus().then(
      (s) => live && setStatus(s),
      () => live && setStatus({ state: "loggedOut" }),
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent<AuthStatus>("auth-status-changed", (s) => setStatus(s));
  return [status, setStatus];
}

function onVisible(fn: () => void): () => void {
  const h = () => {
    if (document.visibilityState === "visible") fn();
  };
  document.addEventListener("visibilitychange", h);
  return () => document.removeEventListener("visibilitychange", h);
}

export function useCloudProbe(enabled: boolean) {
  const [cloud, setCloud] = useState<CloudProbeResult | null>(null);
  const [probing, setProbing] = useState(false);
  const gen = useRef(0);
  const running = useRef(false);
  const forcedWaiting = useRef(false);
  const last = useRef<CloudProbeResult | null>(null);

  const check = useCallback((forced: boolean) => {
    if (running.current) {
      if (forced) {
        forcedWaiting.current = true;
        setProbing(true);
      }
      return;
    }
    if (forced) setProbing(true);
    running.current = true;
    const mine = gen.current;
    api.cloudStatus().then(
      (r) => {
        if (mine !== gen.current) return;
        last.current = r;
        setCloud(r);
      },
      (e) => {
        if (mine !== gen.current) return;
        const r = { reachable: false, url: last.current?.url ?? "", detail: errorText(e) };
        last.current = r;
        setCloud(r);
      },
    ).finally(() => {
      if (mine !== gen.current) return;
      running.current = false;
      if (forcedWaiting.current) {
        forcedWaiting.current = false;
        check(true);
      } else {
        setProbing(false);
      }
    });
  }, []);

  useEffect(() => {
    if (!enabled) return;
    check(false);
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") check(false);
    }, 30000);
    const off = onVisible(() => check(false));
    return () => {
      clearInterval(timer);
      off();
      gen.current++;
      running.current = false;
      forcedWaiting.current = false;
      last.current = null;
      setCloud(null);
      setProbing(false);
    };
  }, [enabled, check]);

  return { cloud, probing, probe: useCallback(() => check(true), [check]) };
}

interface LocalAnswer {
  mode: string;
  backend: string;
  ready: boolean | null;
  failure: string | null;
}

export function useLocalModelStatus(mode: string, backend: string | null) {
  const known = mode === "local" && isOnDeviceBackend(backend);
  const [answer, setAnswer] = useState<LocalAnswer | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [prepareFailure, setPrepareFailure] = useState<string | null>(null);
  const seq = useRef(0);
  const preparingRun = useRef(false);
  const args = useRef({ mode, backend, known });
  args.current = { mode, backend, known };

  const refresh = useCallback(() => {
    const { mode: m, backend: b, known: k } = args.current;
    if (!k || !b) {
      setAnswer(null);
      return;
    }
    const mine = ++seq.current;
    api.modelsStatus().then(
      (r) => {
        if (mine !== seq.current) return;
        setAnswer({ mode: m, backend: b, ready: r.ready, failure: null });
        if (r.ready) {
          setPrepareFailure(null);
          setPreparing(false);
        }
      },
      (e) => {
        if (mine !== seq.current) return;
        setAnswer({ mode: m, backend: b, ready: null, failure: errorText(e) });
      },
    );
  }, []);

  useEffect(() => {
    refresh();
  }, [mode, backend, refresh]);

  useEffect(() => {
    if (!known) return;
    window.addEventListener("focus", refresh);
    const off = onVisible(refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      off();
    };
  }, [known, refresh]);

  const fail = (detail: string | null, fallback: string) =>
    setPrepareFailure((old) => (detail ? detail : old ?? fallback));

  useEvent("model-download-start", () => {
    setPreparing(true);
    setPrepareFailure(null);
  });
  useEvent("model-download-complete", () => {
    setPreparing(false);
    refresh();
  });
  useEvent("model-download-cancelled", () => {
    setPreparing(false);
    refresh();
  });
  useEvent<string>("model-download-failed", (text) => {
    setPreparing(false);
    fail(text || null, "The download failed");
    refresh();
  });
  useEvent<{ id: string; role: string; stage: string; detail?: string | null }>("model-prepare-status", (p) => {
    const final = p.stage === "ready" || p.stage === "failed";
    if (!final) {
      setPreparing(true);
      setPrepareFailure(null);
    }
    if (p.stage === "failed") {
      fail(
        p.detail || null,
        p.id === "all" ? "The on-device models couldn't be prepared" : `The ${p.role} model couldn't be prepared`,
      );
    }
    if (final && (p.id === "all" || p.id !== p.role)) setPreparing(false);
    if (final) refresh();
  });

  const prepare = useCallback(async () => {
    if (preparingRun.current) return false;
    preparingRun.current = true;
    setPreparing(true);
    try {
      await api.prepareModels();
      return true;
    } catch (e) {
      setPreparing(false);
      throw e;
    } finally {
      preparingRun.current = false;
      refresh();
    }
  }, [refresh]);

  const counts = !!answer && known && answer.mode === "local" && answer.backend === backend;
  return {
    ready: counts ? answer!.ready : null,
    known,
    failed: counts && answer!.failure !== null,
    failure: counts ? answer!.failure : null,
    preparing: known && preparing,
    prepareFailure: known ? prepareFailure : null,
    refresh,
    prepare,
  };
}

export function useModeSwitch(store: SettingsStoreApi, onError: (text: string) => void) {
  const [switching, setSwitching] = useState<string | null>(null);
  const busy = useRef(false);
  const err = useRef(onError);
  err.current = onError;
  const switchTo = useCallback(
    async (mode: string) => {
      if (busy.current) return false;
      busy.current = true;
      setSwitching(mode);
      try {
        await api.setMode(mode);
      } catch (e) {
        err.current(errorText(e));
        return false;
      } finally {
        busy.current = false;
        setSwitching(null);
      }
      await store.reload().catch(() => {});
      return true;
    },
    [store],
  );
  return { switchTo, switching };
}

export function useEngineStatus(mode: string): EngineStatus | null {
  const [answer, setAnswer] = useState<{ mode: string; status: EngineStatus } | null>(null);
  const seq = useRef(0);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const ask = useCallback(() => {
    const mine = ++seq.current;
    const m = modeRef.current;
    api.engineStatus().then(
      (s) => mine === seq.current && setAnswer({ mode: m, status: s }),
      () => mine === seq.current && setAnswer(null),
    );
  }, []);
  useEffect(ask, [mode, ask]);
  useEvent<string>("status-changed", (s) => {
    if (s === "idle") ask();
  });
  useEvent("auth-status-changed", ask);
  return answer && answer.mode === mode ? answer.status : null;
}

export interface LiveDictation {
  status: string;
  recording: boolean;
  speaking: boolean;
  provisional: string;
  download: { downloaded: number; total: number } | null;
  downloadPct?: number;
  /** Why the last model download failed, until the next one starts or it is dismissed. */
  downloadFailure: string | null;
  dismissDownloadFailure: () => void;
}

export function useLiveDictation(): LiveDictation {
  const [status, setStatus] = useState("idle");
  const [recording, setRecording] = useState(false);
  const [speaking, setSpeaking] = useState(false);
  const [provisional, setProvisional] = useState("");
  const [download, setDownload] = useState<{ downloaded: number; total: number } | null>(null);
  useEvent<string>("status-changed", setStatus);
  useEvent<boolean>("recording-changed", setRecording);
  useEvent<boolean>("speaking-changed", setSpeaking);
  useEvent<string>("provisional-transcript", (t) => setProvisional(t || ""));
  const [downloadFailure, setDownloadFailure] = useState<string | null>(null);
  useEvent("model-download-start", () => {
    setDownload({ downloaded: 0, total: 0 });
    setDownloadFailure(null);
  });
  useEvent<{ downloaded: number; total: number }>("model-download-progress", setDownload);
  useEvent("model-download-complete", () => {
    setDownload(null);
    setDownloadFailure(null);
  });
  useEvent<string>("model-download-failed", (text) => {
    setDownload(null);
    setDownloadFailure(downloadFailureText(text));
  });
  useEvent("model-download-cancelled", () => {
    setDownload(null);
    setDownloadFailure(null);
  });
  // A preparation's download ends with its own status: the model's id, not
  // a role, with the reason in "detail".
  useEvent<{ id: string; role: string; stage: string; detail?: string | null }>("model-prepare-status", (p) => {
    if (p.id === "all" || p.id === p.role) return;
    if (p.stage === "failed") {
      setDownload(null);
      setDownloadFailure(downloadFailureText(p.detail));
    } else if (p.stage === "ready") {
      setDownload(null);
      setDownloadFailure(null);
    }
  });
  const dismissDownloadFailure = useCallback(() => setDownloadFailure(null), []);
  const downloadPct =
    download && download.total > 0 ? Math.min(100, Math.round((download.downloaded * 100) / download.total)) : undefined;
  return { status, recording, speaking, provisional, download, downloadPct, downloadFailure, dismissDownloadFailure };
}

const REDUCED = "(prefers-reduced-motion: reduce)";

/** Whether the system asks for reduced motion, followed while the page is shown. */
export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => typeof matchMedia === "function" && matchMedia(REDUCED).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const media = matchMedia(REDUCED);
    const onChange = () => setReduced(media.matches);
    onChange();
    media.addEventListener?.("change", onChange);
    return () => media.removeEventListener?.("change", onChange);
  }, []);
  return reduced;
}
