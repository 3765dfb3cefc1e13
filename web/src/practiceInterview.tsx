// The coach's interview screen: the setup with the earlier interviews, one
// screen per question with the recorder and the feedback on the answer, and
// the report with the content score and the delivery scores.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "./runtime";
import { Badge, Banner, Button, ConfirmDialog, NumberField, Select, TextField } from "./ui";
import { ErrorBanner, GoalProgress, LoadingLine, PracticeIcon, ScoreDial } from "./practice";
import { RecorderPanel, usePracticeRecorder } from "./practiceRecorder";
import { ScoreBars } from "./practiceSpeech";
import {
  answeredCount,
  clampQuestions,
  deliveryPending,
  deliveryText,
  descriptionLimit,
  feedbackErrorText,
  type Interview,
  type InterviewAnswer,
  type InterviewListEntry,
  interviewLanguages,
  type InterviewView,
  listSubtitle,
  localDate,
  newClientRef,
  nextUnanswered,
  normalizeInterview,
  openingView,
  roleLimit,
  unansweredCount,
  withAnswer,
} from "./practiceInterviewLogic";
import { type CoachScreens, formatPercent } from "./practiceState";
import "./practiceInterview.css";

const call = (method: string, path: string[], query: Record<string, string> | null = null, body: unknown = null) =>
  api.practiceCall(method, path, query, body);

/** The interview screen of the coach; it takes no options. */
export function InterviewFlow() {
  const [view, setView] = useState<InterviewView>({ step: "setup" });
  if (view.step === "setup") return <InterviewSetup onOpen={(iv) => setView(openingView(iv))} />;
  if (view.step === "question") {
    const { interview, index } = view;
    return (
      <InterviewQuestion
        key={`${interview.interview_id}:${index}`}
        interview={interview}
        index={index}
        onShow={(i) => setView({ step: "question", interview, index: i })}
        onChange={(iv) => setView((v) => (v.step === "question" ? { ...v, interview: iv } : v))}
        onFinished={(iv) => setView({ step: "summary", interview: iv, fresh: true })}
      />
    );
  }
  return (
    <div className="pr-iv">
      <InterviewReport interview={view.interview} fresh={view.fresh} onDone={() => setView({ step: "setup" })} />
    </div>
  );
}

// ---- Setup -------------------------------------------------------------------

function InterviewSetup({ onOpen }: { onOpen: (iv: Interview) => void }) {
  const [role, setRole] = useState("");
  const [description, setDescription] = useState("");
  const [count, setCount] = useState(5);
  const [language, setLanguage] = useState("en");
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Kept from a failed attempt so that the platform can tell a retry from a new interview.
  const clientRef = useRef<string | null>(null);
  const alive = useAlive();

  const changed = <T,>(set: (v: T) => void) => (v: T) => {
    clientRef.current = null;
    set(v);
  };

  const start = async () => {
    if (starting || role.trim() === "") return;
    clientRef.current ??= newClientRef();
    setStarting(true);
    setError(null);
    try {
      const reply = await call("POST", ["interviews"], null, {
        role: role.trim(),
        question_count: clampQuestions(count),
        language,
        client_ref: clientRef.current,
        ...(description.trim() ? { description: description.trim() } : {}),
      });
      if (!alive.current) return;
      clientRef.current = null;
      setStarting(false);
      onOpen(normalizeInterview(reply));
    } catch (e) {
      if (!alive.current) return;
      setStarting(false);
      setError(errorText(e));
    }
  };

  return (
    <div className="pr-iv">
      <div className="pr-iv-lead">
        <PracticeIcon name="interactive-qna" size={40} />
        <div>
          <div className="pr-iv-lead-title">Interactive Q&amp;A</div>
          <p className="pr-iv-quiet">Practice with AI-driven questions based on conversation type</p>
        </div>
      </div>
      <form
        className="pr-iv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <label className="pr-iv-field">
          <span className="pr-iv-label">Role</span>
          <TextField
            value={role}
            maxLength={roleLimit}
            placeholder="Product designer"
            onChange={(e) => changed(setRole)(e.target.value)}
          />
        </label>
        <label className="pr-iv-field">
          <span className="pr-iv-label">About the job</span>
          <textarea
            className="ui-input pr-iv-textarea"
            rows={5}
            maxLength={descriptionLimit}
            placeholder="Optional"
            value={description}
            onChange={(e) => changed(setDescription)(e.target.value)}
          />
          <span className="pr-iv-counter">{`${description.length} / ${descriptionLimit}`}</span>
        </label>
        <div className="pr-iv-pair">
          <div className="pr-iv-field">
            <span className="pr-iv-label">Questions</span>
            <NumberField
              label="Questions"
              value={count}
              min={1}
              max={10}
              step={1}
              onChange={(n) => changed(setCount)(clampQuestions(n))}
            />
          </div>
          <div className="pr-iv-field">
            <span className="pr-iv-label">Language</span>
            <Select
              label="Language"
              value={language}
              options={interviewLanguages.map((l) => ({ value: l.value as string, label: l.label }))}
              onChange={changed(setLanguage)}
            />
          </div>
        </div>
        {error !== null && <ErrorBanner message={error} onRetry={() => void start()} />}
        <Button type="submit" variant="primary" className="pr-iv-wide" busy={starting} disabled={role.trim() === ""}>
          Start interview
        </Button>
        {starting && <LoadingLine label="Preparing your questions…" />}
      </form>
      <EarlierInterviews onOpen={onOpen} />
    </div>
  );
}

