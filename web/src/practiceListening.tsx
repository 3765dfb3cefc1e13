// The Practice coach's listening drill: levels that unlock one after another,
// the samples of a level, and one sample's player, quiz and result.
import { useCallback, useEffect, useRef, useState } from "react";
import { ErrorBanner, LoadingLine, PracticeIcon, RunResult, useCoach, usePrefersReducedMotion } from "./practice";
import {
  allAnswered,
  bestTone,
  currentLevel,
  durationLabel,
  levelProgress,
  metadataDuration,
  nextSample,
  passLine,
  playbackFraction,
  playTime,
  resultTip,
  sampleLabel,
  submitBody,
  unlockHint,
  unlockRule,
  type QuizResult,
  type Sample,
  type SampleRow,
} from "./practiceListeningLogic";
import {
  compareLine,
  formatPercent,
  isNewBest,
  levelLockedText,
  scoreWord,
  type CoachScreenProps,
  type CoachScreens,
  type ListeningLevel,
  type ListeningLevels,
} from "./practiceState";
import { api, errorText, useToast } from "./runtime";
import { TextButton } from "./settingsKit";
import { Banner, Button, EmptyState } from "./ui";
import "./practiceListening.css";

type View = { kind: "levels" } | { kind: "samples"; level: ListeningLevel } | { kind: "sample"; id: string; level: ListeningLevel };

export function ListeningDrill({ options }: CoachScreenProps) {
  const coach = useCoach();
  const [view, setView] = useState<View>(() => {
    const want = options?.level;
    const level = want === undefined ? undefined : coach.levels?.levels?.find((l) => l.level === want && l.unlocked);
    return level ? { kind: "samples", level } : { kind: "levels" };
  });
  const toLevels = useCallback(() => setView({ kind: "levels" }), []);
  if (view.kind === "levels") return <LevelsScreen onOpen={(level) => setView({ kind: "samples", level })} />;
  if (view.kind === "samples")
    return (
      <SamplesScreen
        level={view.level}
        onBack={toLevels}
        onOpen={(id) => setView({ kind: "sample", id, level: view.level })}
      />
    );
  return (
    <SampleScreen
      key={view.id}
      sampleId={view.id}
      level={view.level}
      onSamples={() => setView({ kind: "samples", level: view.level })}
      onLevels={toLevels}
      onOpen={(id) => setView({ kind: "sample", id, level: view.level })}
    />
  );
}

/** A platform failure that means the level is locked: a toast, and back to the levels. */
function useLockedLevel(onLevels: () => void) {
  const toast = useToast();
  return (e: unknown): boolean => {
    const text = errorText(e);
    if (!text.includes(levelLockedText)) return false;
    toast(text, "error");
    onLevels();
    return true;
  };
}

// ---- Levels ---------------------------------------------------------------------------

