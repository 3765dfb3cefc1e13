// The rules of the speech screen and the reports: choices, topics, the
// headers a speech upload carries, and the texts of reports and lists.
import type { Report } from "./practiceState";

export type SpeechMode = "impromptu" | "scripted";
export type SpeechLanguage = "en" | "hi" | "hinglish";
export type SpeechPurpose = "information" | "persuasion" | "commemoration";

export const speechModes: Array<{ value: SpeechMode; label: string; hint: string; icon: string }> = [
  { value: "impromptu", label: "Impromptu Talk", hint: "Talk freely—no script, just your thoughts", icon: "impromptu" },
  { value: "scripted", label: "Scripted Practice", hint: "Rehearse using your own/AI-generated script", icon: "scripted" },
];

export const speechLanguages: Array<{ value: SpeechLanguage; label: string }> = [
  { value: "en", label: "English" },
  { value: "hi", label: "Hindi" },
  { value: "hinglish", label: "Hinglish" },
];

export const speechPurposes: Array<{ value: SpeechPurpose; label: string }> = [
  { value: "information", label: "Inform" },
  { value: "persuasion", label: "Persuade" },
  { value: "commemoration", label: "Celebrate" },
];

export const speechTopics = [
  "Your first job",
  "A meal you will never forget",
  "The best advice you have received",
  "A place you would love to visit",
  "Your favourite season",
  "A skill you want to learn",
  "A person who inspires you",
  "Something that made you laugh",
  "A habit you are trying to change",
  "The last trip you took",
  "A book that stayed with you",
  "Why mornings matter",
];

export const TOPIC_MAX = 200;
export const SCRIPT_MAX = 5000;
/** The most UTF-8 bytes the "X-Profile-Context" header may hold. */
export const CONTEXT_MAX_BYTES = 2048;
/** How long the scoring wait leaves between two looks at the session. */
export const SCORING_POLL_MS = 3000;

export const scoreDimensions: Array<{ key: "clarity" | "expressiveness" | "pacing" | "pauses" | "fluency"; label: string }> = [
  { key: "clarity", label: "Clarity" },
  { key: "expressiveness", label: "Expressiveness" },
  { key: "pacing", label: "Pacing" },
  { key: "pauses", label: "Pauses" },
  { key: "fluency", label: "Fluency" },
];

/** A random topic of the list, never the one already in the field. */
export function randomTopic(current: string, random: () => number = Math.random): string {
  const choices = speechTopics.filter((t) => t !== current);
  const i = Math.min(choices.length - 1, Math.floor(random() * choices.length));
  return choices[Math.max(0, i)];
}

export function canContinue(mode: SpeechMode, topic: string, script: string): boolean {
  return (mode === "impromptu" ? topic : script).trim() !== "";
}

export function recordHeading(mode: SpeechMode, topic: string, title: string): string {
  if (mode === "impromptu") return topic.trim();
  return title.trim() || "Your script";
}

const utf8 = (s: string) => new TextEncoder().encode(s).length;

function contextJson(topic: string, title: string): string {
  const o: Record<string, string> = {};
  if (topic) o.topic = topic;
  if (title) o.title = title;
  return JSON.stringify(o);
}

/** The longest prefix (in code points) of `part` for which `fits` holds; `fits` grows false with length. */
function longestPrefix(part: string, fits: (prefix: string) => boolean): string {
  const cps = Array.from(part);
  let lo = 0;
  let hi = cps.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(cps.slice(0, mid).join(""))) lo = mid;
    else hi = mid - 1;
  }
  return cps.slice(0, lo).join("");
}

/**
 * The "X-Profile-Context" text for a topic and a title (both trimmed; empty
 * ones left out), cut to 2048 UTF-8 bytes: the topic first, then the title.
 * Null when there is nothing to say.
 */