function EarlierInterviews({ onOpen }: { onOpen: (iv: Interview) => void }) {
  const [list, setList] = useState<InterviewListEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const seq = useRef(0);
  const alive = useAlive();

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setError(null);
    setList(null);
    try {
      const reply = (await call("GET", ["interviews"], { limit: "20" })) as { interviews?: InterviewListEntry[] };
      if (alive.current && mine === seq.current) setList(Array.isArray(reply?.interviews) ? reply.interviews : []);
    } catch (e) {
      if (alive.current && mine === seq.current) setError(errorText(e));
    }
  }, [alive]);
  useEffect(() => {
    void load();
  }, [load]);

  const open = async (id: string) => {
    if (opening !== null) return;
    setOpening(id);
    setOpenError(null);
    try {
      const reply = await call("GET", ["interviews", id]);
      if (!alive.current) return;
      setOpening(null);
      onOpen(normalizeInterview(reply));
    } catch (e) {
      if (!alive.current) return;
      setOpening(null);
      setOpenError(errorText(e));
    }
  };

  return (
    <section className="pr-iv-earlier" aria-label="Earlier interviews">
      <h2 className="pr-iv-h2">Earlier interviews</h2>
      {error !== null ? (
        <ErrorBanner message={error} onRetry={() => void load()} />
      ) : list === null ? (
        <LoadingLine label="Loading earlier interviews…" />
      ) : list.length === 0 ? (
        <p className="pr-iv-quiet">No interviews yet.</p>
      ) : (
        <div className="pr-iv-rows">
          {list.map((e) => (
            <button
              key={e.interview_id}
              type="button"
              className="pr-iv-row"
              disabled={opening !== null}
              aria-busy={opening === e.interview_id || undefined}
              onClick={() => void open(e.interview_id)}
            >
              <span className="pr-iv-row-text">
                <span className="pr-iv-row-title">{e.role}</span>
                <span className="pr-iv-row-sub">{listSubtitle(e)}</span>
              </span>
              <span className="pr-iv-row-end">
                {e.status === "finished" ? <Badge tone="success">Finished</Badge> : <Badge>In progress</Badge>}
                <span className="pr-iv-row-score">{formatPercent(e.content_score ?? null)}</span>
              </span>
            </button>
          ))}
        </div>
      )}
      {openError !== null && <Banner tone="danger">{openError}</Banner>}
    </section>
  );
}

// ---- One question ----------------------------------------------------------------

