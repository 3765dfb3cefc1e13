// Every settings section's controls in Debian's Chromium against the real
// program (the headless harness) and the fake platform: each control writes
// its key to config.json or calls its command, the values survive a restart
// of the program, every row keeps its layout at the window's width and wider,
// and each section is shot in both themes. PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  chromiumPages,
  configWhen,
  build,
  FakePlatform,
  openMainPage,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  settingsRows,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
  windowSize,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";
// Glass as this desktop's sound theme names it.
const glass = /^(Glass|Complete)$/;
const onThisComputer = /On this (Mac|computer)/;
const ctrlSpace = /^(Control|Ctrl)[-+ ]?Space$/;
const sections = ["dictation", "dictionary", "permissions", "appearance", "account", "privacy", "advanced"];

const pages = chromiumPages();
// Folders and links the program opens are reported, not opened.
const recordOpened = { KELVOR_HARNESS_LAUNCHER: "record" };

const heading = (page, name) => page.getByRole("heading", { name, exact: true });
const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });
const choice = (page, section, text) => page.locator(`#settings-${section} [role=radio]`, { hasText: text });
const switchOf = (page, name) => page.getByRole("switch", { name, exact: true });
const slider = (page, name) => page.getByRole("slider", { name, exact: true });

/** Picks `option` in the menu whose trigger is labelled `label` (the label, or "label: chosen"). */
async function pick(page, label, option, search = null) {
  await page.locator(`.st-menu-trigger[aria-label^="${label}"]`).click();
  const list = page.getByRole("listbox");
  await list.waitFor();
  if (search !== null) await list.getByRole("textbox").fill(search);
  await list.getByRole("option", typeof option === "string" ? { name: option, exact: true } : { name: option }).click();
  await list.waitFor({ state: "detached" });
}

/** Sets a range control by its arrow keys, `steps` times (negative: down). */
async function nudge(page, name, steps) {
  const range = slider(page, name);
  await range.focus();
  for (let i = 0; i < Math.abs(steps); i++) await page.keyboard.press(steps > 0 ? "ArrowRight" : "ArrowLeft");
}

/**
 * Shoots a section from its top in both themes, then a window further down
 * each time until its end is in view (`name`, `name-2`, …).
 */
async function sectionShots(page, id, name) {
  await page.evaluate((s) => document.getElementById(`settings-${s}`).scrollIntoView({ block: "start" }), id);
  for (let part = 1; part <= 8; part++) {
    await shotBothThemes(page, part === 1 ? name : `${name}-${part}`);
    const moved = await page.evaluate((s) => {
      const body = document.querySelector(".settings-body");
      const rest = document.getElementById(`settings-${s}`).getBoundingClientRect().bottom - body.getBoundingClientRect().bottom;
      if (rest <= 1) return false;
      const before = body.scrollTop;
      body.scrollTop += Math.min(rest, body.clientHeight - 80);
      return body.scrollTop !== before;
    }, id);
    if (!moved) break;
  }
}

async function openSettings(page) {
  await page.locator("[data-tour=settings]").click();
  await heading(page, "Settings").waitFor();
}

async function openAdvanced(page) {
  const open = await page.evaluate(() => document.getElementById("settings-advanced").open);
  if (!open) await page.locator(".st-advanced-summary").click();
  await page.getByRole("button", { name: "Command mode shortcut: Record" }).waitFor();
}

// What the controls below set, as config.json keeps it.
const changed = {
  languages: ["de", "fr"],
  language: "auto",
  translateTo: "en",
  writeTarget: "here",
  vadTimeoutSecs: 4,
  silenceAutoStop: false,
  continuationEnabled: false,
  autoLearnEnabled: false,
  showIdleBar: false,
  keepRecordings: true,
  historyRetentionDays: 30,
  hotkey: "combo:Control+Space",
  commandModeHotkey: "combo:Control+Shift+K",
  micGain: 2.5,
  vadSensitivity: 0.6,
  startSound: "Glass",
  stopSound: "",
  soundVolume: 0.75,
  mediaAutoPause: false,
  muteSystemAudio: true,
};

