import { describe, expect, it } from "vitest";
import {
  advanceBreath,
  averageWpm,
  breathingScore,
  breathingTitle,
  clampTiming,
  currentWordIndex,
  fillerProblem,
  gapClass,
  karaokeLineIndex,
  karaokeLines,
  liveWpm,
  normalizeFiller,
  onPacePercent,
  paceStatus,
  paceTip,
  pausedScale,
  readFillerLists,
  type BreathState,
  type Phase,
  type TimedWord,
} from "./practiceDrillsLogic";

const fresh: BreathState = { phase: "inhale", phaseMs: 0, totalMs: 0, cycles: 0, pulses: 0 };

/** Words evenly spaced: `n` words of `each` seconds from `from`. */
const evenly = (n: number, each: number, from = 0, type = "word"): TimedWord[] =>
  Array.from({ length: n }, (_, i) => ({ word: `w${i}`, start: from + i * each, end: from + (i + 1) * each, type }));

describe("breathing", () => {
  it("coherent 5-5 never holds, and each exhale end counts a cycle", () => {
    const t = { inhale: 5, hold: 0, exhale: 5 };
    const phases: Phase[] = [];
    let s = fresh;
    for (let i = 0; i < 300; i++) {
      const r = advanceBreath(s, 100, t);
      s = r.state;
      phases.push(...r.entered);
    }
    expect(phases).toEqual(["exhale", "inhale", "exhale", "inhale", "exhale", "inhale"]);
    expect(s).toMatchObject({ cycles: 3, totalMs: 30_000, phase: "inhale", pulses: 6 });
  });

  it("a long step crosses several phase ends; a non-positive step changes nothing", () => {
    const box = { inhale: 4, hold: 4, exhale: 4 };
    const r = advanceBreath(fresh, 25_000, box);
    expect(r.entered).toEqual(["hold", "exhale", "inhale", "hold", "exhale", "inhale"]);
    expect(r.state).toMatchObject({ phase: "inhale", phaseMs: 1000, cycles: 2 });
    expect(advanceBreath(fresh, 0, box).state).toBe(fresh);
    expect(advanceBreath(fresh, -5, box).state).toBe(fresh);
  });

  it.each([
    ["inhale", 0, 1],
    ["inhale", 25, 20],
    ["hold", 0, 0],
    ["hold", -1, 0],
    ["exhale", 3.6, 4],
  ] as const)("custom %s typed %d becomes %d", (field, typed, value) => {
    expect(clampTiming(field, typed)).toBe(value);
  });

  it("scores cycles against the expected count", () => {
    const box = { inhale: 4, hold: 4, exhale: 4 };
    expect(breathingScore(10, 2, box)).toEqual({ expected: 10, fraction: 1, score: 100 });
    const half = breathingScore(5, 2, box);
    expect([half.score, breathingTitle(half.fraction)]).toEqual([50, "Nearly there"]);
    expect(breathingTitle(breathingScore(12, 2, box).fraction)).toBe("Settled");
    expect(breathingTitle(breathingScore(4, 2, box).fraction)).toBe("A start");
    expect(breathingScore(0, 1, { inhale: 20, hold: 20, exhale: 20 }).expected).toBe(1);
  });

  it("the paused ring eases between 0.72 and 1", () => {
    expect(pausedScale("inhale", 0)).toBeCloseTo(0.72);
    expect(pausedScale("inhale", 1)).toBeCloseTo(1);
    expect(pausedScale("exhale", 1)).toBeCloseTo(0.72);
    expect(pausedScale("inhale", 0.25)).toBeCloseTo(0.72 + 0.28 * 0.125);
    expect(pausedScale("hold", 0.5)).toBe(1);
  });
});

