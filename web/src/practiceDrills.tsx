// The drills that run in the page: breathing, pace and filler words (a
// read-along on the passage's own clock), and the user's filler-word list.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { ErrorBanner, LoadingLine, PracticeIcon, RunResult, useCoach, usePrefersReducedMotion, useRecordRunOnce } from "./practice";
import {
  advanceBreath,
  averageWpm,
  breathingPresets,
  breathingScore,
  breathingTitle,
  clampTiming,
  currentWordIndex,
  fillerLanguages,
  fillerProblem,
  FILLERS_UNREADABLE,
  gapClass,
  gapEm,
  isToken,
  karaokeLineIndex,
  karaokeLines,
  liveWpm,
  normalizeFiller,
  onPacePercent,
  paceStatus,
  paceTip,
  padClock,
  passageDuration,
  pausedScale,
  phaseLengthMs,
  phaseTones,
  practiceStyles,
  readFillerLists,
  skipRate,
  type BreathState,
  type FillerLists,
  type Phase,
  type PresetKey,
  type StyleId,
  type TimedWord,
  type Timings,
} from "./practiceDrillsLogic";
import {
  bestScoreOf,
  compareLine,
  CONTENT_KEY,
  formatClock,
  isNewBest,
  lastRunOf,
  makeRun,
  safeStorage,
  scoreWord,
  type CoachScreenProps,
  type CoachScreens,
} from "./practiceState";
import { api, errorText, useToast } from "./runtime";
import { Combobox, TextButton } from "./settingsKit";
import { Button, EmptyState, IconButton, NumberField, Segmented, TextField, Toggle } from "./ui";

// ---- Breathing -----------------------------------------------------------------

const phaseWords: Record<Phase, string> = { inhale: "Inhale", hold: "Hold", exhale: "Exhale" };
const freshBreath: BreathState = { phase: "inhale", phaseMs: 0, totalMs: 0, cycles: 0, pulses: 0 };

function playTone(ctx: AudioContext | null, freq: number) {
  if (!ctx) return;
  try {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = freq;
    const t = ctx.currentTime;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(0.08, t + 0.02);
    gain.gain.linearRampToValueAtTime(0, t + 0.12);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t);
    osc.stop(t + 0.12);
  } catch {
    // Tones are a nicety; a broken audio context only silences them.
  }
}

