// Every settings section in WebKitGTK (the engine of the desktop window),
// through WebKitGTK's WebDriver and its MiniBrowser, against the real program
// and the fake platform: a control of every kind writes config.json or calls
// its command, the values survive a restart of the program, every row keeps
// its layout at the window's width and wider, and each section is shot in
// both themes. Run under a virtual X display (xvfb-run); PNGs go to
// build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  build,
  configWhen,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  settingsRows,
  shots,
  signInWithSetupDone,
  windowSize,
} from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";
const WIDE = { width: 900, height: 700 };
const sections = ["dictation", "dictionary", "permissions", "appearance", "account", "privacy", "advanced"];

// WebDriver's key codes.
const KEY = { control: "\uE009", shift: "\uE008", right: "\uE014" };

const labelled = (tag, label) => `//${tag}[@aria-label=${JSON.stringify(label)}]`;
const radio = (section, text) =>
  `//*[@id=${JSON.stringify(`settings-${section}`)}]//*[@role='radio'][contains(normalize-space(), ${JSON.stringify(text)})]`;

// What the controls below set, as config.json keeps it.
const changed = {
  languages: ["es"],
  language: "es",
  writeTarget: "here",
  continuationEnabled: false,
  keepRecordings: true,
  historyRetentionDays: 90,
  commandModeHotkey: "combo:Control+Shift+K",
  micGain: 2.25,
  showIdleBar: false,
};

