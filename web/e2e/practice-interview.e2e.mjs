// The coach's interview in Debian's Chromium against the real program (the
// headless harness with its scripted microphone) and the fake platform: an
// interview started from the setup, each question answered out loud, the
// recording uploaded and its feedback shown, the interview finished with the
// delivery scores arriving while the report waits, then deleted; and a
// finished interview reopened from the earlier list. PNGs go to build/web-shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  chromiumPages,
  FakePlatform,
  openMainPage,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";
const ID = "iv-e2e-1";
const P = "/v1/practice";

const pages = chromiumPages();

const questions = [
  "Tell me about a design you are proud of.",
  "How do you handle feedback you disagree with?",
  "Why do you want this role?",
];

function interview(answered, over = {}) {
  return {
    interview_id: ID,
    role: "Product designer",
    status: "in_progress",
    created_at: new Date().toISOString(),
    content_score: null,
    questions: questions.map((text, i) => ({ index: i + 1, text, answered: answered.includes(i + 1) })),
    answers: answered.map((i) => answerOf(i)),
    delivery: { status: "pending", scores: null },
    ...over,
  };
}

function answerOf(index) {
  if (index === 2)
    return { index, question: questions[index - 1], transcript: "", feedback: null, feedback_error: "no_speech" };
  return {
    index,
    question: questions[index - 1],
    transcript: "I led the redesign of our onboarding, and sign-ups rose by a fifth.",
    feedback: {
      score: 8,
      overall_assessment: "A clear story with a concrete result.",
      what_went_well: ["You named the outcome.", "You kept it short."],
      areas_for_improvement: [{ point: "Your own part", suggestion: "Say which decisions were yours." }],
      suggested_improved_answer: "I led the onboarding redesign: I ran the interviews and chose the flow.",
    },
  };
}

const ok = (json) => ({ status: 200, json });

/** The interview screen's rows, for `rowLayoutFaults`. */
const interviewRows = {
  root: ".pr-iv",
  rows: ".pr-iv-row, .pr-iv-answer, .pr-iv-dots, .pr-iv-actions, .pr-iv-field, .pr-iv-lead",
  titles: ".pr-iv-row-title, .pr-iv-answer-title, .pr-iv-lead-title",
  sidewaysIn: ".pr-iv, .pr-iv *",
  sidewaysExcept: "input, textarea, select, .pr-iv-row-title",
  minTitle: readableTitleWidth,
};

async function checkLayout(page, what) {
  const [faults, rows] = await page.evaluate(rowLayoutFaults, interviewRows);
  assert.ok(rows > 0, `${what}: no rows`);
  assert.deepEqual(faults, [], what);
}

