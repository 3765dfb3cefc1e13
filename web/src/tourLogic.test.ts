import { describe, expect, it } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import {
  headingEnd,
  litBox,
  nextButtonText,
  panelOverBox,
  placeTourText,
  skipSide,
  tourArrow,
  tourStepList,
  tourSteps,
  veilPath,
  type Box,
  type PanelPlace,
} from "./tourLogic";

const perms = (microphone: string, accessibility: string) => ({ microphone, accessibility });

describe("the tour's steps for the permissions when it opens", () => {
  it.each([
    ["everything granted", perms("granted", "granted"), 15, null],
    ["Accessibility denied, microphone granted", perms("granted", "denied"), 13, 1],
    ["microphone undetermined", perms("undetermined", "granted"), 16, 1],
    ["microphone restricted", perms("restricted", "granted"), 16, 1],
    ["microphone denied", perms("denied", "granted"), 16, 1],
    ["both off", perms("denied", "denied"), 13, 1],
  ])("%s", (_name, p, count, accessAt) => {
    const list = tourStepList(p);
    expect(list).toHaveLength(count);
    expect(list.indexOf("access")).toBe(accessAt ?? -1);
    const axOff = p.accessibility === "denied";
    for (const s of ["feature-working", "feature-edit", "menubar"] as const) expect(list.includes(s)).toBe(!axOff);
    // The order is always the fixed order.
    expect(list).toEqual(tourSteps.filter((s) => list.includes(s)));
  });
});

describe("the next button's text", () => {
  it.each([
    [0, 15, "double-control", "double-control", "Keep ⌃⌃"],
    [0, 15, "combo:Control+Space", "combo:Control+Space", "Keep ⌃␣"],
    [0, 15, "combo:Control+Shift+K", "double-control", "Next"],
    [3, 15, "double-control", "double-control", "Next"],
    [14, 15, "double-control", "double-control", "Got it"],
  ])("step %i of %i, shortcut %s (opened with %s): %s", (i, n, now, atOpen, text) => {
    expect(nextButtonText(i, n, now, atOpen)).toBe(text);
  });
  it.each([
    ["double-control", "Keep Ctrl Ctrl"],
    ["combo:Control+Space", "Keep Ctrl+Space"],
  ])("on Linux the keys are words, apart: %s reads %s", (id, text) => {
    setDesktopPlatform("linux");
    try {
      expect(nextButtonText(0, 15, id, id)).toBe(text);
    } finally {
      setDesktopPlatform("macos");
    }
  });
});

const win = { width: 420, height: 640 };

describe("the lit rectangle", () => {
  it.each<[string, Box | null, Box | null]>([
    ["grown by 6 px", { left: 100, top: 200, width: 50, height: 20 }, { left: 94, top: 194, width: 62, height: 32 }],
    ["clipped to the window", { left: 2, top: 600, width: 430, height: 100 }, { left: 0, top: 594, width: 420, height: 46 }],
    ["no anchor", null, null],
    ["no width", { left: 10, top: 10, width: 0, height: 20 }, null],
    ["below the window", { left: 10, top: 700, width: 20, height: 20 }, null],
  ])("%s", (_n, anchor, lit) => {
    expect(litBox(anchor, win)).toEqual(lit);
  });
});

describe("where the text panel goes", () => {
  const panel = { width: 368, height: 200 };
  const at = (top: number, height: number, left = 100, width = 100): Box => ({ left, top, width, height });
  it.each<[string, Box | null, { width: number; height: number }, Partial<PanelPlace>]>([
    ["without an element: centred, never above 66", null, panel, { side: "center", top: 220, left: 26 }],
    ["a tall panel without an element stays at 66", null, { width: 368, height: 600 }, { side: "center", top: 66 }],
    ["room below: 100 px under the element", at(80, 40), panel, { side: "below", top: 220 }],
    ["near the bottom of a short window: above it", at(450, 40), panel, { side: "above", top: 150 }],
    // below: 640-12-(280+100)=248 < 300; above: 240-166=74 < 300: more room below; clamped to 640-12-300.
    ["fits neither side: more room below, kept 12 px off the bottom", at(240, 40), { width: 368, height: 300 }, { side: "below", top: 328 }],
    // below: 640-12-(420+100)=108; above: 380-166=214: more room above; wanted 380-100-300=-20, clamped to 66.
    ["fits neither side: more room above, kept 66 px off the top", at(380, 40), { width: 368, height: 300 }, { side: "above", top: 66 }],
    // below: 640-12-(357+100)=171; above: 337-166=171: a tie goes below, clamped to 640-12-250.
    ["equal room on both sides goes below", at(337, 20), { width: 368, height: 250 }, { side: "below", top: 378 }],
    ["an element at the right edge: the panel stops 12 px from it", at(80, 40, 380, 40), panel, { left: 40 }],
    ["an element at the left edge: the panel starts 12 px in", at(80, 40, 0, 20), panel, { left: 12 }],
    ["half pixels are rounded", { left: 100.3, top: 80.4, width: 200, height: 40 }, panel, { top: 220, left: 16 }],
  ])("%s", (_n, lit, size, want) => {
    expect(placeTourText(lit, win, size)).toMatchObject(want);
  });

  it("counts as over the element only when the vertical ranges overlap", () => {
    const lit = at(240, 40);
    const place = placeTourText(lit, win, { width: 368, height: 300 });
    expect(panelOverBox(place, lit)).toBe(false);
    const tall = placeTourText(at(80, 300), win, { width: 368, height: 400 });
    expect(panelOverBox(tall, at(80, 300))).toBe(true);
    expect(panelOverBox(tall, null)).toBe(false);
  });
});