export function BreathingDrill() {
  const [preset, setPreset] = useState<PresetKey>("coherent");
  const [custom, setCustom] = useState<Timings>({ inhale: 4, hold: 2, exhale: 6 });
  const [minutes, setMinutes] = useState(2);
  const [sound, setSound] = useState(false);
  const [breath, setBreath] = useState<BreathState>(freshBreath);
  const [running, setRunning] = useState(false);
  const [finished, setFinished] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const startedAt = useRef<number>(Date.now());
  const audio = useRef<AudioContext | null>(null);
  const soundRef = useRef(sound);
  soundRef.current = sound;
  const reduced = usePrefersReducedMotion();
  const p = breathingPresets.find((x) => x.key === preset)!;
  const timings: Timings = preset === "custom" ? custom : p;
  const lengthMs = minutes * 60_000;

  const reset = useCallback(() => {
    setRunning(false);
    setFinished(false);
    setBreath(freshBreath);
    setAttempt((a) => a + 1);
  }, []);

  useEffect(() => {
    if (!running) return;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const step = now - last;
      last = now;
      setBreath((s) => {
        const { state, entered } = advanceBreath(s, step, timings);
        if (soundRef.current && entered.length) playTone(audio.current, phaseTones[entered[entered.length - 1]]);
        return state;
      });
    }, 100);
    return () => clearInterval(timer);
  }, [running, timings.inhale, timings.hold, timings.exhale]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (running && breath.totalMs >= lengthMs) {
      setRunning(false);
      setFinished(true);
    }
  }, [running, breath.totalMs, lengthMs]);

  useEffect(() => {
    const onVis = () => {
      if (document.visibilityState === "hidden") setRunning(false);
    };
    document.addEventListener("visibilitychange", onVis);
    return () => document.removeEventListener("visibilitychange", onVis);
  }, []);
  useEffect(
    () => () => {
      void audio.current?.close().catch(() => {});
    },
    [],
  );

  const start = () => {
    if (running) {
      setRunning(false);
      return;
    }
    if (!audio.current) {
      try {
        audio.current = new AudioContext();
      } catch {
        audio.current = null;
      }
    }
    void audio.current?.resume().catch(() => {});
    if (breath.totalMs === 0) startedAt.current = Date.now();
    setRunning(true);
  };

  if (finished)
    return (
      <BreathingResult
        key={attempt}
        cycles={breath.cycles}
        minutes={minutes}
        timings={timings}
        preset={preset}
        label={p.label}
        startedAt={startedAt.current}
        onAgain={reset}
      />
    );

  const phaseLen = phaseLengthMs(breath.phase, timings);
  const left = Math.max(0, Math.ceil((phaseLen - breath.phaseMs) / 1000));
  const frac = phaseLen > 0 ? Math.min(1, breath.phaseMs / phaseLen) : 0;
  const ringStyle = running
    ? {
        transform: `scale(${breath.phase === "exhale" ? 0.72 : 1})`,
        transition: `transform ${Math.max(0, phaseLen - breath.phaseMs)}ms ease-in-out`,
      }
    : { transform: `scale(${pausedScale(breath.phase, frac)})`, transition: "none" };
  const setTiming = (field: keyof Timings, v: number) => {
    setCustom((c) => ({ ...c, [field]: clampTiming(field, v) }));
    reset();
  };
  return (
    <div className="pr-breath">
      <div className="pr-breath-cycles">Cycles: {breath.cycles}</div>
      <div className="pr-chips" role="group" aria-label="Breathing preset">
        {breathingPresets.map((x) => (
          <button
            key={x.key}
            type="button"
            className={`pr-pill${x.key === preset ? " pr-pill--on" : ""}`}
            aria-pressed={x.key === preset}
            onClick={() => {
              setPreset(x.key);
              reset();
            }}
          >
            {x.label}
          </button>
        ))}
      </div>
      <div className="pr-breath-controls">
        <Segmented
          label="Length"
          value={minutes}
          options={[1, 2, 3].map((m) => ({ value: m, label: `${m} min` }))}
          onChange={(m) => {
            setMinutes(m);
            reset();
          }}
        />
        {preset === "custom" && (
          <div className="pr-custom">
            {(["inhale", "hold", "exhale"] as const).map((f) => (
              <label key={f} className="pr-custom-field">
                <span>{f === "inhale" ? "Breathe in" : f === "hold" ? "Hold" : "Breathe out"}</span>
                <NumberField
                  label={f === "inhale" ? "Breathe in" : f === "hold" ? "Hold" : "Breathe out"}
                  value={custom[f]}
                  min={f === "hold" ? 0 : 1}
                  max={20}
                  unit="s"
                  onChange={(v) => setTiming(f, v)}
                />
              </label>
            ))}
          </div>
        )}
      </div>
      <div className="pr-breath-banner">
        <span className={`pr-phase-chip pr-phase--${breath.phase}`}>{phaseWords[breath.phase]}</span>
        <span className="pr-quiet">
          In {timings.inhale}s • Hold {timings.hold}s • Out {timings.exhale}s
        </span>
      </div>
      <div className={`pr-stage pr-phase--${breath.phase}`}>
        <div className="pr-ring" style={ringStyle} />
        {!reduced && breath.pulses > 0 && <div key={breath.pulses} className="pr-pulse" />}
        <div className="pr-stage-centre">
          <div className="pr-countdown">{left}s</div>
          <div className="pr-phase-word" aria-live="polite">
            {phaseWords[breath.phase]}
          </div>
        </div>
      </div>
      <div className="pr-phase-bar">
        <div className={`pr-phase-bar-fill pr-phase--${breath.phase}`} style={{ width: `${frac * 100}%` }} />
      </div>
      <div className="pr-quiet">
        Elapsed {formatClock(breath.totalMs / 1000)} of {formatClock(minutes * 60)}
      </div>
      <button type="button" className="pr-sound" aria-pressed={sound} onClick={() => setSound((s) => !s)}>
        <PracticeIcon name="volume" size={18} />
        <span>Sound</span>
        <span className="pr-quiet">{sound ? "On" : "Off"}</span>
      </button>
      <div className="pr-breath-actions">
        <Button variant="secondary" onClick={reset}>
          Reset
        </Button>
        <Button variant="primary" onClick={start}>
          {running ? "Pause" : "Start"}
        </Button>
      </div>
    </div>
  );
}

