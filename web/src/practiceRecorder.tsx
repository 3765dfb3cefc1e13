// The practice microphone recorder: a hook over the native recorder commands
// and the panel the speech and interview screens record with.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { say } from "./desktopWords";
import { formatClock } from "./practiceState";
import { api, errorText, MIC_NOT_WORKING, useEvent, type PermissionsStatus } from "./runtime";
import { Banner, Button, Spinner } from "./ui";
import "./practiceRecorder.css";

export type RecorderState = "idle" | "recording" | "paused" | "stopped";

export interface PracticeRecorder {
  state: RecorderState;
  /** Seconds recorded, pauses not counted. */
  elapsedS: number;
  /** The last microphone level the native side reported (0 when silent or paused). */
  level: number;
  /** The length `practice_record_stop` answered, or null. */
  durationS: number | null;
  error: string | null;
  start: () => Promise<void>;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  stop: () => Promise<void>;
  discard: () => Promise<void>;
  upload: (path: string[], headers: Record<string, string>) => Promise<unknown>;
}

/** How often the clock advances while recording. */
export const RECORDER_TICK_MS = 200;

export { formatClock };

/** The share of the level bar a level fills: four times the level, at most all of it. */
export function levelFill(level: number): number {
  if (!Number.isFinite(level) || level <= 0) return 0;
  return Math.min(1, 4 * level);
}

export function usePracticeRecorder(): PracticeRecorder {
  const [state, setState] = useState<RecorderState>("idle");
  const [elapsedS, setElapsed] = useState(0);
  const [level, setLevel] = useState(0);
  const [durationS, setDuration] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const stateRef = useRef<RecorderState>("idle");
  const put = (s: RecorderState) => {
    stateRef.current = s;
    setState(s);
  };

  useEvent<number>("practice-level", (payload) => {
    setLevel(typeof payload === "number" && Number.isFinite(payload) ? payload : 0);
  });

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (stateRef.current !== "idle") api.practiceRecordDiscard().catch(() => {});
    };
  }, []);

  // The clock: each tick adds the time since the previous one.
  useEffect(() => {
    if (state !== "recording") return;
    // Summed in milliseconds: ten steps of 0.2 s in seconds fall short of 2.
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const step = now - last;
      last = now;
      setElapsed((e) => (Math.round(e * 1000) + step) / 1000);
    }, RECORDER_TICK_MS);
    return () => clearInterval(timer);
  }, [state]);

  const start = useCallback(async () => {
    setError(null);
    setDuration(null);
    try {
      await api.practiceRecordStart();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return;
    }
    if (!mounted.current) {
      api.practiceRecordDiscard().catch(() => {});
      return;
    }
    setElapsed(0);
    setLevel(0);
    put("recording");
  }, []);

  const setPaused = useCallback(async (paused: boolean) => {
    setError(null);
    try {
      await api.practiceRecordPause(paused);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return;
    }
    if (mounted.current) put(paused ? "paused" : "recording");
  }, []);
  const pause = useCallback(() => setPaused(true), [setPaused]);
  const resume = useCallback(() => setPaused(false), [setPaused]);

  const stop = useCallback(async () => {
    setError(null);
    let length: number;
    try {
      length = await api.practiceRecordStop();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return;
    }
    if (!mounted.current) return;
    setDuration(typeof length === "number" && Number.isFinite(length) ? length : null);
    setLevel(0);
    put("stopped");
  }, []);

  const discard = useCallback(async () => {
    setError(null);
    try {
      await api.practiceRecordDiscard();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return;
    }
    if (!mounted.current) return;
    setElapsed(0);
    setDuration(null);
    setLevel(0);
    put("idle");
  }, []);

  const upload = useCallback(async (path: string[], headers: Record<string, string>) => {
    setError(null);
    try {
      return await api.practiceRecordUpload(path, headers);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      throw e;
    }
  }, []);

  return { state, elapsedS, level, durationS, error, start, pause, resume, stop, discard, upload };
}

type Permission = "checking" | string;

/**
 * The recorder's controls: the microphone permission first, then the status,
 * the level bar, the clock, the last error and the buttons of the state;
 * `stopped` is the caller's content for a finished recording.
 */
export function RecorderPanel({ recorder, stopped }: { recorder: PracticeRecorder; stopped?: ReactNode }) {
  const [mic, setMic] = useState<Permission>("checking");
  const alive = useRef(true);
  const ask = useCallback(() => {
    api.permissions().then(
      (p: PermissionsStatus) => {
        if (alive.current) setMic(String(p?.microphone ?? ""));
      },
      () => {
        if (alive.current) setMic((m) => (m === "checking" ? "unknown" : m));
      },
    );
  }, []);
  useEffect(() => {
    alive.current = true;
    ask();
    return () => {
      alive.current = false;
    };
  }, [ask]);

  if (mic === "checking") {
    return (
      <div className="pr-loading">
        <Spinner size="md" />
        <span className="pr-quiet">Checking the microphone…</span>
      </div>
    );
  }
  if (mic !== "granted") {
    // A refused microphone and one that cannot be opened are both mended in
    // the desktop's settings; asking again helps only one never asked for.
    const settings = mic === "denied" || mic === "unsupported";
    return (
      <Banner
        tone="warning"
        action={
          settings ? (
            <Button variant="secondary" onClick={() => api.openSystemSettings("microphone").catch(() => {})}>
              {say("Open System Settings")}
            </Button>
          ) : (
            <Button
              variant="secondary"
              onClick={() =>
                api
                  .requestMicrophone()
                  .catch(() => {})
                  .then(ask)
              }
            >
              Allow
            </Button>
          )
        }
      >
        {mic === "unsupported" ? say(MIC_NOT_WORKING) : "Tovira needs the microphone to record you."}
      </Banner>
    );
  }

  const r = recorder;
  const status = r.state === "recording" ? "Recording" : r.state === "paused" ? "Paused" : "";
  return (
    <div className="pr-recorder">
      <div className="pr-rec-status" role="status">
        {r.state === "recording" && <span className="pr-rec-dot" aria-hidden="true" />}
        {status}
      </div>
      <div className="pr-rec-level" aria-hidden="true">
        <div className="pr-rec-level-fill" style={{ width: `${levelFill(r.level) * 100}%` }} />
      </div>
      <div className="pr-rec-clock">{formatClock(r.elapsedS)}</div>
      {r.error && <Banner tone="danger">{say(r.error)}</Banner>}
      <div className="pr-rec-actions">
        {r.state === "idle" && (
          <Button variant="primary" onClick={() => void r.start()}>
            Start recording
          </Button>
        )}
        {r.state === "recording" && (
          <>
            <Button variant="secondary" onClick={() => void r.pause()}>
              Pause
            </Button>
            <Button variant="primary" onClick={() => void r.stop()}>
              Stop
            </Button>
          </>
        )}
        {r.state === "paused" && (
          <>
            <Button variant="secondary" onClick={() => void r.resume()}>
              Resume
            </Button>
            <Button variant="primary" onClick={() => void r.stop()}>
              Stop
            </Button>
          </>
        )}
        {r.state === "stopped" && stopped}
      </div>
    </div>
  );
}
