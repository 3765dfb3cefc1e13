// The interview screen's rules, apart from React: the records the platform
// sends, which question to show, the texts of feedback errors and delivery
// states, and the body of a new interview.

export interface InterviewQuestionItem {
  index: number;
  text: string;
  answered: boolean;
}

export interface AnswerFeedbackData {
  score: number;
  overall_assessment?: string;
  what_went_well?: string[];
  areas_for_improvement?: Array<{ point: string; suggestion?: string }>;
  suggested_improved_answer?: string;
}

export interface InterviewAnswer {
  index: number;
  question?: string;
  transcript?: string;
  feedback?: AnswerFeedbackData | null;
  feedback_error?: string | null;
}

export type DeliveryStatus = "pending" | "queued" | "running" | "done" | "failed" | "too_short" | "unavailable" | string;

export interface DeliveryScores {
  overall?: number | null;
  clarity?: number | null;
  expressiveness?: number | null;
  pacing?: number | null;
  pauses?: number | null;
  fluency?: number | null;
  low_confidence?: boolean;
  [key: string]: unknown;
}

export interface Interview {
  interview_id: string;
  role: string;
  status: string;
  created_at?: string;
  finished_at?: string | null;
  content_score?: number | null;
  questions: InterviewQuestionItem[];
  answers: InterviewAnswer[];
  delivery?: { status?: DeliveryStatus; scores?: DeliveryScores | null } | null;
}

export interface InterviewListEntry {
  interview_id: string;
  role: string;
  status: string;
  answered_count: number;
  question_count: number;
  created_at: string;
  content_score: number | null;
}

export type InterviewView =
  | { step: "setup" }
  | { step: "question"; interview: Interview; index: number }
  | { step: "summary"; interview: Interview; fresh: boolean };

export const interviewLanguages = [
  { value: "en", label: "English" },
  { value: "hi", label: "Hindi" },
  { value: "hinglish", label: "Hinglish" },
] as const;

export const roleLimit = 200;
export const descriptionLimit = 4000;
export const minQuestions = 1;
export const maxQuestions = 10;

/** The interview as the pages read it: lists always present, whatever the reply left out. */
export function normalizeInterview(raw: unknown): Interview {
  const o = (raw && typeof raw === "object" ? raw : {}) as Partial<Interview>;
  return {
    ...o,
    interview_id: String(o.interview_id ?? ""),
    role: typeof o.role === "string" ? o.role : "",
    status: typeof o.status === "string" ? o.status : "",
    questions: Array.isArray(o.questions) ? o.questions : [],
    answers: Array.isArray(o.answers) ? o.answers : [],
  };
}

/**
 * The first unanswered question after `after` (none counts as 0), else the
 * first unanswered one at all, else null.
 */
export function nextUnanswered(interview: Interview, after: number | null = null): number | null {
  const from = after ?? 0;
  const open = interview.questions.filter((q) => !q.answered);
  const later = open.find((q) => q.index > from);
  if (later) return later.index;
  return open.length > 0 ? open[0].index : null;
}

/** Where opening an interview leads: a finished one to its summary, else to a question. */
export function openingView(interview: Interview): InterviewView {
  if (interview.status === "finished") return { step: "summary", interview, fresh: false };
  const next = nextUnanswered(interview);
  const index = next ?? (interview.questions.length > 0 ? interview.questions[0].index : 1);
  return { step: "question", interview, index };
}

/** The interview with `answer` in place of any earlier answer of its index and its question marked answered. */
export function withAnswer(interview: Interview, answer: InterviewAnswer): Interview {
  const answers = [...interview.answers.filter((a) => a.index !== answer.index), answer].sort((a, b) => a.index - b.index);
  const questions = interview.questions.map((q) => (q.index === answer.index ? { ...q, answered: true } : q));
  return { ...interview, answers, questions };
}

export function answeredCount(interview: Interview): number {
  return interview.questions.filter((q) => q.answered).length;
}

export function unansweredCount(interview: Interview): number {
  return interview.questions.filter((q) => !q.answered).length;
}

export function feedbackErrorText(code: string): string {
  if (code === "no_speech") return "Tovira didn’t hear anything. Record again.";
  if (code === "llm_failed") return "Feedback didn’t come through. Submit again to retry.";
  return "Feedback didn’t come through.";
}

/** The delivery section's sentence for a status without scores to show (null: nothing). */
export function deliveryText(status: string | undefined): string | null {
  switch (status) {
    case "pending":
      return "Delivery scores come after you finish.";
    case "queued":
    case "running":
      return "Scoring how you spoke…";
    case "failed":
      return "Delivery scores failed.";
    case "too_short":
      return "Answer for at least 10 seconds in total to get delivery scores.";
    case "unavailable":
      return "Delivery scores aren’t available on this server.";
  }
  return null;
}

/** Whether the report keeps asking the platform for the delivery scores. */
export function deliveryPending(interview: Interview): boolean {
  const s = interview.delivery?.status;
  return s === "queued" || s === "running";
}

/** A typed question count rounded and held within 1 to 10. */
export function clampQuestions(n: number): number {
  if (!Number.isFinite(n)) return 5;
  return Math.min(maxQuestions, Math.max(minQuestions, Math.round(n)));
}

export interface SetupFields {
  role: string;
  description: string;
  count: number;
  language: string;
}

/** The body of POST interviews. */
export function startBody(f: SetupFields, clientRef: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    role: f.role.trim(),
    question_count: clampQuestions(f.count),
    language: f.language,
    client_ref: clientRef,
  };
  const description = f.description.trim();
  if (description !== "") body.description = description;
  return body;
}

/** A date in the user's locale ("" when it does not parse). */
export function localDate(iso: string | null | undefined): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  return new Date(t).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function listSubtitle(e: InterviewListEntry): string {
  const date = localDate(e.created_at);
  return `${e.answered_count} of ${e.question_count} answered${date ? ` · ${date}` : ""}`;
}

/** A new random client reference (UUID v4). */
export function newClientRef(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
