// State the Practice coach shares with its screens: the local run log and
// daily goal, the platform data the hub loads, streaks, the recommendation
// of what to practise next, and the small formatting rules every screen uses.
// Nothing here renders; the frame and screens live in practice.tsx and the
// modules it loads.

export const LOG_KEY = "practice.log.v1";
export const GOAL_KEY = "practice.goal";
export const CONTENT_KEY = "kelvor.practice.content";
export const LOG_LIMIT = 500;

/** The native sentence for a token the platform refused. */
export const signedOutText = "Sign in to Tovira again.";
/** What the native side answers when this device holds no account at all. */
export const noAccountText = "Sign in to Tovira first.";
export const levelLockedText = "Finish more of the level before this one first.";

export function isSignedOut(error: unknown): boolean {
  const text =
    typeof error === "string"
      ? error
      : error instanceof Error
       ? error.message
       : error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string"
        ? (error as { message: string }).message
        : "";
  // Both mean there is no usable sign-in: the screens offer Sign in.
  return text === signedOutText || text === noAccountText;
}

// ---- Records -----------------------------------------------------------------

export type RunKind = "breathing" | "pace" | "filler";
export const runKinds: RunKind[] = ["breathing", "pace", "filler"];
export type Drill = RunKind | "listening" | "speech";

export interface RunStats {
  score: number;
  cycles?: number;
  fillers?: number;
  avg_wpm?: number;
  on_pace_pct?: number;
}

export interface PracticeRun {
  id: string;
  kind: RunKind;
  style?: string;
  content_id?: string;
  started_at: string;
  finished_at: string;
  duration_s: number;
  stats: RunStats;
}

export interface ActivityItem {
  id: string;
  activity_type: string;
  title: string;
  subtitle?: string;
  score: number | null;
  date: string;
}

export type Dimension = "clarity" | "expressiveness" | "pacing" | "pauses" | "fluency";
export const dimensions: Dimension[] = ["clarity", "expressiveness", "pacing", "pauses", "fluency"];

export interface ReportScores {
  overall?: number | null;
  clarity?: number | null;
  expressiveness?: number | null;
  pacing?: number | null;
  pauses?: number | null;
  fluency?: number | null;
}

export interface Report {
  id: string;
  type: string;
  title: string;
  date: string;
  duration_min?: number | null;
  scores?: ReportScores | null;
  content_score?: number | null;
}

export interface ListeningLevel {
  level: number;
  display_name: string;
  unlocked: boolean;
  passed_count: number;
  completed_count: number;
  total_count: number;
}

export interface ListeningLevels {
  levels: ListeningLevel[];
  unlock_rule: { completions: number; min_score: number };
}

/** Screens of the coach. */
export type ScreenId =
  | "hub"
  | "breathing"
  | "pace"
  | "filler"
  | "listening"
  | "speech"
  | "interview"
  | "reports"
  | "fillers";

/** Options a screen is opened with; each screen reads only its own. */
export interface ScreenOptions {
  style?: string;
  level?: number;
  detail?: { kind: string; id: string };
}

/** What `useCoach` gives every screen. */
export interface CoachState {
  target: number;
  log: PracticeRun[];
  activity: ActivityItem[] | null;
  reports: Report[] | null;
  levels: ListeningLevels | null;
  failed: boolean;
  signedOut: boolean;
  reload: () => Promise<boolean>;
  addRun: (run: PracticeRun) => void;
  open: (screen: ScreenId, options?: ScreenOptions) => void;
  home: () => void;
  openAccount: () => void;
}

// ---- Run log and goal ----------------------------------------------------------

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function validRun(v: unknown): v is PracticeRun {
  if (!isRecord(v)) return false;
  if (!runKinds.includes(v.kind as RunKind)) return false;
  if (typeof v.finished_at !== "string") return false;
  const stats = v.stats;
  return isRecord(stats) && typeof stats.score === "number" && Number.isFinite(stats.score);
}

