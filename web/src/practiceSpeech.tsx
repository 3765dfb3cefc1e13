// The Practice coach's speech screen (a talk recorded, uploaded, scored and
// reported) and its reports screen (the scored sessions, recent activity and
// one session's detail with Delete).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  ErrorBanner,
  GoalProgress,
  LoadingLine,
  PracticeIcon,
  ScoreDial,
  useCoach,
} from "./practice";
import { InterviewReport } from "./practiceInterview";
import { formatClock, RecorderPanel, usePracticeRecorder, type PracticeRecorder } from "./practiceRecorder";
import {
  barFill,
  canContinue,
  coachingText,
  dimensionLabel,
  randomTopic,
  recordHeading,
  reportMinutes,
  reportsSummary,
  SCORING_POLL_MS,
  scoreDimensions,
  scoreFigure,
  SCRIPT_MAX,
  scoringStep,
  speechLanguages,
  speechModes,
  speechPurposes,
  TOPIC_MAX,
  uploadHeaders,
  type SpeechMode,
  type SpeechScores,
  type SpeechSessionData,
} from "./practiceSpeechLogic";
import {
  activityLabel,
  dayLabel,
  formatPercent,
  isSignedOut,
  mergeReports,
  type ActivityItem,
  type CoachScreenProps,
  type CoachScreens,
  type Report,
} from "./practiceState";
import { api, errorText } from "./runtime";
import { TextButton } from "./settingsKit";
import { Banner, Button, ConfirmDialog, EmptyState, Segmented, Select, Spinner, TextField } from "./ui";
import "./practiceSpeech.css";

type Step = { kind: "setup" } | { kind: "record" } | { kind: "scoring"; id: string } | { kind: "report"; session: SpeechSessionData };
interface Take {
  clientRef: string;
  recordedAt: string | null;
}

function newTake(): Take {
  const ref =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  return { clientRef: ref, recordedAt: null };
}

// ---- Speech -----------------------------------------------------------------------

