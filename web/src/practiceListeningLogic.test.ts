import { describe, expect, it } from "vitest";
import {
  allAnswered,
  bestTone,
  currentLevel,
  durationLabel,
  levelProgress,
  metadataDuration,
  nextSample,
  playTime,
  sampleLabel,
  submitBody,
  unlockHint,
  unlockRule,
} from "./practiceListeningLogic";
import type { ListeningLevel } from "./practiceState";

const level = (n: number, unlocked: boolean, passed = 0, name = `Name ${n}`): ListeningLevel => ({
  level: n,
  display_name: name,
  unlocked,
  passed_count: passed,
  completed_count: passed,
  total_count: 10,
});

describe("levels", () => {
  it("the current level is the highest unlocked one, 0 when none is", () => {
    expect(currentLevel([level(1, true), level(2, true), level(3, false)])).toBe(2);
    expect(currentLevel([level(1, false)])).toBe(0);
  });

  it("the unlock hint names the previous level, with the so-far part only once it has passes", () => {
    const rule = { completions: 5, min_score: 70 };
    expect(unlockHint(level(3, false), { levels: [level(2, true, 0, "Basics")], unlock_rule: rule })).toBe(
      "Pass 5 samples in Basics with 70% or more to open this level.",
    );
    expect(unlockHint(level(3, false), { levels: [level(2, true, 2, "Basics")], unlock_rule: rule })).toBe(
      "Pass 5 samples in Basics with 70% or more to open this level. (2 of 5 so far)",
    );
    expect(unlockHint(level(3, false), { levels: [level(2, true, 1, "")], unlock_rule: { completions: 4 } as never })).toBe(
      "Pass 4 samples in Level 2 with 60% or more to open this level. (1 of 4 so far)",
    );
  });

  it("the rule's score defaults to 60; progress is capped at the completions", () => {
    expect(unlockRule({ levels: [], unlock_rule: { completions: 3 } as never })).toEqual({ completions: 3, min_score: 60 });
    expect(levelProgress(level(1, true, 7), 5)).toEqual({ line: "5/5 completed", fraction: 1 });
    expect(levelProgress(level(1, true, 2), 5)).toEqual({ line: "2/5 completed", fraction: 0.4 });
  });
});

describe("samples", () => {
  it.each([
    [null, ""],
    [0, ""],
    [0.3, ""],
    [42.4, "42s"],
    [59.6, "1m 0s"],
    [125, "2m 5s"],
  ])("a duration of %s shows as %j", (s, text) => expect(durationLabel(s)).toBe(text));

  it.each([
    [80, "success"],
    [79.5, "success"],
    [79.4, "warn"],
    [60, "warn"],
    [59, "danger"],
  ])("a best of %s is tinted %s", (b, tone) => expect(bestTone(b)).toBe(tone));

  it("labels say the best or that the sample is not done", () => {
    expect(sampleLabel({ sample_id: "a", sample_index: 1, title: "Rain", completed: true, best_score: 66.6 })).toBe(
      "Rain, best 67%",
    );
    expect(sampleLabel({ sample_id: "a", sample_index: 1, title: "Rain", completed: false })).toBe("Rain, not done yet");
  });

  it("the next sample is the lowest higher index; the last sample has none", () => {
    const list = [3, 1, 7, 5].map((i) => ({ sample_id: `s${i}`, sample_index: i, title: "" }));
    expect(nextSample(list, 3)?.sample_id).toBe("s5");
    expect(nextSample(list, 7)).toBeNull();
    expect(nextSample(null, 1)).toBeNull();
  });

  it("an element with an infinite or zero duration keeps the sample's", () => {
    expect(metadataDuration(Infinity, 31)).toBe(31);
    expect(metadataDuration(0, 31)).toBe(31);
    expect(metadataDuration(NaN, null)).toBe(0);
    expect(metadataDuration(12.5, 31)).toBe(12.5);
    expect(playTime(Infinity)).toBe("0:00");
    expect(playTime(-1)).toBe("0:00");
    expect(playTime(75.9)).toBe("1:15");
  });
});

describe("quiz", () => {
  const qs = [
    { id: "q1", text: "?", options: ["a", "b"] },
    { id: "q2", text: "?", options: ["a", "b"] },
    { id: "q3", text: "?", options: ["a", "b"] },
  ];
  it("the body lists the answered questions in question order, index 0 included", () => {
    expect(submitBody(qs, { q3: 1, q1: 0 })).toEqual({
      answers: [
        { question_id: "q1", selected_option_index: 0 },
        { question_id: "q3", selected_option_index: 1 },
      ],
    });
    expect(allAnswered(qs, { q3: 1, q1: 0 })).toBe(false);
    expect(allAnswered(qs, { q1: 0, q2: 0, q3: 0 })).toBe(true);
  });
});
