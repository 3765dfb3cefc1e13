import { describe, expect, it } from "vitest";
import {
  earlierInputsLost,
  inputTime,
  parseMarkdown,
  plainPreview,
  readThought,
  readThoughtList,
  thoughtLanguages,
} from "./thoughtsLogic";

describe("thought languages", () => {
  it("holds 100 distinct codes sorted by English name", () => {
    expect(thoughtLanguages).toHaveLength(100);
    expect(new Set(thoughtLanguages.map((l) => l.code)).size).toBe(100);
    const names = thoughtLanguages.map((l) => l.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, "en")));
    expect(thoughtLanguages[0]).toEqual({ code: "af", name: "Afrikaans" });
    expect(thoughtLanguages.find((l) => l.code === "yue")?.name).toBe("Cantonese");
  });
});

describe("thought preview", () => {
  it.each([
    ["# Plan for Monday", " Plan for Monday"],
    ["### Title - then * more", " Title  then  more"],
    ["well-known *bold* #tag", "well-known *bold* #tag"],
    ["- one\n- two", " one\n two"],
    ["a -b", "a -b"],
    ["--- rule", "--- rule"],
  ])("%j shows as %j", (text, shown) => expect(plainPreview(text)).toBe(shown));
});

describe("organised text", () => {
  it("reads headings, bullet lists and paragraphs; blank lines only end a list", () => {
    const md = [
      "# Trip",
      "Book the train.",
      "",
      "- tickets",
      "  * passport",
      "",
      "- charger",
      "Then relax.",
      "####### not a heading",
      "#nospace",
      "  ",
      "## Later",
    ].join("\n");
    expect(parseMarkdown(md)).toEqual([
      { kind: "heading", text: "Trip" },
      { kind: "para", text: "Book the train." },
      { kind: "list", items: ["tickets", "passport"] },
      { kind: "list", items: ["charger"] },
      { kind: "para", text: "Then relax." },
      { kind: "para", text: "####### not a heading" },
      { kind: "para", text: "#nospace" },
      { kind: "heading", text: "Later" },
    ]);
    expect(parseMarkdown("")).toEqual([]);
  });
});

describe("the platform's thoughts", () => {
  it("keeps only original inputs with text and reads a missing language as as-written", () => {
    const t = readThought({
      id: "t1",
      title: "Trip",
      content: "x",
      target_language: "",
      original_inputs: [{ text: "first", at: "2026-03-01T10:05:00Z" }, { text: "" }, null, { at: "x" }],
      inputs: 3,
    })!;
    expect(t.original_inputs).toEqual([{ text: "first", at: "2026-03-01T10:05:00Z" }]);
    expect(t.target_language).toBeNull();
    expect(earlierInputsLost(t)).toBe(true);
    expect(earlierInputsLost({ ...t, inputs: 1 })).toBe(false);
    expect(earlierInputsLost({ ...t, inputs: null })).toBe(false);
    expect(readThought({ title: "no id" })).toBeNull();
  });

  it("reads the list, leaving out entries without an id", () => {
    expect(readThoughtList({ thoughts: [{ id: "a", title: "A" }, { title: "B" }, "c"] })).toEqual([
      { id: "a", title: "A", preview: "" },
    ]);
    expect(readThoughtList({ thoughts: [] })).toEqual([]);
    for (const unreadable of [null, {}, [], { thoughts: {} }]) expect(readThoughtList(unreadable)).toBeNull();
  });

  it("writes an input's time in the locale and leaves out one that does not parse", () => {
    const at = inputTime("2026-03-01T10:05:00Z", "en-US");
    expect(at).toMatch(/^Mar 1, \d{1,2}:05\s?[AP]M$/);
    expect(inputTime("yesterday", "en-US")).toBeNull();
    expect(inputTime("", "en-US")).toBeNull();
  });
});