function BreathingResult(p: {
  cycles: number;
  minutes: number;
  timings: Timings;
  preset: PresetKey;
  label: string;
  startedAt: number;
  onAgain: () => void;
}) {
  const { fraction, score } = breathingScore(p.cycles, p.minutes, p.timings);
  const before = useRecordRunOnce(() =>
    makeRun("breathing", p.startedAt, p.minutes * 60, { score, cycles: p.cycles }, { style: p.preset }),
  );
  if (!before) return null;
  const last = lastRunOf(before, "breathing");
  return (
    <RunResult
      score={score}
      caption="of cycles"
      title={breathingTitle(fraction)}
      line={compareLine(score, last?.stats.score)}
      newBest={isNewBest(score, bestScoreOf(before, "breathing"))}
      stats={[
        [p.cycles, p.cycles === 1 ? "cycle" : "cycles"],
        [p.minutes, p.minutes === 1 ? "minute" : "minutes"],
        [p.label, "preset"],
      ]}
      tip="Do this right before your next speech or call."
      skip="breathing"
      onAgain={p.onAgain}
    />
  );
}

// ---- Read-along: passage and clock ------------------------------------------------

function readContentId(): string {
  try {
    return safeStorage()?.getItem(CONTENT_KEY) ?? "";
  } catch {
    return "";
  }
}

export function usePassage(style: string) {
  const [passages, setPassages] = useState<Array<{ id: string; title: string }> | null>(null);
  const [listError, setListError] = useState<unknown>(null);
  const [chosen, setChosen] = useState("");
  const [words, setWords] = useState<TimedWord[] | null>(null);
  const [wordsError, setWordsError] = useState<unknown>(null);
  const [listLoading, setListLoading] = useState(true);
  const [wordsLoading, setWordsLoading] = useState(false);
  const listSeq = useRef(0);
  const wordsSeq = useRef(0);

  const loadWords = useCallback(
    (id: string) => {
      const n = ++wordsSeq.current;
      setWordsLoading(true);
      setWordsError(null);
      api.practiceCall("GET", ["drills", style], { content: id }, null).then(
        (reply) => {
          if (n !== wordsSeq.current) return;
          const list = (reply as { words?: TimedWord[] } | null)?.words;
          setWords(Array.isArray(list) ? list : []);
          setWordsLoading(false);
        },
        (e) => {
          if (n !== wordsSeq.current) return;
          setWordsError(e);
          setWordsLoading(false);
        },
      );
    },
    [style],
  );

  const loadList = useCallback(() => {
    const n = ++listSeq.current;
    setListLoading(true);
    setListError(null);
    setWordsError(null);
    api.practiceCall("GET", ["content"], null, null).then(
      (reply) => {
        if (n !== listSeq.current) return;
        const items = ((reply as { items?: Array<{ id: string; title: string }> } | null)?.items ?? []).filter(
          (x) => x && typeof x.id === "string",
        );
        const stored = readContentId();
        const id = items.some((x) => x.id === stored) ? stored : (items[0]?.id ?? "");
        setPassages(items);
        setChosen(id);
        setListLoading(false);
        if (id) loadWords(id);
      },
      (e) => {
        if (n !== listSeq.current) return;
        setListError(e);
        setListLoading(false);
      },
    );
  }, [loadWords]);

  useEffect(() => {
    loadList();
  }, [loadList]);

  const choose = (id: string) => {
    try {
      safeStorage()?.setItem(CONTENT_KEY, id);
    } catch {
      // The choice still holds for this screen.
    }
    setChosen(id);
    loadWords(id);
  };
  return {
    passages,
    chosen,
    choose,
    words: words ?? [],
    loading: listLoading || (passages !== null && wordsLoading),
    error: listError ?? wordsError,
    retry: loadList,
  };
}

