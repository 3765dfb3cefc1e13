// Home's playground, all eight modes, in Debian's Chromium against the real
// program (the headless harness with its scripted microphone and simulated
// desktop) and the fake platform: each mode chosen by its digit shows its page
// and does its work through the program; the Edit page's sentence changed by
// a real dictation over the selection; the Features page's links and its
// little sequence. Layout checked and PNGs taken at 420 and 900 px wide; PNGs
// go to build/web-shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { scriptHub } from "./practiceProbe.mjs";
import {
  chromiumPages,
  FakePlatform,
  listenersStand,
  openMainPage,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
  windowSize,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const BEFORE = "Thanks for the update on the launch. ";
const TARGET =
  "I think we should probably consider moving the date to Tuesday, mainly because QA mentioned that they would really appreciate having one more day to finish their testing.";
const AFTER = " Let me know what you think.";
const SAMPLE = BEFORE + TARGET + AFTER;
const HEARD = "Let’s move the date to Tuesday so QA gets one more day.";

const WIDE = { width: 900, height: 760 };

const pages = chromiumPages();
const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });

/** The playground page's rows, for `rowLayoutFaults`. */
const playgroundRows = {
  root: ".pg-body",
  rows: ".card-row, .pg-writing, .pg-bar, .pg-cmd-bar, .pg-cmd-foot, .pg-seq-step",
  titledRows: ".card-row:not(.tp-card)",
  minTitle: readableTitleWidth,
};

async function checkLayout(page, what) {
  const [faults] = await page.evaluate(rowLayoutFaults, playgroundRows);
  assert.deepEqual(faults, [], what);
}

/** The page of `mode` at both widths: its layout checked, its PNGs taken with its top in view. */
async function shotsAtBothWidths(page, name) {
  // The toasts of earlier steps gone: they would hide the page.
  await page.waitForFunction(() => !document.querySelector(".ui-toast"), null, { timeout: 20000 });
  for (const size of [windowSize, WIDE]) {
    await page.setViewportSize(size);
    await page.locator(".pg-body").evaluate((e) => e.scrollIntoView({ block: "start" }));
    await checkLayout(page, `${name} at ${size.width} px`);
    await shotBothThemes(page, `${name}-${size.width}`);
  }
  await page.setViewportSize(windowSize);
}

/** Polls the program's saved settings until `pred` accepts them. */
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
  assert.fail(`the saved settings never showed ${what}`);
}

