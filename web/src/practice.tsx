// The Practice coach: its frame and navigation, the hub, and the parts every
// screen shares (the result screen, dials, error and loading lines, icons).
// The screens themselves come from the modules listed in `screenModules`;
// each exports `coachScreens` (see practiceState.ts).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, errorText } from "./runtime";
import { TextButton } from "./settingsKit";
import { Banner, Button, ProgressBar, Spinner } from "./ui";
import {
  activityLabel,
  appendRun,
  dayCounts,
  dayLabel,
  drillFact,
  drillNames,
  formatPercent,
  goalCardTexts,
  goalTransition,
  isSignedOut,
  lastSessionScore,
  mergeReports,
  readGoal,
  readRunLog,
  recommendNext,
  signedOutText,
  streakSummary,
  todayTexts,
  type ActivityItem,
  type CoachScreens,
  type CoachState,
  type Drill,
  type ListeningLevels,
  type PracticeRun,
  type Report,
  type ScreenId,
  type ScreenOptions,
  type StreakSummary,
} from "./practiceState";
import "./practice.css";
import { practiceIconUrls } from "./practiceIcons";

// The state rules, for screens that import everything from here.
export * from "./practiceState";

// ---- Screens ---------------------------------------------------------------------

const screenModules = import.meta.glob<{ coachScreens?: CoachScreens }>(
  ["./practiceDrills.tsx", "./practiceListening.tsx", "./practiceSpeech.tsx", "./practiceInterview.tsx"],
  { eager: true },
);

export function coachScreenComponents(): CoachScreens {
  const all: CoachScreens = {};
  for (const m of Object.values(screenModules)) Object.assign(all, m.coachScreens ?? {});
  return all;
}

export function screenTitle(id: ScreenId): string | null {
  switch (id) {
    case "hub":
      return null;
    case "breathing":
      return "Breathing Exercise";
    case "pace":
      return "Pace";
    case "filler":
      return "Filler Words";
    case "listening":
      return "Listening Practice";
    case "speech":
      return "Speech";
    case "interview":
      return "Interview";
    case "reports":
      return "Reports";
    case "fillers":
      return "Filler words dictionary";
  }
}

// ---- Coach state -------------------------------------------------------------------

const CoachContext = createContext<CoachState | null>(null);

export function useCoach(): CoachState {
  const c = useContext(CoachContext);
  if (!c) throw new Error("useCoach outside the Practice coach");
  return c;
}

/** For tests and screens drawn outside the coach. */
export function CoachProvider({ value, children }: { value: CoachState; children: ReactNode }) {
  return <CoachContext.Provider value={value}>{children}</CoachContext.Provider>;
}

interface CoachData {
  activity: ActivityItem[] | null;
  reports: Report[] | null;
  levels: ListeningLevels | null;
  failed: boolean;
  signedOut: boolean;
}

export function useCoachData(): CoachData & { reload: () => Promise<boolean> } {
  const [data, setData] = useState<CoachData>({
    activity: null,
    reports: null,
    levels: null,
    failed: false,
    signedOut: false,
  });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const reload = useCallback(async () => {
    const [activity, reports, levels] = await Promise.allSettled([
      api.practiceCall("GET", ["activity"], { limit: "100" }, null),
      api.practiceCall("GET", ["reports"], { type: "all", limit: "10" }, null),
      api.practiceCall("GET", ["listening", "levels"], null, null),
    ]);
    if (!alive.current) return false;
    const failedWith = (r: PromiseSettledResult<unknown>) => r.status === "rejected" && isSignedOut(r.reason);
    setData((d) => ({
      activity:
        activity.status === "fulfilled"
          ? (((activity.value as { items?: ActivityItem[] } | null)?.items ?? []) as ActivityItem[])
          : d.activity,
      reports:
        reports.status === "fulfilled"
          ? mergeReports(reports.value as { speech?: Report[]; interview?: Report[] } | null)
          : d.reports,
      levels: levels.status === "fulfilled" ? (levels.value as ListeningLevels) : d.levels,
      failed: activity.status === "rejected" || reports.status === "rejected",
      signedOut: failedWith(activity) || failedWith(reports) || failedWith(levels),
    }));
    return activity.status === "fulfilled";
  }, []);
  return { ...data, reload };
}

