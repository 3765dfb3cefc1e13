// The meeting helper window's page in Debian's Chromium against the real
// program (the headless harness with its scripted microphone and system
// audio, the on-device engine being the fake whisper.cpp server) and the fake
// platform, whose suggest route is scripted: the mic starts the listener, a
// transcribed line brings suggestions, a click copies one, Compact, Escape
// and the tab switch the window's form, Close closes it. The page's commands
// reach the program as the helper window's own. PNGs go to build/web-shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { build, chromiumPages, FakePlatform, Program, shotBothThemes, signInWithSetupDone, tempDir } from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "ines@example.com";
/** The helper window's normal and compact sizes. */
const normalSize = { width: 360, height: 520 };
const compactSize = { width: 260, height: 64 };

const HEARD = "We should ship the release on Friday afternoon.";
const REPLY = {
  suggestions: [
    { id: "sg-1", kind: "ask", text: "Ask who signs off the release before Friday." },
    { id: "sg-2", kind: "Say ", text: "  Say the budget is 8% under plan.  " },
    { id: "sg-3", kind: "point", text: "Point out that the beta feedback still needs an owner." },
    { id: "sg-4", kind: "tip", text: "A kind the page never sees." },
  ],
  topic: "  Release planning ",
};

const pages = chromiumPages();

/** The harness's record of the helper window (null when there is none); its answer line is keyed "window". */
function inspectHelper(program) {
  return new Promise((resolve) => {
    program.lineWaiters.push({ key: "window", resolve: (msg) => resolve(msg.window) });
    program.send({ inspect: "helper" });
  });
}

/**
 * A browser page at the helper window's size on helper.html, whose commands
 * go to `program` as the helper window's (the rig's page server calls as the
 * main window, which is not granted them).
 */
async function openHelperPage(program) {
  const context = await pages.browser.newContext({ viewport: normalSize });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.route("**/__invoke", async (route) => {
    const { cmd, args } = route.request().postDataJSON();
    const answer = await program.call(cmd, args, "helper");
    await route.fulfill({
      contentType: "application/json",
      body: JSON.stringify("err" in answer ? { err: answer.err } : { ok: answer.ok ?? null }),
    });
  });
  await page.goto(pages.server.url.replace(/index\.html$/, "helper.html"));
  return { context, page };
}