function InterviewQuestion({
  interview,
  index,
  onShow,
  onChange,
  onFinished,
}: {
  interview: Interview;
  index: number;
  onShow: (index: number) => void;
  onChange: (iv: Interview) => void;
  onFinished: (iv: Interview) => void;
}) {
  const recorder = usePracticeRecorder();
  const question = interview.questions.find((q) => q.index === index);
  const answer = interview.answers.find((a) => a.index === index);
  const [recording, setRecording] = useState(answer === undefined);
  const [submitting, setSubmitting] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const alive = useAlive();

  if (!question) {
    return (
      <div className="pr-iv">
        <Banner tone="danger">That question is no longer part of this interview.</Banner>
      </div>
    );
  }

  const answered = answeredCount(interview);
  const unanswered = unansweredCount(interview);
  const next = nextUnanswered(interview, index);

  const submit = async () => {
    if (submitting) return;
    setSubmitting(true);
    try {
      const reply = (await recorder.upload(["interviews", interview.interview_id, "answers", String(index)], {})) as
        | InterviewAnswer
        | null;
      if (!alive.current) return;
      setSubmitting(false);
      const got: InterviewAnswer = { ...(reply ?? {}), index: typeof reply?.index === "number" ? reply.index : index };
      onChange(withAnswer(interview, got));
      setRecording(false);
    } catch {
      // The recorder keeps the recording and shows the sentence.
      if (alive.current) setSubmitting(false);
    }
  };

  const recordAgain = async () => {
    await recorder.discard();
    await recorder.start();
  };

  const answerAgain = async () => {
    if (recorder.state !== "idle") await recorder.discard();
    if (alive.current) setRecording(true);
  };

  const finishNow = async () => {
    setConfirming(false);
    if (finishing) return;
    setFinishing(true);
    setFinishError(null);
    try {
      const reply = await call("POST", ["interviews", interview.interview_id, "finish"]);
      if (!alive.current) return;
      setFinishing(false);
      onFinished(normalizeInterview(reply));
    } catch (e) {
      if (!alive.current) return;
      setFinishing(false);
      setFinishError(errorText(e));
    }
  };
  const finish = () => {
    if (unanswered > 0) setConfirming(true);
    else void finishNow();
  };

  const busy = submitting || finishing;
  const showFeedback = !recording && answer !== undefined;

  return (
    <div className="pr-iv">
      <div className="pr-iv-head">
        <div className="pr-iv-count">{`Question ${index} of ${interview.questions.length}`}</div>
        <h2 className="pr-iv-h2 pr-iv-question">{question.text}</h2>
      </div>
      <div className="pr-iv-dots" role="group" aria-label="Questions">
        {interview.questions.map((q) => (
          <button
            key={q.index}
            type="button"
            className={`pr-iv-dot${q.answered ? " pr-iv-dot--answered" : ""}${q.index === index ? " pr-iv-dot--current" : ""}`}
            aria-label={`Question ${q.index}${q.answered ? ", answered" : ""}`}
            aria-current={q.index === index ? "step" : undefined}
            disabled={busy}
            onClick={() => {
              if (q.index !== index) onShow(q.index);
            }}
          >
            {q.index}
          </button>
        ))}
      </div>
      {showFeedback ? (
        <>
          <AnswerFeedback answer={answer} />
          <div className="pr-iv-actions">
            {next !== null && (
              <Button variant="primary" onClick={() => onShow(next)}>
                Next question
              </Button>
            )}
            <Button variant="secondary" onClick={() => void answerAgain()}>
              Answer again
            </Button>
            <Button
              variant={next === null ? "primary" : "secondary"}
              busy={finishing}
              disabled={answered === 0}
              onClick={finish}
            >
              Finish interview
            </Button>
          </div>
        </>
      ) : (
        <>
          <RecorderPanel
            recorder={recorder}
            stopped={
                <div className="pr-iv-actions">
                  <Button variant="primary" busy={submitting} onClick={() => void submit()}>
                    Submit answer
                  </Button>
                  <Button variant="secondary" disabled={submitting} onClick={() => void recordAgain()}>
                    Record again
                  </Button>
                </div>
            }
          />
          {submitting && <LoadingLine label="Listening to your answer…" />}
          {recorder.state === "idle" && answered > 0 && (
            <div className="pr-iv-actions">
              <Button variant="secondary" busy={finishing} onClick={finish}>
                Finish interview
              </Button>
            </div>
          )}
        </>
      )}
      {finishError !== null && <Banner tone="danger">{finishError}</Banner>}
      <ConfirmDialog
        open={confirming}
        title={`Finish with ${unanswered} unanswered?`}
        body="Unanswered questions stay empty, and the content score only covers the answers you gave."
        confirmLabel="Finish"
        onConfirm={() => void finishNow()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}

/** The transcript of an answer and the platform's feedback on it. */
export function AnswerFeedback({ answer }: { answer: InterviewAnswer }) {
  const f = answer.feedback;
  return (
    <div className="pr-iv-feedback">
      <details className="pr-iv-disclosure" open>
        <summary>Your answer</summary>
        <p className="pr-iv-transcript selectable">{answer.transcript?.trim() || "—"}</p>
      </details>
      {f ? (
        <>
          <div className="pr-iv-score">{`${f.score}/10`}</div>
          {f.overall_assessment && <p className="selectable">{f.overall_assessment}</p>}
          {f.what_went_well && f.what_went_well.length > 0 && (
            <div className="pr-iv-block">
              <h3 className="pr-iv-h3">What went well</h3>
              <ul className="pr-iv-list">
                {f.what_went_well.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </div>
          )}
          {f.areas_for_improvement && f.areas_for_improvement.length > 0 && (
            <div className="pr-iv-block">
              <h3 className="pr-iv-h3">To improve</h3>
              <ul className="pr-iv-list">
                {f.areas_for_improvement.map((a, i) => (
                  <li key={i}>
                    <div>{a.point}</div>
                    {a.suggestion && <div className="pr-iv-quiet">{a.suggestion}</div>}
                  </li>
                ))}
              </ul>
            </div>
          )}
          {f.suggested_improved_answer && (
            <details className="pr-iv-disclosure">
              <summary>A stronger answer</summary>
              <p className="selectable">{f.suggested_improved_answer}</p>
            </details>
          )}
        </>
      ) : answer.feedback_error ? (
        <p className="pr-iv-feedback-error">{feedbackErrorText(answer.feedback_error)}</p>
      ) : null}
    </div>
  );
}

// ---- Report ----------------------------------------------------------------------

/** How often a report asks again while the delivery scores are being made. */
export const deliveryPollMs = 4000;

/** The report of an interview; also shown by the reports screen's detail, with its delete hidden. */
export function InterviewReport({
  interview,
  onDone,
  hideDelete,
  fresh,
}: {
  interview: Interview;
  onDone?: () => void;
  hideDelete?: boolean;
  fresh?: boolean;
}) {
  const [shown, setShown] = useState(() => normalizeInterview(interview));
  const [pollError, setPollError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const alive = useAlive();

  useEffect(() => {
    setShown(normalizeInterview(interview));
    setPollError(null);
  }, [interview]);

  const pending = deliveryPending(shown);
  const id = shown.interview_id;
  useEffect(() => {
    if (!pending || pollError !== null) return;
    let gone = false;
    const timer = setTimeout(() => {
      call("GET", ["interviews", id]).then(
        (reply) => {
          if (!gone) setShown(normalizeInterview(reply));
        },
        (e) => {
          if (!gone) setPollError(errorText(e));
        },
      );
    }, deliveryPollMs);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [pending, pollError, id, shown]);

  const remove = async () => {
    setConfirming(false);
    if (deleting) return;
    setDeleting(true);
    setDeleteError(null);
    try {
      await call("DELETE", ["interviews", id]);
      if (!alive.current) return;
      setDeleting(false);
      onDone?.();
    } catch (e) {
      if (!alive.current) return;
      setDeleting(false);
      setDeleteError(errorText(e));
    }
  };

  const status = shown.delivery?.status;
  const scores = shown.delivery?.scores;
  const delivery = status === "done" && scores ? null : deliveryText(status);

  return (
    <div className="pr-iv-report">
      <div className="pr-iv-head">
        <h2 className="pr-iv-h2">{shown.role}</h2>
        <div className="pr-iv-quiet">{localDate(shown.finished_at || shown.created_at)}</div>
      </div>
      <ScoreDial score={shown.content_score ?? null} caption="content" />
      {fresh && <GoalProgress platformRun />}
      <section className="pr-iv-block" aria-label="Delivery">
        <h3 className="pr-iv-h3">Delivery</h3>
        {status === "done" && scores ? <ScoreBars scores={scores} /> : delivery && <p className="pr-iv-quiet">{delivery}</p>}
        {pollError !== null && <ErrorBanner message={pollError} onRetry={() => setPollError(null)} />}
      </section>
      <section className="pr-iv-block" aria-label="Answers">
        <h2 className="pr-iv-h2">Answers</h2>
        <div className="pr-iv-answers">
          {shown.answers.map((a) => (
            <div key={a.index} className="pr-iv-answer">
              <div className="pr-iv-answer-title">{`${a.index}. ${a.question ?? ""}`}</div>
              {a.transcript?.trim() && (
                <details className="pr-iv-disclosure">
                  <summary>Transcript</summary>
                  <p className="selectable">{a.transcript.trim()}</p>
                </details>
              )}
              {a.feedback ? (
                <div className="pr-iv-answer-score">{`Score ${a.feedback.score}/10`}</div>
              ) : a.feedback_error ? (
                <div className="pr-iv-quiet">{feedbackErrorText(a.feedback_error)}</div>
              ) : null}
            </div>
          ))}
        </div>
      </section>
      {!hideDelete && (
        <div className="pr-iv-actions">
          <Button variant="danger" busy={deleting} onClick={() => setConfirming(true)}>
            Delete interview
          </Button>
        </div>
      )}
      {deleteError !== null && (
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
      <ConfirmDialog
        open={confirming}
        title="Delete this interview?"
        body="This removes its answers and any recorded audio. This can’t be undone."
        confirmLabel="Delete"
        destructive
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export const coachScreens: CoachScreens = { interview: InterviewFlow };