export function usePassageClock(duration: number) {
  const [t, setT] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [finished, setFinished] = useState(false);
  const stopped = useRef(false);
  const tRef = useRef(0);
  tRef.current = t;

  useEffect(() => {
    setT(0);
    setPlaying(false);
    setFinished(false);
    stopped.current = false;
  }, [duration]);

  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    let last = performance.now();
    const tick = (now: number) => {
      const step = Math.max(0, (now - last) / 1000);
      last = now;
      const next = tRef.current + step;
      if (next >= duration) {
        tRef.current = duration;
        setT(duration);
        setPlaying(false);
        setFinished(true);
        return;
      }
      tRef.current = next;
      setT(next);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, duration]);

  useEffect(() => {
    const onVis = () => {
      if (document.visibilityState === "hidden") setPlaying(false);
    };
    document.addEventListener("visibilitychange", onVis);
    return () => document.removeEventListener("visibilitychange", onVis);
  }, []);

  const play = () => {
    if (duration <= 0) return;
    if (stopped.current || finished || tRef.current >= duration) {
      tRef.current = 0;
      setT(0);
      setFinished(false);
      stopped.current = false;
    }
    setPlaying(true);
  };
  const pause = () => setPlaying(false);
  const stop = () => {
    setPlaying(false);
    stopped.current = true;
  };
  const seek = (to: number) => {
    const v = Math.min(duration, Math.max(0, to));
    tRef.current = v;
    setT(v);
    if (v < duration) setFinished(false);
  };
  const restart = () => {
    tRef.current = 0;
    setT(0);
    setPlaying(false);
    setFinished(false);
    stopped.current = false;
  };
  return { t, playing, finished, play, pause, stop, seek, restart };
}

// ---- Read-along: views ------------------------------------------------------------------

function useCentre(ref: React.RefObject<HTMLElement | null>, key: number) {
  const reduced = usePrefersReducedMotion();
  useEffect(() => {
    const el = ref.current;
    if (el && typeof el.scrollIntoView === "function")
      el.scrollIntoView({ block: "center", behavior: reduced ? "auto" : "smooth" });
  }, [ref, key, reduced]);
}

const WordsView = memo(function WordsView({ words, current, size }: { words: TimedWord[]; current: number; size: number }) {
  const cur = useRef<HTMLSpanElement | null>(null);
  useCentre(cur, current);
  return (
    <p className="pr-words" style={{ fontSize: size }}>
      {words.map((w, i) => {
        const gap = i + 1 < words.length ? gapClass(words[i + 1].start - w.end) : "none";
        const state = i === current ? "current" : i < current ? "spoken" : "upcoming";
        return (
          <span key={i}>
            <span
              ref={i === current ? cur : undefined}
              className={`pr-word pr-word--${state}`}
              style={gap !== "none" ? { marginRight: `${gapEm[gap]}em` } : undefined}
            >
              {w.word}
            </span>{" "}
          </span>
        );
      })}
    </p>
  );
});

function FillerWordsView(p: {
  words: TimedWord[];
  current: number;
  size: number;
  skipped: Set<number>;
  pauseStyle: boolean;
}) {
  const cur = useRef<HTMLSpanElement | null>(null);
  useCentre(cur, p.current);
  return (
    <div className="pr-chipwords" style={{ fontSize: p.size }}>
      {p.words.map((w, i) => {
        const gapS = i + 1 < p.words.length ? p.words[i + 1].start - w.end : 0;
        const gap = gapClass(gapS);
        let state: string;
        if (isToken(w))
          state = p.skipped.has(i) ? "skipped" : i === p.current ? "token-current" : i < p.current ? "token-passed" : "token-coming";
        else state = i === p.current ? "current" : i < p.current ? "done" : "next";
        return (
          <span key={i} className="pr-chipword-wrap">
            <span ref={i === p.current ? cur : undefined} className={`pr-chipword pr-chipword--${state}`}>
              {p.pauseStyle && isToken(w) ? "[take a pause]" : w.word}
            </span>
            {gap !== "none" && (
              <span className="pr-gap" style={{ width: gapEm[gap] * p.size }}>
                {gap !== "short" && <span className="pr-gap-badge">{gapS.toFixed(1)}s</span>}
              </span>
            )}
          </span>
        );
      })}
    </div>
  );
}

function KaraokeView({ words, lines, current, size }: { words: TimedWord[]; lines: number[][]; current: number; size: number }) {
  const at = karaokeLineIndex(lines, current);
  return (
    <div className="pr-karaoke">
      {[-2, -1, 0, 1, 2].map((off) => {
        const line = lines[at + off];
        const scale = off === 0 ? 1 : Math.abs(off) === 1 ? 0.85 : 0.7;
        return (
          <div
            key={off}
            className={`pr-kline${off === 0 ? " pr-kline--current" : ""}`}
            style={{ fontSize: size * scale, opacity: off === 0 ? 1 : Math.abs(off) === 1 ? 0.7 : 0.4 }}
          >
            {line
              ? line.map((i) => (
                  <span
                    key={i}
                    className={off === 0 ? `pr-word pr-word--${i === current ? "current" : i < current ? "spoken" : "upcoming"}` : "pr-word"}
                  >
                    {words[i].word}{" "}
                  </span>
                ))
              : " "}
          </div>
        );
      })}
    </div>
  );
}

