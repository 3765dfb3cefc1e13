// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InterviewFlow, InterviewReport } from "./practiceInterview";
import type { Interview } from "./practiceInterviewLogic";
import { ToastProvider } from "./runtime";
import { click, FakeBridge, render } from "./testing";
import { CoachProvider } from "./practice";
import type { CoachState } from "./practiceState";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text) as HTMLButtonElement | null;
const dialogTitled = (title: string) =>
  [...document.querySelectorAll("dialog")].find((d) => d.querySelector("h2")?.textContent === title) ?? null;
const settle = () => act(async () => {});
const text = (el: HTMLElement) => el.textContent ?? "";

let coach: CoachState;

/** The coach's shared state as a screen sees it, with nothing loaded. */
function CoachTestFrame({ children }: { children: React.ReactNode }) {
  return <CoachProvider value={coach}>{children}</CoachProvider>;
}

type Route = (body: unknown, query: Array<[string, string]> | null) => unknown;

/** The platform's practice routes by "METHOD path"; a thrown string is the command's failure sentence. */
let routes: Map<string, Route>;
let bridge: FakeBridge;
let uploads: Array<{ path: string[]; headers: unknown }>;
let uploadReply: (path: string[]) => unknown;
let unmount: (() => Promise<void>) | null = null;

function route(key: string, r: Route) {
  routes.set(key, r);
}

function interview(count: number, answered: number[], over: Partial<Interview> = {}): Interview {
  return {
    interview_id: "iv-1",
    role: "Product designer",
    status: "in_progress",
    created_at: "2026-03-01T10:00:00Z",
    content_score: null,
    questions: Array.from({ length: count }, (_, i) => ({
      index: i + 1,
      text: `Question text ${i + 1}?`,
      answered: answered.includes(i + 1),
    })),
    answers: answered.map((index) => ({
      index,
      question: `Question text ${index}?`,
      transcript: `Answer ${index}`,
      feedback: { score: 7, overall_assessment: "Fine." },
    })),
    delivery: { status: "pending", scores: null },
    ...over,
  };
}

beforeEach(() => {
  routes = new Map();
  coach = {
    target: 3,
    log: [],
    activity: [],
    reports: [],
    levels: null,
    failed: false,
    signedOut: false,
    reload: vi.fn(async () => true),
    addRun: vi.fn(),
    open: vi.fn(),
    home: vi.fn(),
    openAccount: vi.fn(),
  };
  uploads = [];
  uploadReply = (path) => ({
    index: Number(path[3]),
    question: `Question text ${path[3]}?`,
    transcript: "I led the redesign.",
    feedback: {
      score: 8,
      overall_assessment: "Clear and concrete.",
      what_went_well: ["You named the outcome."],
      areas_for_improvement: [{ point: "Numbers", suggestion: "Say how much time it saved." }],
      suggested_improved_answer: "I led the redesign, which cut support tickets by a third.",
    },
  });
  bridge = new FakeBridge().install();
  bridge.answers.set("practice_call", async (args) => {
    const key = `${args.method} ${(args.path as string[]).join("/")}`;
    const r = routes.get(key);
    if (!r) throw `no route ${key}`;
    return r(args.body, args.query as Array<[string, string]> | null);
  });
  bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
  bridge.answers.set("practice_record_start", async () => null);
  bridge.answers.set("practice_record_stop", async () => 12.5);
  bridge.answers.set("practice_record_discard", async () => null);
  bridge.answers.set("practice_record_upload", async (args) => {
    uploads.push({ path: args.path as string[], headers: args.headers });
    return uploadReply(args.path as string[]);
  });
  route("GET interviews", () => ({ interviews: [] }));
});

afterEach(async () => {
  vi.useRealTimers();
  if (unmount) await unmount();
  unmount = null;
});

