// Settings' Dictionary, Permissions, Appearance, Account and Privacy sections in Debian's
// Chromium against the real program (the headless harness) and the fake
// platform, reached the ways a user reaches them: Home's Fix banner, the
// account chip, the idle bar's "Turn off the bar" and the menu's "Delete
// Dictations and Recordings…". PNGs go to build/web-shots.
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
  settingsRows,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const pages = chromiumPages();

const heading = (page, name) => page.getByRole("heading", { name, exact: true });
const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });

/** Scrolls the section to the top of the settings body and takes both themes. */
async function sectionShot(page, id, name) {
  await page.evaluate((s) => document.getElementById(`settings-${s}`).scrollIntoView({ block: "start" }), id);
  await page.waitForTimeout(100);
  await shotBothThemes(page, name);
}

/** How far the section's top is from the top of the settings body, in pixels. */
function sectionOffset(page, id) {
  return page.evaluate((s) => {
    const body = document.querySelector(".settings-body").getBoundingClientRect();
    return Math.round(document.getElementById(`settings-${s}`).getBoundingClientRect().top - body.top);
  }, id);
}

describe("Settings' own sections, reached from Home, the bar and the menu", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-settings-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: false } });
    await platform.ask({ add_device: { email: EMAIL, name: "Old iMac" } });
    await platform.ask({ add_learned: { email: EMAIL, id: "l1", word: "Tallinn", misheard_as: "tallin", count: 3 } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    // The simulated desktop refuses Accessibility (Program.start): Home warns.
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

  test("Home's Fix opens Permissions, which says what is allowed and offers the desktop's settings for the rest", async () => {
    await page.getByText("Tovira can’t type for you. Turn on Accessibility for Tovira.").waitFor();
    await page.getByRole("button", { name: "Fix", exact: true }).click();
    await heading(page, "Settings").waitFor();
    await page.getByRole("button", { name: "Allow Accessibility" }).waitFor();
    const off = await sectionOffset(page, "permissions");
    assert.ok(Math.abs(off) <= 2, `Permissions is ${off} px from the top`);
    await sectionShot(page, "permissions", "settings-permissions");
    // Each row says what the program reports: allowed, or the way to allow it.
    const states = (await program.call("get_permissions_status")).ok;
    assert.equal(states.accessibility, "denied");
    for (const [key, label] of [["microphone", "Microphone"], ["accessibility", "Accessibility"]]) {
      const row = page.locator("#settings-permissions .card-row", { hasText: label });
      const shown = await row.innerText();
      if (states[key] === "granted") assert.match(shown, /Allowed/);
      else assert.match(shown, /Open your desktop’s settings/, `${key} is ${states[key]}`);
    }
  });

  test("the theme is chosen here, and the bar turned off from its own menu is turned on again here", async () => {
    await page.locator("#settings-appearance [role=radio]", { hasText: "Dark" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvor-theme")), "dark");
    await page.locator("#settings-appearance [role=radio]", { hasText: "Light" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");

    // The bar's "Turn off the bar" (its menu says "Show it again in Settings").
    const off = await program.call("bar_menu", { action: "turn-off" }, "overlay");
    assert.ok("ok" in off, JSON.stringify(off));
    const idle = page.getByRole("switch", { name: "Show Tovira bar when idle" });
    await page.waitForFunction(() => !document.querySelector("input[aria-label='Show Tovira bar when idle']").checked);
    await sectionShot(page, "appearance", "settings-appearance");
    await idle.click();
    let saved = null;
    for (let i = 0; i < 100; i++) {
      saved = program.savedConfig();
      if (saved.showIdleBar === true) break;
      await page.waitForTimeout(100);
    }
    assert.equal(saved.showIdleBar, true);
  });

  test("the account chip opens Account: resend the email, the account's devices, sign the other one out", async () => {
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator(".home-account").click();
    await heading(page, "Settings").waitFor();
    await page.getByText(EMAIL, { exact: true }).waitFor();
    const off = await sectionOffset(page, "account");
    assert.ok(Math.abs(off) <= 2, `Account is ${off} px from the top`);
    await page.getByText("Old iMac", { exact: true }).waitFor();
    // This computer's own row is marked as such and cannot be signed out
    // from the list; the other device can.
    await page.locator(".st-section").getByText(/^This (Mac|computer)$/).waitFor();
    const deviceSignOuts = await page.getByRole("button", { name: /^Sign out (?!of this)/ }).allTextContents();
    assert.equal(deviceSignOuts.length, 1, `device sign-out buttons: ${deviceSignOuts.length}`);
    await page.getByText("Your tones, dictionary and settings follow your account.").waitFor();
    await sectionShot(page, "account", "settings-account");

    // Sync now runs a pass against the platform: nothing stored yet, so
    // this copy's settings become the account's.
    await page.getByRole("button", { name: "Sync now" }).click();
    await toast(page, "Synced.").waitFor();
    const stored = await platform.ask({ sync_doc: EMAIL });
    assert.equal(JSON.parse(stored).updated_by, "desktop");

    await page.getByRole("button", { name: "Resend the email" }).click();
    await toast(page, "Sent. Check your inbox.").waitFor();

    await page.getByRole("button", { name: "Sign out Old iMac" }).click();
    await toast(page, "Signed out that device.").waitFor();
    await page.getByText("Old iMac", { exact: true }).waitFor({ state: "detached" });
    const left = await platform.ask({ devices: EMAIL });
    assert.equal(left.devices?.length ?? left.length, 1, JSON.stringify(left));
  });

  test("Escape in a delete confirmation closes it and deletes nothing; Settings stays", async () => {
    await page.getByRole("button", { name: "Delete recordings…" }).click();
    const dialog = page.locator("dialog[open]", { hasText: "Delete all your recordings?" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await heading(page, "Settings").waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".ui-toast span", { hasText: /^Deleted/ }).count(), 0);
  });

  test("the menu's Delete Dictations and Recordings… opens its confirmation, and Delete deletes", async () => {
    program.send({ menu: "clear_data" });
    const dialog = page.locator("dialog[open]", { hasText: "Delete all your dictations and recordings?" });
    await dialog.waitFor();
    await shotBothThemes(page, "settings-privacy-delete");
    await dialog.getByRole("button", { name: "Delete", exact: true }).click();
    await dialog.waitFor({ state: "detached" }).catch(() => {});
    await page.locator(".ui-toast--success span", { hasText: /^Deleted/ }).waitFor();
    assert.equal(await page.locator("dialog[open]").count(), 0);
    await page.getByText("Nothing yet.").waitFor();
    await sectionShot(page, "privacy", "settings-privacy");
  });

  test("Dictionary: a typed word is saved after its Undo window, removed and restored; learned words and instructions", async () => {
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator("[data-tour=settings]").click();
    await heading(page, "Settings").waitFor();
    const section = page.locator("#settings-dictionary");
    const row = (text) => section.locator(".card-row", { has: page.locator(".card-title", { hasText: text }) });
    await row("Tallinn").waitFor();
    assert.match(await row("Tallinn").innerText(), /Heard as “tallin”[\s\S]*Learned[\s\S]*Fixed 3 times/);

    // The word waits on the native card first: the answer does not list it.
    await section.getByRole("textbox", { name: "Add a word" }).fill("  Kubernetes ");
    await section.getByRole("textbox", { name: "Heard as" }).fill("cooper net ease");
    const added = Date.now();
    await section.getByRole("button", { name: "Add word" }).click();
    await page.waitForFunction(() => document.querySelector("input[aria-label='Add a word']").value === "");
    assert.equal(await row("Kubernetes").count(), 0, "listed before its window passed");
    await row("Kubernetes").waitFor({ timeout: 30000 });
    assert.ok(Date.now() - added >= 4500, `listed after ${Date.now() - added} ms`);
    assert.match(await row("Kubernetes").innerText(), /Heard as “cooper net ease”/);
    const stored = (await program.call("get_dictionary")).ok;
    assert.deepEqual(stored.map((e) => [e.word, e.misheard_as, e.source]), [["Kubernetes", "cooper net ease", "manual"]]);
    await sectionShot(page, "dictionary", "settings-dictionary");

    await section.getByRole("button", { name: "Remove Kubernetes" }).click();
    await toast(page, "Removed “Kubernetes”").waitFor();
    await row("Kubernetes").waitFor({ state: "detached" });
    assert.deepEqual((await program.call("get_dictionary")).ok, []);
    await page.locator(".ui-toast-action", { hasText: "Undo" }).click();
    await row("Kubernetes").waitFor();
    assert.deepEqual((await program.call("get_dictionary")).ok.map((e) => e.misheard_as), ["cooper net ease"]);

    await section.getByRole("button", { name: "Remove Tallinn" }).click();
    await row("Tallinn").waitFor({ state: "detached" });
    assert.deepEqual(await platform.ask({ learned: EMAIL }), []);

    await section.getByRole("textbox", { name: "Add an instruction" }).fill("Use British spelling.");
    await section.getByRole("button", { name: "Add instruction" }).click();
    await row("Use British spelling.").waitFor();
    await section.getByRole("button", { name: "Edit Use British spelling." }).click();
    await section.getByRole("textbox", { name: "Edit instruction" }).fill("Use American spelling.");
    await section.getByRole("button", { name: "Save", exact: true }).click();
    await row("Use American spelling.").waitFor();
    const kept = await platform.ask({ instructions: EMAIL });
    assert.deepEqual(kept.map((i) => i.text), ["Use American spelling."]);
    await sectionShot(page, "dictionary", "settings-dictionary-instructions");
    await section.getByRole("button", { name: "Delete Use American spelling." }).click();
    await row("Use American spelling.").waitFor({ state: "detached" });
    assert.deepEqual(await platform.ask({ instructions: EMAIL }), []);
  });

  test("every row of the new sections keeps a readable title and nothing reaches past the window", async () => {
    const [faults, rows] = await page.evaluate(rowLayoutFaults, settingsRows(readableTitleWidth));
    assert.ok(rows >= 25, `only ${rows} settings rows were found`);
    assert.deepEqual(faults, []);
  });

  test("Sign out of this computer brings back the sign-in screen", async () => {
    await page.getByRole("button", { name: "Sign out of this computer" }).click();
    await heading(page, "Sign in to Tovira").waitFor();
    assert.equal((await program.call("auth_status")).ok?.state, "loggedOut");
  });
});