describe("read-along", () => {
  const words: TimedWord[] = [
    { word: "a", start: 0, end: 1, type: "word" },
    { word: "um", start: 1.2, end: 1.5, type: "filler" },
    { word: "b", start: 3, end: 4, type: "word" },
  ];

  it("finds the word under the clock", () => {
    expect([-1, 0, 0.5, 1, 1.3, 2, 3.5, 9].map((t) => currentWordIndex(words, t))).toEqual([-1, 0, 0, 0, 1, 1, 2, 2]);
  });

  it("counts rates over windows", () => {
    const w = evenly(60, 0.5); // 120 words a minute for 30 s
    expect(liveWpm(w, 0)).toBe(0);
    expect(liveWpm(w, 5)).toBe(120);
    expect(liveWpm(w, 30)).toBe(120);
    expect(averageWpm(w, 30)).toBe(120);
    expect(averageWpm(w, 0)).toBe(0);
    expect(onPacePercent(w, 30)).toBe(100);
    expect(onPacePercent(w, 0)).toBe(0);
    expect(onPacePercent(evenly(30, 0.25), 7.5)).toBe(0);
    expect([paceStatus(161), paceStatus(160), paceStatus(120), paceStatus(119.9)]).toEqual(["Too fast", "On pace", "On pace", "Too slow"]);
  });

  it.each([
    [0.49, "none"],
    [0.5, "short"],
    [1, "medium"],
    [2, "long"],
    [4, "very_long"],
  ] as const)("gap %d s is %s", (gap, cls) => {
    expect(gapClass(gap)).toBe(cls);
  });

  it("cuts karaoke lines at five words or 32 characters", () => {
    const mk = (texts: string[]) => texts.map((word, i) => ({ word, start: i, end: i + 1, type: "word" }));
    expect(karaokeLines(mk(["a", "b", "c", "d", "e", "f"]))).toEqual([[0, 1, 2, 3, 4], [5]]);
    const long = mk(["twelve-chars", "twelve-chars", "eight-ch", "x".repeat(40), "z"]);
    // 12 + 1 + 12 = 25; + 1 + 8 = 34 > 32 starts a new line; a word over 32 characters stands alone.
    expect(karaokeLines(long)).toEqual([[0, 1], [2], [3], [4]]);
    const lines = karaokeLines(mk(["a", "b", "c", "d", "e", "f"]));
    expect([karaokeLineIndex(lines, -1), karaokeLineIndex(lines, 5), karaokeLineIndex(lines, 99)]).toEqual([0, 1, 1]);
    expect(karaokeLines([])).toEqual([]);
  });

  it("names the window furthest from the band", () => {
    expect(paceTip(evenly(120, 0.5))).toBe("Hold the pause after commas a beat longer.");
    expect(paceTip([...evenly(60, 0.2), ...evenly(40, 0.5, 20)])).toBe("Slow the first sentence.");
    const slowMiddle = [...evenly(40, 0.5), ...evenly(10, 2, 20), ...evenly(40, 0.5, 40)];
    expect(paceTip(slowMiddle)).toBe("You ran slow between 0:20 and 0:40.");
    // A last window shorter than 10 s is not judged.
    expect(paceTip([...evenly(40, 0.5), { word: "x", start: 20, end: 25, type: "word" }])).toBe(
      "Hold the pause after commas a beat longer.",
    );
  });
});

describe("filler words", () => {
  it("normalises and checks a new word", () => {
    expect(normalizeFiller("  UM \t  you\nKNOW ")).toBe("um you know");
    expect(fillerProblem(normalizeFiller(" UM "), ["um"])).toBe("Already in your list.");
    expect(fillerProblem("é".repeat(40), [])).toBeNull();
    expect(fillerProblem("é".repeat(41), [])).toBe("Up to 40 characters.");
    expect(fillerProblem("new", Array.from({ length: 50 }, (_, i) => `w${i}`))).toBe("Up to 50 words per language.");
  });

  it("always holds English and Hindi; anything but an object of word lists is unreadable", () => {
    expect(readFillerLists({ fr: ["euh"], en: ["um"] })).toEqual({ fr: ["euh"], en: ["um"], hi: [] });
    expect(readFillerLists({})).toEqual({ en: [], hi: [] });
    for (const unreadable of [null, "", [], { en: "um" }, { en: ["um", 3] }]) expect(readFillerLists(unreadable)).toBeNull();
  });
});