// ---- Read-along screen -------------------------------------------------------------------

function useFillerSkip(words: TimedWord[], current: number, clock: ReturnType<typeof usePassageClock>, auto: boolean, resetKey: string) {
  const [skipped, setSkipped] = useState<Set<number>>(() => new Set());
  useEffect(() => setSkipped(new Set()), [resetKey]);
  const total = useMemo(() => words.filter(isToken).length, [words]);
  const skipNow = useCallback(() => {
    const w = words[current];
    if (!w || !isToken(w) || skipped.has(current)) return;
    setSkipped((s) => new Set(s).add(current));
    const next = words[current + 1];
    clock.seek(next ? next.start : passageDuration(words));
  }, [words, current, skipped, clock]);
  // The clock re-renders every frame; the pending skip waits for the word or the state to change, not a frame.
  const skipRef = useRef(skipNow);
  skipRef.current = skipNow;
  const pending = auto && clock.playing && !!words[current] && isToken(words[current]) && !skipped.has(current);
  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(() => skipRef.current(), 300);
    return () => clearTimeout(timer);
  }, [pending, current, words]);
  return { skipped, total, rate: skipRate(skipped.size, total), skipNow, clear: () => setSkipped(new Set()) };
}

function Teleprompter({ style }: { style: StyleId }) {
  const passage = usePassage(style);
  const words = passage.words;
  const duration = passageDuration(words);
  const clock = usePassageClock(duration);
  const karaoke = style === "pace-karaoke";
  const pace = style.startsWith("pace");
  const [size, setSize] = useState(karaoke ? 32 : 28);
  const [autoSkip, setAutoSkip] = useState(true);
  const [attempt, setAttempt] = useState(0);
  const [min, max] = karaoke ? [20, 48] : [16, 40];
  const current = currentWordIndex(words, clock.t);
  const fill = useFillerSkip(words, current, clock, style === "filler-skip" && autoSkip, `${style}|${passage.chosen}|${attempt}`);
  const lines = useMemo(() => karaokeLines(words), [words]);
  const cw = words[current];
  const paceAt = cw ? (clock.t >= cw.start && clock.t < cw.end ? cw.start : cw.end) : 0;
  const onPace = useMemo(() => onPacePercent(words, paceAt), [words, paceAt]);

  if (passage.loading) return <LoadingLine label="Loading passage…" />;
  if (passage.error) return <ErrorBanner message={passage.error} onRetry={passage.retry} />;
  if (passage.passages && passage.passages.length === 0)
    return <EmptyState title="No passages yet" hint="Passages added on the platform show up here." />;
  if (clock.finished)
    return (
      <TeleprompterResult
        key={attempt}
        style={style}
        words={words}
        contentId={passage.chosen}
        skipped={fill.skipped.size}
        total={fill.total}
        onAgain={() => {
          clock.restart();
          fill.clear();
          setAttempt((a) => a + 1);
        }}
      />
    );
  const live = liveWpm(words, clock.t);
  const tokensSoFar = words.filter((w, i) => isToken(w) && i <= current).length;
  const status = paceStatus(live);
  const disabled = duration <= 0;
  const pauseCue = style === "filler-pause" && cw && isToken(cw) && clock.t >= cw.start && clock.t < cw.end;
  return (
    <div className="pr-read">
      <div className="pr-passage-row">
        <span className="pr-label">Passage</span>
        <Combobox
          label="Passage"
          align="start"
          value={passage.chosen}
          options={(passage.passages ?? []).map((x) => ({ value: x.id, label: x.title }))}
          onChange={(id) => {
            passage.choose(id);
            clock.restart();
            setAttempt((a) => a + 1);
          }}
        />
      </div>
      <div className="pr-bar">
        <div className="pr-bar-value">
          <span className="pr-label">{pace ? "Live Pace" : "Filler Words"}</span>
          {pace ? (
            <span>
              <strong>{Math.round(live)}</strong> WPM
            </span>
          ) : style === "filler-skip" ? (
            <span>
              <strong>{fill.rate}%</strong> Skipped
            </span>
          ) : (
            <span>
              <strong>{tokensSoFar}</strong> {tokensSoFar === 1 ? "pause" : "pauses"}
            </span>
          )}
        </div>
        <div className="pr-bar-tools">
          <button type="button" className="pr-round" aria-label="Smaller text" disabled={size <= min} onClick={() => setSize((s) => Math.max(min, s - 2))}>
            A-
          </button>
          <button type="button" className="pr-round" aria-label="Larger text" disabled={size >= max} onClick={() => setSize((s) => Math.min(max, s + 2))}>
            A+
          </button>
          <span className="pr-time-pill">
            <PracticeIcon name="clock" size={14} />
            {padClock(clock.t)}
          </span>
        </div>
      </div>
      {!karaoke && <h3 className="pr-read-heading">{pace ? "Pace Practice Session" : "Filler Words Practice Session"}</h3>}
      {style === "filler-skip" && (
        <div className="pr-card pr-skip-card">
          <div>
            <div className="pr-drill-name">Skip Filler Words</div>
            <div className="pr-quiet">Automatically skip "um", "uh", "like" and other filler words</div>
          </div>
          <Toggle label="Skip filler words" checked={autoSkip} onChange={setAutoSkip} />
        </div>
      )}
      {pauseCue && (
        <div className="pr-pause-cue" aria-live="polite">
          Pause
        </div>
      )}
      <div className={`pr-passage${karaoke ? " pr-passage--karaoke" : ""}`}>
        {karaoke ? (
          <KaraokeView words={words} lines={lines} current={current} size={size} />
        ) : pace ? (
          <WordsView words={words} current={current} size={size} />
        ) : (
          <FillerWordsView words={words} current={current} size={size} skipped={fill.skipped} pauseStyle={style === "filler-pause"} />
        )}
      </div>
      {pace ? (
        <div className="pr-under">
          <span>
            Avg: {Math.round(averageWpm(words, clock.t))} WPM · On-pace {onPace}%
          </span>
          <span className="pr-under-status">
            <span className={`pr-dot pr-dot--${status === "On pace" ? "on" : status === "Too fast" ? "fast" : "slow"}`} />
            {status === "On pace" ? "On Pace" : status === "Too fast" ? "Too Fast" : "Too Slow"}
            <span className="pr-quiet pr-target">Target: 120–160 WPM</span>
          </span>
        </div>
      ) : style === "filler-skip" ? (
        <div className="pr-under">
          <span>
            Fillers: {fill.skipped.size}/{fill.total} skipped
          </span>
          <span className={`pr-grade pr-grade--${fill.rate >= 80 ? "good" : fill.rate >= 60 ? "ok" : "low"}`}>
            {fill.rate >= 80 ? "Excellent" : fill.rate >= 60 ? "Good" : "Keep Practicing"}
          </span>
        </div>
      ) : (
        <div className="pr-under">
          {fill.total} {fill.total === 1 ? "filler" : "fillers"} in this passage
        </div>
      )}
      {style === "filler-skip" && !autoSkip && cw && isToken(cw) && !fill.skipped.has(current) && !clock.finished && (
        <Button variant="danger" className="pr-wide" onClick={fill.skipNow}>
          Skip This Filler Word: "{cw.word}"
        </Button>
      )}
      <div className="pr-transport">
        <button type="button" className="pr-transport-btn" aria-label="Back 10 seconds" disabled={disabled} onClick={() => clock.seek(clock.t - 10)}>
          <PracticeIcon name="rewind" size={18} />
          <span>10s</span>
        </button>
        <button
          type="button"
          className="pr-play"
          aria-label={clock.playing ? "Pause" : "Play"}
          disabled={disabled}
          onClick={clock.playing ? clock.pause : clock.play}
        >
          <PracticeIcon name={clock.playing ? "pause" : "play"} size={22} />
        </button>
        <button type="button" className="pr-stop" aria-label="Stop" disabled={disabled} onClick={clock.stop}>
          <PracticeIcon name="stop" size={22} />
        </button>
        <button
          type="button"
          className="pr-transport-btn"
          aria-label="Start again"
          disabled={disabled}
          onClick={() => {
            clock.restart();
            fill.clear();
            clock.play();
          }}
        >
          <PracticeIcon name="retry" size={18} />
        </button>
      </div>
    </div>
  );
}