async function show(node: React.ReactNode) {
  const r = await render(
    <ToastProvider>
      <CoachTestFrame>{node}</CoachTestFrame>
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  return r.el;
}

async function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** Opens `iv` from the earlier interviews list. */
async function openFromList(iv: Interview) {
  route("GET interviews", () => ({
    interviews: [
      {
        interview_id: iv.interview_id,
        role: iv.role,
        status: iv.status,
        answered_count: iv.questions.filter((q) => q.answered).length,
        question_count: iv.questions.length,
        created_at: iv.created_at,
        content_score: iv.content_score ?? null,
      },
    ],
  }));
  let current = iv;
  route(`GET interviews/${iv.interview_id}`, () => current);
  const el = await show(<InterviewFlow />);
  await click(el.querySelector(".pr-iv-row"));
  await settle();
  return { el, set: (next: Interview) => (current = next) };
}

/** Records an answer and submits it. */
async function answer(el: HTMLElement) {
  await click(button(el, "Start recording"));
  await click(button(el, "Stop"));
  await click(button(el, "Submit answer"));
  await settle();
}

const shownQuestion = (el: HTMLElement) => el.querySelector(".pr-iv-count")?.textContent;

describe("interview setup", () => {
  it("keeps Start disabled for a blank role and sends the trimmed fields with a client reference", async () => {
    let sent: Record<string, unknown> | null = null;
    route("POST interviews", (body) => {
      sent = body as Record<string, unknown>;
      return interview(3, []);
    });
    const el = await show(<InterviewFlow />);
    const start = button(el, "Start interview")!;
    await typeInto(el.querySelector("input[placeholder='Product designer']")!, "   ");
    expect(start.disabled).toBe(true);
    await typeInto(el.querySelector("input[placeholder='Product designer']")!, "  Product designer ");
    await typeInto(el.querySelector("input[aria-label=Questions]")!, "12");
    await act(async () => {
      const select = el.querySelector<HTMLSelectElement>("select[aria-label=Language]")!;
      select.value = "hinglish";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(start.disabled).toBe(false);
    await click(start);
    await settle();
    expect(sent).toMatchObject({ role: "Product designer", question_count: 10, language: "hinglish" });
    expect(sent!).not.toHaveProperty("description");
    expect(String(sent!.client_ref)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(shownQuestion(el)).toBe("Question 1 of 3");
  });

  it("retries a failed start with the same client reference, and a changed field makes a new one", async () => {
    const refs: string[] = [];
    let fail = true;
    route("POST interviews", (body) => {
      refs.push((body as { client_ref: string }).client_ref);
      if (fail) throw "The platform is busy. Try again in a moment.";
      return interview(2, []);
    });
    const el = await show(<InterviewFlow />);
    await typeInto(el.querySelector("input[placeholder='Product designer']")!, "Nurse");
    await typeInto(el.querySelector("textarea")!, "Night shifts");
    expect(text(el)).toContain("12 / 4000");
    await click(button(el, "Start interview"));
    await settle();
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("The platform is busy. Try again in a moment.");
    await click(button(el, "Try again"));
    await settle();
    expect(refs).toHaveLength(2);
    expect(refs[1]).toBe(refs[0]);
    await typeInto(el.querySelector("input[placeholder='Product designer']")!, "Nurse manager");
    fail = false;
    await click(button(el, "Start interview"));
    await settle();
    expect(refs[2]).not.toBe(refs[0]);
    expect(shownQuestion(el)).toBe("Question 1 of 2");
  });

  it("lists earlier interviews and opens a finished one on its report", async () => {
    const done = interview(2, [1, 2], { status: "finished", content_score: 81.6, finished_at: "2026-03-02T10:00:00Z" });
    const { el } = await openFromList(done);
    expect(el.querySelector(".pr-iv-report h2")?.textContent).toBe("Product designer");
    expect(bridge.calls.find((c) => c.cmd === "practice_call")?.args.query).toEqual([["limit", "20"]]);
  });

  it("shows the list's states: rows with their badge and score, none, and a failed opening under the list", async () => {
    route("GET interviews", () => ({
      interviews: [
        { interview_id: "a", role: "Chef", status: "finished", answered_count: 3, question_count: 3, created_at: "2026-03-01T10:00:00Z", content_score: 72.4 },
        { interview_id: "b", role: "Pilot", status: "in_progress", answered_count: 1, question_count: 5, created_at: "2026-03-01T10:00:00Z", content_score: null },
      ],
    }));
    route("GET interviews/b", () => {
      throw "That interview is gone.";
    });
    const el = await show(<InterviewFlow />);
    const rows = [...el.querySelectorAll<HTMLButtonElement>(".pr-iv-row")];
    expect(rows.map((r) => r.querySelector(".ui-badge")?.textContent)).toEqual(["Finished", "In progress"]);
    expect(rows.map((r) => r.querySelector(".pr-iv-row-score")?.textContent)).toEqual(["72%", "—"]);
    expect(text(rows[1])).toContain("1 of 5 answered · ");
    await click(rows[1]);
    await settle();
    expect(el.querySelector(".pr-iv-earlier .ui-banner--danger")?.textContent).toContain("That interview is gone.");
    expect(rows.every((r) => !r.disabled)).toBe(true);
  });

  it("says so when there are no earlier interviews", async () => {
    const el = await show(<InterviewFlow />);
    expect(text(el)).toContain("No interviews yet.");
  });
});

describe("answering questions", () => {
  it("goes to the next open question after an answer and wraps to the first open one", async () => {
    // Questions 1 and 2 stay open; 3 is shown first after 1 and 2 are skipped.
    const { el } = await openFromList(interview(5, []));
    expect(shownQuestion(el)).toBe("Question 1 of 5");
    await click(el.querySelector("[aria-label='Question 3']"));
    await answer(el);
    expect(uploads[0]).toEqual({ path: ["interviews", "iv-1", "answers", "3"], headers: [] });
    expect(text(el)).toContain("8/10");
    expect(text(el)).toContain("Say how much time it saved.");
    expect(el.querySelector("[aria-label='Question 3, answered']")).not.toBeNull();
    await click(button(el, "Next question"));
    expect(shownQuestion(el)).toBe("Question 4 of 5");
    await answer(el);
    await click(button(el, "Next question"));
    await answer(el);
    await click(button(el, "Next question"));
    expect(shownQuestion(el)).toBe("Question 1 of 5");
  });

  it("opens a fully answered interview on question 1 with Finish as the primary action, and finishes at once", async () => {
    const { el } = await openFromList(interview(3, [1, 2, 3]));
    expect(shownQuestion(el)).toBe("Question 1 of 3");
    expect(button(el, "Next question")).toBeNull();
    const finish = button(el, "Finish interview")!;
    expect(finish.className).toContain("ui-btn--primary");
    route("POST interviews/iv-1/finish", () => interview(3, [1, 2, 3], { status: "finished", content_score: 64 }));
    await click(finish);
    await settle();
    expect(dialogTitled("Finish with 0 unanswered?")).toBeNull();
    expect(el.querySelector(".pr-iv-report")).not.toBeNull();
  });

  it("asks before finishing with unanswered questions and keeps the screen when finishing fails", async () => {
    const { el } = await openFromList(interview(4, [1, 2]));
    expect(shownQuestion(el)).toBe("Question 3 of 4");
    // Recorder idle and answers given: Finish is offered beside the recorder.
    const finish = button(el, "Finish interview")!;
    expect(finish.className).toContain("ui-btn--secondary");
    route("POST interviews/iv-1/finish", () => {
      throw "Couldn’t reach Tovira. Check your internet connection. (timed out)";
    });
    await click(finish);
    const dialog = dialogTitled("Finish with 2 unanswered?")!;
    expect(dialog.textContent).toContain("the content score only covers the answers you gave.");
    await click(button(dialog, "Finish"));
    await settle();
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("Couldn’t reach Tovira.");
    expect(shownQuestion(el)).toBe("Question 3 of 4");
  });

  it("keeps the recording after a failed upload, then Answer again shows the recorder anew", async () => {
    let fail = true;
    uploadReply = (path) => {
      if (fail) throw "The upload was too large.";
      return { index: Number(path[3]), question: "Q", transcript: "", feedback: null, feedback_error: "no_speech" };
    };
    const { el } = await openFromList(interview(2, []));
    await answer(el);
    expect(el.querySelector(".pr-recorder .ui-banner--danger")?.textContent).toBe("The upload was too large.");
    expect(button(el, "Submit answer")).not.toBeNull();
    expect(bridge.count("practice_record_discard")).toBe(0);
    fail = false;
    await click(button(el, "Submit answer"));
    await settle();
    expect(text(el)).toContain("Tovira didn’t hear anything. Record again.");
    await click(button(el, "Answer again"));
    await settle();
    expect(bridge.count("practice_record_discard")).toBe(1);
    expect(button(el, "Start recording")).not.toBeNull();
  });

  it("shows that a question is gone when the interview has none", async () => {
    const { el } = await openFromList(interview(0, []));
    expect(text(el)).toBe("That question is no longer part of this interview.");
  });
});

describe("the interview report", () => {
  it("asks again every 4 s while delivery is scored, stops on a failure and resumes on retry", async () => {
    vi.useFakeTimers();
    const replies: unknown[] = [
      interview(2, [1, 2], { status: "finished", delivery: { status: "running" } }),
      "fail",
      interview(2, [1, 2], {
        status: "finished",
        delivery: { status: "done", scores: { overall: 70, clarity: 81, expressiveness: 60, pacing: 55, pauses: null, fluency: 90 } },
      }),
    ];
    let asked = 0;
    route("GET interviews/iv-1", () => {
      const r = replies[asked++];
      if (r === "fail") throw "Couldn’t reach Tovira. Check your internet connection. (reset)";
      return r;
    });
    const el = await show(
      <InterviewReport interview={interview(2, [1, 2], { status: "finished", delivery: { status: "queued" } })} hideDelete />,
    );
    expect(text(el)).toContain("Scoring how you spoke…");
    await act(async () => vi.advanceTimersByTimeAsync(3900));
    expect(asked).toBe(0);
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(asked).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(asked).toBe(2);
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("(reset)");
    await act(async () => vi.advanceTimersByTimeAsync(12000));
    expect(asked).toBe(2);
    await click(button(el, "Try again"));
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(asked).toBe(3);
    expect(text(el)).not.toContain("Scoring how you spoke…");
    await act(async () => vi.advanceTimersByTimeAsync(20000));
    expect(asked).toBe(3);
    expect(button(el, "Delete interview")).toBeNull();
  });

  it("lists each answer with its score or feedback error and shows the new interview when it is given", async () => {
    const iv = interview(3, [1, 2], { status: "finished", delivery: { status: "too_short" } });
    iv.answers[1] = { index: 2, question: "Why us?", transcript: "  Because.  ", feedback: null, feedback_error: "llm_failed" };
    const r = await render(
      <ToastProvider>
        <CoachTestFrame>
          <InterviewReport interview={iv} hideDelete />
        </CoachTestFrame>
      </ToastProvider>,
    );
    unmount = r.unmount;
    const rows = [...r.el.querySelectorAll(".pr-iv-answer")].map((a) => a.textContent);
    expect(rows[0]).toContain("1. Question text 1?");
    expect(rows[0]).toContain("Score 7/10");
    expect(rows[1]).toContain("2. Why us?");
    expect(rows[1]).toContain("Feedback didn’t come through. Submit again to retry.");
    expect(text(r.el)).toContain("Answer for at least 10 seconds in total to get delivery scores.");
    await act(async () =>
      r.root.render(
        <ToastProvider>
          <CoachTestFrame>
            <InterviewReport interview={{ ...iv, role: "Chef", answers: [] }} hideDelete />
          </CoachTestFrame>
        </ToastProvider>,
      ),
    );
    expect(r.el.querySelector(".pr-iv-report h2")?.textContent).toBe("Chef");
    expect(r.el.querySelectorAll(".pr-iv-answer")).toHaveLength(0);
  });

  it("deletes after the confirmation and returns to setup; a failure offers Try again", async () => {
    let fail = true;
    route("DELETE interviews/iv-1", () => {
      if (fail) throw "The platform is busy. Try again in a moment.";
      return null;
    });
    const { el } = await openFromList(interview(1, [1], { status: "finished" }));
    await click(button(el, "Delete interview"));
    const dialog = dialogTitled("Delete this interview?")!;
    expect(dialog.textContent).toContain("This removes its answers and any recorded audio. This can’t be undone.");
    await click(button(dialog, "Delete"));
    await settle();
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("The platform is busy.");
    expect(el.querySelector(".pr-iv-report")).not.toBeNull();
    fail = false;
    await click(button(el, "Try again"));
    await settle();
    expect(button(el, "Start interview")).not.toBeNull();
  });
});