export function SpeechSession() {
  const coach = useCoach();
  const rec = usePracticeRecorder();
  const [step, setStep] = useState<Step>({ kind: "setup" });
  const [mode, setMode] = useState<SpeechMode>("impromptu");
  const [topic, setTopic] = useState("");
  const [title, setTitle] = useState("");
  const [script, setScript] = useState("");
  const [language, setLanguage] = useState("en");
  const [purpose, setPurpose] = useState("information");
  const [take, setTake] = useState<Take | null>(null);
  const [uploading, setUploading] = useState(false);
  const takeRef = useRef<Take | null>(null);
  takeRef.current = take;

  const toSetup = useCallback(async () => {
    await rec.discard();
    setTake(null);
    setStep({ kind: "setup" });
  }, [rec]);

  // The page's recorder: starting notes when the take was recorded.
  const recorder: PracticeRecorder = {
    ...rec,
    start: async () => {
      setTake((t) => (t ? { ...t, recordedAt: new Date().toISOString() } : t));
      await rec.start();
    },
  };

  const getScores = async () => {
    const t = takeRef.current;
    if (!t?.recordedAt || uploading) return;
    setUploading(true);
    try {
      const reply = (await rec.upload(
        ["speech"],
        uploadHeaders({ mode, language, purpose, topic, title, clientRef: t.clientRef, recordedAt: t.recordedAt }),
      )) as { session_id?: unknown } | null;
      setStep({ kind: "scoring", id: String(reply?.session_id ?? "") });
    } catch {
      // The panel shows the sentence; the take and the recording stay for another try.
    } finally {
      setUploading(false);
    }
  };

  if (step.kind === "setup") {
    return (
      <div className="pr-speech">
        <div className="pr-mode-cards" role="radiogroup" aria-label="Speech type">
          {speechModes.map((m) => (
            <button
              key={m.value}
              type="button"
              role="radio"
              aria-checked={mode === m.value}
              className={`pr-mode-card${mode === m.value ? " pr-mode-card--on" : ""}`}
              onClick={() => setMode(m.value)}
            >
              <PracticeIcon name={m.icon} size={64} />
              <span className="pr-mode-name">{m.label}</span>
              <span className="pr-mode-hint">{m.hint}</span>
            </button>
          ))}
        </div>
        {mode === "impromptu" ? (
          <label className="pr-field">
            <span className="pr-field-label">Topic</span>
            <TextField
              value={topic}
              maxLength={TOPIC_MAX}
              placeholder="Your first job"
              onChange={(e) => setTopic(e.target.value)}
            />
            <TextButton tone="accent" className="st-text-btn st-text-btn--accent pr-topic-btn" onClick={() => setTopic(randomTopic(topic))}>
              Give me a topic
            </TextButton>
          </label>
        ) : (
          <>
            <label className="pr-field">
              <span className="pr-field-label">Title</span>
              <TextField value={title} maxLength={TOPIC_MAX} placeholder="Optional" onChange={(e) => setTitle(e.target.value)} />
            </label>
            <label className="pr-field">
              <span className="pr-field-label">Your script</span>
              <textarea
                className="ui-input pr-textarea"
                rows={8}
                maxLength={SCRIPT_MAX}
                value={script}
                onChange={(e) => setScript(e.target.value)}
              />
              <span className="pr-counter">
                {script.length} / {SCRIPT_MAX}
              </span>
            </label>
          </>
        )}
        <div className="pr-selects">
          <label className="pr-field">
            <span className="pr-field-label">Language</span>
            <Select label="Language" value={language} options={speechLanguages} onChange={setLanguage} />
          </label>
          <label className="pr-field">
            <span className="pr-field-label">Kind of speech</span>
            <Select label="Kind of speech" value={purpose} options={speechPurposes} onChange={setPurpose} />
          </label>
        </div>
        <Button
          variant="primary"
          className="pr-wide"
          disabled={!canContinue(mode, topic, script)}
          onClick={() => {
            setTake(newTake());
            setStep({ kind: "record" });
          }}
        >
          Continue
        </Button>
      </div>
    );
  }

  if (step.kind === "record") {
    const length = rec.durationS ?? rec.elapsedS;
    return (
      <div className="pr-speech">
        <h2 className="pr-h2">{recordHeading(mode, topic, title)}</h2>
        {mode === "scripted" && <div className="pr-script selectable">{script.trim()}</div>}
        <RecorderPanel
          recorder={recorder}
          stopped={
            <div className="pr-stopped">
              <p className="pr-recorded">{formatClock(length)} recorded</p>
              <div className="pr-stopped-actions">
                <Button variant="primary" busy={uploading} onClick={() => void getScores()}>
                  Get my scores
                </Button>
                <Button
                  variant="secondary"
                  disabled={uploading}
                  onClick={() =>
                    void rec.discard().then(() => {
                      setTake(newTake());
                    })
                  }
                >
                  Record again
                </Button>
                <Button variant="ghost" disabled={uploading} onClick={() => void toSetup()}>
                  Back
                </Button>
              </div>
            </div>
          }
        />
      </div>
    );
  }

  if (step.kind === "scoring") {
    return (
      <ScoringWait
        sessionId={step.id}
        onDone={(session) => setStep({ kind: "report", session })}
        onBack={() => void toSetup()}
      />
    );
  }

  return (
    <div className="pr-speech">
      <SpeechReport
        session={step.session}
        fresh
        onAgain={() => void toSetup()}
        onDone={() => {
          rec.discard().catch(() => {});
          coach.home();
        }}
      />
    </div>
  );
}

