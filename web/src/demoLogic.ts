// The demo animations' frames: what each demo shows at a time of its loop,
// and the key glyphs it draws on its key caps.
import { hotkeyKeycaps } from "./hotkey";

export type DemoKind = "work" | "replace";

export const LOOP_MS = 8400;

export const WORK_SPOKEN = "Let’s move the launch to Tuesday";
export const REPLACE_SPOKEN = "Thursday";

export const workSteps = ["Start in Notes", "Keep working elsewhere", "Words land in Notes", "Back to your work"];
export const replaceSteps = ["Select the words", "Press ", "Say the new words", "Replaced in place"];

export interface DemoFrame {
  phase: number;
  still: boolean;
  listening: boolean;
  speaking: boolean;
  tapping: boolean;
  selected: boolean;
  dissolving: boolean;
  bubble: string;
  /** The dictated text (work) or the replaced word (replace). */
  main: string;
  caption: string;
  /** The caption is "Press ", followed by the key glyphs. */
  captionKeys: boolean;
}

const chars = (text: string, share: number) => [...text].slice(0, Math.floor(Math.min(1, share) * [...text].length)).join("");

function phaseOf(t: number, bounds: number[]): number {
  const i = bounds.findIndex((b) => t < b);
  return i < 0 ? bounds.length : i;
}

/** The frame at `t` seconds into the loop (0 to 8.4). */
export function demoFrame(kind: DemoKind, t: number): DemoFrame {
  if (kind === "work") {
    const phase = phaseOf(t, [1, 2.7, 5, 6.4]);
    const speaking = t >= 1.15 && t < 4.7;
    return {
      phase,
      still: false,
      listening: t >= 1 && t < 6.7,
      speaking,
      tapping: t >= 0.2 && t < 0.9,
      selected: false,
      dissolving: false,
      bubble: speaking ? chars(WORK_SPOKEN, (t - 1.15) / 3.3) : "",
      main: t >= 5.5 ? WORK_SPOKEN : "",
      caption: workSteps[Math.max(0, phase - 1)],
      captionKeys: false,
    };
  }
  const phase = phaseOf(t, [1.6, 2.6, 4.6, 5.65]);
  const speaking = t >= 2.6 && t < 4.25;
  return {
    phase,
    still: false,
    listening: t >= 2.3 && t < 5.9,
    speaking,
    tapping: t >= 1.6 && t < 2.3,
    selected: t >= 0.6 && t < 4.95,
    dissolving: t >= 4.6 && t < 4.95,
    bubble: speaking ? chars(REPLACE_SPOKEN, (t - 2.6) / 1.2) : "",
    main: t < 4.95 ? "Tuesday" : chars(REPLACE_SPOKEN, (t - 4.95) / 0.7),
    caption: replaceSteps[Math.min(3, phase)],
    captionKeys: phase === 1,
  };
}

/** The one frame shown when the system asks for reduced motion. */
export function stillFrame(kind: DemoKind): DemoFrame {
  const steps = kind === "work" ? workSteps : replaceSteps;
  return {
    phase: 4,
    still: true,
    listening: false,
    speaking: false,
    tapping: false,
    selected: false,
    dissolving: false,
    bubble: kind === "work" ? WORK_SPOKEN : REPLACE_SPOKEN,
    main: kind === "work" ? WORK_SPOKEN : REPLACE_SPOKEN,
    caption: steps[3],
    captionKeys: false,
  };
}

/** The loop's time in seconds for the elapsed milliseconds. */
export function loopSeconds(elapsedMs: number): number {
  return (elapsedMs % LOOP_MS) / 1000;
}

const cssString = (s: string) => `"${s.replace(/["\\]/g, "\\$&")}"`;

/** The two key caps' glyphs as CSS strings: a one-glyph shortcut shows it on both. */
export function demoKeys(hotkey: string): { key1: string; key2: string } {
  const caps = hotkeyKeycaps(hotkey || "double-control").filter((c) => c !== "hold");
  const first = caps[0] ?? "⌃";
  const second = caps[1] ?? first;
  return { key1: cssString(first), key2: cssString(second) };
}
