// Home's playground, all eight modes, in WebKitGTK (the engine of the desktop
// window) through WebKitGTK's WebDriver and its MiniBrowser, against the real
// program (the headless harness with its scripted microphone and simulated
// desktop) and the fake platform: each mode's tab shows its page doing its
// work; the Edit page's sentence changed by a real dictation over the
// selection; the Features page's sequence and links. Layout checked and PNGs
// taken at 420 and 900 px wide. Run under a virtual X display (xvfb-run);
// PNGs go to build/web-shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { scriptHub } from "./practiceProbe.mjs";
import {
  readableTitleWidth,
  rowLayoutFaults,
  shots,
  windowSize,
} from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const BEFORE = "Thanks for the update on the launch. ";
const TARGET =
  "I think we should probably consider moving the date to Tuesday, mainly because QA mentioned that they would really appreciate having one more day to finish their testing.";
const AFTER = " Let me know what you think.";
const SAMPLE = BEFORE + TARGET + AFTER;
const HEARD = "Let’s move the date to Tuesday so QA gets one more day.";

const WIDE = { width: 900, height: 760 };

const h2 = (text) => `//main[@aria-label='Playground']//h2[normalize-space()=${JSON.stringify(text)}]`;
const buttonX = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;

/** The playground page's rows, for `rowLayoutFaults`. */
const playgroundRows = {
  root: ".pg-body",
  rows: ".card-row, .pg-writing, .pg-bar, .pg-cmd-bar, .pg-cmd-foot, .pg-seq-step",
  titledRows: ".card-row:not(.tp-card)",
  minTitle: readableTitleWidth,
};