export function PracticeCoach({ onOpenAccount }: { onOpenAccount: () => void }) {
  const [target] = useState(() => readGoal());
  const [log, setLog] = useState<PracticeRun[]>(() => readRunLog());
  const [screen, setScreen] = useState<{ id: ScreenId; options: ScreenOptions; n: number }>({
    id: "hub",
    options: {},
    n: 0,
  });
  const data = useCoachData();
  const memLog = useRef(log);
  const addRun = useCallback((run: PracticeRun) => {
    const stored = appendRun(run);
    // Storage that refuses writes still lets the open coach count the run.
    const next = stored.some((r) => r.id === run.id) ? stored : [...memLog.current, run].slice(-500);
    memLog.current = next;
    setLog(next);
  }, []);
  const open = useCallback((id: ScreenId, options: ScreenOptions = {}) => {
    setScreen((s) => ({ id, options, n: s.n + 1 }));
  }, []);
  const home = useCallback(() => setScreen((s) => ({ id: "hub", options: {}, n: s.n + 1 })), []);
  const openAccount = useCallback(() => onOpenAccount(), [onOpenAccount]);
  const { reload } = data;
  useEffect(() => {
    if (screen.id === "hub") void reload();
  }, [screen.id, screen.n, reload]);
  useEffect(() => {
    if (screen.id === "hub") return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (document.querySelector("dialog[open]")) return;
      home();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [screen.id, home]);
  const state: CoachState = useMemo(
    () => ({ target, log, ...data, addRun, open, home, openAccount }),
    [target, log, data, addRun, open, home, openAccount],
  );
  const title = screenTitle(screen.id);
  let body: ReactNode;
  if (screen.id === "hub") body = <PracticeHub />;
  else {
    const Screen = coachScreenComponents()[screen.id];
    body = (
      <>
        <div className="pr-screen-head">
          <TextButton tone="quiet" className="st-text-btn st-text-btn--quiet pr-back-link" onClick={home}>
            ← Practice
          </TextButton>
          <h2 className="pr-title">{title}</h2>
        </div>
        {Screen && <Screen options={screen.options} />}
      </>
    );
  }
  return (
    <CoachContext.Provider value={state}>
      <div className="pr" key={screen.n}>
        {body}
      </div>
    </CoachContext.Provider>
  );
}

// ---- Shared small parts ---------------------------------------------------------------

export function usePrefersReducedMotion(): boolean {
  const [reduced] = useState(
    () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches,
  );
  return reduced;
}

export function ErrorAction({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { openAccount } = useCoach();
  return isSignedOut(error) ? (
    <Button variant="primary" onClick={openAccount}>
      Sign in
    </Button>
  ) : (
    <Button variant="secondary" onClick={onRetry}>
      Try again
    </Button>
  );
}

export function ErrorBanner({ message, onRetry }: { message: unknown; onRetry: () => void }) {
  return (
    <Banner tone="danger" action={<ErrorAction error={message} onRetry={onRetry} />}>
      {errorText(message)}
    </Banner>
  );
}

export function LoadingLine({ label }: { label: string }) {
  return (
    <div className="pr-loading">
      <Spinner size="md" />
      <span className="pr-quiet">{label}</span>
    </div>
  );
}

const strokeIcons: Record<string, string> = {
  lungs: "M12 3v7M10 8C6.5 8 4 12 4 16.5 4 18.5 5 20 7 20c2 0 3-1 3-3V8zM14 8c3.5 0 6 4 6 8.5 0 2-1 3.5-3 3.5s-3-1-3-3V8z",
  rewind: "M4 5v5h5M4.6 14a8 8 0 1 0 1.9-8.3L4 10",
  book: "M12 6.5C10.5 5 8 4.5 4.5 4.5v13c3.5 0 6 .5 7.5 2 1.5-1.5 4-2 7.5-2v-13c-3.5 0-6 .5-7.5 2zM12 6.5v13",
  "skip-end": "M5 5l9 7-9 7zM18 5v14",
  lock: "M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3",
  check: "M5 12.5l4.5 4.5L19 7.5",
  cross: "M6 6l12 12M18 6L6 18",
  stop: "M7 7h10v10H7z",
};

/** The coach's icons: stroke icons drawn as SVG, picture icons as a mask filled with the text colour. */
export function PracticeIcon({ name, size = 24, className }: { name: string; size?: number; className?: string }) {
  const d = strokeIcons[name];
  if (d)
    return (
      <svg
        className={`pr-svg-icon${className ? ` ${className}` : ""}`}
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
      >
        <path d={d} />
      </svg>
    );
  const url = practiceIconUrls[name];
  return (
    <span
      className={`pr-icon${className ? ` ${className}` : ""}`}
      aria-hidden="true"
      style={{ width: size, height: size, ["--pr-icon" as string]: url ? `url("${url}")` : "none" }}
    />
  );
}

export function ProgressDial({
  fraction,
  size,
  stroke,
  label,
  animate,
  children,
}: {
  fraction: number;
  size: number;
  stroke: number;
  label?: string;
  animate?: boolean;
  children?: ReactNode;
}) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
  const f = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return (
    <div className="pr-dial" style={{ width: size, height: size }} role="img" aria-label={label}>
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <g transform={`rotate(-90 ${size / 2} ${size / 2})`}>
          <circle className="pr-dial-track" cx={size / 2} cy={size / 2} r={r} strokeWidth={stroke} fill="none" />
          {f > 0 && (
            <circle
              className={`pr-dial-fill${animate ? " pr-dial-fill--animate" : ""}`}
              cx={size / 2}
              cy={size / 2}
              r={r}
              strokeWidth={stroke}
              fill="none"
              strokeLinecap="round"
              strokeDasharray={c}
              strokeDashoffset={c * (1 - f)}
            />
          )}
        </g>
      </svg>
      <div className="pr-dial-centre">{children}</div>
    </div>
  );
}

/** Counts from 0 to `target` over 1.1 s, eased out; the final value at once with reduced motion. */
export function useCountUp(target: number): number {
  const reduced = usePrefersReducedMotion();
  const [value, setValue] = useState(reduced ? target : 0);
  useEffect(() => {
    if (reduced) {
      setValue(target);
      return;
    }
    const start = Date.now();
    setValue(0);
    const timer = setInterval(() => {
      const t = Math.min(1, (Date.now() - start) / 1100);
      setValue(target * (1 - (1 - t) ** 3));
      if (t >= 1) clearInterval(timer);
    }, 16);
    return () => clearInterval(timer);
  }, [target, reduced]);
  return value;
}

export function ScoreDial({ score, caption }: { score: number | null; caption: string }) {
  const shown = useCountUp(score ?? 0);
  return (
    <ProgressDial
      fraction={score === null ? 0 : shown / 100}
      size={184}
      stroke={14}
      label={score === null ? `No score ${caption}` : `${Math.round(score)}% ${caption}`}
    >
      <span className="pr-score-number">{score === null ? "—" : `${Math.round(shown)}%`}</span>
      <span className="pr-score-caption">{caption}</span>
    </ProgressDial>
  );
}

/** Adds the run `make` gives to the log once, on the first showing of a result; returns the log as it was
 *  before, for the last and best scores the result compares with, or null until the run is recorded. */
export function useRecordRunOnce(make: () => PracticeRun): PracticeRun[] | null {
  const coach = useCoach();
  const [before, setBefore] = useState<PracticeRun[] | null>(null);
  const done = useRef(false);
  const makeRef = useRef(make);
  makeRef.current = make;
  const logRef = useRef(coach.log);
  logRef.current = coach.log;
  const { addRun } = coach;
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    setBefore(logRef.current);
    addRun(makeRef.current());
  }, [addRun]);
  return before;
}