/** Asks for the session every 3 s (after each answer) until it is scored or failed. */
export function ScoringWait({
  sessionId,
  onDone,
  onBack,
}: {
  sessionId: string;
  onDone: (session: SpeechSessionData) => void;
  onBack: () => void;
}) {
  const coach = useCoach();
  const [failure, setFailure] = useState<{ text: string; signedOut: boolean } | null>(null);
  const done = useRef(onDone);
  done.current = onDone;
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      timer = null;
      api.practiceCall("GET", ["speech", sessionId], null, null).then(
        (reply) => {
          if (!live) return;
          const session = reply as SpeechSessionData;
          const next = scoringStep(session);
          if (next === "report") done.current(session);
          else if (next === "failed") setFailure({ text: session?.error || "Scoring failed.", signedOut: false });
          else timer = setTimeout(ask, SCORING_POLL_MS);
        },
        (e) => {
          if (live) setFailure({ text: errorText(e), signedOut: isSignedOut(e) });
        },
      );
    };
    timer = setTimeout(ask, SCORING_POLL_MS);
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [sessionId]);

  if (failure) {
    return (
      <div className="pr-speech">
        <Banner
          tone="danger"
          action={
            failure.signedOut ? (
              <Button variant="primary" onClick={coach.openAccount}>
                Sign in
              </Button>
            ) : (
              <Button variant="secondary" onClick={onBack}>
                Back
              </Button>
            )
          }
        >
          {failure.text}
        </Banner>
      </div>
    );
  }
  return (
    <div className="pr-speech pr-scoring">
      <Spinner size="lg" />
      <p>Scoring your speech. This usually takes a minute or two.</p>
      <Button variant="ghost" onClick={onBack}>
        Back
      </Button>
    </div>
  );
}

// ---- Report -------------------------------------------------------------------------

export function ScoreBars({ scores }: { scores: SpeechScores | Record<string, number | null | undefined> }) {
  const s = scores as Record<string, unknown>;
  return (
    <div className="pr-sbars">
      {scoreDimensions.map((d) => {
        const v = typeof s[d.key] === "number" ? (s[d.key] as number) : null;
        return (
          <div key={d.key} className="pr-sbar-row">
            <span className="pr-sbar-label">{d.label}</span>
            <div className="pr-sbar-track" aria-hidden="true">
              <div className="pr-sbar-fill" style={{ width: `${barFill(v)}%` }} />
            </div>
            <span className="pr-sbar-value">{scoreFigure(v)}</span>
          </div>
        );
      })}
    </div>
  );
}

