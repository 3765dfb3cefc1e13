// The rules of the playground's Command page that need no React: what the
// command bar shows for each event of command mode, the switch's texts, and
// the two demos that play in the bar until the user takes it.
import { errorText } from "./runtime";

/** What command mode last said: a progress line, a question, or a message (or the text it wrote). */
export type CommandKind = "status" | "question" | "message";

export interface CommandLine {
  kind: CommandKind;
  text: string;
}

/** The events the page follows, with the kind of line each gives. */
export const commandLineEvents: ReadonlyArray<readonly [string, CommandKind]> = [
  ["command-status", "status"],
  ["command-question", "question"],
  ["command-message", "message"],
  ["transcript", "message"],
];

/** A line from an event's payload; anything but a string counts as empty text. */
export function commandLine(kind: CommandKind, payload: unknown): CommandLine {
  return { kind, text: typeof payload === "string" ? payload : "" };
}

/** The text the bar shows for a line: a progress line without words still says it is working. */
export function commandLineText(line: CommandLine): string {
  return line.kind === "status" && line.text === "" ? "Working on it…" : line.text;
}

/** The title above the line, as the pill titles the same cards. */
export function commandLineTitle(line: CommandLine): string {
  return line.kind === "question" ? "Tovira asks" : "Command mode";
}

export function commandBarPlaceholder(on: boolean): string {
  return on ? "Press your shortcut and say what to write." : "Turn on Command mode, then press your shortcut.";
}

export function commandSwitchLabel(on: boolean): string {
  return on ? "Command mode is on" : "Turn on Command mode";
}

/** The toast of a refused switch; `wanted` is the state that was asked for. */
export function commandSwitchError(wanted: boolean, error: unknown): string {
  return `Couldn’t turn Command mode ${wanted ? "on" : "off"}. ${errorText(error)}`;
}

// ---- The demos --------------------------------------------------------------

export interface CommandDemo {
  said: string;
  steps: string[];
  to: string;
  subject: string | null;
  body: string;
}

export const commandDemos: CommandDemo[] = [
  {
    said: "Email Mira that the launch moves to Tuesday",
    steps: ["Listening", "Writing the email", "Pasting it at your cursor"],
    to: "Mira",
    subject: "Launch moves to Tuesday",
    body: "Hi Mira, a quick heads-up: we’re moving the launch to Tuesday to give QA an extra day. I’ll share the updated timeline this afternoon.",
  },
  {
    said: "Tell Theo on WhatsApp I’m running ten minutes late",
    steps: ["Listening", "Writing the message", "Pasting it at your cursor"],
    to: "Theo",
    subject: null,
    body: "Hey Theo, running about ten minutes late. See you soon!",
  },
];

/** One character typed every this many milliseconds. */
export const DEMO_TYPE_MS = 45;
/** Between two steps, and from the last step to the draft. */
export const DEMO_STEP_MS = 700;
/** How long the finished draft stays before the other demo starts. */
export const DEMO_HOLD_MS = 3200;

export interface DemoFrame {
  /** Which of `commandDemos`. */
  demo: number;
  /** The part of the command typed so far. */
  typed: string;
  /** Whether the whole command is typed (the caret stops there). */
  typedAll: boolean;
  /** The steps shown so far, each done or the one in progress. */
  steps: Array<{ label: string; done: boolean }>;
  /** Whether the draft shows (every step is done then). */
  draft: boolean;
}

/** The moments (ms from the demo's start) at which demo `i` changes, its last being its end. */
function demoMoments(i: number): number[] {
  const d = commandDemos[i];
  const chars = [...d.said].length;
  const out: number[] = [];
  for (let c = 1; c <= chars; c++) out.push(c * DEMO_TYPE_MS);
  const typed = chars * DEMO_TYPE_MS;
  for (let s = 0; s < d.steps.length; s++) out.push(typed + s * DEMO_STEP_MS);
  const draft = typed + d.steps.length * DEMO_STEP_MS;
  out.push(draft, draft + DEMO_HOLD_MS);
  return [...new Set(out)];
}

const moments = commandDemos.map((_, i) => demoMoments(i));
const lengths = moments.map((m) => m[m.length - 1]);
/** One full turn of both demos. */
export const DEMO_LOOP_MS = lengths.reduce((a, b) => a + b, 0);

/** Demo `i`, `t` ms after it started. */
function frameOf(i: number, t: number): DemoFrame {
  const d = commandDemos[i];
  const chars = [...d.said];
  const typedCount = Math.min(chars.length, Math.floor(t / DEMO_TYPE_MS));
  const typedEnd = chars.length * DEMO_TYPE_MS;
  const draftAt = typedEnd + d.steps.length * DEMO_STEP_MS;
  const draft = t >= draftAt;
  const shown = t < typedEnd ? 0 : Math.min(d.steps.length, Math.floor((t - typedEnd) / DEMO_STEP_MS) + 1);
  return {
    demo: i,
    typed: chars.slice(0, typedCount).join(""),
    typedAll: typedCount === chars.length,
    steps: d.steps.slice(0, shown).map((label, k) => ({ label, done: draft || k < shown - 1 })),
    draft,
  };
}

/** Where a demo at `elapsed` ms since the first one started stands: the two take turns forever. */
function locate(elapsed: number): [number, number] {
  let t = ((Math.max(0, elapsed) % DEMO_LOOP_MS) + DEMO_LOOP_MS) % DEMO_LOOP_MS;
  for (let i = 0; i < lengths.length; i++) {
    if (t < lengths[i]) return [i, t];
    t -= lengths[i];
  }
  return [0, 0];
}

export function commandDemoFrame(elapsed: number): DemoFrame {
  const [i, t] = locate(elapsed);
  return frameOf(i, t);
}

/** Milliseconds from `elapsed` to the next moment the frame changes. */
export function commandDemoNextChange(elapsed: number): number {
  const [i, t] = locate(elapsed);
  const next = moments[i].find((m) => m > t) ?? lengths[i];
  return next - t;
}

/** Demo `i` finished: its command, every step done and its draft. */
export function commandDemoFinished(i: number): DemoFrame {
  return frameOf(i, lengths[i] - 1);
}

/** The still picture under reduced motion: the first demo, finished. */
export function commandDemoStill(): DemoFrame {
  return commandDemoFinished(0);
}
