// Rules of the in-page drills: breathing phases and score, the read-along's
// rates and layout, and the user's filler-word list.
import { formatClock } from "./practiceState";

// ---- Breathing -----------------------------------------------------------------

export type Phase = "inhale" | "hold" | "exhale";
export interface Timings {
  inhale: number;
  hold: number;
  exhale: number;
}
export type PresetKey = "box" | "fourSevenEight" | "coherent" | "custom";

export const breathingPresets: Array<{ key: PresetKey; label: string } & Timings> = [
  { key: "box", label: "Box 4-4-4", inhale: 4, hold: 4, exhale: 4 },
  { key: "fourSevenEight", label: "4-7-8", inhale: 4, hold: 7, exhale: 8 },
  { key: "coherent", label: "Coherent 5-5", inhale: 5, hold: 0, exhale: 5 },
  { key: "custom", label: "Custom", inhale: 4, hold: 2, exhale: 6 },
];

export function clampTiming(field: keyof Timings, value: number): number {
  const v = Math.round(Number.isFinite(value) ? value : 0);
  return Math.min(20, Math.max(field === "hold" ? 0 : 1, v));
}

export function nextPhase(phase: Phase, t: Timings): Phase {
  if (phase === "inhale") return t.hold > 0 ? "hold" : "exhale";
  if (phase === "hold") return "exhale";
  return "inhale";
}

export function phaseLengthMs(phase: Phase, t: Timings): number {
  return t[phase] * 1000;
}

export interface BreathState {
  phase: Phase;
  phaseMs: number;
  totalMs: number;
  cycles: number;
  pulses: number;
}

/** Moves the breathing clock on by `stepMs`: through as many phase ends as it covers (at most 1000). Returns
 *  the new state and the phases entered, in order. */
export function advanceBreath(s: BreathState, stepMs: number, t: Timings): { state: BreathState; entered: Phase[] } {
  if (!(stepMs > 0)) return { state: s, entered: [] };
  let { phase, phaseMs, cycles, pulses } = s;
  phaseMs += stepMs;
  const entered: Phase[] = [];
  for (let i = 0; i < 1000; i++) {
    const len = phaseLengthMs(phase, t);
    if (len <= 0 || phaseMs < len) break;
    phaseMs -= len;
    if (phase === "exhale") cycles++;
    phase = nextPhase(phase, t);
    pulses++;
    entered.push(phase);
  }
  return { state: { phase, phaseMs, totalMs: s.totalMs + stepMs, cycles, pulses }, entered };
}

export function breathingScore(cycles: number, minutes: number, t: Timings): { expected: number; fraction: number; score: number } {
  const expected = Math.max(1, Math.floor((minutes * 60) / (t.inhale + t.hold + t.exhale)));
  const fraction = Math.min(1, cycles / expected);
  return { expected, fraction, score: Math.round(fraction * 100) };
}

export function breathingTitle(fraction: number): string {
  return fraction >= 1 ? "Settled" : fraction >= 0.5 ? "Nearly there" : "A start";
}

export const phaseTones: Record<Phase, number> = { inhale: 660, exhale: 392, hold: 523.25 };

export function easeInOut(f: number): number {
  return f < 0.5 ? 2 * f * f : 1 - (-2 * f + 2) ** 2 / 2;
}

/** The ring's scale while paused, from the progress through the phase. */
export function pausedScale(phase: Phase, f: number): number {
  const e = easeInOut(Math.min(1, Math.max(0, f)));
  return phase === "inhale" ? 0.72 + 0.28 * e : phase === "exhale" ? 1 - 0.28 * e : 1;
}

// ---- Read-along -------------------------------------------------------------------

export interface TimedWord {
  word: string;
  start: number;
  end: number;
  type: string;
}

export type StyleId = "pace-word-highlight" | "pace-karaoke" | "filler-pause" | "filler-skip";

export const practiceStyles: Array<{
  drill: "pace" | "filler";
  id: StyleId;
  title: string;
  icon: string;
  description: string;
  tags: [string, string];
}> = [
  {
    drill: "pace",
    id: "pace-word-highlight",
    title: "Words Highlight",
    icon: "book",
    description:
      "Full text is visible with current word highlighted. See the entire passage while following along with dynamic highlighting.",
    tags: ["Full Context", "Auto-scroll"],
  },
  {
    drill: "pace",
    id: "pace-karaoke",
    title: "Karaoke Style",
    icon: "mic-on",
    description:
      "Text reveals in sync with only current line visible. Focus on 3-word windows with cinematic presentation.",
    tags: ["Focused View", "Cinematic"],
  },
  {
    drill: "filler",
    id: "filler-pause",
    title: "Filler Pause",
    icon: "pause",
    description:
      "Practice pausing instead of using filler words. Build confidence in natural silence and improve your speaking rhythm.",
    tags: ["Natural Pauses", "Rhythm Training"],
  },
  {
    drill: "filler",
    id: "filler-skip",
    title: "Filler Skip",
    icon: "skip-end",
    description:
      "Learn to continue speaking smoothly without filler words. Build fluency and maintain conversation flow.",
    tags: ["Smooth Flow", "Fluency Focus"],
  },
];

export const PACE_MIN = 120;
export const PACE_MAX = 160;