describe("Home's playground, every mode, with a signed-in user whose setup is done", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-playground-modes-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    await program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    await scriptHub(platform);
    await platform.ask({ add_thought: { email: EMAIL, text: "Groceries for the weekend\n- apples\n- bread" } });
    ({ context, page } = await openMainPage(pages, program));
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  /** Chooses the mode with its digit, from nowhere in particular, and waits for its heading. */
  async function pressMode(digit, heading) {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press(String(digit));
    await page.locator(".pg-body").getByRole("heading", { name: heading, exact: true, level: 2 }).first().waitFor();
    // What the mode's page shows from the program's events (command mode's
    // switch, say) needs its listeners standing.
    await listenersStand(page);
  }

  // Each mode's page doing its own work through the program and the platform.
  const modes = [
    {
      id: "dictate",
      heading: "Speak, and Tovira types it",
      async works() {
        await page.getByRole("button", { name: "Start dictating" }).waitFor();
      },
    },
    {
      id: "styles",
      heading: "Tone & Polish",
      async works() {
        await page.getByRole("radio", { name: /^Casual/ }).click();
        await savedWhen(program, (c) => c.style === "casual", "the casual tone");
      },
    },
    {
      id: "groups",
      heading: "App groups",
      async works() {
        // Loaded from the platform's writing service: the list (empty) with its New group row.
        await page.getByRole("button", { name: /New group/ }).waitFor();
        assert.equal(await page.getByText("Loading your app groups…").count(), 0);
      },
    },
    {
      id: "edit",
      heading: "Change text by saying what you want",
      async works() {
        assert.equal(await page.getByLabel("Text to edit").inputValue(), SAMPLE);
      },
    },
    {
      id: "command",
      heading: "Draft an email or a message by voice",
      async works() {
        const from = program.events.length;
        await page.locator(".pg-cmd-foot .pg-primary").click();
        assert.equal(await program.waitEvent("command-mode-changed", { from }), true);
        await page.waitForFunction(() => document.querySelector(".pg-cmd-foot .pg-primary")?.getAttribute("aria-pressed") === "true");
        assert.ok("ok" in (await program.call("command_mode_set", { on: false })));
        await page.waitForFunction(() => document.querySelector(".pg-cmd-foot .pg-primary")?.getAttribute("aria-pressed") === "false");
      },
    },
    {
      id: "thoughts",
      heading: "Thoughts",
      async works() {
        await page.locator(".pg-thought-row .card-title", { hasText: "Groceries for the weekend" }).waitFor();
      },
    },
    {
      id: "practice",
      heading: "Practice",
      async works() {
        await page.getByText("Why I moved to Lisbon").first().waitFor();
      },
    },
    {
      id: "features",
      heading: "Everything Tovira can do",
      async works() {
        assert.equal(await page.locator('section[aria-label="Features"] .card-row').count(), 11);
      },
    },
  ];

  test("each mode, chosen by its digit, shows its page, does its work and is kept for the next start", async () => {
    for (const [i, m] of modes.entries()) {
      await pressMode(i + 1, m.heading);
      assert.equal(await page.locator('input[name="playground-mode"]').nth(i).isChecked(), true, m.id);
      assert.equal(await page.evaluate(() => localStorage.getItem("kelvor.home.mode")), m.id);
      await m.works();
      assert.equal(await page.locator(".pg-body").count(), 1);
      assert.equal(await page.getByText(/is not available yet/).count(), 0, m.id);
    }
    // A digit typed into a field stays in the field.
    await pressMode(4, "Change text by saying what you want");
    await page.getByLabel("Text to edit").focus();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("8");
    assert.equal(await page.getByLabel("Text to edit").inputValue(), SAMPLE + "8");
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvor.home.mode")), "edit");
    // The page starts over on the next visit, and the mode survives a reload.
    await page.reload();
    await page.getByRole("heading", { name: "Change text by saying what you want" }).waitFor();
    assert.equal(await page.getByLabel("Text to edit").inputValue(), SAMPLE);
  });

  test("every mode's page fits at 420 and 900 px, in both themes", async () => {
    for (const [i, m] of modes.entries()) {
      await pressMode(i + 1, m.heading);
      if (m.id === "groups") await page.getByRole("button", { name: /New group/ }).waitFor();
      if (m.id === "thoughts") await page.locator(".pg-thought-row").first().waitFor();
      if (m.id === "practice") await page.getByText("Why I moved to Lisbon").first().waitFor();
      await shotsAtBothWidths(page, `playground-mode-${m.id}`);
    }
  });

  test("Edit: the sentence selected from the page is changed by a real dictation over the selection", async () => {
    await pressMode(4, "Change text by saying what you want");
    const field = page.getByLabel("Text to edit");
    const label = page.locator(".pg-primary-label");
    assert.equal(await label.textContent(), "Select the text");
    await page.getByRole("button", { name: /Select the text/ }).click();
    assert.deepEqual(
      await field.evaluate((e) => [document.activeElement === e, e.value.slice(e.selectionStart, e.selectionEnd)]),
      [true, TARGET],
    );

    const wav = path.join(dir, "edit.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, "Let us move the date to Tuesday so QA gets one more day."]);
    assert.equal(await platform.ask({ dictation_text: HEARD }), true);
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    // The simulated desktop's focused field stands for this window's field, with the same selection.
    program.send({ front: { pid: 4242, bundle: "kelvor-voice-agent", name: "Tovira", value: SAMPLE, caret: 0 } });
    const [from, to] = await field.evaluate((e) => [e.selectionStart, e.selectionEnd]);
    const selected = await program.line({ field: { select: [from, to] } });
    assert.deepEqual(selected.field?.selection, [from, to], JSON.stringify(selected));

    const start = program.events.length;
    // The user presses the dictation shortcut, as the page says.
    assert.deepEqual(await program.line({ keys: "double-control" }), { keys: "delivered" });
    await program.waitEvent("recording-changed", { from: start, pred: (on) => on === true });
    assert.equal(await program.waitEvent("selection-active", { from: start }), true);
    await page.locator(".pg-writing.pg-writing--listening").waitFor();
    assert.equal(await page.locator(".pg-primary").getAttribute("aria-pressed"), "true");
    await page.locator(".pg-writing").evaluate((e) => e.scrollIntoView({ block: "center" }));
    await shotBothThemes(page, "playground-edit-listening");

    // The pause after the speech ends the dictation; the writer replaces the selection.
    assert.equal(await program.waitEvent("transcript", { from: start, ms: 40000 }), HEARD);
    await program.waitEvent("status-changed", { from: start, pred: (s) => s === "idle" });
    const written = (await program.line({ field: {} })).field?.value ?? "";
    assert.ok(written.startsWith(BEFORE) && written.endsWith(AFTER) && written.includes(HEARD), written);
    // What the writer put over the selection reaches this window's field as the desktop's paste would.
    await page.keyboard.insertText(written.slice(BEFORE.length, written.length - AFTER.length));
    assert.equal(await field.inputValue(), written);

    await page.waitForFunction(() => document.querySelector(".pg-primary-label")?.textContent === "Done. It’s rewritten.");
    assert.match(await page.locator(".pg-primary-help").textContent(), /^Undo with (⌘Z|Ctrl\+Z), or try another change\.$/);
    assert.equal(await page.locator(".pg-writing--listening").count(), 0);
    const reset = page.getByRole("button", { name: "Reset the sample" });
    await reset.waitFor();
    await shotsAtBothWidths(page, "playground-edit-done");

    await reset.click();
    assert.equal(await field.inputValue(), SAMPLE);
    assert.equal(await label.textContent(), "Select the text");
    assert.equal(await reset.count(), 0);
  });

  test("Features: the links open a setting or a page, and the sequence plays, again on Play again", async () => {
    await pressMode(8, "Everything Tovira can do");
    const steps = () =>
      page.locator('ol[aria-label="How it works"] > li').evaluateAll((lis) =>
        lis.map((li) => [li.className, li.querySelector(".pg-seq-text").textContent]),
      );
    await page.waitForFunction(() => document.querySelectorAll(".pg-seq--now")[0]?.textContent.includes("Let’s move the launch"), null, {
      timeout: 15000,
    });
    assert.deepEqual(await steps(), [
      ["pg-seq-step", "Listening…"],
      ["pg-seq-step", "You keep dictating."],
      ["pg-seq-step pg-seq--now", "Let’s move the launch to Tuesday."],
    ]);
    // Stacked in one column in the narrow window, side by side in a wide one.
    const lefts = () => page.locator(".pg-seq-step").evaluateAll((s) => s.map((e) => Math.round(e.getBoundingClientRect().left)));
    assert.equal(new Set(await lefts()).size, 1);
    await page.setViewportSize(WIDE);
    assert.equal(new Set(await lefts()).size, 3);
    await page.setViewportSize(windowSize);
    await page.getByRole("button", { name: "Play again" }).click();
    const first = await steps();
    assert.equal(first[0][0], "pg-seq-step pg-seq--now");
    assert.deepEqual(first[2], ["pg-seq-step pg-seq--later", "Your cursor is still here."]);
    // Later steps fade to 40 % (after their transition).
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".pg-seq--later")).opacity === "0.4");

    // Under reduced motion: the third step at once, and nothing to play again.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await pressMode(1, "Speak, and Tovira types it");
    await pressMode(8, "Everything Tovira can do");
    assert.deepEqual((await steps())[2], ["pg-seq-step pg-seq--now", "Let’s move the launch to Tuesday."]);
    assert.equal(await page.getByRole("button", { name: "Play again" }).count(), 0);
    await page.emulateMedia({ reducedMotion: "no-preference" });

    // A link to a page switches the playground.
    await page.getByRole("button", { name: "Try it in Command →" }).click();
    await page.getByRole("heading", { name: "Draft an email or a message by voice" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvor.home.mode")), "command");

    // A link to a setting opens Settings at its section.
    await pressMode(8, "Everything Tovira can do");
    await page.getByRole("button", { name: "Open your dictionary →" }).click();
    await page.locator(".settings").waitFor();
    await page.waitForFunction(() => {
      const s = document.getElementById("settings-dictionary");
      const body = s?.closest(".settings-body") ?? document.scrollingElement;
      return s && Math.abs(s.getBoundingClientRect().top - Math.max(0, body.getBoundingClientRect().top)) < 80;
    });
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("heading", { name: "Everything Tovira can do" }).waitFor();
    await page.getByRole("button", { name: "Change the shortcut →" }).first().click();
    await page.locator("details#settings-advanced[open]").waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("heading", { name: "Everything Tovira can do" }).waitFor();
    assert.equal(await toast(page, "not available").count(), 0);
  });
});