export function readRunLog(storage: Storage | null = safeStorage()): PracticeRun[] {
  try {
    if (!storage) return [];
    const parsed: unknown = JSON.parse(storage.getItem(LOG_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter(validRun) : [];
  } catch {
    return [];
  }
}

export function appendRun(run: PracticeRun, storage: Storage | null = safeStorage()): PracticeRun[] {
  const log = [...readRunLog(storage), run].slice(-LOG_LIMIT);
  try {
    storage?.setItem(LOG_KEY, JSON.stringify(log));
  } catch {
    // A full or refused storage never stops a drill.
  }
  return log;
}

export function readGoal(storage: Storage | null = safeStorage()): number {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(GOAL_KEY) ?? null;
  } catch {
    return 3;
  }
  if (raw === null || raw.trim() === "") return 3;
  const n = Number(raw);
  return Number.isInteger(n) && n >= 1 && n <= 10 ? n : 3;
}

function uuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = Array.from({ length: 16 }, () => Math.floor(Math.random() * 256));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function makeRun(
  kind: RunKind,
  startedAt: Date | number,
  durationS: number,
  stats: RunStats,
  extra: { style?: string; content_id?: string } = {},
  now: Date = new Date(),
): PracticeRun {
  const run: Record<string, unknown> = { id: uuid(), kind };
  if (extra.style !== undefined) run.style = extra.style;
  if (extra.content_id !== undefined) run.content_id = extra.content_id;
  run.started_at = new Date(startedAt).toISOString();
  run.finished_at = now.toISOString();
  run.duration_s = durationS;
  run.stats = stats;
  return run as unknown as PracticeRun;
}

export function safeStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Speech reports then interview reports, newest `date` first. */
export function mergeReports(reply: { speech?: Report[]; interview?: Report[] } | null | undefined): Report[] {
  const all = [...(reply?.speech ?? []), ...(reply?.interview ?? [])];
  const t = (r: Report) => {
    const v = Date.parse(r.date);
    return Number.isNaN(v) ? -Infinity : v;
  };
  return all.map((r, i) => ({ r, i })).sort((a, b) => t(b.r) - t(a.r) || a.i - b.i).map((x) => x.r);
}

// ---- Days and streaks ----------------------------------------------------------

const pad2 = (n: number) => String(n).padStart(2, "0");

export function dayKey(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** Noon of the local day `offset` days from `d`'s day; noon keeps DST changes from skipping a day. */
function noon(d: Date, offset = 0): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset, 12);
}

function parseTime(s: unknown): Date | null {
  if (typeof s !== "string") return null;
  const t = Date.parse(s);
  return Number.isNaN(t) ? null : new Date(t);
}

export function dayCounts(log: PracticeRun[], activity: ActivityItem[] | null): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (s: unknown) => {
    const d = parseTime(s);
    if (!d) return;
    const k = dayKey(d);
    counts.set(k, (counts.get(k) ?? 0) + 1);
  };
  for (const r of log) add(r.finished_at);
  for (const a of activity ?? []) add(a.date);
  return counts;
}

export interface WeekDay {
  key: string;
  letter: string;
  name: string;
  met: boolean;
  today: boolean;
}

export interface StreakSummary {
  done: number;
  target: number;
  goalMet: boolean;
  current: number;
  best: number;
  week: WeekDay[];
}

const dayNames = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

export function streakSummary(counts: Map<string, number>, target: number, now: Date = new Date()): StreakSummary {
  const met = (k: string) => (counts.get(k) ?? 0) >= target;
  const todayKey = dayKey(now);
  const done = counts.get(todayKey) ?? 0;
  let current = 0;
  for (let off = met(todayKey) ? 0 : -1; met(dayKey(noon(now, off))); off--) current++;
  const metKeys = [...counts.keys()].filter(met).sort();
  let best = 0;
  let run = 0;
  let prev: string | null = null;
  for (const k of metKeys) {
    if (prev !== null) {
      const [y, m, d] = prev.split("-").map(Number);
      run = dayKey(new Date(y, m - 1, d + 1, 12)) === k ? run + 1 : 1;
    } else run = 1;
    best = Math.max(best, run);
    prev = k;
  }
  const mondayOffset = -((now.getDay() + 6) % 7);
  const week = dayNames.map((name, i) => {
    const key = dayKey(noon(now, mondayOffset + i));
    return { key, letter: name[0], name, met: met(key), today: key === todayKey };
  });
  return { done, target, goalMet: done >= target, current, best, week };
}