describe("Every settings section in WebKitGTK, saved and kept over a restart", () => {
  const desk = new WebKitDesk();
  let wd, server, platform, program, dir, home;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, platform, program, home, dir } = await desk.start({
      prefix: "kelvor-webkit-settings-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
    }));
  });
  after(() => desk.stop());

  async function openSettings() {
    // A fresh load, as the window's next opening makes it (going to the same address is no reload).
    await wd.go("about:blank");
    await wd.go(server.url);
    // The window keeps its route over a reload: it may come back on Settings.
    await wd.waitFor("//*[@data-tour='settings'] | //h1[normalize-space()='Settings']");
    if (!(await wd.read("return !!document.querySelector('.settings');")))
      await wd.click(await wd.find("//*[@data-tour='settings']"));
    await wd.waitFor("//h1[normalize-space()='Settings']");
  }

  async function openAdvanced() {
    if (!(await wd.read("return document.getElementById('settings-advanced').open;")))
      await wd.click(await wd.find("//summary[contains(@class,'st-advanced-summary')]"));
    await wd.waitFor(labelled("button", "Command mode shortcut: Record"));
  }

  /** Picks the option `text` in the menu whose trigger's label starts with `label`. */
  async function pick(label, text, search = null) {
    await wd.click(await wd.waitFor(`//button[contains(@class,'st-menu-trigger')][starts-with(@aria-label, ${JSON.stringify(label)})]`));
    await wd.waitFor("//*[@role='listbox']");
    if (search !== null) await wd.type(await wd.find("//*[@role='listbox']//input"), search);
    await wd.click(await wd.waitFor(`//*[@role='listbox']//*[@role='option'][normalize-space()=${JSON.stringify(text)}]`));
    await wd.until("return !document.querySelector('[role=listbox]');", "the menu's closing");
  }

  const checked = (label) => wd.read("return document.querySelector(`input[aria-label='${arguments[0]}']`).checked;", label);

  /** Shoots a section from its top in both themes, then further down until its end is in view. */
  async function sectionShots(id, name) {
    await wd.run("document.getElementById(arguments[0]).scrollIntoView({ block: 'start' });", `settings-${id}`);
    for (let part = 1; part <= 8; part++) {
      await wd.shotBothThemes(shots, part === 1 ? name : `${name}-${part}`);
      const moved = await wd.run(
        `const body = document.querySelector(".settings-body");
         const rest = document.getElementById(arguments[0]).getBoundingClientRect().bottom - body.getBoundingClientRect().bottom;
         if (rest <= 1) return false;
         const before = body.scrollTop;
         body.scrollTop += Math.min(rest, body.clientHeight - 80);
         return body.scrollTop !== before;`,
        `settings-${id}`,
      );
      if (!moved) break;
    }
  }

  test("a control of every kind writes config.json or calls its command", async () => {
    await openSettings();
    // Languages: English out, Spanish in through the searchable menu.
    await wd.click(await wd.waitFor(labelled("button", "Remove English")));
    await wd.waitFor("//*[@id='settings-dictation']//*[normalize-space()='Detect automatically']");
    await pick("Add a language", "Spanish", "span");
    await wd.click(await wd.find(radio("dictation", "Where I am when I stop")));
    await wd.click(await wd.find(labelled("input", "Continue a recent dictation")));
    await wd.click(await wd.find(labelled("input", "Show Tovira bar when idle")));
    await wd.click(await wd.find(labelled("input", "Keep audio recordings")));
    await wd.click(await wd.find(radio("appearance", "Dark")));
    assert.equal(await wd.read("return localStorage.getItem('kelvor-theme');"), "dark");
    await pick("Keep history for", "90 days");

    await openAdvanced();
    await wd.click(await wd.find(labelled("button", "Command mode shortcut: Record")));
    await wd.waitFor("//*[contains(@class,'st-recording')]");
    await wd.type(await wd.find(labelled("button", "Command mode shortcut: Cancel")), KEY.control + KEY.shift + "k");
    await wd.until("return !document.querySelector('.st-recording');", "the end of the recording");
    await wd.type(await wd.find(labelled("input", "Boost quiet voices")), KEY.right);
    await wd.until(
      "return document.querySelector(\"input[aria-label='Boost quiet voices']\").getAttribute('aria-valuetext') === '2.25×';",
      "the boost's new value",
    );

    const saved = await configWhen(
      program,
      (c) => Object.entries(changed).every(([k, v]) => JSON.stringify(c[k]) === JSON.stringify(v)),
      JSON.stringify(changed),
    );
    assert.notEqual(await wd.read("return document.querySelector('.settings-save').textContent;"), "Not saved");

    // Launch at login goes through its own command.
    // (the switch shows the program's answer once it has come)
    const wasOn = (await program.call("get_launch_at_login")).ok === true;
    await wd.until(
      `return document.querySelector("input[aria-label='Open Tovira when you log in']").checked === ${wasOn};`,
      "the launch switch's first state",
    );
    await wd.click(await wd.find(labelled("input", "Open Tovira when you log in")));
    let launchOn = !wasOn;
    if (!wasOn && /^\/(tmp|var\/folders)(\/|$)/.test(fs.realpathSync(build))) {
      // A program run from a temporary folder refuses, says why, and the
      // switch stays off.
      await wd.until(
        "return [...document.querySelectorAll('.ui-toast')].some((t) => t.textContent.includes('launch at login needs the app installed (out of a temporary folder)'));",
        "the refusal's toast",
      );
      launchOn = false;
    }
    await wd.until(
      `return document.querySelector("input[aria-label='Open Tovira when you log in']").checked === ${launchOn};`,
      "the launch switch's move",
    );
    assert.equal((await program.call("get_launch_at_login")).ok, launchOn);
    assert.equal(saved.mode, "cloud");
  });

  test("every section keeps its rows' layout at the window's width and wider, in both themes", async () => {
    await openAdvanced();
    await wd.until("return !document.querySelector('.ui-toast');", "the toasts' leaving", 20000);
    for (const size of [windowSize, WIDE]) {
      await wd.fitViewport(size);
      const [faults, rows] = await wd.read(`return (${rowLayoutFaults})(arguments[0]);`, settingsRows(readableTitleWidth));
      assert.ok(rows >= 40, `only ${rows} settings rows at ${size.width} px`);
      assert.deepEqual(faults, [], `at ${size.width} px`);
      for (const id of sections) await sectionShots(id, `settings-${id}-${size.width}`);
    }
    await wd.fitViewport(windowSize);
  });

  test("after a restart of the program every value is still there, on disk and on the page", async () => {
    const kept = program.savedConfig();
    const launch = (await program.call("get_launch_at_login")).ok;
    await program.stop();
    program = Program.start(home, platform);
    desk.program = program;
    server.program = program;
    await program.ready;
    const reread = program.savedConfig();
    for (const k of Object.keys(changed)) assert.deepEqual(reread[k], kept[k], `${k} after the restart`);
    assert.equal((await program.call("get_launch_at_login")).ok, launch);
    // The harness keeps the device token in memory only: sign in again.
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    await openSettings();
    await wd.waitFor("//*[@id='settings-dictation']//*[contains(@class,'st-lang')][contains(normalize-space(),'Spanish')]");
    assert.equal(await wd.read("return document.querySelectorAll('#settings-dictation .st-lang').length;"), 1);
    const where = "return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.getAttribute('aria-checked');";
    assert.equal(await wd.read(where, radio("dictation", "Where I am when I stop")), "true");
    // The theme is the window's own: kept by the page over the reload.
    assert.equal(await wd.read(where, radio("appearance", "Dark")), "true");
    assert.equal(await wd.read("return document.documentElement.getAttribute('data-theme');"), "dark");
    for (const [label, on] of [
      ["Continue a recent dictation", false],
      ["Show Tovira bar when idle", false],
      ["Keep audio recordings", true],
    ]) {
      assert.equal(await checked(label), on, label);
    }
    await wd.waitFor(labelled("button", "Keep history for: 90 days"));
    await openAdvanced();
    await wd.until(
      `return document.querySelector("input[aria-label='Open Tovira when you log in']").checked === ${launch};`,
      "the launch switch as the desktop keeps it",
    );
    const keys = await wd.read(
      "return [...document.querySelectorAll('.card-row')].find((r) => r.textContent.includes('Command mode shortcut')).querySelector('.st-keys').textContent;",
    );
    assert.match(keys, /K/);
    assert.equal(
      await wd.read("return document.querySelector(\"input[aria-label='Boost quiet voices']\").getAttribute('aria-valuetext');"),
      "2.25×",
    );
  });
});