function TeleprompterResult(p: {
  style: StyleId;
  words: TimedWord[];
  contentId: string;
  skipped: number;
  total: number;
  onAgain: () => void;
}) {
  const duration = passageDuration(p.words);
  const kind = p.style.startsWith("filler") ? "filler" : "pace";
  const avg = Math.round(averageWpm(p.words, duration));
  const onPace = onPacePercent(p.words, duration);
  const score = p.style === "filler-pause" ? 100 : p.style === "filler-skip" ? (p.total ? skipRate(p.skipped, p.total) : 100) : onPace;
  const before = useRecordRunOnce(() =>
    makeRun(
      kind,
      Date.now() - duration * 1000,
      Math.round(duration),
      kind === "filler" ? { score, fillers: p.total } : { score, avg_wpm: avg, on_pace_pct: onPace },
      { style: p.style, content_id: p.contentId },
    ),
  );
  if (!before) return null;
  const line = compareLine(score, lastRunOf(before, kind)?.stats.score);
  const best = bestScoreOf(before, kind);
  const time = formatClock(duration);
  if (p.style === "filler-skip")
    return (
      <RunResult
        score={score}
        caption="fillers skipped"
        title={score >= 80 ? "Clean read" : scoreWord(score)}
        line={line}
        newBest={isNewBest(score, best)}
        stats={[[`${p.skipped} of ${p.total}`, "skipped"], [time, "time"], ["Skip", "style"]]}
        tip="Next, try the Pause style: let silence do the work. This drill follows the passage’s clock; a speech shows your real count."
        skip="filler"
        onAgain={p.onAgain}
      />
    );
  if (p.style === "filler-pause")
    return (
      <RunResult
        score={100}
        caption="fillers passed"
        title="Clean read"
        line={line}
        newBest={false}
        stats={[[p.total, p.total === 1 ? "filler" : "fillers"], [time, "time"], ["Pause", "style"]]}
        tip="Next, try the Skip style: read straight past each filler. This drill follows the passage’s clock; a speech shows your real count."
        skip="filler"
        onAgain={p.onAgain}
      />
    );
  return (
    <RunResult
      score={score}
      caption="on pace"
      title={scoreWord(score, "pace")}
      line={line}
      newBest={isNewBest(score, best)}
      stats={[[avg, "avg wpm"], [time, "time"], [p.words.filter((w) => w.type !== "pause").length, "words"]]}
      tip={paceTip(p.words)}
      skip="pace"
      onAgain={p.onAgain}
    />
  );
}