export function goalTransition(
  counts: Map<string, number>,
  target: number,
  now: Date = new Date(),
): { before: StreakSummary; after: StreakSummary } {
  const before = new Map(counts);
  const k = dayKey(now);
  before.set(k, Math.max(0, (counts.get(k) ?? 0) - 1));
  return { before: streakSummary(before, target, now), after: streakSummary(counts, target, now) };
}

export function moreLine(s: StreakSummary): string {
  const missing = s.target - s.done;
  return missing === 1 ? "One more today to keep it going." : `${missing} more today to keep it going.`;
}

export function todayTexts(s: StreakSummary): { title: string; line: string } {
  if (s.current === 0)
    return {
      title: s.best > 0 ? "Start a new streak today" : "Start a 3-day streak",
      line: s.best > 0 ? `Best ${s.best}-day streak.` : `${s.done} of ${s.target} today.`,
    };
  return {
    title: `${s.current}-day streak`,
    line: s.goalMet
      ? `${s.target} of ${s.target} today. See you tomorrow.`
      : s.current >= 2
       ? moreLine(s)
       : `${s.done} of ${s.target} today.`,
  };
}

export function goalCardTexts(s: StreakSummary): { title: string; line: string | null } {
  if (s.goalMet)
    return { title: `Goal met · ${s.current}-day streak`, line: `${s.target} of ${s.target} today. See you tomorrow.` };
  return { title: `${s.done} of ${s.target} today`, line: s.current >= 2 ? moreLine(s) : null };
}

// ---- Recommendation ---------------------------------------------------------------

export const drillNames: Record<Drill, string> = {
  breathing: "Breathing",
  pace: "Pace",
  filler: "Filler words",
  listening: "Listening",
  speech: "Speech",
};
export const drillTitles: Record<Drill, string> = {
  breathing: "Start with your breath",
  pace: "Steady your pace",
  filler: "Cut the fillers",
  listening: "Keep listening",
  speech: "Give a short talk",
};
export const drillMinutes: Record<Drill, number> = { breathing: 2, pace: 3, filler: 3, listening: 3, speech: 1 };

export interface Recommendation {
  drill: Drill;
  title: string;
  minutes: number;
  reason: string;
  style?: string;
  level?: number;
}

const DAY_MS = 86_400_000;

function within(time: unknown, days: number, now: Date): boolean {
  const d = parseTime(time);
  if (!d) return false;
  const age = now.getTime() - d.getTime();
  return age >= 0 && age <= days * DAY_MS;
}

type Candidate = Omit<Recommendation, "title" | "minutes"> & { title?: string };

export function recommendNext(
  input: {
    now?: Date;
    log: PracticeRun[];
    activity: ActivityItem[] | null;
    reports: Report[] | null;
    levels: ListeningLevels | null;
  },
  skip?: Drill,
): Recommendation {
  const now = input.now ?? new Date();
  const activity = input.activity ?? [];
  const reports = input.reports ?? [];
  const rules: Array<() => Candidate | null> = [
    () =>
      input.log.length === 0 && activity.length === 0
        ? { drill: "breathing", reason: "A calm start for any talk." }
        : null,
    () => weakestScore(reports, now),
    () => listeningLevelRule(input.levels),
    () => {
      const recentSpeech =
        reports.some((r) => r.type === "speech" && within(r.date, 7, now)) ||
        activity.some((a) => a.activity_type === "speech" && within(a.date, 7, now));
      const listened = activity.filter((a) => a.activity_type === "listening").length;
      return !recentSpeech && input.log.length + listened >= 2
        ? { drill: "speech", reason: "Put it together: a 1-minute talk." }
        : null;
    },
    () => stalestDrill(input.log, activity, skip),
  ];
  for (const rule of rules) {
    const c = rule();
    if (c && c.drill !== skip) return { ...c, title: c.title ?? drillTitles[c.drill], minutes: drillMinutes[c.drill] };
  }
  // The last rule never picks the skipped drill, so this is not reached.
  return { drill: "breathing", title: drillTitles.breathing, minutes: 2, reason: "It's been a while." };
}