function GoalCard({ summary, met }: { summary: StreakSummary; met: boolean }) {
  const t = goalCardTexts(summary);
  const reduced = usePrefersReducedMotion();
  const [check, setCheck] = useState(false);
  const reached = met && summary.goalMet;
  useEffect(() => {
    if (!reached) return;
    const timer = setTimeout(() => setCheck(true), reduced ? 0 : 900);
    return () => clearTimeout(timer);
  }, [reached, reduced]);
  return (
    <div className="pr-card pr-goal">
      <ProgressDial fraction={summary.done / summary.target} size={48} stroke={6} animate label={`${summary.done} of ${summary.target} done today`}>
        <span className={`pr-goal-count${check ? " pr-fade-out" : ""}`}>
          {summary.done}/{summary.target}
        </span>
        {reached && (
          <svg className={`pr-goal-check${check ? " pr-fade-in" : ""}`} viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
            <path d="m5 12 5 5 9-10" fill="none" stroke="currentColor" strokeWidth={2.5} strokeLinecap="round" strokeLinejoin="round" />
          </svg>
        )}
      </ProgressDial>
      <div className="pr-goal-text">
        <div className="pr-goal-title">{t.title}</div>
        {t.line && <div className="pr-quiet">{t.line}</div>}
      </div>
    </div>
  );
}

