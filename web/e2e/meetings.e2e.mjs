// The Meetings screen in Debian's Chromium against the real program (the
// headless harness with its scripted microphone and system audio, and its
// launcher that only reports) and the fake platform: the past meetings the
// program finds in its meetings folder, a meeting's cloud transcript with its
// speakers and its notes, the folder opened, a deletion, and a recording from
// its start to the platform's transcript merged into it, with a deletion of
// the meeting being recorded refused. PNGs go to build/web-shots.
import assert from "node:assert/strict";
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

const pages = chromiumPages();
const heading = (page, name, level = 1) => page.getByRole("heading", { name, exact: true, level });
const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });

const two = (n) => String(n).padStart(2, "0");
/** A local time as the session file writes it. */
const localIso = (d) =>
  `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
/** The recorder's own title of a meeting started at `d`. */
const defaultTitle = (d) => `Meeting — ${localIso(d).slice(0, 16).replace("T", " ")}`;
const daysAgo = (days, hour, minute) => {
  const d = new Date();
  d.setDate(d.getDate() - days);
  d.setHours(hour, minute, 0, 0);
  return d;
};

function meetingsDir(home) {
  return path.join(home, "Library/Application Support/kelvor-voice-agent/logs/meetings");
}

/** Writes a session file as the recorder leaves it (owner-only, like its own). */
function writeSession(home, session) {
  const dir = meetingsDir(home);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, `${session.id}.json`), JSON.stringify(session, null, 2), { mode: 0o600 });
}

const LAUNCH = "mtg-" + "a1".repeat(16);
const REVIEW = "mtg-" + "b2".repeat(16);
const OLDER = "mtg-" + "c3".repeat(16);

function seedMeetings(home) {
  const launchAt = daysAgo(2, 9, 30);
  writeSession(home, {
    id: LAUNCH,
    title: defaultTitle(launchAt),
    startedAt: localIso(launchAt),
    endedAt: localIso(new Date(launchAt.getTime() + 25 * 60000)),
    status: "finalized",
    sources: { mic: true, system: true },
    segments: [
      { seq: 0, source: "mic", startMs: 1200, endMs: 4200, text: "Morning. Let’s go through the launch plan." },
      { seq: 1, source: "system", startMs: 5000, endMs: 9000, text: "The build is ready for Friday afternoon, all tests green." },
      { seq: 2, source: "system", startMs: 64000, endMs: 68000, text: "Marketing needs the copy by Wednesday." },
    ],
    droppedFrames: 0,
    cloud: {
      state: "done",
      meetingId: "rm-seeded",
      uploaded: 2,
      total: 2,
      transcript: [
        { source: "mic", speaker: "S1", label: "Speaker 1", role: "local", startMs: 1200, endMs: 4200, text: "Morning. Let’s go through the launch plan." },
        { source: "system", speaker: "S2", label: "Speaker 2", startMs: 5000, endMs: 9000, text: "The build is ready for Friday afternoon, all tests green." },
        // The call's sound heard again by the microphone: not a line of its own.
        { source: "mic", speaker: "S1", label: "Speaker 1", role: "local", startMs: 6000, endMs: 10000, text: "the build is ready for Friday afternoon" },
        { source: "system", speaker: "S3", label: "Speaker 3", startMs: 64000, endMs: 68000, text: "Marketing needs the copy by Wednesday." },
      ],
      speakers: [
        { id: "S1", source: "mic", label: "Speaker 1", role: "local", talkS: 31 },
        { id: "S2", source: "system", label: "Speaker 2", talkS: 12 },
        { id: "S3", source: "system", label: "Speaker 3", talkS: 9 },
      ],
      primarySpeaker: { speaker: "S1", label: "Speaker 1", method: "match", confidence: 0.93, voiceprintUpdated: false },
      notes: {
        summary: "The team agreed to launch on Friday once the copy is in.",
        keyPoints: ["The build is ready and its tests pass.", "Marketing still needs the launch copy."],
        decisions: ["Launch on Friday afternoon."],
        actionItems: [
          { task: "Send the release notes", owner: "Speaker 1", due: "Thursday" },
          { task: "Write the launch copy", owner: "Speaker 3" },
          { task: "Book the launch call" },
        ],
        openQuestions: ["Who announces it on social media?"],
      },
    },
  });
  const reviewAt = daysAgo(10, 14, 0);
  writeSession(home, {
    id: REVIEW,
    title: "Design review",
    startedAt: localIso(reviewAt),
    endedAt: localIso(new Date(reviewAt.getTime() + 40 * 60000)),
    status: "finalized",
    sources: { mic: true, system: false, systemReason: "system audio was not requested" },
    segments: [{ seq: 0, source: "mic", startMs: 500, endMs: 3000, text: "The new header works on small windows." }],
    droppedFrames: 0,
    cloud: { state: "failed", uploaded: 1, total: 1, error: "platform 500" },
  });
  const olderAt = daysAgo(20, 16, 45);
  writeSession(home, {
    id: OLDER,
    title: defaultTitle(olderAt),
    startedAt: localIso(olderAt),
    endedAt: localIso(new Date(olderAt.getTime() + 5 * 60000)),
    status: "finalized",
    sources: { mic: true, system: true },
    segments: [
      { seq: 0, source: "mic", startMs: 0, endMs: 2000, text: "Can you hear me?" },
      { seq: 1, source: "system", startMs: 2500, endMs: 4000, text: "Yes, loud and clear." },
    ],
    droppedFrames: 0,
  });
}

/** The Meetings screen's rows, for `rowLayoutFaults`. */
const meetingsRows = {
  root: ".mtg",
  rows: ".card-row, .mtg-option, .mtg-live-row, .mtg-head-row, .mtg-line",
  titles: ".card-title, .mtg-option-label",
  scrollers: [".mtg-scroll"],
  minTitle: readableTitleWidth,
};

/** Runs in the page: the Meetings screen's switches that are not at their option's right. */
function switchFaults() {
  const faults = [];
  const root = document.querySelector(".mtg");
  if (!root) return faults;
  // Each switch stands level with its option's label, at the right.
  for (const option of root.querySelectorAll(".mtg-option")) {
    const sw = option.querySelector("[role=switch]").getBoundingClientRect();
    const box = option.getBoundingClientRect();
    if (Math.abs(sw.right - box.right) > 1) faults.push(`the switch of ${option.textContent.slice(0, 30)} is not at the right`);
  }
  return faults;
}

/** Scrolls the block headed `name` to the top of the screen. */
async function showBlock(page, name) {
  await page.evaluate((n) => {
    const h = [...document.querySelectorAll(".mtg-head")].find((e) => e.textContent.trim() === n);
    h.closest(".mtg-block").scrollIntoView({ block: "start" });
  }, name);
  await page.waitForTimeout(100);
}

async function checkLayout(page, what) {
  const [rowFaults, rows] = await page.evaluate(rowLayoutFaults, meetingsRows);
  const faults = [...rowFaults, ...(await page.evaluate(switchFaults))];
  assert.ok(rows > 0, `${what}: no rows`);
  assert.deepEqual(faults, [], what);
}

describe("the Meetings screen, reached from Home", () => {
  let dir, home, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-meetings-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    home = path.join(dir, "home");
    fs.mkdirSync(home);
    seedMeetings(home);
    program = Program.start(home, platform, {
      KELVOR_HARNESS_MIC: "scripted",
      KELVOR_HARNESS_SYSTEM_AUDIO: "scripted",
      KELVOR_HARNESS_LAUNCHER: "record",
    });
    await program.ready;
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    ({ context, page } = await openMainPage(pages, program));
    await heading(page, "Talk while you work.").waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const rowTitles = () => page.locator(".mtg-rows .card-title").allTextContents();

  test("Home's Meetings opens the past meetings, newest first, with their chips", async () => {
    await page.getByRole("button", { name: "Meetings", exact: true }).click();
    await heading(page, "Meetings").waitFor();
    await page.locator(".mtg-rows .card-row").nth(2).waitFor();
    const titles = await rowTitles();
    assert.match(titles[0], /^Meeting · (Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day, 9:30\sAM$/);
    assert.equal(titles[1], "Design review");
    assert.match(titles[2], /^Meeting · \w{3}, \w{3} \d{1,2}, \d{4}, 4:45\sPM$/);
    const chips = await page
      .locator(".mtg-rows .card-row")
      .evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll(".ui-chip")].map((c) => c.textContent)));
    assert.deepEqual(chips, [["3 lines", "With system audio", "notes"], ["1 line", "no notes"], ["2 lines", "With system audio"]]);
    // The start block: the switch follows what this computer can record.
    const remote = page.getByRole("switch", { name: "Remote participants" });
    assert.equal(await remote.getAttribute("aria-checked"), "true");
    assert.equal(await remote.isDisabled(), false);
    await checkLayout(page, "the list");
    await shotBothThemes(page, "meetings-start");
    await showBlock(page, "Past meetings");
    await shotBothThemes(page, "meetings-list");
  });

  test("a meeting opens with its cloud transcript, who said what, and its notes", async () => {
    await page.locator(".mtg-rows .card-row").first().locator(".card-row-main").click();
    await page.locator(".mtg-lines--cloud li").first().waitFor();
    const lines = await page
      .locator(".mtg-lines--cloud li")
      .evaluateAll((lis) => lis.map((li) => [li.querySelector(".mtg-at").textContent, li.querySelector(".mtg-speaker").textContent, li.querySelector(".mtg-text").textContent]));
    // The microphone's echo of the call is not a line of its own.
    assert.deepEqual(lines, [
      ["00:01", "You", "Morning. Let’s go through the launch plan."],
      ["00:05", "Person 1 in the call", "The build is ready for Friday afternoon, all tests green."],
      ["01:04", "Person 2 in the call", "Marketing needs the copy by Wednesday."],
    ]);
    assert.equal(await page.locator(".mtg-rows .card-row").first().evaluate((r) => r.classList.contains("card-row--active")), true);
    assert.equal(await page.getByText("Tovira guessed which voice is yours.").count(), 0);
    const sections = await page.locator(".mtg-section").evaluateAll((s) =>
      s.map((x) => [x.querySelector(".mtg-section-head").textContent, [...x.querySelectorAll("p, li")].map((i) => i.textContent)]),
    );
    assert.deepEqual(sections, [
      ["Summary", ["The team agreed to launch on Friday once the copy is in."]],
      ["Key points", ["The build is ready and its tests pass.", "Marketing still needs the launch copy."]],
      ["Decisions", ["Launch on Friday afternoon."]],
      [
        "Action items",
        ["Send the release notes (You, Thursday)", "Write the launch copy (Person 2 in the call)", "Book the launch call"],
      ],
      ["Open questions", ["Who announces it on social media?"]],
    ]);
    // The section headings are the small upper-case kind.
    assert.equal(await page.locator(".mtg-section-head").first().evaluate((h) => getComputedStyle(h).textTransform), "uppercase");
    await checkLayout(page, "an open meeting");
    await showBlock(page, "Transcript");
    await shotBothThemes(page, "meetings-transcript");
    await showBlock(page, "Notes");
    await shotBothThemes(page, "meetings-notes");

    // A meeting whose notes failed says so.
    await page.locator(".mtg-rows .card-row").nth(1).locator(".card-row-main").click();
    await page.getByText("Notes couldn’t be prepared for this meeting.").waitFor();
    await page.getByText("The recording is saved on this computer.").waitFor();
    assert.equal(await page.locator(".mtg-meeting-title").textContent(), "Design review");
    assert.deepEqual(await page.locator(".mtg-lines--live .mtg-text").allTextContents(), ["The new header works on small windows."]);
  });

  test("Show in Files opens the meetings folder", async () => {
    const from = program.events.length;
    await showBlock(page, "Past meetings");
    await page.getByRole("button", { name: "Show in Files", exact: true }).click();
    const opened = await program.waitEvent("harness-opened", { from, ms: 10000 });
    assert.equal(path.resolve(opened), path.resolve(meetingsDir(home)));
  });

  test("Delete asks first, then the meeting and its file are gone", async () => {
    const row = page.locator(".mtg-rows .card-row", { hasText: "Design review" });
    await row.hover();
    const del = row.getByRole("button", { name: "Delete Design review" });
    // Shown while its row is hovered (after its short fade).
    await page.waitForFunction((b) => getComputedStyle(b).opacity === "1", await del.elementHandle(), { timeout: 2000 });
    await del.click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByText("Delete this meeting?").waitFor();
    assert.equal(await dialog.locator(".ui-dialog-body").textContent(), "“Design review”, its recording, transcript and notes will be deleted.");
    // Escape closes the question and leaves the screen where it was.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" }).catch(() => {});
    assert.equal(await page.locator("dialog[open]").count(), 0);
    await heading(page, "Meetings").waitFor();
    assert.ok(fs.existsSync(path.join(meetingsDir(home), `${REVIEW}.json`)));

    await row.hover();
    await del.click();
    await page.locator("dialog[open]").getByRole("button", { name: "Delete", exact: true }).click();
    await page.locator(".mtg-rows .card-row", { hasText: "Design review" }).waitFor({ state: "detached" });
    assert.equal((await rowTitles()).length, 2);
    assert.equal(fs.existsSync(path.join(meetingsDir(home), `${REVIEW}.json`)), false);
    // The meeting that was shown is shown no more.
    assert.equal(await page.locator(".mtg-meeting-title").count(), 0);
  });

  test("a recording: the consent question, the live block, its deletion refused, the stop, then the platform's transcript", async () => {
    // What the platform answers for every meeting that ends.
    await platform.ask({
      meetings_result: {
        transcript: [
          { source: "mic", speaker: "A", label: "Speaker A", start_ms: 0, end_ms: 2000, text: "Quick check before the demo." },
          { source: "system", speaker: "B", label: "Speaker B", start_ms: 2500, end_ms: 4000, text: "All good on my side." },
        ],
        speakers: [
          { id: "A", source: "mic", label: "Speaker A", talk_s: 2 },
          { id: "B", source: "system", label: "Speaker B", talk_s: 1.5 },
        ],
        notes: { summary: "A short check before the demo.", action_items: [{ task: "Start the demo", owner: "Speaker A" }] },
      },
    });
    await page.evaluate(() => document.querySelector(".mtg-scroll").scrollTo(0, 0));
    await page.getByRole("button", { name: "Start recording", exact: true }).click();
    // The voice profile was never chosen: the question comes first.
    const question = page.locator("dialog[open]");
    await question.getByText("Recognise your voice in meetings?").waitFor();
    await shotBothThemes(page, "meetings-consent");
    await question.getByRole("button", { name: "Allow", exact: true }).click();
    await page.getByRole("button", { name: "Stop and save", exact: true }).waitFor();
    await page.getByText(/^Recording · 00:0\d$/).waitFor();
    await page.getByText("Microphone on · System audio on").waitFor();
    await page.getByText("Listening… Words appear a few seconds after they’re said.").waitFor();
    // The answer is stored at the platform meanwhile; the switch follows once it is.
    await page.getByRole("switch", { name: "Recognise my voice in meetings", checked: true }).waitFor();
    // The clock runs.
    await page.getByText(/^Recording · 00:0[2-9]$/).waitFor({ timeout: 10000 });
    await checkLayout(page, "recording");
    await shotBothThemes(page, "meetings-recording");

    // Back to Home and in again: the meeting being recorded is listed, and cannot be deleted.
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await heading(page, "Talk while you work.").waitFor();
    await page.getByRole("button", { name: "Meetings", exact: true }).click();
    await page.getByRole("button", { name: "Stop and save", exact: true }).waitFor();
    const running = page.locator(".mtg-rows .card-row", { has: page.locator(".ui-chip", { hasText: /^recording$/ }) });
    await running.waitFor();
    const runningTitle = await running.locator(".card-title").textContent();
    await running.hover();
    await running.getByRole("button", { name: `Delete ${runningTitle}` }).click();
    await page.locator("dialog[open]").getByRole("button", { name: "Delete", exact: true }).click();
    await toast(page, "stop the meeting before deleting it").waitFor();
    await page.getByRole("button", { name: "Stop and save", exact: true }).waitFor();

    // The stop shows the finished meeting at once, selected.
    await page.waitForTimeout(1500);
    await page.getByRole("button", { name: "Stop and save", exact: true }).click();
    await page.getByRole("button", { name: "Start recording", exact: true }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator(".mtg-meeting-title").textContent(), runningTitle);
    const active = page.locator(".mtg-rows .card-row--active .card-title");
    await active.waitFor();
    assert.equal(await active.textContent(), runningTitle);

    // The platform's result comes in through the upload, in place.
    await page.locator(".mtg-lines--cloud li").first().waitFor({ timeout: 120000 });
    const lines = await page
      .locator(".mtg-lines--cloud li")
      .evaluateAll((lis) => lis.map((li) => [li.querySelector(".mtg-speaker").textContent, li.querySelector(".mtg-text").textContent]));
    assert.deepEqual(lines, [
      ["You", "Quick check before the demo."],
      ["Others in the call", "All good on my side."],
    ]);
    // No primary speaker named: nothing to guess about.
    assert.equal(await page.getByText("Tovira guessed which voice is yours.").count(), 0);
    await page.getByText("Start the demo (You)").waitFor();
    const chip = page.locator(".mtg-rows .card-row--active .ui-chip", { hasText: /^notes$/ });
    await chip.waitFor();
    await checkLayout(page, "a finished recording");
    await toast(page, "stop the meeting before deleting it").waitFor({ state: "detached", timeout: 10000 });
    await showBlock(page, "Transcript");
    await shotBothThemes(page, "meetings-finished");
  });
});