function weakestScore(reports: Report[], now: Date): Candidate | null {
  for (const r of reports) {
    if (!within(r.date, 14, now) || !r.scores) continue;
    let low: { dim: Dimension; score: number } | null = null;
    for (const dim of dimensions) {
      const v = r.scores[dim];
      if (typeof v !== "number" || !Number.isFinite(v)) continue;
      if (!low || v < low.score) low = { dim, score: v };
    }
    if (!low) continue;
    const l = `Your last ${r.type} scored ${Math.round(low.score)} on ${low.dim}.`;
    switch (low.dim) {
      case "pacing":
      case "clarity":
        return {
          drill: "pace",
          title: "Steady your pace",
          style: "pace-karaoke",
          reason: `${l} The ${drillNames.pace} drill trains it.`,
        };
      case "pauses":
        return {
          drill: "filler",
          title: "Practise the pause",
          style: "filler-pause",
          reason: `${l} The ${drillNames.filler} drill trains it.`,
        };
      case "fluency":
        return {
          drill: "filler",
          title: "Cut the fillers",
          style: "filler-skip",
          reason: `${l} The ${drillNames.filler} drill trains it.`,
        };
      case "expressiveness":
        return { drill: "speech", title: "Say it out loud", reason: l };
    }
  }
  return null;
}

function highestUnlocked(levels: ListeningLevels | null): ListeningLevel | null {
  let top: ListeningLevel | null = null;
  for (const l of levels?.levels ?? []) if (l.unlocked && (!top || l.level > top.level)) top = l;
  return top;
}

function listeningLevelRule(levels: ListeningLevels | null): Candidate | null {
  if (!levels) return null;
  const top = highestUnlocked(levels);
  const need = levels.unlock_rule?.completions ?? 0;
  if (!top || top.passed_count >= need) return null;
  if (!levels.levels.some((l) => l.level === top.level + 1)) return null;
  return {
    drill: "listening",
    level: top.level,
    reason: `${top.passed_count} of ${need} to open Level ${top.level + 1}.`,
  };
}

function stalestDrill(log: PracticeRun[], activity: ActivityItem[], skip?: Drill): Candidate {
  const last = (times: unknown[]): number => {
    let best = -Infinity;
    for (const t of times) {
      const d = parseTime(t);
      if (d) best = Math.max(best, d.getTime());
    }
    return best;
  };
  const order: Drill[] = ["breathing", "pace", "filler", "listening"];
  let pick: { drill: Drill; at: number } | null = null;
  for (const drill of order) {
    if (drill === skip) continue;
    const at =
      drill === "listening"
        ? last(activity.filter((a) => a.activity_type === "listening").map((a) => a.date))
        : last(log.filter((r) => r.kind === drill).map((r) => r.finished_at));
    if (!pick || at < pick.at) pick = { drill, at };
  }
  const p = pick!;
  return { drill: p.drill, reason: p.at === -Infinity ? "You haven't tried this one yet." : "It's been a while." };
}

// ---- Facts, scores and formatting -----------------------------------------------

export function lastRunOf(log: PracticeRun[], kind: RunKind): PracticeRun | null {
  let last: PracticeRun | null = null;
  for (const r of log) if (r.kind === kind && (!last || r.finished_at > last.finished_at)) last = r;
  return last;
}