export function GoalProgress({ platformRun }: { platformRun: boolean }) {
  const coach = useCoach();
  const reduced = usePrefersReducedMotion();
  const [ready, setReady] = useState(!platformRun);
  const [after, setAfter] = useState(false);
  const { reload } = coach;
  useEffect(() => {
    if (!platformRun) return;
    let live = true;
    void reload().then((ok) => {
      if (live && ok) setReady(true);
    });
    return () => {
      live = false;
    };
  }, [platformRun, reload]);
  useEffect(() => {
    if (!ready) return;
    const timer = setTimeout(() => setAfter(true), reduced ? 0 : 500);
    return () => clearTimeout(timer);
  }, [ready, reduced]);
  if (!ready) return null;
  const tr = goalTransition(dayCounts(coach.log, coach.activity), coach.target, new Date());
  const shown = after ? tr.after : tr.before;
  return <GoalCard summary={shown} met={after && tr.after.goalMet} />;
}

export interface RunResultProps {
  score: number | null;
  caption: string;
  title: string;
  line: string;
  newBest: boolean;
  stats: Array<[ReactNode, string]>;
  tip: string;
  skip: Drill;
  platformRun?: boolean;
  onAgain: () => void;
  children?: ReactNode;
}

/** The screen every drill and the listening quiz end on. */
export function RunResult(p: RunResultProps) {
  const coach = useCoach();
  const reduced = usePrefersReducedMotion();
  const [bestShown, setBestShown] = useState(reduced);
  useEffect(() => {
    if (!p.newBest || reduced) return;
    const timer = setTimeout(() => setBestShown(true), 1100);
    return () => clearTimeout(timer);
  }, [p.newBest, reduced]);
  const next = recommendNext(
    { log: coach.log, activity: coach.activity, reports: coach.reports, levels: coach.levels },
    p.skip,
  );
  return (
    <div className="pr-result">
      <ScoreDial score={p.score} caption={p.caption} />
      {p.newBest && <span className={`pr-new-best${bestShown ? " pr-new-best--shown" : ""}`}>New best</span>}
      <h3 className="pr-result-title">{p.title}</h3>
      <p className="pr-quiet pr-result-line">{p.line}</p>
      <div className="pr-stats">
        {p.stats.map(([value, label], i) => (
          <div key={i} className="pr-stat">
            <strong>{value}</strong>
            <span>{label}</span>
          </div>
        ))}
      </div>
      <GoalProgress platformRun={!!p.platformRun} />
      <section className="pr-card pr-tip" aria-label="Try next time">
        <div className="pr-label">Try next time</div>
        <p>{p.tip}</p>
      </section>
      {p.children}
      <Button
        variant="primary"
        className="pr-wide"
        onClick={() => coach.open(next.drill, { style: next.style, level: next.level })}
      >
        Next: {drillNames[next.drill]}
      </Button>
      <div className="pr-result-actions">
        <Button variant="secondary" onClick={p.onAgain}>
          Again
        </Button>
        <Button variant="secondary" onClick={coach.home}>
          Done
        </Button>
      </div>
    </div>
  );
}

