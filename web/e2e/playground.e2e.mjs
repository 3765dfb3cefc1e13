// Home's Dictate, Tone & Polish and Command pages in Debian's Chromium against
// the real program (the headless harness with its scripted microphone and
// simulated desktop) and the fake platform: a dictation started and stopped
// from the page's own button, whose text lands in the practice page; the stop
// setting saved from the page; tones of the user's own added, removed and
// brought back; command mode switched from the page and from the program, and
// what command mode says shown in the command bar. PNGs go to build/web-shots.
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
  settle,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
  watchForMoves,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";
const HEARD = "Let’s move the launch to Tuesday.";

const pages = chromiumPages();

const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });
const label = (page) => page.locator(".pg-primary-label");

/** Polls the program's saved settings until `pred` accepts them (the page saves 350 ms after a change). */
async function savedWhen(program, pred, what) {
  for (let i = 0; i < 100; i++) {
    try {
      const c = program.savedConfig();
      if (pred(c)) return c;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the saved settings never showed ${what}: ${JSON.stringify(program.savedConfig())}`);
}

describe("Home's playground with a signed-in user whose setup is done", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-playground-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    await program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    ({ context, page } = await openMainPage(pages, program));
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(pages.server.url).origin });
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the stop setting is saved from the page, with its note", async () => {
    assert.equal(await label(page).textContent(), "Start dictating");
    await page.locator(".pg-body").scrollIntoViewIfNeeded();
    await shotBothThemes(page, "playground-dictate-idle");
    // Waiting for the shortcut keeps the recording open until the page's button stops it.
    await page.getByRole("button", { name: "Stop listening: Stop when I pause" }).click();
    // The second choice names the shortcut's keys as this desktop writes them.
    const waitForKeys = page.getByRole("option").nth(1);
    assert.match(await waitForKeys.textContent(), /^Stop when I press .+ again$/);
    await waitForKeys.click();
    assert.equal(await page.locator(".pg-try-note").textContent(), "Saving…");
    const note = page.locator(".pg-try-note");
    await page.waitForFunction(() => document.querySelector(".pg-try-note")?.textContent === "Saved. This is your setting everywhere.");
    await savedWhen(program, (c) => c.silenceAutoStop === false, "silenceAutoStop false");
    // Gone 2000 ms later.
    await page.waitForFunction(() => document.querySelector(".pg-try-note")?.textContent === "", null, { timeout: 5000 });
    assert.equal(await note.getAttribute("role"), "status");
  });

  test("Start dictating puts the caret in the practice page; the dictation lands there and the result shows", async () => {
    const wav = path.join(dir, "speech.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, "Let us move the launch to Tuesday."]);
    assert.equal(await platform.ask({ dictation_text: HEARD }), true);
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    // The simulated desktop's focused field stands for the window in front:
    // this one, with the practice page focused.
    program.send({ front: { pid: 4242, bundle: "kelvor-voice-agent", name: "Tovira", value: "", caret: 0 } });

    const from = program.events.length;
    await page.locator(".pg-primary").click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Practice page");
    await program.waitEvent("recording-changed", { from, pred: (on) => on === true });
    await page.locator(".pg-writing--listening").waitFor();
    assert.equal(await label(page).textContent(), "Listening… click to stop");
    assert.equal(await page.locator(".pg-primary-help").textContent(), "Click anywhere. Tovira comes back here to type.");
    assert.equal(await page.locator(".pg-primary").getAttribute("aria-pressed"), "true");
    // The live line shows the preview text while recording.
    await program.call("plugin:event|emit", { event: "provisional-transcript", payload: "let us move the launch" });
    await page.locator('.pg-live[role="status"]', { hasText: "let us move the launch" }).waitFor();
    await shotBothThemes(page, "playground-dictate-listening");
    // The disc breathes and the rule pulses while listening, but not under reduced motion.
    const motion = () =>
      page.evaluate(() => ({
        disc: getComputedStyle(document.querySelector(".pg-primary--on .pg-primary-disc")).animationName,
        rule: getComputedStyle(document.querySelector(".pg-writing--listening")).animationName,
        size: document.querySelector(".pg-primary-disc").getBoundingClientRect().width,
      }));
    assert.deepEqual(await motion(), { disc: "pg-breathe", rule: "pg-listen", size: 48 });
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await motion(), { disc: "none", rule: "none", size: 48 });
    await page.emulateMedia({ reducedMotion: "no-preference" });

    // Let the scripted speech play out (heard, then quiet), then stop from the page.
    await program.waitEvent("speaking-changed", { from, pred: (on) => on === true });
    const spoke = program.events.findIndex((m, i) => i >= from && m.event === "speaking-changed" && m.payload === true);
    await program.waitEvent("speaking-changed", { from: spoke, pred: (on) => on === false });
    await page.locator(".pg-primary").click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Practice page");
    assert.equal(await program.waitEvent("transcript", { from, ms: 40000 }), HEARD);
    await program.waitEvent("status-changed", { from, pred: (s) => s === "idle" });
    // What the writer put into the focused field reaches the page's focused
    // field as the desktop's paste would.
    const field = await program.line({ field: {} });
    assert.equal(field.field?.value, HEARD, JSON.stringify(field));
    await page.keyboard.insertText(field.field.value);

    await page.waitForFunction(() => document.querySelector(".pg-primary-label")?.textContent === "Done. It’s on the page.");
    assert.equal(await page.locator(".pg-writing-label").textContent(), "Your dictation");
    assert.equal(await page.locator('textarea[aria-label="Practice page"]').inputValue(), HEARD);
    for (const name of ["Copy", "Clear", "Try another"]) await page.getByRole("button", { name, exact: true }).waitFor();
    assert.equal(await page.locator(".pg-live").count(), 0);
    await page.locator(".pg-writing").evaluate((e) => e.scrollIntoView({ block: "start" }));
    await shotBothThemes(page, "playground-dictate-done");
    await page.locator(".pg-done").evaluate((e) => e.scrollIntoView({ block: "end" }));
    await shotBothThemes(page, "playground-dictate-result");

    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await toast(page, "Copied").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), HEARD);
    await page.getByRole("button", { name: "Try another", exact: true }).click();
    assert.equal(await page.locator('textarea[aria-label="Practice page"]').inputValue(), "");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Practice page");
    assert.equal(await label(page).textContent(), "Start dictating");
  });

  test("the Tone & Polish page adds a tone, removes it and brings it back with Undo", async () => {
    await page.locator('input[aria-label="Tone & Polish"]').check({ force: true });
    await page.getByRole("heading", { name: "Tone & Polish", level: 2 }).waitFor();
    const add = page.getByRole("button", { name: "Add tone" });
    assert.equal(await add.isDisabled(), true);
    await page.getByLabel("Tone name").fill("Pirate");
    await page.getByLabel("How to write").fill("Short and salty, no emoji.");
    await add.click();
    const row = page.locator(".tp-custom", { hasText: "Pirate" });
    await row.waitFor();
    assert.equal(await row.locator(".st-help").textContent(), "Short and salty, no emoji.");
    const saved = await savedWhen(program, (c) => c.customStyles?.length === 1, "one custom tone");
    assert.match(saved.customStyles[0].id, /^custom-[0-9a-z]+$/);
    assert.deepEqual([saved.customStyles[0].name, saved.customStyles[0].prompt], ["Pirate", "Short and salty, no emoji."]);

    // Chosen, then removed: the tone falls back to Polished.
    await row.locator(".card-row-main").click();
    await savedWhen(program, (c) => c.style === saved.customStyles[0].id, "the custom tone chosen");
    await row.scrollIntoViewIfNeeded();
    await shotBothThemes(page, "playground-styles");
    await page.getByRole("button", { name: "Remove Pirate" }).click();
    await toast(page, "Removed “Pirate”").waitFor();
    await row.waitFor({ state: "detached" });
    await savedWhen(program, (c) => c.customStyles.length === 0 && c.style === "polished", "the tone removed");
    await page.locator(".ui-toast-action", { hasText: "Undo" }).click();
    await row.waitFor();
    const back = await savedWhen(program, (c) => c.customStyles.length === 1, "the tone back");
    assert.deepEqual(back.customStyles[0], saved.customStyles[0]);
    assert.equal(back.style, "polished");
  });

  test("the Command page: the demo plays in place, the switch follows command mode, the bar shows what it says", async () => {
    await page.locator('input[aria-label="Command"]').check({ force: true });
    await page.getByRole("heading", { name: "Draft an email or a message by voice", level: 2 }).waitFor();
    // The demo types, steps and drafts inside the bar, which neither grows nor
    // shrinks meanwhile: nothing under it moves while the e-mail demo plays out
    // (watched once the page's entrance is over).
    await page.locator(".pg-cmd-bar").evaluate((e) => e.scrollIntoView({ block: "center" }));
    await settle(page);
    const watch = page.evaluate(`(${watchForMoves})([".pg-cmd-bar", ".pg-cmd-foot"], 8000)`);
    await page.waitForFunction(() => document.querySelector(".pg-cmd-frame--live .pg-cmd-draft-body"), null, { timeout: 15000 });
    assert.equal(
      await page.locator(".pg-cmd-frame--live .pg-cmd-said").textContent(),
      "Email Mira that the launch moves to Tuesday",
    );
    await shotBothThemes(page, "playground-command-demo");
    assert.deepEqual((await watch).moves, []);
    assert.ok((await page.locator(".pg-cmd-bar").boundingBox()).height >= 250);
    // Under reduced motion: the e-mail demo finished, still, its caret not blinking.
    await page.emulateMedia({ reducedMotion: "reduce" });
    const still = () =>
      page.evaluate(() => ({
        said: document.querySelector(".pg-cmd-frame--live .pg-cmd-said")?.textContent,
        draft: !!document.querySelector(".pg-cmd-frame--live .pg-cmd-draft"),
        caret: getComputedStyle(document.querySelector(".pg-cmd-frame--live .pg-cmd-caret")).animationName,
      }));
    const stillNow = { said: "Email Mira that the launch moves to Tuesday", draft: true, caret: "none" };
    await page.waitForFunction(() => document.querySelector(".pg-cmd-frame--live .pg-cmd-draft"));
    assert.deepEqual(await still(), stillNow);
    await page.waitForTimeout(1500);
    assert.deepEqual(await still(), stillNow);
    await page.emulateMedia({ reducedMotion: "no-preference" });

    // The page's switch asks command mode, and shows what command mode reports.
    const toggle = page.locator(".pg-cmd-foot .pg-primary");
    assert.equal(await toggle.getAttribute("aria-pressed"), "false");
    assert.equal((await program.call("command_mode_status")).ok, false);
    let from = program.events.length;
    await toggle.click();
    assert.equal(await program.waitEvent("command-mode-changed", { from }), true);
    await page.waitForFunction(() => document.querySelector(".pg-cmd-foot .pg-primary")?.getAttribute("aria-pressed") === "true");
    assert.equal(await toggle.locator(".pg-primary-label").textContent(), "Command mode is on");
    assert.equal((await program.call("command_mode_status")).ok, true);
    await toast(page, "Command mode is on.").first().waitFor();
    // Switched off elsewhere (the shortcut, the menu), the page follows.
    from = program.events.length;
    assert.ok("ok" in (await program.call("command_mode_set", { on: false })));
    assert.equal(await program.waitEvent("command-mode-changed", { from }), false);
    await page.waitForFunction(() => document.querySelector(".pg-cmd-foot .pg-primary-label")?.textContent === "Turn on Command mode");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector(".pg-cmd-foot .pg-primary")?.getAttribute("aria-pressed") === "true");

    // The switch's toasts gone, the bar is taken by the user: it drops the
    // demo and waits for command mode's words.
    await page.waitForFunction(() => !document.querySelector(".ui-toast"), null, { timeout: 10000 });
    const bar = page.getByRole("textbox", { name: "Command bar" });
    await bar.click();
    await page.locator(".pg-cmd-demo").waitFor({ state: "detached" });
    assert.equal(await bar.getAttribute("placeholder"), "Press your shortcut and say what to write.");
    assert.equal(await bar.evaluate((e) => e.readOnly), true);
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload });
    const shows = async (event, payload, title, text, shot) => {
      await emit(event, payload);
      await page.waitForFunction(
        ([t, v]) =>
          document.querySelector(".pg-cmd-title")?.firstChild?.textContent === t &&
          document.querySelector('textarea[aria-label="Command bar"]')?.value === v,
        [title, text],
      );
      if (shot) await shotBothThemes(page, shot);
    };
    await shows("command-status", "", "Command mode", "Working on it…");
    await shows("command-status", "Reading the window…", "Command mode", "Reading the window…", "playground-command-status");
    await shows("command-question", "Who should the email go to, and should it mention the new date?", "Tovira asks",
      "Who should the email go to, and should it mention the new date?", "playground-command-question");
    await shows("command-message", "Subject: Launch moves to Tuesday", "Command mode", "Subject: Launch moves to Tuesday",
      "playground-command-message");
    // A long answer is read whole: the field grows rather than scrolls.
    const long = "I didn’t hear anything. Press your shortcut and say what the email should say. " +
      "For example: email Mira that the launch moves to Tuesday, and ask her to tell the QA team.";
    await shows("command-message", long, "Command mode", long, "playground-command-long");
    const fits = await bar.evaluate((e) => [e.scrollHeight, e.clientHeight]);
    assert.ok(fits[0] <= fits[1] + 1, `the field scrolls: ${fits}`);
    // Nothing reaches past the window at its width.
    const wide = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(wide[0] <= wide[1], `the page scrolls sideways: ${wide}`);
    assert.ok("ok" in (await program.call("command_mode_set", { on: false })));
  });
});
