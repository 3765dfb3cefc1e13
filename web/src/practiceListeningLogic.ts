// The rules of the listening drill: the current level and unlock hints, the
// sample list's labels, the quiz's answers and its result texts.
import type { ListeningLevel, ListeningLevels } from "./practiceState";

export interface SampleRow {
  sample_id: string;
  sample_index: number;
  title: string;
  audio_duration_s?: number | null;
  best_score?: number | null;
  completed?: boolean;
}

export interface Question {
  id: string;
  text: string;
  options: string[];
}

export interface Sample {
  sample_id: string;
  title: string;
  level: number;
  audio_duration_s?: number | null;
  best_score?: number | null;
  questions: Question[];
}

export interface QuizResult {
  score: number;
  passed: boolean;
  correct: number;
  total: number;
  best_score: number | null;
  unlocked_level: number | null;
  results: Array<{ question_id: string; correct: boolean; selected_option_index?: number | null }>;
}

export function unlockRule(levels: ListeningLevels | null | undefined): { completions: number; min_score: number } {
  const r = levels?.unlock_rule as { completions?: number; min_score?: number } | undefined;
  return {
    completions: typeof r?.completions === "number" ? r.completions : 0,
    min_score: typeof r?.min_score === "number" ? r.min_score : 60,
  };
}

/** The highest unlocked level number, 0 when none is unlocked. */
export function currentLevel(levels: ListeningLevel[]): number {
  return levels.reduce((m, l) => (l.unlocked && l.level > m ? l.level : m), 0);
}

/** The tooltip of a locked level: what the previous level still needs. */
export function unlockHint(level: ListeningLevel, levels: ListeningLevels): string {
  const rule = unlockRule(levels);
  const prev = levels.levels.find((l) => l.level === level.level - 1);
  const name = prev?.display_name || `Level ${level.level - 1}`;
  let hint = `Pass ${rule.completions} samples in ${name} with ${rule.min_score}% or more to open this level.`;
  if (prev && prev.passed_count > 0) hint += ` (${prev.passed_count} of ${rule.completions} so far)`;
  return hint;
}

/** "{done}/{completions} completed" and the bar's share of an unlocked level. */
export function levelProgress(level: ListeningLevel, completions: number): { line: string; fraction: number } {
  const done = Math.min(level.passed_count, completions);
  const fraction = completions > 0 ? Math.min(level.passed_count / completions, 1) : 0;
  return { line: `${done}/${completions} completed`, fraction };
}

/** A sample's length: "" for none or 0, "{m}m {s}s" from one minute on, else "{s}s". */
export function durationLabel(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  const s = Math.round(seconds);
  if (s <= 0) return "";
  return s >= 60 ? `${Math.floor(s / 60)}m ${s % 60}s` : `${s}s`;
}

export function bestTone(best: number): "success" | "warn" | "danger" {
  const b = Math.round(best);
  return b >= 80 ? "success" : b >= 60 ? "warn" : "danger";
}

export function sampleLabel(s: SampleRow): string {
  return s.completed && typeof s.best_score === "number"
    ? `${s.title}, best ${Math.round(s.best_score)}%`
    : `${s.title}, not done yet`;
}

/** The sample after this one in the level: the lowest with a higher index, or null. */
export function nextSample(samples: SampleRow[] | null, index: number | undefined): SampleRow | null {
  if (!samples || index === undefined) return null;
  let best: SampleRow | null = null;
  for (const s of samples) if (s.sample_index > index && (!best || s.sample_index < best.sample_index)) best = s;
  return best;
}

/** A playback time as m:ss; a non-finite or negative time as 0. */
export function playTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** The duration to show once the audio's metadata is in: the element's when it knows, else the sample's. */
export function metadataDuration(elementDuration: number, sampleDuration: number | null | undefined): number {
  if (Number.isFinite(elementDuration) && elementDuration > 0) return elementDuration;
  return typeof sampleDuration === "number" && Number.isFinite(sampleDuration) ? sampleDuration : 0;
}

export function playbackFraction(position: number, duration: number): number {
  if (!(duration > 0) || !Number.isFinite(position)) return 0;
  return Math.min(Math.max(position / duration, 0), 1);
}

/** The submit body: one answer per answered question, in question order. */
export function submitBody(questions: Question[], answers: Record<string, number>) {
  return {
    answers: questions
      .filter((q) => answers[q.id] !== undefined)
      .map((q) => ({ question_id: q.id, selected_option_index: answers[q.id] })),
  };
}

export function allAnswered(questions: Question[], answers: Record<string, number>): boolean {
  return questions.every((q) => answers[q.id] !== undefined);
}

export function passLine(passed: boolean): string {
  return passed ? "Passed." : "60% passes. Try again.";
}

export function resultTip(passed: boolean): string {
  return passed ? "Try the next sample to keep your level moving." : "Listen again, then answer from what you heard.";
}