describe("meeting helper page", () => {
  let dir, platform, program, context, page;

  before(async () => {
    dir = tempDir("kelvor-helper-e2e-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    await platform.ask({ helper_suggest: { status: 200, body: REPLY } });
    const home = path.join(dir, "home");
    // Every segment the on-device engine hears reads as one sentence.
    const models = path.join(home, "Library/Application Support/kelvor-voice-agent/models");
    fs.mkdirSync(models, { recursive: true });
    fs.writeFileSync(path.join(models, "ggml-base.bin"), `text=${HEARD}\n`);
    program = Program.start(home, platform, {
      KELVOR_HARNESS_MIC: "scripted",
      KELVOR_HARNESS_SYSTEM_AUDIO: "scripted",
      WHISPER_CPP_PATH: path.join(build, "tests/fakes/whisper-server"),
    });
    await program.ready;
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    pages.server.program = program;
    const opened = await program.call("helper_open");
    assert.ok("ok" in opened, JSON.stringify(opened));
    ({ context, page } = await openHelperPage(program));
  });

  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("opens paused with the mic off and its notes kept in a helper session", async () => {
    const mic = page.getByRole("button", { name: "Turn the mic on" });
    await mic.waitFor();
    assert.equal(await page.title(), "Meeting helper");
    assert.equal(await mic.getAttribute("aria-pressed"), "false");
    // The native side says suggestions can be asked for: the mic is usable.
    await page.waitForFunction(() => !document.querySelector(".hp-mic").disabled);
    assert.equal(await page.locator(".hp-status").textContent(), "Paused");
    assert.equal(await page.locator(".hp-empty").textContent(), "Turn on the mic and suggestions will show here.");
    await page.getByLabel("Notes").fill("Agenda: release date\nGoal: an owner for the beta feedback");
    const session = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvor.helper.session")));
    assert.match(session.id, /^hs_[0-9a-f]{32}$/);
    assert.equal(session.notes, "Agenda: release date\nGoal: an owner for the beta feedback");
    await shotBothThemes(page, "helper-empty");
  });

  test("the mic starts the listener; a transcribed line brings suggestions that show and copy", async () => {
    const wav = path.join(dir, "speech.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, HEARD]);
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    const from = program.events.length;
    await page.getByRole("button", { name: "Turn the mic on" }).click();
    const listening = await program.waitEvent("helper-listening", { from, pred: (p) => p.listening === true });
    await page.locator(".hp-live").waitFor();
    assert.equal(await page.locator(".hp-live").textContent(), "Mic on");
    assert.equal(await page.locator(".hp-mic").getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator(".hp-mic").getAttribute("title"), "Turn the mic off");
    assert.equal(
      await page.locator(".hp-status").textContent(),
      listening.systemAudio ? "Listening…" : "Listening to your mic only",
    );

    await page.locator(".hp-sg").first().waitFor({ timeout: 60000 });
    assert.deepEqual(await page.locator(".hp-sg .hp-text").allTextContents(), [
      "Ask who signs off the release before Friday.",
      "Say the budget is 8% under plan.",
      "Point out that the beta feedback still needs an owner.",
    ]);
    assert.deepEqual(await page.locator(".hp-kind").allTextContents(), ["Ask", "Say", "Point"]);
    assert.equal(await page.locator(".hp-topic").textContent(), "Release planning");

    // What the platform was asked with: the page's session, its notes, the line heard.
    const session = await page.evaluate(() => JSON.parse(localStorage.getItem("kelvor.helper.session")));
    const asked = (await platform.ask({ helper_suggest_requests: true })).at(-1);
    assert.equal(asked.session_id, session.id);
    assert.equal(asked.notes, "Agenda: release date\nGoal: an owner for the beta feedback");
    assert.ok(asked.transcript.some((l) => l.text === HEARD && l.speaker === "me"), JSON.stringify(asked.transcript));

    const clip = program.others.length;
    await page.locator(".hp-sg").nth(1).click();
    await page.locator(".hp-sg").nth(1).locator(".hp-copied").waitFor();
    assert.equal(await page.locator(".hp-copied").textContent(), "Copied");
    for (let i = 0; i < 100 && !program.others.slice(clip).some((l) => "clipboard" in l); i++) await page.waitForTimeout(50);
    assert.deepEqual(program.others.slice(clip).find((l) => "clipboard" in l), { clipboard: "Say the budget is 8% under plan." });
    await page.mouse.move(0, 0);
    await shotBothThemes(page, "helper-normal");
    // "Copied" goes after 1500 ms.
    await page.locator(".hp-copied").waitFor({ state: "detached", timeout: 5000 });
  });

  test("a failed ask shows in the status line with Retry; Retry asks again and the answer merges in", async () => {
    await platform.ask({ helper_suggest: { status: 500, body: "upstream trouble" } });
    const from = program.events.length;
    // An ask now, as a helper_retry makes it.
    assert.ok("ok" in (await program.call("helper_retry", {}, "helper")));
    assert.deepEqual(await program.waitEvent("helper-error", { from }), { kind: "failed", message: "Couldn’t get suggestions." });
    const status = page.locator(".hp-status");
    await status.getByRole("button", { name: "Retry" }).waitFor();
    assert.equal(await status.locator(".hp-status-text").textContent(), "Couldn’t get suggestions.");
    await shotBothThemes(page, "helper-failed");

    await platform.ask({
      helper_suggest: {
        status: 200,
        body: {
          suggestions: [
            { id: "sg-5", kind: "ask", text: "Ask when the beta closes and who reads its feedback." },
            { id: "sg-6", kind: "say", text: "  say THE budget is 8% under plan. " },
          ],
          topic: " ",
        },
      },
    });
    await status.getByRole("button", { name: "Retry" }).click();
    await page.locator(".hp-sg .hp-text", { hasText: "Ask when the beta closes and who reads its feedback." }).waitFor();
    // The copy that came again in other letters replaced the older one and moved to the front.
    assert.deepEqual(await page.locator(".hp-sg .hp-text").allTextContents(), [
      "Ask when the beta closes and who reads its feedback.",
      "say THE budget is 8% under plan.",
      "Ask who signs off the release before Friday.",
      "Point out that the beta feedback still needs an owner.",
    ]);
    assert.equal(await page.locator(".hp-topic").textContent(), "Release planning");
    assert.match(await status.textContent(), /^Listening/);
    assert.equal(await status.getByRole("button", { name: "Retry" }).count(), 0);
  });

  test("Compact and Escape fold the window into its tab; the tab unfolds it", async () => {
    await page.getByRole("button", { name: "Compact", exact: true }).click();
    const tab = page.getByRole("button", { name: "Expand the meeting helper" });
    await tab.waitFor();
    assert.equal((await program.call("helper_state", {}, "helper")).ok?.compact, true);
    assert.equal((await inspectHelper(program))?.visible, true, "the compact window stays shown: its capture exclusion held");
    await page.setViewportSize(compactSize);
    assert.equal(await tab.textContent(), "Ask when the beta closes and who reads its feedback.");
    assert.equal(await page.locator(".hp-dot").getAttribute("data-on"), "true");
    const fits = await page.evaluate(() => {
      const t = document.querySelector(".hp-tab-text");
      return { clipped: t.scrollWidth > t.clientWidth, inside: document.documentElement.scrollWidth <= innerWidth };
    });
    assert.deepEqual(fits, { clipped: true, inside: true }, "the long first suggestion ends in an ellipsis on one line");
    await shotBothThemes(page, "helper-compact");

    // Escape in the tab does nothing.
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    assert.equal((await program.call("helper_state", {}, "helper")).ok?.compact, true);

    await tab.click();
    await page.setViewportSize(normalSize);
    await page.getByLabel("Notes").waitFor();
    assert.equal((await program.call("helper_state", {}, "helper")).ok?.compact, false);

    await page.getByLabel("Notes").focus();
    await page.keyboard.press("Escape");
    await tab.waitFor();
    assert.equal((await program.call("helper_state", {}, "helper")).ok?.compact, true);
    await tab.click();
    await page.getByLabel("Notes").waitFor();
    // The suggestions are still there after the round trip.
    assert.equal(await page.locator(".hp-sg").count(), 4);
  });

  test("Close closes the window and stops the listener", async () => {
    const from = program.events.length;
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await program.waitEvent("helper-listening", { from, pred: (p) => p.listening === false });
    const state = (await program.call("helper_state", {}, "helper")).ok;
    assert.equal(state?.listening ?? false, false);
    const window = await inspectHelper(program);
    assert.ok(!window || window.visible === false, JSON.stringify(window));
  });
});