describe("Every settings section, saved and kept over a restart", () => {
  let dir, home, platform, program, context, page;
  const calls = [];
  let launchOn = null;
  before(async () => {
    dir = tempDir("kelvor-settings-sections-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    home = path.join(dir, "home");
    fs.mkdirSync(home);
    program = Program.start(home, platform, recordOpened);
    await program.ready;
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    ({ context, page } = await openMainPage(pages, program));
    // Which commands the page calls, as the bridge sends them.
    page.on("request", (r) => {
      if (r.url().endsWith("/__invoke")) calls.push(JSON.parse(r.postData() ?? "{}"));
    });
    await heading(page, "Talk while you work.").waitFor();
    await openSettings(page);
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  /** Waits until the page has called `cmd` (with args `pred` accepts). */
  async function called(cmd, pred = () => true) {
    for (let i = 0; i < 100; i++) {
      if (calls.some((c) => c.cmd === cmd && pred(c.args ?? {}))) return;
      await page.waitForTimeout(100);
    }
    assert.fail(`the page never called ${cmd}: ${calls.map((c) => c.cmd).join(", ")}`);
  }

  test("Dictation: languages, auto-translate, where the text goes, when listening stops, pause length, continuation", async () => {
    const section = page.locator("#settings-dictation");
    // English alone at first; removing it leaves detection on its own.
    await section.getByRole("button", { name: "Remove English" }).click();
    await section.getByText("Detect automatically").waitFor();
    await configWhen(program, (c) => c.language === "auto" && c.languages?.length === 0, "no language");
    await pick(page, "Add a language", "German", "germ");
    await section.locator(".st-lang", { hasText: "German" }).waitFor();
    await configWhen(program, (c) => c.language === "de" && c.languages?.join() === "de", "German alone");
    await pick(page, "Add a language", "French", "French");
    await pick(page, "Auto-translate", "English");
    // Escape in an open menu closes the menu, not Settings.
    await page.locator(".st-menu-trigger[aria-label^='Auto-translate']").click();
    await page.getByRole("listbox").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("listbox").waitFor({ state: "detached" });
    assert.equal(await heading(page, "Settings").count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Auto-translate: English");
    await choice(page, "dictation", "Where I am when I stop").click();
    // The pause length shows while "Stop when I pause" is chosen (3 s → 4 s).
    await choice(page, "dictation", "Stop when I pause").click();
    await nudge(page, "Pause length", 2);
    assert.equal(await slider(page, "Pause length").getAttribute("aria-valuetext"), "4 s");
    await configWhen(program, (c) => c.vadTimeoutSecs === 4, "the pause length");
    await choice(page, "dictation", "Stop when I press").click();
    await slider(page, "Pause length").waitFor({ state: "detached" });
    await switchOf(page, "Continue a recent dictation").click();
    const keys = ["languages", "language", "translateTo", "writeTarget", "vadTimeoutSecs", "silenceAutoStop", "continuationEnabled"];
    const want = Object.fromEntries(keys.map((k) => [k, changed[k]]));
    const saved = await configWhen(program, (c) => keys.every((k) => JSON.stringify(c[k]) === JSON.stringify(want[k])), JSON.stringify(want));
    assert.equal(saved.vadTimeoutSecs, 4, "the hidden pause length is kept");
    await page.locator(".settings-save--saved, .settings-save--idle").waitFor();
    assert.notEqual(await page.locator(".settings-save").textContent(), "Not saved");
  });

  test("Dictionary, Permissions, Appearance and Privacy: switches, the history menu and the buttons' commands", async () => {
    await switchOf(page, "Learn from my corrections").click();
    await page.locator("#settings-permissions").getByRole("button", { name: "Allow Accessibility" }).click();
    await called("request_accessibility_prompt");
    await called("open_system_settings", (a) => a.pane === "accessibility");
    await page.locator("#settings-appearance [role=radio]", { hasText: "Dark" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvor-theme")), "dark");
    await switchOf(page, "Show Tovira bar when idle").click();
    await switchOf(page, "Keep audio recordings").click();
    await pick(page, "Keep history for", "30 days");
    assert.equal(await page.getByRole("button", { name: "Keep history for: 30 days" }).count(), 1);

    const privacy = page.locator("#settings-privacy");
    // "Open folder" is not pressed: the program starts the desktop's own
    // opener for it, not the harness's recording one.
    await privacy.getByRole("button", { name: "Open folder" }).waitFor();
    await privacy.getByRole("button", { name: "Copy", exact: true }).click();
    await called("copy_support_info");
    // Whatever the desktop answers, it answers in one toast of the row's wording.
    await toast(page, /^(Support info copied\. Paste it into your message to us\.|Couldn’t copy the support info\. )/).first().waitFor();

    // The account's links open in the browser.
    for (const [title, url] of [
      ["Privacy Policy", "https://tovira.app/privacy"],
      ["Terms of Service", "https://tovira.app/terms"],
    ]) {
      const from = program.events.length;
      await page.locator("#settings-account .card-row", { hasText: title }).click();
      assert.equal(await program.waitEvent("harness-opened", { from }), url);
    }

    const keys = ["autoLearnEnabled", "showIdleBar", "keepRecordings", "historyRetentionDays"];
    await configWhen(program, (c) => keys.every((k) => c[k] === changed[k]), keys.join(", "));
  });

  test("Advanced: shortcuts recorded, picked and cleared, the microphone, sounds and start-up, and where dictation runs", async () => {
    await openAdvanced(page);
    // Named as this desktop names the keys.
    await pick(page, "Dictation shortcut", ctrlSpace);
    await page.getByRole("button", { name: "Command mode shortcut: Record" }).click();
    await page.locator(".st-recording").waitFor();
    await page.keyboard.press("Shift");
    assert.equal(await page.locator(".st-recording").count(), 1, "a bare modifier keeps recording");
    await page.keyboard.press("Control+Shift+K");
    await page.locator(".st-recording").waitFor({ state: "detached" });
    // Escape while recording cancels the recording and stays in Settings.
    await page.getByRole("button", { name: "Rewrite shortcut: Record" }).click();
    await page.keyboard.press("Escape");
    await page.locator(".st-recording").waitFor({ state: "detached" });
    assert.equal(await heading(page, "Settings").count(), 1);

    await nudge(page, "Boost quiet voices", 2); // 2.00× → 2.50×
    assert.equal(await slider(page, "Boost quiet voices").getAttribute("aria-valuetext"), "2.50×");
    await nudge(page, "Background noise filter", 2);
    await pick(page, "Start sound", glass);
    await pick(page, "Stop sound", "None");
    await nudge(page, "Sound volume", 5);
    await switchOf(page, "Pause music and video while you dictate").click();
    await switchOf(page, "Mute other sounds while you dictate").click();

    const before = program.savedConfig();
    const keys = [
      "hotkey", "commandModeHotkey", "micGain", "vadSensitivity", "startSound", "stopSound", "soundVolume",
      "mediaAutoPause", "muteSystemAudio",
    ];
    const saved = await configWhen(
      program,
      (c) => keys.every((k) => (typeof changed[k] === "number" ? Math.abs(c[k] - changed[k]) < 1e-6 : c[k] === changed[k])),
      keys.join(", "),
    );
    assert.equal(saved.assistantHotkey, before.assistantHotkey, "a cancelled recording changes nothing");

    // Clearing a shortcut stores none; the row says "None".
    const polishBefore = saved.polishHotkey;
    if (polishBefore) {
      await page.getByRole("button", { name: "Polish shortcut: Clear" }).click();
      await configWhen(program, (c) => c.polishHotkey === "", "the cleared polish shortcut");
      await page.getByRole("button", { name: "Polish shortcut: Clear" }).waitFor({ state: "detached" });
    }

    // Sounds off hides the sound rows; on again shows them with their values.
    await switchOf(page, "Start and stop sounds").click();
    await slider(page, "Sound volume").waitFor({ state: "detached" });
    await configWhen(program, (c) => c.soundsEnabled === false, "sounds off");
    await switchOf(page, "Start and stop sounds").click();
    await page.getByRole("button", { name: /^Start sound: (Glass|Complete)$/ }).waitFor();
    await configWhen(program, (c) => c.soundsEnabled === true, "sounds on");

    // Launch at login goes through its own command, not the settings record.
    const launch = switchOf(page, "Open Tovira when you log in");
    // The switch shows the program's answer once it has come: read it first,
    // so that the click is not taken for the state before the answer.
    const wasOn = (await program.call("get_launch_at_login")).ok === true;
    await page.waitForFunction(
      (on) => document.querySelector("input[aria-label='Open Tovira when you log in']")?.checked === on,
      wasOn,
    );
    await launch.click();
    if (!wasOn && /^\/(tmp|var\/folders)(\/|$)/.test(fs.realpathSync(build))) {
      // A program run from a temporary folder has no lasting place to be
      // started from: it refuses, says why, and the switch stays off.
      await page
        .getByText(/^Couldn’t change that\. launch at login needs the app installed \(out of a temporary folder\), not run from \//)
        .waitFor();
      assert.equal(await launch.isChecked(), false);
      launchOn = false;
    } else {
      launchOn = !wasOn;
      await page.waitForFunction(
        (on) => document.querySelector("input[aria-label='Open Tovira when you log in']").checked === on,
        !wasOn,
      );
    }
    assert.equal((await program.call("get_launch_at_login")).ok, launchOn);

    // The developer's debug log is shown in the file manager.
    const from = program.events.length;
    await page.locator(".card-row", { hasText: "Debug log" }).getByRole("button", { name: "Open" }).click();
    assert.match(String(await program.waitEvent("harness-revealed", { from })), /dictation\.jsonl$/);

    // Where dictation runs: On this Mac through set_mode; the stored translation stays.
    await page.locator("#settings-mode [role=radio]", { hasText: onThisComputer }).click();
    await page.locator("#settings-mode [role=radio][aria-checked=true]", { hasText: onThisComputer }).waitFor({ timeout: 30000 });
    const local = await configWhen(program, (c) => c.mode === "local", "the local mode");
    assert.equal(local.translateTo, "en");
    assert.equal(await page.getByRole("button", { name: /^Auto-translate: Off$/ }).isDisabled(), true);
    await called("set_mode", (a) => a.mode === "local");
  });

  test("every section keeps its rows' layout at the window's width and wider, in both themes", async () => {
    await openAdvanced(page);
    // The toasts of the buttons above would stand over the shots.
    await page.waitForFunction(() => !document.querySelector(".ui-toast"), null, { timeout: 20000 });
    for (const width of [windowSize.width, 900]) {
      await page.setViewportSize({ width, height: windowSize.height });
      const [faults, rows] = await page.evaluate(rowLayoutFaults, settingsRows(readableTitleWidth));
      assert.ok(rows >= 40, `only ${rows} settings rows at ${width} px`);
      assert.deepEqual(faults, [], `at ${width} px`);
      for (const id of sections) await sectionShots(page, id, `settings-${id}-${width}`);
    }
    await page.setViewportSize(windowSize);
  });

  test("after a restart of the program every value is still there, on disk and on the page", async () => {
    const kept = program.savedConfig();
    await context.close();
    await program.stop();
    program = Program.start(home, platform, recordOpened);
    await program.ready;
    const reread = program.savedConfig();
    for (const k of Object.keys(changed)) assert.deepEqual(reread[k], kept[k], `${k} after the restart`);
    assert.equal(reread.mode, "local");
    assert.equal((await program.call("get_launch_at_login")).ok, launchOn);
    // The harness keeps the device token in memory only: sign in again.
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    ({ context, page } = await openMainPage(pages, program));
    await heading(page, "Talk while you work.").waitFor();
    await openSettings(page);

    const dictation = page.locator("#settings-dictation");
    await dictation.locator(".st-lang", { hasText: "German" }).waitFor();
    await dictation.locator(".st-lang", { hasText: "French" }).waitFor();
    for (const [section, text] of [
      ["dictation", "Where I am when I stop"],
      ["dictation", "Stop when I press"],
      ["mode", onThisComputer],
    ]) {
      assert.equal(await choice(page, section, text).getAttribute("aria-checked"), "true", String(text));
    }
    assert.equal(await slider(page, "Pause length").count(), 0);
    await openAdvanced(page);
    for (const [name, on] of [
      ["Continue a recent dictation", false],
      ["Learn from my corrections", false],
      ["Show Tovira bar when idle", false],
      ["Keep audio recordings", true],
      ["Pause music and video while you dictate", false],
      ["Mute other sounds while you dictate", true],
      ["Start and stop sounds", true],
    ]) {
      assert.equal(await switchOf(page, name).isChecked(), on, name);
    }
    // Launch at login as the desktop keeps it.
    const launch = (await program.call("get_launch_at_login")).ok;
    await page.waitForFunction(
      (on) => document.querySelector("input[aria-label='Open Tovira when you log in']").checked === on,
      launch,
    );
    for (const name of [
      "Keep history for: 30 days",
      "Stop sound: None",
    ]) {
      await page.getByRole("button", { name, exact: true }).waitFor();
    }
    await page.getByRole("button", { name: /^Dictation shortcut: (Control|Ctrl)[-+ ]?Space$/ }).waitFor();
    await page.getByRole("button", { name: /^Start sound: (Glass|Complete)$/ }).waitFor();
    const keys = await page.locator(".card-row", { hasText: "Command mode shortcut" }).locator(".st-keys").innerText();
    assert.match(keys, /K/);
    assert.equal(await slider(page, "Boost quiet voices").getAttribute("aria-valuetext"), "2.50×");
    assert.equal(await slider(page, "Background noise filter").getAttribute("aria-valuetext"), "60%");
    assert.equal(await slider(page, "Sound volume").getAttribute("aria-valuetext"), "75%");
  });

  test("Replay tour goes Home with the tour; Delete account, once “delete” is typed, deletes it and signs out", async () => {
    await page.getByRole("button", { name: "Replay tour" }).click();
    await page.locator("dialog.tour[open]").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("dialog.tour[open]").waitFor({ state: "detached" });
    await openSettings(page);

    await page.locator("#settings-account .card-row", { hasText: "Delete account" }).click();
    const dialog = page.locator("dialog[open]", { hasText: "Delete your account?" });
    await dialog.waitFor();
    const confirm = dialog.getByRole("button", { name: "Delete account", exact: true });
    assert.equal(await confirm.isDisabled(), true, "confirmable before “delete” is typed");
    await dialog.getByRole("textbox").fill("  DELETE ");
    await confirm.click();
    await heading(page, "Sign in to Tovira").waitFor();
    await toast(page, "Your account is deleted.").waitFor();
    assert.equal((await program.call("auth_status")).ok?.state, "loggedOut");
    const again = await program.call("auth_login", { email: EMAIL, password: PASSWORD, signup: false, replaceDevice: null });
    assert.ok("err" in again, JSON.stringify(again));
  });
});