// ---- Hub ---------------------------------------------------------------------------

const drillCards: Array<{ id: "pace" | "breathing" | "filler" | "listening"; name: string; text: string; icon: string }> = [
  { id: "pace", name: "Pace", text: "Control your speaking speed and rhythm", icon: "realtime" },
  { id: "breathing", name: "Breathing", text: "Master breathing techniques for better speech", icon: "lungs" },
  { id: "filler", name: "Filler Words", text: "Reduce 'um', 'ah', and other filler words", icon: "pausetime" },
  { id: "listening", name: "Listening", text: "Sharpen your listening comprehension skills", icon: "audio" },
];

const sessionCards: Array<{ id: "speech" | "interview"; name: string; text: string; icon: string }> = [
  { id: "speech", name: "Speech", text: "Talk on a topic, get scored.", icon: "speech" },
  { id: "interview", name: "Interview", text: "Answer questions out loud, get feedback.", icon: "interview" },
];

const activityIcons: Record<string, string> = {
  listening: "M3 8h2l2-4 2 8 2-4h2",
  speech: "M8 2v8M5 7v2a3 3 0 0 0 6 0V7M8 12v2",
  interview: "M3 4h10M3 8h7M3 12h9",
};

function ServerFooter() {
  const { signedOut, openAccount, reload } = useCoach();
  if (signedOut)
    return (
      <div className="pr-footer">
        <span>{signedOutText}</span>
        <Button variant="primary" onClick={openAccount}>
          Sign in
        </Button>
      </div>
    );
  return (
    <div className="pr-footer">
      <span>Can’t reach the server right now.</span>{" "}
      <TextButton tone="accent" inline onClick={() => void reload()}>
        Retry
      </TextButton>
    </div>
  );
}

function TodayCard({ summary }: { summary: StreakSummary }) {
  const t = todayTexts(summary);
  const met = summary.week.filter((d) => d.met).map((d) => d.name);
  return (
    <section className="pr-card pr-today">
      <div className="pr-today-top">
        <ProgressDial
          fraction={summary.done / summary.target}
          size={64}
          stroke={7}
          label={`${summary.done} of ${summary.target} done today`}
        >
          <span className="pr-today-count">
            {summary.done}/{summary.target}
          </span>
        </ProgressDial>
        <div className="pr-today-text">
          <div className="pr-label">Today · on this device</div>
          <h3 className="pr-card-title">{t.title}</h3>
          <div className="pr-quiet">{t.line}</div>
        </div>
      </div>
      <div className="pr-week" role="img" aria-label={met.length ? `Practised ${met.join(", ")}` : "No full days yet this week"}>
        {summary.week.map((d) => (
          <div key={d.key} className={`pr-week-day${d.today ? " pr-week-day--today" : ""}`}>
            <span>{d.letter}</span>
            <span className={`pr-week-dot${d.met ? " pr-week-dot--met" : ""}`} />
          </div>
        ))}
      </div>
    </section>
  );
}

function RecentCard({ item }: { item: ActivityItem }) {
  const { open } = useCoach();
  const d = activityIcons[item.activity_type];
  const inner = (
    <>
      <span className="pr-tile pr-tile--sm" aria-hidden="true">
        <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round">
          {d && <path d={d} />}
        </svg>
      </span>
      <span className="pr-recent-text">
        <span className="pr-recent-head">
          <span className="pr-recent-title">{item.title}</span>
          {item.score !== null && item.score !== undefined && <span className="pr-chip">{formatPercent(item.score)}</span>}
        </span>
        <span className="pr-quiet">
          {activityLabel(item.activity_type)} · {dayLabel(item.date)}
        </span>
      </span>
    </>
  );
  if (item.activity_type === "speech" || item.activity_type === "interview")
    return (
      <button
        type="button"
        className="pr-card pr-recent pr-pressable"
        onClick={() => open("reports", { detail: { kind: item.activity_type, id: item.id } })}
      >
        {inner}
      </button>
    );
  return <div className="pr-card pr-recent">{inner}</div>;
}

