// The coach's listening drill, speech and reports in Debian's Chromium against
// the real program (the headless harness with its scripted microphone) and
// the fake platform: a listening sample whose audio reaches the page through
// the platform's redirect to a second host, played to its end and quizzed; a
// talk recorded from the scripted microphone, uploaded with its headers,
// scored while the screen waits and reported; the reports list, a session's
// detail and its deletion. PNGs go to build/web-shots.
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
import { P, practiceRows, SAMPLE, scriptPractice, SESSION } from "./practiceSpeechProbe.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const pages = chromiumPages();

async function checkLayout(page, what) {
  const [faults, rows] = await page.evaluate(rowLayoutFaults, practiceRows(readableTitleWidth));
  assert.ok(rows > 0, `${what}: no rows`);
  assert.deepEqual(faults, [], what);
}

describe("listening, a recorded speech and the reports in the Practice coach", () => {
  let dir, platform, program, context, page, wav;

  before(async () => {
    dir = tempDir("kelvor-speech-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    await program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    wav = path.join(dir, "talk.wav");
    execFileSync("espeak-ng", ["-s", "160", "-w", wav, "My first job was at a bakery, and then everything changed."]);
    await scriptPractice(platform, new Date().toISOString());
    // The sample's audio: the platform answers with a redirect to another host.
    await platform.ask({ listening_sample: { id: SAMPLE, route: "absolute", ms: 1500 } });

    ({ context, page } = await openMainPage(pages, program));
    // The harness's simulated desktop does not yet count its scripted
    // microphone as allowed: until it does, the page hears that it is.
    await page.route("**/__invoke", async (route) => {
      const { cmd, args } = route.request().postDataJSON();
      if (cmd !== "get_permissions_status") return route.fallback();
      const answer = await program.call(cmd, args);
      const ok = "ok" in answer ? { ...answer.ok, microphone: "granted" } : null;
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(ok ? { ok } : { err: answer.err }) });
    });
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
    // The mode's label carries its icon over the radio: the label is what is clicked.
    await page.locator(".pg-mode", { has: page.getByRole("radio", { name: "Practice", exact: true }) }).click();
    await page.getByRole("button", { name: /^Listening, / }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("a listening sample: levels, its level's samples, the audio through the redirect played to its end, the quiz and the result", async () => {
    await page.getByRole("button", { name: /^Listening, / }).click();
    await page.getByRole("heading", { name: "Listening Practice", exact: true }).waitFor();
    await page.getByText("Level 1: First steps").waitFor();
    const locked = page.locator(".pr-level--locked");
    assert.equal(await locked.getAttribute("title"), "Pass 3 samples in First steps with 70% or more to open this level. (2 of 3 so far)");
    assert.equal(await page.locator(".pr-level").first().locator(".pr-level-line").textContent(), "2/3 completed");
    await checkLayout(page, "levels");
    await shotBothThemes(page, "practice-listening-levels");

    await page.locator(".pr-level").first().click();
    await page.getByRole("button", { name: `${"Announcements at a busy railway station on a Monday morning"}, best 50%` }).waitFor();
    assert.equal(await page.locator(".pr-sample-meta").first().textContent(), "#1 · 1m 4s");
    await checkLayout(page, "samples");
    await shotBothThemes(page, "practice-listening-samples");

    await page.getByRole("button", { name: /^Announcements at a busy railway station/ }).click();
    await page.getByRole("button", { name: "Play", exact: true }).waitFor();
    await page.waitForFunction(() => !document.querySelector("[aria-label=Play]")?.disabled);
    const audio = (await platform.ask({ practice_requests: true })).filter((r) => r.target === `${P}/listening/samples/${SAMPLE}/audio`);
    assert.equal(audio.length, 1, "the platform was asked for the sample's audio once");
    await checkLayout(page, "player");
    await page.getByRole("button", { name: "Replay", exact: true }).scrollIntoViewIfNeeded();
    await shotBothThemes(page, "practice-listening-player");

    await page.getByRole("button", { name: "Play", exact: true }).click();
    await page.getByRole("button", { name: "Start Quiz", exact: true }).waitFor({ timeout: 15000 });
    assert.equal(await page.getByRole("progressbar", { name: "Playback position" }).getAttribute("aria-valuenow"), "100");
    await page.getByRole("button", { name: "Start Quiz", exact: true }).click();

    await page.getByText("Question 1 of 2", { exact: true }).waitFor();
    await page.getByText("Platform 2", { exact: true }).click();
    await checkLayout(page, "quiz");
    await shotBothThemes(page, "practice-listening-quiz");
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByText("A signal fault", { exact: true }).click();
    await page.getByRole("button", { name: "Submit", exact: true }).click();

    await page.getByText("Level 2 is open.").waitFor();
    await page.getByText("Passed. Up from your best of 50%.").waitFor();
    await page.getByRole("button", { name: "Next sample", exact: true }).waitFor();
    const submitted = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "POST" && r.target === `${P}/listening/samples/${SAMPLE}/submit`);
    assert.deepEqual(submitted.map((r) => r.json), [
      { answers: [{ question_id: "q1", selected_option_index: 0 }, { question_id: "q2", selected_option_index: 0 }] },
    ]);
    // The dial counts up to the score.
    await page.locator(".pr-score-number", { hasText: /^100%$/ }).waitFor();
    await checkLayout(page, "result");
    await shotBothThemes(page, "practice-listening-result");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Speech, / }).waitFor();
  });

  test("a talk recorded from the microphone is uploaded with its headers, scored while the screen waits, and reported", async () => {
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Speech, / }).click();
    await page.getByRole("heading", { name: "Speech", exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue", exact: true }).isDisabled(), true);
    await page.getByPlaceholder("Your first job").fill("  Your first job ");
    await page.getByRole("combobox", { name: "Kind of speech" }).selectOption("persuasion");
    await checkLayout(page, "setup");
    await shotBothThemes(page, "practice-speech-setup");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Your first job", exact: true }).waitFor();

    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    const from = program.events.length;
    await page.getByRole("button", { name: "Start recording", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Recording" }).waitFor();
    // The level meter moves with the voice.
    await program.waitEvent("practice-level", { from, pred: (v) => v > 0.01 });
    await page.waitForFunction(() => parseFloat(document.querySelector(".pr-rec-level-fill")?.style.width ?? "0") > 0);
    await page.locator(".pr-rec-clock", { hasText: /^0:0[2-9]$/ }).waitFor({ timeout: 15000 });
    await checkLayout(page, "recording");
    await shotBothThemes(page, "practice-speech-recording");
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await page.getByText(/^0:0[2-9] recorded$/).waitFor();
    await shotBothThemes(page, "practice-speech-stopped");
    await page.getByRole("button", { name: "Get my scores", exact: true }).click();
    await page.getByText("Scoring your speech. This usually takes a minute or two.").waitFor();

    const uploads = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "POST" && r.target === `${P}/speech`);
    assert.equal(uploads.length, 1);
    assert.ok(uploads[0].bytes >= 44 + 2 * 16000 * 2, `the upload has ${uploads[0].bytes} bytes`);
    const h = uploads[0].headers;
    assert.equal(h["X-Practice-Type"], "impromptu");
    assert.equal(h["X-Language"], "en");
    assert.equal(h["X-Profile-Category"], "persuasion");
    assert.equal(h["X-Profile-Context"], '{"topic":"Your first job"}');
    assert.match(h["X-Client-Ref"], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(Date.now() - Date.parse(h["X-Recorded-At"]) < 120000, h["X-Recorded-At"]);
    await shotBothThemes(page, "practice-speech-scoring");

    // Asked every 3 s: queued once, then done.
    await page.getByRole("img", { name: "78% overall" }).waitFor({ timeout: 20000 });
    const asked = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "GET" && r.target === `${P}/speech/${SESSION}`);
    assert.equal(asked.length, 2);
    await page.getByText("Your voice stayed level through the story; lift it at the turn.").waitFor();
    await page.getByText("“and then everything changed” 0:03").waitFor();
    assert.deepEqual(await page.locator(".pr-sbar-value").allTextContents(), ["84", "61", "72", "—", "88"]);
    await page.locator(".pr-score-number", { hasText: /^78%$/ }).waitFor();
    await checkLayout(page, "report");
    await shotBothThemes(page, "practice-speech-report");
    await page.locator(".pr-coaching").scrollIntoViewIfNeeded();
    await shotBothThemes(page, "practice-speech-report-end");

    await page.getByRole("button", { name: "Done", exact: true }).click();
    await page.getByRole("button", { name: /^Speech, / }).waitFor();
  });

  test("reports: the merged list newest first, the recent activity, a session's detail and its deletion", async () => {
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "All reports", exact: true }).click();
    await page.getByRole("heading", { name: "Reports", exact: true }).waitFor();
    await page.getByText("3 sessions · average 71").waitFor();
    assert.deepEqual(await page.locator(".pr-report-list .pr-row-title").allTextContents(), [
      "Your first job",
      "Product designer",
      "A book that stayed with you, and why it still matters to me",
    ]);
    await page.getByRole("heading", { name: "Recent activity" }).waitFor();
    await checkLayout(page, "reports");
    await shotBothThemes(page, "practice-reports");
    await page.getByRole("heading", { name: "Recent activity" }).scrollIntoViewIfNeeded();
    await shotBothThemes(page, "practice-reports-activity");

    await page.locator(".pr-report-list .pr-row").first().click();
    await page.getByRole("button", { name: "← Reports", exact: true }).waitFor();
    await page.getByRole("img", { name: "78% overall" }).waitFor();
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByText("Delete this session?").waitFor();
    await shotBothThemes(page, "practice-report-delete");
    await dialog.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("radiogroup", { name: "Report type" }).waitFor();
    const deleted = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "DELETE");
    assert.deepEqual(deleted.map((r) => r.target), [`${P}/speech/${SESSION}`]);
  });
});