describe("an interview in the Practice coach, answered out loud", () => {
  let dir, platform, program, context, page, wav;
  const script = (method, route, replies) => platform.ask({ practice: { method, path: `${P}/${route}`, replies } });

  before(async () => {
    dir = tempDir("kelvor-interview-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    await program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    wav = path.join(dir, "answer.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, "I led the redesign of our onboarding, and sign-ups rose by a fifth."]);

    // The hub's data, so that the goal card can show after the finish.
    await script("GET", "activity", [ok({ items: [] })]);
    await script("GET", "reports", [ok({ speech: [], interview: [] })]);
    await script("GET", "listening/levels", [ok({ levels: [], unlock_rule: { completions: 3, min_score: 60 } })]);
    await script("GET", "interviews", [ok({ interviews: [] })]);
    await script("POST", "interviews", [ok(interview([]))]);
    for (const i of [1, 2, 3]) await script("POST", `interviews/${ID}/answers/${i}`, [ok(answerOf(i))]);

    ({ context, page } = await openMainPage(pages, program));
    // The harness's simulated desktop does not count its scripted microphone
    // as allowed: the page hears that it is.
    await page.route("**/__invoke", async (route) => {
      const { cmd, args } = route.request().postDataJSON();
      if (cmd !== "get_permissions_status") return route.fallback();
      const answer = await program.call(cmd, args);
      const granted = "ok" in answer ? { ...answer.ok, microphone: "granted" } : null;
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(granted ? { ok: granted } : { err: answer.err }) });
    });
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
    // The mode's label carries its icon over the radio: the label is what is clicked.
    await page.locator(".pg-mode", { has: page.getByRole("radio", { name: "Practice", exact: true }) }).click();
    await page.getByRole("button", { name: /^Interview, / }).click();
    await page.getByRole("heading", { name: "Interview", exact: true }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  /** Records the scripted answer on the question shown and submits it. */
  async function answerAloud() {
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    await page.getByRole("button", { name: "Start recording", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Recording" }).waitFor();
    await page.locator(".pr-rec-clock", { hasText: /^0:0[2-9]$/ }).waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByRole("button", { name: "Submit answer", exact: true }).click();
    await page.getByRole("button", { name: "Answer again", exact: true }).waitFor({ timeout: 30000 });
  }

  test("the setup starts an interview with the role, and each answer is uploaded and gets its feedback", async () => {
    await page.getByText("No interviews yet.").waitFor();
    await page.getByPlaceholder("Product designer").fill("  Product designer ");
    await page.locator("textarea.pr-iv-textarea").fill("A remote team building tools for nurses.");
    await page.getByRole("spinbutton", { name: "Questions" }).fill("3");
    await page.getByRole("combobox", { name: "Language" }).selectOption("hinglish");
    await checkLayout(page, "setup");
    await shotBothThemes(page, "interview-setup");
    await page.getByRole("button", { name: "Start interview", exact: true }).click();
    await page.getByText("Question 1 of 3", { exact: true }).waitFor();

    const started = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "POST" && r.target === `${P}/interviews`);
    assert.equal(started.length, 1);
    const body = started[0].json;
    assert.deepEqual(
      { role: body.role, question_count: body.question_count, language: body.language, description: body.description },
      { role: "Product designer", question_count: 3, language: "hinglish", description: "A remote team building tools for nurses." },
    );
    assert.match(body.client_ref, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    await page.getByRole("heading", { name: questions[0] }).waitFor();
    await checkLayout(page, "question");
    await shotBothThemes(page, "interview-question");
    await answerAloud();
    await page.getByText("8/10", { exact: true }).waitFor();
    await page.getByText("Say which decisions were yours.").waitFor();
    await page.getByRole("button", { name: "Question 1, answered" }).waitFor();
    await checkLayout(page, "feedback");
    await shotBothThemes(page, "interview-feedback");

    const uploads = (await platform.ask({ practice_requests: true })).filter((r) => r.target === `${P}/interviews/${ID}/answers/1`);
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].method, "POST");
    // A WAV of the answer: 16 kHz mono 16-bit, two seconds or more of it; no practice headers.
    assert.ok(uploads[0].bytes >= 44 + 2 * 16000 * 2, `the upload has ${uploads[0].bytes} bytes`);
    assert.deepEqual(uploads[0].headers, {});

    await page.getByRole("button", { name: "Next question", exact: true }).click();
    await page.getByText("Question 2 of 3", { exact: true }).waitFor();
    await answerAloud();
    await page.getByText("Tovira didn’t hear anything. Record again.").waitFor();
  });

  test("finishing with a question open asks first; the report waits for the delivery scores, then deletes", async () => {
    await script("POST", `interviews/${ID}/finish`, [
      ok(interview([1, 2], { status: "finished", content_score: 74, delivery: { status: "running", scores: null } })),
    ]);
    const done = interview([1, 2], {
      status: "finished",
      content_score: 74,
      finished_at: new Date().toISOString(),
      delivery: { status: "done", scores: { overall: 71, clarity: 80, expressiveness: 62, pacing: 68, pauses: 55, fluency: 77 } },
    });
    await script("GET", `interviews/${ID}`, [ok(interview([1, 2], { status: "finished", content_score: 74, delivery: { status: "running" } })), ok(done)]);

    await page.getByRole("button", { name: "Finish interview", exact: true }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByText("Finish with 1 unanswered?").waitFor();
    await shotBothThemes(page, "interview-finish-question");
    await dialog.getByRole("button", { name: "Finish", exact: true }).click();

    await page.getByRole("heading", { name: "Product designer", exact: true }).waitFor();
    await page.getByText("Scoring how you spoke…").waitFor();
    // Asked again every 4 s: running once more, then done.
    await page.getByText("Scoring how you spoke…").waitFor({ state: "detached", timeout: 20000 });
    const asked = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "GET" && r.target === `${P}/interviews/${ID}`);
    assert.equal(asked.length, 2);
    await page.getByText("Score 8/10").waitFor();
    await page.getByText("1. Tell me about a design you are proud of.").waitFor();
    await checkLayout(page, "report");
    await shotBothThemes(page, "interview-report");

    await script("DELETE", `interviews/${ID}`, [{ status: 204, text: "" }]);
    await page.getByRole("button", { name: "Delete interview", exact: true }).click();
    const confirm = page.locator("dialog[open]");
    await confirm.getByText("Delete this interview?").waitFor();
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("button", { name: "Start interview", exact: true }).waitFor();
    const deleted = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "DELETE");
    assert.deepEqual(deleted.map((r) => r.target), [`${P}/interviews/${ID}`]);
  });

  test("a finished interview reopened from the earlier list goes straight to its report", async () => {
    await script("GET", "interviews", [
      ok({
        interviews: [
          { interview_id: "iv-old", role: "Nurse manager", status: "finished", answered_count: 2, question_count: 2, created_at: "2026-03-01T10:00:00Z", content_score: 66.4 },
        ],
      }),
    ]);
    const old = {
      ...interview([1, 3], { status: "finished", content_score: 66.4, delivery: { status: "too_short", scores: null } }),
      interview_id: "iv-old",
      role: "Nurse manager",
    };
    await script("GET", "interviews/iv-old", [ok(old)]);
    // Back to the hub and in again: the list loads afresh.
    await page.getByRole("button", { name: "← Practice" }).click();
    await page.getByRole("button", { name: /^Interview, / }).click();
    const row = page.locator(".pr-iv-row", { hasText: "Nurse manager" });
    await row.waitFor();
    assert.match(await row.textContent(), /2 of 2 answered · .*Finished66%/);
    await checkLayout(page, "earlier list");
    await shotBothThemes(page, "interview-earlier");
    await row.click();
    await page.getByRole("heading", { name: "Nurse manager", exact: true }).waitFor();
    await page.getByText("Answer for at least 10 seconds in total to get delivery scores.").waitFor();
  });
});