export function PracticeHub() {
  const coach = useCoach();
  const now = new Date();
  const summary = streakSummary(dayCounts(coach.log, coach.activity), coach.target, now);
  const rec = recommendNext({ now, log: coach.log, activity: coach.activity, reports: coach.reports, levels: coach.levels });
  const recIcon = rec.drill === "speech" ? "clock" : drillCards.find((c) => c.id === rec.drill)!.icon;
  const recent = (coach.activity ?? []).slice(0, 3);
  return (
    <div className="pr-hub">
      <h2 className="pr-hub-title">Practice</h2>
      <div className="pr-top">
        <TodayCard summary={summary} />
        <section className="pr-card pr-next">
          <div className="pr-next-head">
            <span className="pr-tile">
              <PracticeIcon name={recIcon} />
            </span>
            <span className="pr-label">Up next · {rec.minutes} min</span>
          </div>
          <h3 className="pr-next-title">{rec.title}</h3>
          <p className="pr-quiet">{rec.reason}</p>
          <Button
            variant="primary"
            className="pr-next-btn"
            onClick={() => coach.open(rec.drill, { style: rec.style, level: rec.level })}
          >
            Start {drillNames[rec.drill].toLowerCase()}
          </Button>
        </section>
      </div>
      <section className="pr-section" aria-label="Drills">
        <h3 className="pr-section-title">What would you like to practice today?</h3>
        <p className="pr-quiet">Choose a skill to focus on and improve your communication abilities</p>
        <div className="pr-drills">
          {drillCards.map((c) => {
            const fact = drillFact(c.id, coach.log, coach.levels);
            return (
              <button
                key={c.id}
                type="button"
                className="pr-card pr-drill pr-pressable"
                aria-label={`${c.name}, ${c.text}. ${fact.text}`}
                onClick={() => coach.open(c.id)}
              >
                <span className="pr-tile">
                  <PracticeIcon name={c.icon} />
                </span>
                <span className="pr-drill-name">{c.name}</span>
                <span className="pr-drill-text">{c.text}</span>
                <span className="pr-drill-fact">
                  {fact.text}
                  {fact.bar !== undefined && <ProgressBar value={fact.bar * 100} label={fact.text} />}
                </span>
              </button>
            );
          })}
        </div>
      </section>
      <section className="pr-section" aria-label="Sessions">
        <div className="pr-label">Sessions</div>
        <div className="pr-sessions">
          {sessionCards.map((c) => {
            const last = lastSessionScore(coach.reports, c.id);
            return (
              <button
                key={c.id}
                type="button"
                className="pr-card pr-session pr-pressable"
                aria-label={last === null ? `${c.name}, ${c.text}` : `${c.name}, last score ${last}. ${c.text}`}
                onClick={() => coach.open(c.id)}
              >
                <span className="pr-session-head">
                  <span className="pr-tile pr-tile--sm">
                    <PracticeIcon name={c.icon} size={18} />
                  </span>
                  <span className="pr-drill-name">{c.name}</span>
                  {last !== null && <span className="pr-chip">{last}</span>}
                </span>
                <span className="pr-drill-text">{c.text}</span>
              </button>
            );
          })}
        </div>
        {coach.failed && !coach.reports && <ServerFooter />}
      </section>
      {(recent.length > 0 || (coach.failed && !coach.activity)) && (
        <section className="pr-section" aria-label="Recent">
          <div className="pr-section-head">
            <span className="pr-label">Recent</span>
            <TextButton tone="accent" onClick={() => coach.open("reports")}>
              All reports
            </TextButton>
          </div>
          {recent.length > 0 && (
            <div className="pr-recents">
              {recent.map((a) => (
                <RecentCard key={a.id} item={a} />
              ))}
            </div>
          )}
          {coach.failed && !coach.activity && <ServerFooter />}
        </section>
      )}
    </div>
  );
}