export function bestScoreOf(log: PracticeRun[], kind: RunKind): number | null {
  let best: number | null = null;
  for (const r of log) if (r.kind === kind && (best === null || r.stats.score > best)) best = r.stats.score;
  return best;
}

export function drillFact(
  drill: "breathing" | "pace" | "filler" | "listening",
  log: PracticeRun[],
  levels: ListeningLevels | null,
): { text: string; bar?: number } {
  switch (drill) {
    case "breathing":
      return { text: "2 min · calm down before you speak" };
    case "pace": {
      const best = bestScoreOf(log, "pace");
      return { text: best === null ? "3 min · read along" : `Best ${Math.round(best)}% on pace` };
    }
    case "filler": {
      const n = lastRunOf(log, "filler")?.stats.fillers;
      if (typeof n !== "number") return { text: "Skip or pause · 3 min" };
      return { text: `${n} ${n === 1 ? "filler" : "fillers"} skipped last time` };
    }
    case "listening": {
      const top = highestUnlocked(levels);
      if (!top || !(levels?.levels ?? []).some((l) => l.completed_count > 0)) return { text: "Level 1 · start here" };
      return {
        text: `Level ${top.level} · ${top.passed_count} of ${top.total_count}`,
        bar: top.total_count > 0 ? top.passed_count / top.total_count : 0,
      };
    }
  }
}

export function lastSessionScore(reports: Report[] | null, type: string): number | null {
  for (const r of reports ?? []) {
    if (r.type !== type) continue;
    const v = r.scores?.overall ?? r.content_score;
    if (typeof v === "number" && Number.isFinite(v)) return Math.round(v);
  }
  return null;
}

export function scoreWord(score: number, kind?: string): string {
  if (score >= 85) return kind === "pace" ? "Steady pace" : "Sharp";
  if (score >= 70) return "Strong";
  if (score >= 55) return kind === "pace" ? "Getting there" : "Steady";
  return "Building";
}

export function compareLine(score: number, earlier: number | null | undefined, against: "last" | "best" = "last"): string {
  if (earlier === null || earlier === undefined) return "Your first run.";
  const s = Math.round(score);
  const e = Math.round(earlier);
  if (s === e) return against === "last" ? "Same as last time." : "Matches your best.";
  if (s > e) return against === "last" ? `Up from ${e}% last time.` : `Up from your best of ${e}%.`;
  return against === "last"
    ? `${e}% last time. Some days are like that.`
    : `Your best is ${e}%. Some days are like that.`;
}

export function isNewBest(score: number, best: number | null | undefined): boolean {
  return best !== null && best !== undefined && Math.round(score) > Math.round(best);
}

export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function formatPercent(n: number | null | undefined): string {
  return typeof n === "number" && Number.isFinite(n) ? `${Math.round(n)}%` : "—";
}

export function activityLabel(type: string): string {
  return type === "speech" ? "Speech" : type === "interview" ? "Interview" : type === "listening" ? "Listening" : "Activity";
}

export function dayLabel(time: string, now: Date = new Date()): string {
  const d = parseTime(time);
  if (!d) return "—";
  const diff = Math.round((noon(now).getTime() - noon(d).getTime()) / DAY_MS);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const opts: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString("en-GB", opts);
}

// ---- Screen registry ------------------------------------------------------------

/** Props of every coach screen; everything else comes from `useCoach()`. A screen is mounted fresh each time
 *  it is shown and gets the options it was opened with (none by default). */
export interface CoachScreenProps {
  options: ScreenOptions;
}

/** What a screen module exports as `coachScreens`: the components of the screens it draws, by screen id. The
 *  frame (practice.tsx) loads the modules practiceDrills, practiceListening, practiceSpeech and
 *  practiceInterview and shows their components under the screen's title and back link. */
export type CoachScreens = Partial<Record<Exclude<ScreenId, "hub">, import("react").ComponentType<CoachScreenProps>>>;