export function LevelsScreen({ onOpen }: { onOpen: (level: ListeningLevel) => void }) {
  const reduced = usePrefersReducedMotion();
  const [state, setState] = useState<{
    levels: ListeningLevels | null;
    total: number | null;
    error: unknown;
    loading: boolean;
  }>({ levels: null, total: null, error: null, loading: true });
  const seq = useRef(0);
  const scrolled = useRef(false);
  const cards = useRef(new Map<number, HTMLButtonElement>());
  const load = useCallback(() => {
    const n = ++seq.current;
    setState({ levels: null, total: null, error: null, loading: true });
    Promise.all([
      api.practiceCall("GET", ["listening", "levels"], null, null),
      api.practiceCall("GET", ["listening", "progress"], null, null),
    ]).then(
      ([levels, progress]) => {
        if (n !== seq.current) return;
        const l = levels as ListeningLevels | null;
        const p = progress as { total_available?: number } | null;
        if (!l || !Array.isArray(l.levels) || !p)
          setState({ levels: null, total: null, error: "Couldn’t load levels.", loading: false });
        else setState({ levels: l, total: typeof p.total_available === "number" ? p.total_available : null, error: null, loading: false });
      },
      (error) => {
        if (n === seq.current) setState({ levels: null, total: null, error, loading: false });
      },
    );
  }, []);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);

  const levels = state.levels;
  const current = levels ? currentLevel(levels.levels) : 0;
  useEffect(() => {
    if (!levels || scrolled.current) return;
    scrolled.current = true;
    if (current > 1) cards.current.get(current)?.scrollIntoView?.({ block: "nearest", behavior: reduced ? "auto" : "smooth" });
  }, [levels, current, reduced]);

  if (state.loading) return <LoadingLine label="Loading levels…" />;
  if (state.error !== null || !levels) return <ErrorBanner message={state.error ?? "Couldn’t load levels."} onRetry={load} />;
  const rule = unlockRule(levels);
  return (
    <div className="pr-listening">
      <p className="pr-quiet">Listen carefully, then test your comprehension</p>
      {state.total === 0 ? (
        <Banner tone="warning">Content is being prepared. Levels will be available soon.</Banner>
      ) : (
        <div className="pr-levels">
          {levels.levels.map((l) => {
            const progress = levelProgress(l, rule.completions);
            return (
              <button
                key={l.level}
                ref={(el) => {
                  if (el) cards.current.set(l.level, el);
                  else cards.current.delete(l.level);
                }}
                type="button"
                className={`pr-level${l.unlocked ? "" : " pr-level--locked"}`}
                disabled={!l.unlocked}
                title={l.unlocked ? undefined : unlockHint(l, levels)}
                onClick={() => onOpen(l)}
              >
                <span className="pr-level-tile" aria-hidden="true">
                  {l.unlocked ? l.level : <PracticeIcon name="lock" size={20} />}
                </span>
                <span className="pr-level-text">
                  {l.level === current && <span className="pr-level-badge">Current Level</span>}
                  <span className="pr-level-name">
                    Level {l.level}: {l.display_name}
                  </span>
                  {l.unlocked ? (
                    <>
                      <span className="pr-level-line">{progress.line}</span>
                      <span className="pr-level-bar" aria-hidden="true">
                        <span style={{ width: `${progress.fraction * 100}%` }} />
                      </span>
                    </>
                  ) : (
                    <span className="pr-level-line">Complete previous level to unlock</span>
                  )}
                </span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

// ---- Samples ---------------------------------------------------------------------------

export function SamplesScreen({
  level,
  onBack,
  onOpen,
}: {
  level: ListeningLevel;
  onBack: () => void;
  onOpen: (id: string) => void;
}) {
  const locked = useLockedLevel(onBack);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  const [state, setState] = useState<{ samples: SampleRow[] | null; error: unknown; loading: boolean }>({
    samples: null,
    error: null,
    loading: true,
  });
  const seq = useRef(0);
  const load = useCallback(() => {
    const n = ++seq.current;
    setState({ samples: null, error: null, loading: true });
    api.practiceCall("GET", ["listening", "levels", String(level.level), "samples"], null, null).then(
      (reply) => {
        if (n !== seq.current) return;
        const samples = (reply as { samples?: SampleRow[] } | null)?.samples;
        setState({ samples: Array.isArray(samples) ? samples : [], error: null, loading: false });
      },
      (error) => {
        if (n !== seq.current) return;
        if (lockedRef.current(error)) return;
        setState({ samples: null, error, loading: false });
      },
    );
  }, [level.level]);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);

  let body;
  if (state.loading) body = <LoadingLine label="Loading samples…" />;
  else if (state.error !== null) body = <ErrorBanner message={state.error} onRetry={load} />;
  else if (!state.samples?.length)
    body = (
      <EmptyState
        title="Listening clips are on their way"
        hint="Tovira is still recording them. Try the other drills in the meantime."
      />
    );
  else
    body = (
      <div className="pr-samples">
        {state.samples.map((s) => {
          const duration = durationLabel(s.audio_duration_s);
          return (
            <button key={s.sample_id} type="button" className="pr-sample" aria-label={sampleLabel(s)} onClick={() => onOpen(s.sample_id)}>
              <span className="pr-sample-text">
                <span className="pr-sample-meta">
                  #{s.sample_index}
                  {duration && ` · ${duration}`}
                </span>
                <span className="pr-sample-title">{s.title}</span>
              </span>
              {s.completed && typeof s.best_score === "number" ? (
                <span className={`pr-sample-badge pr-sample-badge--${bestTone(s.best_score)}`}>{Math.round(s.best_score)}%</span>
              ) : (
                <span className="pr-sample-badge pr-sample-badge--play">
                  <PracticeIcon name="play" size={16} />
                </span>
              )}
            </button>
          );
        })}
      </div>
    );
  return (
    <div className="pr-listening">
      <TextButton tone="quiet" className="st-text-btn st-text-btn--quiet pr-back-link" onClick={onBack}>
        ← Levels
      </TextButton>
      <h2 className="pr-h2">
        Level {level.level}: {level.display_name}
      </h2>
      <p className="pr-quiet">Select a sample to listen and take the quiz</p>
      {body}
    </div>
  );
}

// ---- One sample -------------------------------------------------------------------------

/** The bytes of a binary command reply, however the bridge hands them over. */
export function replyBytes(reply: unknown): BlobPart {
  if (reply instanceof ArrayBuffer) return reply;
  if (ArrayBuffer.isView(reply)) return reply as Uint8Array<ArrayBuffer>;
  if (Array.isArray(reply)) return new Uint8Array(reply as number[]);
  throw new Error("The sample’s audio did not come back.");
}

export function SampleScreen({
  sampleId,
  level,
  onSamples,
  onLevels,
  onOpen,
}: {
  sampleId: string;
  level: ListeningLevel;
  onSamples: () => void;
  onLevels: () => void;
  onOpen: (id: string) => void;
}) {
  const locked = useLockedLevel(onLevels);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  const [sample, setSample] = useState<{ value: Sample | null; error: unknown; loading: boolean }>({
    value: null,
    error: null,
    loading: true,
  });
  const [others, setOthers] = useState<SampleRow[] | null>(null);
  const [audioUrl, setAudioUrl] = useState<string | null>(null);
  const [audioError, setAudioError] = useState<unknown>(null);
  const [playing, setPlaying] = useState(false);
  const [ended, setEnded] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [phase, setPhase] = useState<"listen" | "quiz">("listen");
  const [index, setIndex] = useState(0);
  const [answers, setAnswers] = useState<Record<string, number>>({});
  const [result, setResult] = useState<QuizResult | null>(null);
  const [bestBefore, setBestBefore] = useState<number | null>(null);
  const [compared, setCompared] = useState<number | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const live = useRef(true);
  const sampleDuration = useRef<number | null | undefined>(undefined);

  const loadSample = useCallback(() => {
    setSample({ value: null, error: null, loading: true });
    const samples = api.practiceCall("GET", ["listening", "levels", String(level.level), "samples"], null, null).then(
      (r) => (r as { samples?: SampleRow[] } | null)?.samples ?? null,
      () => null,
    );
    const one = api.practiceCall("GET", ["listening", "samples", sampleId], null, null);
    Promise.all([one, samples]).then(
      ([s, list]) => {
        if (!live.current) return;
        const value = s as Sample;
        sampleDuration.current = value?.audio_duration_s;
        setBestBefore(typeof value?.best_score === "number" ? value.best_score : null);
        setDuration((d) => (d > 0 ? d : metadataDuration(NaN, value?.audio_duration_s)));
        setOthers(Array.isArray(list) ? list : null);
        setSample({ value, error: null, loading: false });
      },
      (error) => {
        if (!live.current) return;
        if (lockedRef.current(error)) return;
        setSample({ value: null, error, loading: false });
      },
    );
  }, [sampleId, level.level]);

  const urlRef = useRef<string | null>(null);
  const loadAudio = useCallback(() => {
    setAudioError(null);
    api.practiceListeningAudio(sampleId).then(
      (reply) => {
        if (!live.current) return;
        try {
          const url = URL.createObjectURL(new Blob([replyBytes(reply)], { type: "audio/mpeg" }));
          if (urlRef.current) URL.revokeObjectURL(urlRef.current);
          urlRef.current = url;
          setAudioUrl(url);
        } catch (e) {
          setAudioError(e);
        }
      },
      (e) => {
        if (live.current) setAudioError(e);
      },
    );
  }, [sampleId]);

  useEffect(() => {
    live.current = true;
    loadSample();
    loadAudio();
    return () => {
      live.current = false;
      if (urlRef.current) URL.revokeObjectURL(urlRef.current);
      urlRef.current = null;
    };
  }, [loadSample, loadAudio]);

  const play = () => {
    const a = audio.current;
    if (!a) return;
    if (ended) {
      a.currentTime = 0;
      setEnded(false);
    }
    a.play()?.catch?.(() => {});
  };
  const replay = () => {
    const a = audio.current;
    if (!a) return;
    a.currentTime = 0;
    setPosition(0);
    setEnded(false);
    a.play()?.catch?.(() => {});
  };
  const pauseAudio = () => audio.current?.pause();

  const submit = async () => {
    const s = sample.value;
    if (!s || submitting) return;
    setSubmitting(true);
    setSubmitError(null);
    try {
      const reply = (await api.practiceCall(
        "POST",
        ["listening", "samples", sampleId, "submit"],
        null,
        submitBody(s.questions, answers),
      )) as QuizResult;
      if (!live.current) return;
      setCompared(bestBefore);
      setBestBefore(typeof reply?.best_score === "number" ? reply.best_score : null);
      setResult(reply);
    } catch (e) {
      if (live.current) setSubmitError(errorText(e));
    } finally {
      if (live.current) setSubmitting(false);
    }
  };

  const again = () => {
    pauseAudio();
    if (audio.current) audio.current.currentTime = 0;
    setPosition(0);
    setEnded(false);
    setAnswers({});
    setResult(null);
    setSubmitError(null);
    setIndex(0);
    setPhase("listen");
  };

  const back = (
    <TextButton tone="quiet" className="st-text-btn st-text-btn--quiet pr-back-link" onClick={onSamples}>
      ← {level.display_name}
    </TextButton>
  );
  const audioElement = audioUrl && (
    <audio
      ref={audio}
      src={audioUrl}
      preload="auto"
      hidden
      onLoadedMetadata={(e) => setDuration(metadataDuration(e.currentTarget.duration, sampleDuration.current))}
      onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
      onPlay={() => setPlaying(true)}
      onPause={() => setPlaying(false)}
      onEnded={() => {
        setEnded(true);
        setPlaying(false);
      }}
    />
  );

  if (sample.loading)
    return (
      <div className="pr-listening">
        {back}
        <LoadingLine label="Loading sample…" />
      </div>
    );
  if (sample.error !== null || !sample.value)
    return (
      <div className="pr-listening">
        {back}
        <ErrorBanner message={sample.error} onRetry={loadSample} />
      </div>
    );
  const s = sample.value;
  const questions = Array.isArray(s.questions) ? s.questions : [];

  if (result) {
    const next = nextSample(others, others?.find((o) => o.sample_id === sampleId)?.sample_index);
    return (
      <div className="pr-listening">
        {audioElement}
        <RunResult
          score={result.score}
          caption="score"
          title={scoreWord(result.score)}
          line={`${passLine(result.passed)} ${compareLine(result.score, compared, "best")}`}
          newBest={isNewBest(result.score, compared)}
          stats={[
            [`${result.correct} of ${result.total}`, "right"],
            [formatPercent(result.best_score), "best"],
            [`Level ${s.level}`, "level"],
          ]}
          tip={resultTip(result.passed)}
          skip="listening"
          platformRun
          onAgain={again}
        >
          {result.unlocked_level !== null && result.unlocked_level !== undefined && (
            <Banner tone="success">Level {result.unlocked_level} is open.</Banner>
          )}
          <QuizResults questions={questions} result={result} answers={answers} />
          <Button variant="secondary" className="pr-wide" onClick={onSamples}>
            Back to Samples
          </Button>
          {next && (
            <Button variant="secondary" className="pr-wide" onClick={() => onOpen(next.sample_id)}>
              Next sample
            </Button>
          )}
        </RunResult>
      </div>
    );
  }

  if (phase === "quiz" && questions.length > 0) {
    const i = Math.min(index, questions.length - 1);
    const q = questions[i];
    const last = i === questions.length - 1;
    return (
      <div className="pr-listening">
        {back}
        {audioElement}
        <div className="pr-quiz">
          <div className="pr-quiz-head">
            <span>
              Question {i + 1} of {questions.length}
            </span>
            <span className="pr-quiz-track" aria-hidden="true">
              <span style={{ width: `${((i + 1) / questions.length) * 100}%` }} />
            </span>
          </div>
          <p className="pr-quiz-question">{q.text}</p>
          <div className="pr-options" role="radiogroup" aria-label={q.text}>
            {q.options.map((o, k) => {
              const on = answers[q.id] === k;
              return (
                <label key={k} className={`pr-option${on ? " pr-option--on" : ""}`}>
                  <input
                    type="radio"
                    name={`q-${q.id}`}
                    checked={on}
                    disabled={submitting}
                    onChange={() => setAnswers((a) => ({ ...a, [q.id]: k }))}
                  />
                  <span className="pr-option-mark" aria-hidden="true">
                    {on && <PracticeIcon name="check" size={14} />}
                  </span>
                  <span className="pr-option-text">{o}</span>
                </label>
              );
            })}
          </div>
          <div className="pr-quiz-actions">
            {i > 0 && (
              <Button variant="secondary" disabled={submitting} onClick={() => setIndex(i - 1)}>
                Previous
              </Button>
            )}
            {!last ? (
              <Button variant="primary" disabled={answers[q.id] === undefined} onClick={() => setIndex(i + 1)}>
                Next
              </Button>
            ) : (
              <Button variant="primary" busy={submitting} disabled={!allAnswered(questions, answers)} onClick={() => void submit()}>
                Submit
              </Button>
            )}
          </div>
          {submitError && <Banner tone="danger">{submitError}</Banner>}
        </div>
      </div>
    );
  }

  const fraction = playbackFraction(position, duration);
  return (
    <div className="pr-listening">
      {back}
      {audioElement}
      <div className="pr-player">
        <PracticeIcon name="audio" size={64} className="pr-player-icon" />
        <h2 className="pr-h2 pr-player-title">{s.title}</h2>
        <p className="pr-quiet">
          Level {s.level} - {level.display_name}
        </p>
        {audioError !== null ? (
          <ErrorBanner message={audioError} onRetry={loadAudio} />
        ) : (
          !audioUrl && <LoadingLine label="Loading audio…" />
        )}
        <div
          className="pr-play-track"
          role="progressbar"
          aria-label="Playback position"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(fraction * 100)}
        >
          <span style={{ width: `${fraction * 100}%` }} />
        </div>
        <div className="pr-play-times">
          <span>{playTime(position)}</span>
          <span>{playTime(duration)}</span>
        </div>
        <div className="pr-play-controls">
          <button type="button" className="pr-play-btn" aria-label="Replay" disabled={!audioUrl} onClick={replay}>
            ↩
          </button>
          <button
            type="button"
            className="pr-play-btn pr-play-btn--main"
            aria-label={playing ? "Pause" : "Play"}
            disabled={!audioUrl}
            onClick={() => (playing ? pauseAudio() : play())}
          >
            <PracticeIcon name={playing ? "pause" : "play"} size={22} />
          </button>
        </div>
        <p className="pr-quiet">Listen carefully. You'll be quizzed on what you hear.</p>
        {ended && (
          <Button
            variant="primary"
            className="pr-wide"
            onClick={() => {
              pauseAudio();
              setPhase("quiz");
            }}
          >
            Start Quiz
          </Button>
        )}
      </div>
    </div>
  );
}

export function QuizResults({
  questions,
  result,
  answers,
}: {
  questions: Array<{ id: string; text: string; options: string[] }>;
  result: QuizResult;
  answers: Record<string, number>;
}) {
  const byId = new Map((Array.isArray(result.results) ? result.results : []).map((r) => [r.question_id, r]));
  return (
    <div className="pr-quiz-results">
      {questions.map((q) => {
        const r = byId.get(q.id);
        const correct = !!r?.correct;
        const chosen = typeof r?.selected_option_index === "number" ? r.selected_option_index : answers[q.id];
        return (
          <div key={q.id} className={`pr-quiz-result pr-quiz-result--${correct ? "right" : "wrong"}`}>
            <PracticeIcon name={correct ? "check" : "cross"} size={16} />
            <div>
              <p>{q.text}</p>
              {!correct && chosen !== undefined && q.options[chosen] !== undefined && (
                <p className="pr-quiet">Your answer: {q.options[chosen]}</p>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export const coachScreens: CoachScreens = { listening: ListeningDrill };