export function SpeechReport({
  session,
  onAgain,
  onDone,
  fresh,
}: {
  session: SpeechSessionData;
  onAgain?: () => void;
  onDone?: () => void;
  fresh?: boolean;
}) {
  const report = session?.report;
  const actions =
    onAgain || onDone ? (
      <div className="pr-report-actions">
        {onAgain && (
          <Button variant="primary" onClick={onAgain}>
            Practise again
          </Button>
        )}
        {onDone && (
          <Button variant="secondary" onClick={onDone}>
            Done
          </Button>
        )}
      </div>
    ) : null;
  if (!report) {
    return (
      <div className="pr-report">
        <Banner tone="danger">No report came back for this session.</Banner>
        {actions}
      </div>
    );
  }
  const scores = report.scores ?? {};
  const overall = typeof scores.overall === "number" ? scores.overall : null;
  const feedback = Array.isArray(report.feedback) ? report.feedback : [];
  const transcript = typeof report.transcript?.text === "string" ? report.transcript.text.trim() : "";
  const coaching = coachingText(report.coaching);
  return (
    <div className="pr-report">
      <div className="pr-report-dial">
        <ScoreDial score={overall} caption="overall" />
      </div>
      {fresh && <GoalProgress platformRun />}
      {scores.low_confidence && <p className="pr-quiet">Not much to go on, so these scores are rough.</p>}
      <ScoreBars scores={scores} />
      {feedback.length > 0 && (
        <ul className="pr-feedback">
          {feedback.map((f, i) => (
            <li key={i} className="pr-feedback-item">
              <span className={`pr-feedback-dot${f.severity === "warn" ? " pr-feedback-dot--warn" : ""}`} aria-hidden="true" />
              <div className="pr-feedback-body">
                <div className="pr-feedback-dim">{dimensionLabel(f.dimension)}</div>
                <p className="pr-feedback-msg">{f.message}</p>
                {f.evidence && (
                  <p className="pr-quiet pr-feedback-quote">
                    “{f.evidence.quote}” {formatClock(f.evidence.t0)}
                  </p>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
      {transcript && (
        <details className="pr-transcript">
          <summary>Transcript</summary>
          <p className="selectable">{transcript}</p>
        </details>
      )}
      {coaching && (
        <section className="pr-coaching">
          <h3>Coaching</h3>
          <p className="selectable">{coaching}</p>
        </section>
      )}
      {actions}
    </div>
  );
}

// ---- Reports --------------------------------------------------------------------------

type ReportType = "all" | "speech" | "interview";
const reportTypes: Array<{ value: ReportType; label: string }> = [
  { value: "all", label: "All" },
  { value: "speech", label: "Speech" },
  { value: "interview", label: "Interview" },
];

/** One platform read: loading, its value or its failure, and a retry; late answers are dropped. */
function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [state, setState] = useState<{ value: T | null; error: unknown; loading: boolean }>({
    value: null,
    error: null,
    loading: true,
  });
  const seq = useRef(0);
  const run = useCallback(() => {
    const n = ++seq.current;
    setState({ value: null, error: null, loading: true });
    load().then(
      (value) => {
        if (n === seq.current) setState({ value, error: null, loading: false });
      },
      (error) => {
        if (n === seq.current) setState({ value: null, error, loading: false });
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    run();
    return () => {
      seq.current++;
    };
  }, [run]);
  return { ...state, retry: run };
}

export function ReportsScreen({ options }: CoachScreenProps) {
  const [filter, setFilter] = useState<ReportType>("all");
  const [detail, setDetail] = useState<{ kind: string; id: string } | null>(options?.detail ?? null);
  const [generation, setGeneration] = useState(0);
  if (detail) {
    return (
      <ReportDetail
        kind={detail.kind}
        id={detail.id}
        onBack={() => setDetail(null)}
        onDeleted={() => {
          setDetail(null);
          setGeneration((g) => g + 1);
        }}
      />
    );
  }
  return (
    <div className="pr-reports">
      <Segmented label="Report type" value={filter} options={reportTypes} onChange={setFilter} />
      <ReportList key={`${filter}-${generation}`} filter={filter} onOpen={setDetail} />
      <RecentActivity onOpen={setDetail} />
      <FillersLink />
    </div>
  );
}

function FillersLink() {
  const coach = useCoach();
  return (
    <TextButton tone="accent" className="st-text-btn st-text-btn--accent pr-fillers-link" onClick={() => coach.open("fillers")}>
      Your filler words ›
    </TextButton>
  );
}

function ReportList({ filter, onOpen }: { filter: ReportType; onOpen: (d: { kind: string; id: string }) => void }) {
  const list = useLoad(
    () =>
      api
        .practiceCall("GET", ["reports"], { type: filter, limit: "50" }, null)
        .then((reply) => mergeReports(reply as { speech?: Report[]; interview?: Report[] })),
    [filter],
  );
  if (list.loading) return <LoadingLine label="Loading reports…" />;
  if (list.error !== null) return <ErrorBanner message={list.error} onRetry={list.retry} />;
  const reports = list.value ?? [];
  if (reports.length === 0)
    return <EmptyState title="No sessions yet" hint="Finish a speech or an interview to see its scores here." />;
  return (
    <section className="pr-report-list">
      <p className="pr-quiet pr-summary">{reportsSummary(reports)}</p>
      <div className="pr-rows">
        {reports.map((r) => {
          const overall = r.scores?.overall;
          return (
            <button
              key={`${r.type}-${r.id}`}
              type="button"
              className="pr-row"
              onClick={() => onOpen({ kind: r.type, id: r.id })}
            >
              <span className="pr-row-text">
                <span className="pr-row-title">{r.title}</span>
                <span className="pr-row-sub">
                  {activityLabel(r.type)} · {dayLabel(r.date)} · {reportMinutes(r.duration_min)} min
                </span>
              </span>
              {typeof overall === "number" ? (
                <span className="pr-row-score">{Math.round(overall)}</span>
              ) : (
                <span className="pr-row-score pr-row-score--none">—</span>
              )}
            </button>
          );
        })}
      </div>
    </section>
  );
}

export function RecentActivity({ onOpen }: { onOpen: (d: { kind: string; id: string }) => void }) {
  const items = useLoad(
    () =>
      api
        .practiceCall("GET", ["activity"], { limit: "20" }, null)
        .then((reply) => ((reply as { items?: ActivityItem[] })?.items ?? []) as ActivityItem[]),
    [],
  );
  let body: ReactNode;
  if (items.loading) body = <LoadingLine label="Loading activity…" />;
  else if (items.error !== null) body = <ErrorBanner message={items.error} onRetry={items.retry} />;
  else if (!items.value?.length) body = <p className="pr-quiet">No activity yet.</p>;
  else
    body = (
      <div className="pr-rows">
        {items.value.map((a) => {
          const inner = (
            <>
              <span className="pr-row-text">
                <span className="pr-row-title">{a.title}</span>
                <span className="pr-row-sub">
                  {[activityLabel(a.activity_type), a.subtitle, dayLabel(a.date)].filter((x) => x !== undefined && x !== null && x !== "").join(" · ")}
                </span>
              </span>
              <span className="pr-row-pct">{formatPercent(a.score)}</span>
            </>
          );
          const opens = a.activity_type === "speech" || a.activity_type === "interview";
          return opens ? (
            <button key={a.id} type="button" className="pr-row" onClick={() => onOpen({ kind: a.activity_type, id: a.id })}>
              {inner}
            </button>
          ) : (
            <div key={a.id} className="pr-row pr-row--static">
              {inner}
            </div>
          );
        })}
      </div>
    );
  return (
    <section className="pr-recent-activity">
      <h2 className="pr-h2">Recent activity</h2>
      {body}
    </section>
  );
}

export function ReportDetail({
  kind,
  id,
  onBack,
  onDeleted,
}: {
  kind: string;
  id: string;
  onBack: () => void;
  onDeleted: () => void;
}) {
  const resource = kind === "interview" ? "interviews" : "speech";
  const session = useLoad(() => api.practiceCall("GET", [resource, id], null, null), [resource, id]);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const remove = async () => {
    setConfirming(false);
    setDeleting(true);
    setDeleteError(null);
    try {
      await api.practiceCall("DELETE", [resource, id], null, null);
      onDeleted();
    } catch (e) {
      setDeleteError(errorText(e));
      setDeleting(false);
    }
  };
  let body: ReactNode;
  if (session.loading) body = <LoadingLine label="Loading session…" />;
  else if (session.error !== null) body = <ErrorBanner message={session.error} onRetry={session.retry} />;
  else if (kind === "interview")
    body = <InterviewReport interview={session.value as Parameters<typeof InterviewReport>[0]["interview"]} hideDelete />;
  else body = <SpeechReport session={(session.value ?? {}) as SpeechSessionData} />;
  return (
    <div className="pr-detail">
      <TextButton tone="quiet" className="st-text-btn st-text-btn--quiet pr-back-link" onClick={onBack}>
        ← Reports
      </TextButton>
      {body}
      {deleteError && (
        <Banner
          tone="danger"
          action={
            <Button variant="secondary" onClick={() => void remove()}>
              Try again
            </Button>
          }
        >
          {deleteError}
        </Banner>
      )}
      <div>
        <Button variant="danger" busy={deleting} onClick={() => setConfirming(true)}>
          Delete
        </Button>
      </div>
      <ConfirmDialog
        open={confirming}
        title="Delete this session?"
        body="Its scores and audio are removed."
        confirmLabel="Delete"
        destructive
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}

function SpeechScreen() {
  return <SpeechSession />;
}

export const coachScreens: CoachScreens = { speech: SpeechScreen, reports: ReportsScreen };