export function profileContext(topic: string, title: string): string | null {
  let tp = topic.trim();
  let ti = title.trim();
  if (!tp && !ti) return null;
  const fits = (a: string, b: string) => utf8(contextJson(a, b)) <= CONTEXT_MAX_BYTES;
  if (!fits(tp, ti)) {
    tp = longestPrefix(tp, (p) => fits(p, ti));
    if (!fits(tp, ti)) ti = longestPrefix(ti, (p) => fits(tp, p));
  }
  if (!tp && !ti) return null;
  return contextJson(tp, ti);
}

export interface UploadInput {
  mode: SpeechMode;
  language: string;
  purpose: string;
  topic: string;
  title: string;
  clientRef: string | null;
  recordedAt: string | null;
}

/** The header object of a speech upload; the script itself is never sent. */
export function uploadHeaders(u: UploadInput): Record<string, string> {
  const h: Record<string, string> = { "X-Practice-Type": u.mode, "X-Language": u.language };
  if (u.purpose) h["X-Profile-Category"] = u.purpose;
  if (u.clientRef) h["X-Client-Ref"] = u.clientRef;
  if (u.recordedAt) h["X-Recorded-At"] = u.recordedAt;
  const context = profileContext(u.mode === "impromptu" ? u.topic : "", u.mode === "scripted" ? u.title : "");
  if (context !== null) h["X-Profile-Context"] = context;
  return h;
}

// ---- Sessions and reports ----------------------------------------------------------

export interface Evidence {
  quote: string;
  t0: number;
}
export interface FeedbackItem {
  dimension: string;
  severity: string;
  message: string;
  evidence?: Evidence | null;
}
export interface SpeechScores {
  overall?: number | null;
  clarity?: number | null;
  expressiveness?: number | null;
  pacing?: number | null;
  pauses?: number | null;
  fluency?: number | null;
  low_confidence?: boolean;
}
export interface SpeechReportData {
  scores?: SpeechScores | null;
  feedback?: FeedbackItem[] | null;
  transcript?: { text?: string | null } | null;
  coaching?: string | { summary?: string | null; text?: string | null } | null;
}
export interface SpeechSessionData {
  status?: string;
  error?: string | null;
  report?: SpeechReportData | null;
}

/** The coaching text of a report: a text, or an object's summary, else its text; null when none. */
export function coachingText(coaching: SpeechReportData["coaching"]): string | null {
  if (typeof coaching === "string") return coaching.trim() || null;
  if (coaching && typeof coaching === "object") {
    for (const v of [coaching.summary, coaching.text]) {
      if (typeof v === "string" && v.trim()) return v.trim();
    }
  }
  return null;
}

export function dimensionLabel(key: string): string {
  return scoreDimensions.find((d) => d.key === key)?.label ?? key;
}

/** A score bar's fill, 0 to 100 (an empty bar for null). */
export function barFill(score: number | null | undefined): number {
  if (typeof score !== "number" || !Number.isFinite(score)) return 0;
  return Math.min(100, Math.max(0, score));
}

export function scoreFigure(score: number | null | undefined): string {
  return typeof score === "number" && Number.isFinite(score) ? String(Math.round(score)) : "—";
}

/** "{n} sessions · average {a}" over the overall scores present. */
export function reportsSummary(reports: Report[]): string {
  const scores = reports
    .map((r) => r.scores?.overall)
    .filter((s): s is number => typeof s === "number" && Number.isFinite(s));
  const avg = scores.length ? String(Math.round(scores.reduce((a, b) => a + b, 0) / scores.length)) : "—";
  return `${reports.length} sessions · average ${avg}`;
}

export function reportMinutes(durationMin: number | null | undefined): number {
  const m = typeof durationMin === "number" && Number.isFinite(durationMin) ? Math.round(durationMin) : 0;
  return Math.max(1, m);
}

/** What the poller does with one answer about the session. */
export function scoringStep(session: SpeechSessionData | null | undefined): "report" | "failed" | "wait" {
  if (session?.status === "done") return "report";
  if (session?.status === "failed") return "failed";
  return "wait";
}
