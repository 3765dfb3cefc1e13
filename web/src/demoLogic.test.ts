import { describe, expect, it } from "vitest";
import { demoFrame, demoKeys, loopSeconds, stillFrame, WORK_SPOKEN, type DemoFrame } from "./demoLogic";

type Row = [number, Partial<DemoFrame>];

describe("the work demo's frames", () => {
  it.each<Row>([
    [0, { phase: 0, listening: false, speaking: false, tapping: false, bubble: "", main: "", caption: "Start in Notes" }],
    [0.5, { phase: 0, tapping: true }],
    [1.15, { phase: 1, listening: true, speaking: true, bubble: "", caption: "Start in Notes" }],
    // (2.9 − 1.15) / 3.3 = 0.53 of 32 characters: 16.
    [2.9, { phase: 2, bubble: "Let’s move the l", caption: "Keep working elsewhere" }],
    [4.7, { speaking: false, bubble: "" }],
    [5.5, { phase: 3, main: WORK_SPOKEN, caption: "Words land in Notes" }],
    [6.7, { phase: 4, listening: false, caption: "Back to your work" }],
  ])("at %s s", (t, want) => {
    expect(demoFrame("work", t)).toMatchObject(want);
  });
});

describe("the replace demo's frames", () => {
  it.each<Row>([
    [0.3, { phase: 0, selected: false, main: "Tuesday", caption: "Select the words", captionKeys: false }],
    [0.6, { selected: true }],
    [1.6, { phase: 1, tapping: true, caption: "Press ", captionKeys: true }],
    [2.3, { tapping: false, listening: true }],
    // (3.2 − 2.6) / 1.2 = 0.5 of "Thursday".
    [3.2, { phase: 2, speaking: true, bubble: "Thur", caption: "Say the new words" }],
    [4.6, { phase: 3, dissolving: true, selected: true, main: "Tuesday", caption: "Replaced in place" }],
    // (5.35 − 4.95) / 0.7 = 0.57 of 8 characters: 4.
    [5.35, { selected: false, dissolving: false, main: "Thur" }],
    [5.65, { phase: 4, main: "Thursday", caption: "Replaced in place" }],
    [5.9, { listening: false }],
  ])("at %s s", (t, want) => {
    expect(demoFrame("replace", t)).toMatchObject(want);
  });
});

describe("the loop and the still frame", () => {
  it("8.4 s is the start again: phase 0 and an empty bubble", () => {
    expect(loopSeconds(8400)).toBe(0);
    expect(loopSeconds(8400 + 2800)).toBeCloseTo(2.8);
    expect(demoFrame("work", loopSeconds(8400))).toMatchObject({ phase: 0, bubble: "" });
  });

  it.each([
    ["work", WORK_SPOKEN],
    ["replace", "Thursday"],
  ] as const)("%s: phase 4, only the still flag, the whole spoken text", (kind, spoken) => {
    expect(stillFrame(kind)).toMatchObject({
      phase: 4,
      still: true,
      listening: false,
      speaking: false,
      tapping: false,
      selected: false,
      dissolving: false,
      bubble: spoken,
      main: spoken,
    });
  });
});

describe("the key caps' glyphs", () => {
  it.each([
    ["double-control", '"⌃"', '"⌃"'],
    ["", '"⌃"', '"⌃"'],
    ["hold-option", '"⌥"', '"⌥"'],
    ["combo:Control+Space", '"⌃"', '"␣"'],
    ['combo:Alt+"', '"⌥"', '"\\""'],
  ])("%s", (id, key1, key2) => {
    expect(demoKeys(id)).toEqual({ key1, key2 });
  });
});