/** Polls the program's saved settings until `pred` accepts them. */
async function savedWhen(program, pred, what) {
  for (let i = 0; i < 100; i++) {
    try {
      if (pred(program.savedConfig())) return;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the saved settings never showed ${what}`);
}

describe("Home's playground, every mode, in WebKitGTK", () => {
  const desk = new WebKitDesk();
  let wd, server, platform, program, dir;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, platform, program, dir } = await desk.start({
      prefix: "kelvor-webkit-modes-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
      env: { KELVOR_HARNESS_MIC: "scripted" },
      granted: true,
      prepare: async (program, platform) => {
        await scriptHub(platform);
        await platform.ask({ add_thought: { email: EMAIL, text: "Groceries for the weekend\n- apples\n- bread" } });
      },
    }));
    await wd.go(server.url);
    await wd.waitFor(h2("Speak, and Tovira types it"));
  });
  after(() => desk.stop());

  async function chooseMode(label, heading) {
    await wd.click(await wd.find(`//label[contains(@class,'pg-mode') and @title=${JSON.stringify(label)}]`));
    await wd.waitFor(h2(heading));
    // What the mode's page shows from the program's events (command mode's
    // switch, say) needs its listeners standing.
    await wd.listenersStand();
  }

  async function checkLayout(what) {
    const [faults] = await wd.read(`return (${rowLayoutFaults})(arguments[0]);`, playgroundRows);
    assert.deepEqual(faults, [], what);
  }

  /** The window sized for the page; a resize the window manager applies late can make the driver ask an odd size, asked again. */
  async function fit(size) {
    for (let attempt = 0; ; attempt++) {
      try {
        return await wd.fitViewport(size);
      } catch (e) {
        if (attempt >= 3) throw e;
        await new Promise((r) => setTimeout(r, 300));
      }
    }
  }

  /** The page's layout checked and its PNGs taken, at 420 and at 900 px, with `selector` at the top. */
  async function shotsAtBothWidths(name, selector = ".pg-body") {
    // The toasts of earlier steps gone: they would hide the page.
    await wd.until("return !document.querySelector('.ui-toast');", "the toasts gone", 20000);
    for (const size of [windowSize, WIDE]) {
      await fit(size);
      await wd.run("document.querySelector(arguments[0]).scrollIntoView({block: 'start'});", selector);
      await checkLayout(`${name} at ${size.width} px`);
      await wd.shotBothThemes(shots, `${name}-${size.width}`);
    }
    await fit(windowSize);
  }

  test("each mode's tab shows its page, doing its work, and its layout holds", async () => {
    const modes = [
      [
        "styles",
        "Tone & Polish",
        "Tone & Polish",
        async () => {
          await wd.click(await wd.find("//button[@role='radio'][.//div[@class='card-title' and normalize-space()='Casual']]"));
          await savedWhen(program, (c) => c.style === "casual", "the casual tone");
        },
      ],
      ["groups", "App groups", "App groups", () => wd.waitFor("//button[.//div[@class='card-title' and normalize-space()='New group']]")],
      [
        "edit",
        "Edit",
        "Change text by saying what you want",
        async () => assert.equal(await wd.read("return document.querySelector('textarea[aria-label=\"Text to edit\"]').value;"), SAMPLE),
      ],
      [
        "command",
        "Command",
        "Draft an email or a message by voice",
        async () => {
          const from = program.events.length;
          await wd.click(await wd.find("//div[@class='pg-cmd-foot']//button"));
          assert.equal(await program.waitEvent("command-mode-changed", { from }), true);
          await wd.until("return document.querySelector('.pg-cmd-foot .pg-primary').getAttribute('aria-pressed') === 'true';", "the switch on");
          assert.ok("ok" in (await program.call("command_mode_set", { on: false })));
          await wd.until("return document.querySelector('.pg-cmd-foot .pg-primary').getAttribute('aria-pressed') === 'false';", "the switch off");
        },
      ],
      ["thoughts", "Thoughts", "Thoughts", () => wd.waitFor("//*[contains(@class,'pg-thought-row')]//*[normalize-space()='Groceries for the weekend']")],
      ["practice", "Practice", "Practice", () => wd.waitFor("//*[normalize-space()='Why I moved to Lisbon']")],
      [
        "features",
        "Features",
        "Everything Tovira can do",
        async () => assert.equal(await wd.read("return document.querySelectorAll('section[aria-label=\"Features\"] .card-row').length;"), 11),
      ],
      // Last: the page opens on it, and only a change is kept.
      ["dictate", "Dictate", "Speak, and Tovira types it", () => wd.waitFor("//button[contains(@class,'pg-primary')]//span[normalize-space()='Start dictating']")],
    ];
    for (const [id, label, heading, works] of modes) {
      await chooseMode(label, heading);
      assert.equal(await wd.read("return localStorage.getItem('kelvor.home.mode');"), id);
      await works();
      await wd.run("document.querySelector('.pg-body').scrollIntoView({block: 'start'});");
      await checkLayout(`${id} at ${windowSize.width} px`);
    }
    await chooseMode("Edit", "Change text by saying what you want");
    await shotsAtBothWidths("playground-mode-edit");
    await chooseMode("Features", "Everything Tovira can do");
    await shotsAtBothWidths("playground-mode-features");
  });

  test("Edit: the sentence selected from the page is changed by a real dictation over the selection", async () => {
    await chooseMode("Dictate", "Speak, and Tovira types it");
    await chooseMode("Edit", "Change text by saying what you want");
    await wd.click(await wd.find("//button[contains(@class,'pg-primary')]"));
    const sel = await wd.read(
      "const e = document.querySelector('textarea[aria-label=\"Text to edit\"]'); return [document.activeElement === e, e.selectionStart, e.selectionEnd, e.value.slice(e.selectionStart, e.selectionEnd)];",
    );
    assert.deepEqual([sel[0], sel[3]], [true, TARGET]);

    const wav = path.join(dir, "edit.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, "Let us move the date to Tuesday so QA gets one more day."]);
    assert.equal(await platform.ask({ dictation_text: HEARD }), true);
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    program.send({ front: { pid: 4242, bundle: "kelvor-voice-agent", name: "Tovira", value: SAMPLE, caret: 0 } });
    const selected = await program.line({ field: { select: [sel[1], sel[2]] } });
    assert.deepEqual(selected.field?.selection, [sel[1], sel[2]], JSON.stringify(selected));

    const start = program.events.length;
    assert.deepEqual(await program.line({ keys: "double-control" }), { keys: "delivered" });
    assert.equal(await program.waitEvent("selection-active", { from: start }), true);
    await wd.waitFor("//div[contains(@class,'pg-writing--listening')]");
    assert.equal(await program.waitEvent("transcript", { from: start, ms: 40000 }), HEARD);
    await program.waitEvent("status-changed", { from: start, pred: (s) => s === "idle" });
    const written = (await program.line({ field: {} })).field?.value ?? "";
    assert.ok(written.startsWith(BEFORE) && written.endsWith(AFTER) && written.includes(HEARD), written);
    // What the writer put over the selection reaches this window's field as the desktop's paste would.
    await wd.run("document.execCommand('insertText', false, arguments[0]);", written.slice(BEFORE.length, written.length - AFTER.length));
    assert.equal(await wd.read("return document.querySelector('textarea[aria-label=\"Text to edit\"]').value;"), written);
    await wd.until("return document.querySelector('.pg-primary-label').textContent === 'Done. It’s rewritten.';", "the done label");
    await wd.waitFor(buttonX("Reset the sample"));
    await shotsAtBothWidths("playground-edit-done");
    await wd.click(await wd.find(buttonX("Reset the sample")));
    await wd.until("return document.querySelector('.pg-primary-label').textContent === 'Select the text';", "the sample back");
    assert.equal(await wd.read("return document.querySelector('textarea[aria-label=\"Text to edit\"]').value;"), SAMPLE);
  });

  test("Features: the sequence plays to its third step and again; a link switches to Command, another opens Settings", async () => {
    await chooseMode("Features", "Everything Tovira can do");
    await wd.until(
      "const now = document.querySelector('.pg-seq--now'); return !!now && now.textContent.includes('Let’s move the launch to Tuesday.');",
      "the third step",
    );
    await wd.click(await wd.find(buttonX("Play again")));
    assert.equal(
      await wd.read("return [...document.querySelectorAll('.pg-seq-step')].map((s) => s.className).join('|');"),
      "pg-seq-step pg-seq--now|pg-seq-step pg-seq--later|pg-seq-step pg-seq--later",
    );
    await wd.click(await wd.find(buttonX("Try it in Command →")));
    await wd.waitFor(h2("Draft an email or a message by voice"));
    await chooseMode("Features", "Everything Tovira can do");
    await wd.click(await wd.find(buttonX("Open your dictionary →")));
    await wd.waitFor("//section[@id='settings-dictionary']");
    await wd.click(await wd.find("//button[@aria-label='Back']"));
    await wd.waitFor(h2("Everything Tovira can do"));
  });
});