export function passageDuration(words: TimedWord[]): number {
  return words.length ? words[words.length - 1].end : 0;
}

export const isToken = (w: TimedWord) => w.type === "filler" || w.type === "pause";

export function currentWordIndex(words: TimedWord[], t: number): number {
  let lastEnded = -1;
  for (let i = 0; i < words.length; i++) {
    if (words[i].start <= t && t < words[i].end) return i;
    if (words[i].end <= t) lastEnded = i;
  }
  return lastEnded;
}

export function liveWpm(words: TimedWord[], t: number, window = 15): number {
  if (t <= 0) return 0;
  const n = words.filter((w) => w.end > t - window && w.end <= t).length;
  return n / (Math.min(window, t) / 60);
}

export function averageWpm(words: TimedWord[], t: number): number {
  if (t <= 0) return 0;
  return words.filter((w) => w.end <= t).length / (t / 60);
}

export function onPacePercent(words: TimedWord[], t: number): number {
  const done = words.filter((w) => w.end <= t);
  if (!done.length) return 0;
  const on = done.filter((w) => {
    const r = liveWpm(words, w.end, 10);
    return r >= PACE_MIN && r <= PACE_MAX;
  }).length;
  return Math.round((on / done.length) * 100);
}

export function paceStatus(wpm: number): "Too fast" | "Too slow" | "On pace" {
  return wpm > PACE_MAX ? "Too fast" : wpm < PACE_MIN ? "Too slow" : "On pace";
}

export type GapClass = "none" | "short" | "medium" | "long" | "very_long";

export function gapClass(gap: number): GapClass {
  return gap < 0.5 ? "none" : gap < 1 ? "short" : gap < 2 ? "medium" : gap < 4 ? "long" : "very_long";
}

export const gapEm: Record<GapClass, number> = { none: 0, short: 0.4, medium: 0.8, long: 1.4, very_long: 2 };

/** Lines of the karaoke view: word indices, a new line before a word when the line holds 5 words already or
 *  would grow past 32 characters. */
export function karaokeLines(words: TimedWord[]): number[][] {
  const lines: number[][] = [];
  let line: number[] = [];
  let len = 0;
  words.forEach((w, i) => {
    if (line.length && (line.length >= 5 || len + 1 + w.word.length > 32)) {
      lines.push(line);
      line = [];
      len = 0;
    }
    len = line.length ? len + 1 + w.word.length : w.word.length;
    line.push(i);
  });
  if (line.length) lines.push(line);
  return lines;
}

export function karaokeLineIndex(lines: number[][], current: number): number {
  if (!lines.length) return -1;
  if (current < 0) return 0;
  const i = lines.findIndex((l) => l.includes(current));
  return i < 0 ? lines.length - 1 : i;
}

export function paceTip(words: TimedWord[]): string {
  const duration = passageDuration(words);
  let worst: { start: number; end: number; dev: number; fast: boolean } | null = null;
  for (let start = 0; start < duration; start += 20) {
    const end = Math.min(duration, start + 20);
    if (end - start < 10) continue;
    const rate = words.filter((w) => w.end > start && w.end <= end).length / ((end - start) / 60);
    const dev = rate > PACE_MAX ? rate - PACE_MAX : rate < PACE_MIN ? PACE_MIN - rate : 0;
    if (!worst || dev > worst.dev) worst = { start, end, dev, fast: rate > PACE_MAX };
  }
  if (!worst || worst.dev === 0) return "Hold the pause after commas a beat longer.";
  if (worst.fast && worst.start === 0) return "Slow the first sentence.";
  return `You ran ${worst.fast ? "fast" : "slow"} between ${formatClock(worst.start)} and ${formatClock(worst.end)}.`;
}

/** mm:ss, both padded, for the read-along's time pill. */
export function padClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

export function skipRate(skipped: number, total: number): number {
  return total ? Math.round((skipped / total) * 100) : 0;
}

// ---- Filler words ------------------------------------------------------------------

export type FillerLists = Record<string, string[]>;
export const fillerLanguages: Array<{ code: string; label: string }> = [
  { code: "en", label: "English" },
  { code: "hi", label: "Hindi" },
];

export function normalizeFiller(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, " ");
}

export function fillerProblem(word: string, list: string[]): string | null {
  if ([...word].length > 40) return "Up to 40 characters.";
  if (list.includes(word)) return "Already in your list.";
  if (list.length >= 50) return "Up to 50 words per language.";
  return null;
}

/** Said when a load or save of the filler words answers with something else than the lists. */
export const FILLERS_UNREADABLE = "Tovira answered without your filler words. Try again.";

/**
 * The reply of GET/PUT `fillers` with at least `en` and `hi` (a language
 * missing from the reply has no words yet). Null when the reply is not an
 * object of lists of words (an empty body among others): the page saves the
 * whole object back, so reading it as empty would throw the user's words away.
 */
export function readFillerLists(reply: unknown): FillerLists | null {
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return null;
  const out: FillerLists = {};
  for (const [k, v] of Object.entries(reply as Record<string, unknown>)) {
    if (!Array.isArray(v) || !v.every((x) => typeof x === "string")) return null;
    out[k] = v;
  }
  for (const { code } of fillerLanguages) out[code] ??= [];
  return out;
}
