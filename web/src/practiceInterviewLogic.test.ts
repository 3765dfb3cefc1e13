import { describe, expect, it } from "vitest";
import {
  clampQuestions,
  deliveryText,
  feedbackErrorText,
  type Interview,
  nextUnanswered,
  normalizeInterview,
  openingView,
  startBody,
  withAnswer,
} from "./practiceInterviewLogic";

/** An interview in progress with `count` questions, those in `answered` answered. */
function interview(count: number, answered: number[], status = "in_progress"): Interview {
  return {
    interview_id: "iv1",
    role: "Designer",
    status,
    questions: Array.from({ length: count }, (_, i) => ({ index: i + 1, text: `Q${i + 1}`, answered: answered.includes(i + 1) })),
    answers: answered.map((index) => ({ index, transcript: `A${index}` })),
  };
}

describe("interview navigation", () => {
  it.each([
    // [questions, answered, after, expected]
    [5, [], null, 1],
    [5, [3], 3, 4], // questions 1 and 2 open: after 3 comes 4
    [5, [3, 4, 5], 5, 1], // after the last, back to the first open one
    [5, [1, 2, 3, 4, 5], 2, null],
    [5, [2], 0, 1],
    [0, [], null, null],
  ] as const)("%i questions, %j answered, after %s → %s", (count, answered, after, expected) => {
    expect(nextUnanswered(interview(count, [...answered]), after)).toBe(expected);
  });

  it("opens a finished interview on its summary, others on their next open question or the first one", () => {
    expect(openingView(interview(3, [1], "finished"))).toMatchObject({ step: "summary", fresh: false });
    expect(openingView(interview(3, [1]))).toMatchObject({ step: "question", index: 2 });
    expect(openingView(interview(3, [1, 2, 3]))).toMatchObject({ step: "question", index: 1 });
    expect(openingView(interview(0, []))).toMatchObject({ step: "question", index: 1 });
  });

  it("puts an answer in place of the earlier one of its index, keeps index order and marks the question answered", () => {
    const before = interview(4, [1, 3]);
    const after = withAnswer(before, { index: 2, transcript: "new" });
    expect(after.answers.map((a) => a.index)).toEqual([1, 2, 3]);
    expect(after.questions[1].answered).toBe(true);
    const again = withAnswer(after, { index: 1, transcript: "again" });
    expect(again.answers.map((a) => [a.index, a.transcript])).toEqual([
      [1, "again"],
      [2, "new"],
      [3, "A3"],
    ]);
    expect(before.answers).toHaveLength(2); // the shown interview is not changed in place
  });

  it("reads a reply without lists as an interview without questions or answers", () => {
    expect(normalizeInterview({ interview_id: "x", role: "R", status: "in_progress" })).toMatchObject({
      questions: [],
      answers: [],
    });
    expect(normalizeInterview(null).questions).toEqual([]);
  });
});

describe("interview texts", () => {
  it.each([
    ["no_speech", "Tovira didn’t hear anything. Record again."],
    ["llm_failed", "Feedback didn’t come through. Submit again to retry."],
    ["timeout", "Feedback didn’t come through."],
  ])("feedback error %s", (code, text) => expect(feedbackErrorText(code)).toBe(text));

  it.each([
    ["pending", "Delivery scores come after you finish."],
    ["queued", "Scoring how you spoke…"],
    ["running", "Scoring how you spoke…"],
    ["failed", "Delivery scores failed."],
    ["too_short", "Answer for at least 10 seconds in total to get delivery scores."],
    ["unavailable", "Delivery scores aren’t available on this server."],
    ["weird", null],
    [undefined, null],
  ])("delivery %s", (status, text) => expect(deliveryText(status)).toBe(text));
});

describe("starting an interview", () => {
  it.each([
    [0, 1],
    [2.4, 2],
    [2.5, 3],
    [11, 10],
    [-3, 1],
    [Number.NaN, 5],
  ])("a typed count of %s asks for %s questions", (typed, asked) => expect(clampQuestions(typed)).toBe(asked));

  it("sends the trimmed role and the description only when it has text", () => {
    const f = { role: "  Product designer ", description: "   ", count: 4, language: "hi" };
    expect(startBody(f, "ref-1")).toEqual({ role: "Product designer", question_count: 4, language: "hi", client_ref: "ref-1" });
    expect(startBody({ ...f, description: " Remote team " }, "ref-1")).toMatchObject({ description: "Remote team" });
  });
});