describe("Skip's side", () => {
  it.each<[string, Box | null, "left" | "right"]>([
    ["no element", null, "right"],
    ["an element in the top-right corner", { left: 340, top: 6, width: 70, height: 40 }, "left"],
    ["top-right but low enough", { left: 340, top: 60, width: 70, height: 40 }, "right"],
    ["top but not reaching the right zone", { left: 200, top: 6, width: 120, height: 40 }, "right"],
  ])("%s", (_n, lit, side) => {
    expect(skipSide(lit, win)).toBe(side);
  });
});

describe("the veil's clip path", () => {
  it("is the whole window without an element", () => {
    expect(veilPath(null, win)).toBe("M0 0H420V640H0Z");
  });
  it("cuts the element out with rounded corners, numbers to 0.1 px", () => {
    const d = veilPath({ left: 10.04, top: 20, width: 100, height: 50 }, win);
    expect(d).toBe(
      "M0 0H420V640H0ZM24 20H96.0A14 14 0 0 1 110 34V56A14 14 0 0 1 96.0 70H24A14 14 0 0 1 10 56V34A14 14 0 0 1 24 20Z".replace(/96\.0/g, "96"),
    );
  });
  it("a low element gets half its height as radius", () => {
    expect(veilPath({ left: 0, top: 0, width: 100, height: 10 }, win)).toContain("A5 5 0 0 1");
  });
});

describe("the arrow from the text to the element", () => {
  const lit: Box = { left: 100, top: 80, width: 200, height: 40 }; // bottom 120, right 300
  const below = (top: number, height = 200): PanelPlace => ({ top, left: 26, width: 368, height, side: "below" });

  it("below: from 18 px above the panel's centre to 9 px under the element, 36 px in from its right", () => {
    const a = tourArrow(lit, below(220))!;
    expect(a.start).toEqual({ x: 210, y: 202 });
    expect(a.end).toEqual({ x: 264, y: 129 });
    // s = -1 (going up): first control max(36, .75 × 73) up, second 52 left and 27 down of the end.
    expect(a.line).toBe("M210 202C207 147.3 212 156 264 129");
    // Head: two 10 px strokes back from the end along (52, -27) normalised, ±5 px across:
    // base (255.1, 133.6), across (±2.3, ±4.4).
    expect(a.head).toBe("M257.4 138L264 129L252.8 129.2");
  });

  it("above: from 10 px under the panel to 9 px above the element; narrow elements end 5 px in", () => {
    const narrow: Box = { left: 300, top: 450, width: 100, height: 40 };
    const a = tourArrow(narrow, { top: 150, left: 26, width: 368, height: 200, side: "above" })!;
    expect(a.start).toEqual({ x: 210, y: 360 });
    expect(a.end).toEqual({ x: 395, y: 441 });
    expect(a.line).toBe("M210 360C207 420.8 343 414 395 441");
  });

  it.each<[string, PanelPlace]>([
    ["centred", { ...below(220), side: "center" }],
    ["the panel reaches over the element", below(110)],
    ["less than 28 px between start and end", below(140)],
  ])("none when %s", (_n, place) => {
    expect(tourArrow(lit, place)).toBeNull();
  });

  it("none without an element", () => {
    expect(tourArrow(null, below(220))).toBeNull();
  });
});

describe("a heading's last two words, kept together", () => {
  it.each<[string, string, string]>([
    ["Draft a message or email", "Draft a message ", "or email"],
    ["Dictate anywhere, without stopping", "Dictate anywhere, ", "without stopping"],
    ["Tone & Polish", "Tone ", "& Polish"],
    ["Recent dictations", "Recent dictations", ""],
    ["Meetings", "Meetings", ""],
    ["", "", ""],
  ])("%j", (text, head, end) => {
    expect(headingEnd(text)).toEqual({ head, end });
    // Nothing of the text is lost or doubled.
    expect(head + end).toBe(text);
  });
});