// ---- Style chooser and the two read-along drills ----------------------------------------------

function StyleChooser({ drill, onStart }: { drill: "pace" | "filler"; onStart: (s: StyleId) => void }) {
  const [picked, setPicked] = useState<StyleId | null>(null);
  return (
    <div className="pr-chooser">
      {drill === "filler" && (
        <div className="pr-card pr-chooser-intro">
          <div className="pr-drill-name">Filler Words Practice</div>
          <div className="pr-quiet">Focus on eliminating "um", "ah", "like" and other filler words</div>
        </div>
      )}
      <h2 className="pr-chooser-title">Choose Practice Style</h2>
      <p className="pr-quiet">
        {drill === "pace" ? "Select how you'd like to practice your pace" : "Select how you'd like to practice reducing filler words"}
      </p>
      <div className="pr-styles">
        {practiceStyles
          .filter((s) => s.drill === drill)
          .map((s) => (
            <button
              key={s.id}
              type="button"
              aria-pressed={picked === s.id}
              className={`pr-card pr-style pr-pressable${picked === s.id ? " pr-style--on" : ""}`}
              onClick={() => setPicked((x) => (x === s.id ? null : s.id))}
            >
              <span className="pr-tile">
                <PracticeIcon name={s.icon} />
              </span>
              <span className="pr-drill-name">{s.title}</span>
              <span className="pr-drill-text">{s.description}</span>
              <span className="pr-tags">
                {s.tags.map((t) => (
                  <span key={t} className="pr-chip">
                    {t}
                  </span>
                ))}
              </span>
            </button>
          ))}
      </div>
      {picked && (
        <Button variant="primary" className="pr-wide" onClick={() => onStart(picked)}>
          Continue
        </Button>
      )}
    </div>
  );
}

