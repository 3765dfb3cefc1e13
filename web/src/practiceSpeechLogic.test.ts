import { describe, expect, it } from "vitest";
import {
  canContinue,
  coachingText,
  CONTEXT_MAX_BYTES,
  profileContext,
  randomTopic,
  recordHeading,
  reportMinutes,
  reportsSummary,
  scoringStep,
  speechTopics,
  uploadHeaders,
} from "./practiceSpeechLogic";
import type { Report } from "./practiceState";

const bytes = (s: string) => new TextEncoder().encode(s).length;

describe("setup rules", () => {
  it.each([
    ["impromptu", "   ", "a script", false],
    ["impromptu", " Tea ", "", true],
    ["scripted", "a topic", " \n ", false],
    ["scripted", "", "Hello all", true],
  ] as const)("%s with topic %j and script %j may continue: %s", (mode, topic, script, ok) =>
    expect(canContinue(mode, topic, script)).toBe(ok),
  );

  it("headings: the trimmed topic, the trimmed title, else Your script", () => {
    expect(recordHeading("impromptu", "  Tea  ", "ignored")).toBe("Tea");
    expect(recordHeading("scripted", "ignored", "  My talk ")).toBe("My talk");
    expect(recordHeading("scripted", "ignored", "   ")).toBe("Your script");
  });

  it("Give me a topic never returns the topic already there, whatever the dice say", () => {
    for (const current of speechTopics)
      for (const r of [0, 0.5, 0.999999])
        expect(randomTopic(current, () => r)).not.toBe(current);
    expect(speechTopics).toContain(randomTopic("something typed", () => 0.99));
  });
});

describe("uploadHeaders", () => {
  const base = {
    mode: "impromptu" as const,
    language: "hi",
    purpose: "persuasion",
    topic: "  Your first job ",
    title: "a title",
    clientRef: "ref-1",
    recordedAt: "2026-03-01T10:00:00.000Z",
  };

  it("an impromptu talk sends its type, language, kind, reference, time and the trimmed topic only", () => {
    expect(uploadHeaders(base)).toEqual({
      "X-Practice-Type": "impromptu",
      "X-Language": "hi",
      "X-Profile-Category": "persuasion",
      "X-Client-Ref": "ref-1",
      "X-Recorded-At": "2026-03-01T10:00:00.000Z",
      "X-Profile-Context": '{"topic":"Your first job"}',
    });
  });

  it("a scripted talk without a title leaves the context out; the script is never sent", () => {
    const h = uploadHeaders({ ...base, mode: "scripted", title: "  ", recordedAt: null, clientRef: null });
    expect(h).toEqual({ "X-Practice-Type": "scripted", "X-Language": "hi", "X-Profile-Category": "persuasion" });
  });

  it("a context over 2048 bytes is cut to fit: the topic first, by code points", () => {
    const topic = "é".repeat(1500); // 3000 bytes
    const ctx = profileContext(topic, "")!;
    expect(bytes(ctx)).toBeLessThanOrEqual(CONTEXT_MAX_BYTES);
    const kept = JSON.parse(ctx).topic as string;
    expect(kept).toBe("é".repeat(kept.length));
    // The longest that fits: one more letter would not.
    expect(bytes(JSON.stringify({ topic: kept + "é" }))).toBeGreaterThan(CONTEXT_MAX_BYTES);
  });

  it("emoji are never split, and the title is cut only when the topic alone cannot make room", () => {
    const ctx = profileContext("😀".repeat(300), "t".repeat(900))!;
    const o = JSON.parse(ctx);
    expect(o.title).toBe("t".repeat(900));
    expect([...o.topic].every((c: string) => c === "😀")).toBe(true);
    expect(bytes(ctx)).toBeLessThanOrEqual(CONTEXT_MAX_BYTES);

    const both = profileContext("x".repeat(100), '"'.repeat(3000))!;
    const p = JSON.parse(both);
    expect(p.topic).toBeUndefined();
    expect(p.title).toBe('"'.repeat(p.title.length));
    expect(bytes(both)).toBeLessThanOrEqual(CONTEXT_MAX_BYTES);
    expect(bytes(JSON.stringify({ title: p.title + '"' }))).toBeGreaterThan(CONTEXT_MAX_BYTES);
  });
});

describe("reports", () => {
  const r = (overall: number | null | undefined, scores = true): Report => ({
    id: "x",
    type: "speech",
    title: "t",
    date: "2026-03-01T10:00:00Z",
    scores: scores ? { overall } : null,
  });

  it("the summary averages the overall scores present, rounded; none gives —", () => {
    expect(reportsSummary([r(70), r(81), r(null), r(undefined, false)])).toBe("4 sessions · average 76");
    expect(reportsSummary([r(null)])).toBe("1 sessions · average —");
  });

  it.each([
    [null, 1],
    [0.2, 1],
    [2.5, 3],
    [12.4, 12],
  ])("a duration of %s minutes shows as %s min", (d, m) => expect(reportMinutes(d)).toBe(m));

  it.each([
    ["  Slow down.  ", "Slow down."],
    [{ summary: " Sum ", text: "Text" }, "Sum"],
    [{ summary: "  ", text: " Text " }, "Text"],
    [{}, null],
    ["   ", null],
    [null, null],
  ])("coaching %j reads %j", (c, text) => expect(coachingText(c as never)).toBe(text));

  it.each([
    [{ status: "done" }, "report"],
    [{ status: "failed" }, "failed"],
    [{ status: "queued" }, "wait"],
    [{ status: "running" }, "wait"],
    [null, "wait"],
  ])("a session %j: %s", (s, step) => expect(scoringStep(s)).toBe(step));
});