function ReadAlongDrill({ drill, options }: { drill: "pace" | "filler" } & CoachScreenProps) {
  const valid = practiceStyles.some((s) => s.drill === drill && s.id === options.style);
  const [style, setStyle] = useState<StyleId | null>(valid ? (options.style as StyleId) : null);
  const { open } = useCoach();
  if (!style) return <StyleChooser drill={drill} onStart={setStyle} />;
  return (
    <>
      {drill === "filler" && (
        <TextButton tone="accent" className="st-text-btn st-text-btn--accent pr-dict-link" onClick={() => open("fillers")}>
          Your filler words ›
        </TextButton>
      )}
      <Teleprompter key={style} style={style} />
    </>
  );
}

export function PaceDrill(p: CoachScreenProps) {
  return <ReadAlongDrill drill="pace" {...p} />;
}

export function FillerDrill(p: CoachScreenProps) {
  return <ReadAlongDrill drill="filler" {...p} />;
}

// ---- Filler words dictionary ------------------------------------------------------------------

export function FillerDictionary() {
  const toast = useToast();
  const [confirmed, setConfirmed] = useState<FillerLists | null>(null);
  const [shown, setShown] = useState<FillerLists | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [lang, setLang] = useState("en");
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(0);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const seq = useRef(0);
  const confirmedRef = useRef<FillerLists | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(() => {
    setError(null);
    setShown(null);
    api.practiceCall("GET", ["fillers"], null, null).then(
      (reply) => {
        if (!alive.current) return;
        const lists = readFillerLists(reply);
        if (!lists) {
          setError(FILLERS_UNREADABLE);
          return;
        }
        confirmedRef.current = lists;
        setConfirmed(lists);
        setShown(lists);
      },
      (e) => alive.current && setError(e),
    );
  }, []);
  useEffect(load, [load]);

  const save = (next: FillerLists) => {
    setShown(next);
    const n = ++seq.current;
    setSaving((s) => s + 1);
    chain.current = chain.current.then(() =>
      api
        .practiceCall("PUT", ["fillers"], null, next)
        .then((reply) => readFillerLists(reply) ?? Promise.reject(FILLERS_UNREADABLE))
        .then(
          (lists) => {
            confirmedRef.current = lists;
            if (!alive.current) return;
            setConfirmed(lists);
            if (n === seq.current) setShown(lists);
            setSaving((s) => s - 1);
          },
          (e) => {
            if (!alive.current) return;
            setSaving((s) => s - 1);
            if (n === seq.current) {
              setShown(confirmedRef.current);
              toast(errorText(e), "error");
            }
          },
        ),
    );
  };

  if (error)
    return <ErrorBanner message={error} onRetry={load} />;
  if (!shown || !confirmed) return <LoadingLine label="Loading your filler words…" />;
  const list = shown[lang] ?? [];
  const word = normalizeFiller(text);
  const problem = word ? fillerProblem(word, list) : null;
  const add = (e: FormEvent) => {
    e.preventDefault();
    if (!word || problem || saving > 0) return;
    save({ ...shown, [lang]: [...list, word] });
    setText("");
  };
  return (
    <div className="pr-fillers">
      <Segmented label="Language" value={lang} options={fillerLanguages.map((l) => ({ value: l.code, label: l.label }))} onChange={setLang} />
      <p className="pr-quiet">Tovira already listens for common fillers like “um”, “like” and “you know”. Add the ones you say.</p>
      <form className="pr-filler-form" onSubmit={add}>
        <TextField aria-label="Add a filler word" placeholder="Add a word" value={text} error={problem} onChange={(e) => setText(e.target.value)} />
        <Button type="submit" variant="primary" disabled={!word || !!problem} busy={saving > 0}>
          Add
        </Button>
      </form>
      {list.length === 0 ? (
        <p className="pr-quiet">No words yet.</p>
      ) : (
        <ul className="pr-filler-list">
          {list.map((w) => (
            <li key={w} className="pr-filler-row">
              <span className="pr-selectable">{w}</span>
              <IconButton label={`Remove ${w}`} onClick={() => save({ ...shown, [lang]: list.filter((x) => x !== w) })}>
                <PracticeIcon name="cross" size={14} />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export const coachScreens: CoachScreens = {
  breathing: BreathingDrill,
  pace: PaceDrill,
  filler: FillerDrill,
  fillers: FillerDictionary,
};
