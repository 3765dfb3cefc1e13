// The main window's pages in Debian's Chromium against the real program (the
// headless harness) and the fake platform: sign-in, the setup, dictation
// settings and the device limit. PNGs of every screen go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  canSaveConfig,
  chromiumPages,
  closeMilestonesTrace,
  downloadStripFaults,
  FakePlatform,
  listenersStand,
  menuOptionFaults,
  overlappingLabels,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  settingsRows,
  shotBothThemes,
  tempDir,
  watchForMoves,
  windowSize,
} from "./rig.mjs";

const PASSWORD = "correct horse battery";

const pages = chromiumPages();

/** A fresh user: own home folder, own program, own platform. */
async function rig(accounts) {
  const dir = tempDir("kelvor-e2e-");
  const platform = await FakePlatform.start(dir);
  for (const a of accounts) await platform.ask({ add_account: { password: PASSWORD, verified: true, ...a } });
  fs.mkdirSync(path.join(dir, "home"));
  const program = Program.start(path.join(dir, "home"), platform);
  pages.server.program = program;
  const context = await pages.browser.newContext({ viewport: windowSize });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  return {
    platform,
    program,
    page,
    async stop() {
      await context.close();
      await program.stop();
      await platform.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const shot = shotBothThemes;

/** The parts of the setup's last step that must not move once shown. */
const doneStepParts = [".onb-title", ".onb-body .ui-tile", ".onb-lead", ".onb-body .ui-banner", ".onb-foot", ".onb-primary"];

const heading = (page, name) => page.getByRole("heading", { name, exact: true });

async function signIn(page, email, password) {
  await page.getByLabel("Email", { exact: true }).fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

/** Home is shown; the guided tour that opens over it after the setup is skipped. */
async function homeShown(page) {
  await heading(page, "Talk while you work.").waitFor();
  const tour = page.locator("dialog.tour");
  if (await tour.count()) {
    await page.getByRole("button", { name: "Skip", exact: true }).click();
    await tour.waitFor({ state: "detached" });
  }
}

/** Dictionary words that test the rows' layout: a long word and long misheard forms. */
const longWords = [
  ["Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen", "the down out damp shift far its gazelle shafts cap it tense"],
  ["Kubernetes", "cooper net ease and the other container orchestration words someone might say in a long meeting"],
  ["Llanfairpwllgwyngyll", "clan fair pull gwyn gill go gerrick win drob wool clan tiss silly o gogo gauche"],
];

async function openSettings(page) {
  await homeShown(page);
  await page.getByRole("button", { name: "Settings" }).click();
  await heading(page, "Settings").waitFor();
}

describe("a new user in the main window", () => {
  let r, saveBlocked;
  before(async () => {
    r = await rig([{ email: "mira@example.com" }]);
    saveBlocked = await canSaveConfig(r.program);
    await r.page.goto(pages.server.url);
  });
  after(() => r?.stop());

  test("sees the account screen, and a wrong password gets the account service's sentence", async () => {
    // The platform's own message for a refused password reaches the form unchanged.
    const { page } = r;
    await heading(page, "Sign in to Tovira").waitFor();
    await shot(page, "signin");

    // A dictation started before signing in: refused, and the page says why.
    await listenersStand(page);
    const refused = await r.program.call("start_recording");
    assert.equal(refused.err, "Sign in to use Tovira.");
    await page.getByText("Sign in to start dictating.", { exact: true }).waitFor();
    await page.waitForTimeout(400); // the toast's fade-in
    await shot(page, "signin-dictation-refused");

    await signIn(page, "mira@example.com", "wrong password");
    const error = page.getByRole("alert");
    await error.waitFor();
    assert.equal(await error.textContent(), "Wrong email or password.");
    await heading(page, "Sign in to Tovira").waitFor();

    // The form refuses empty fields without asking anyone.
    await page.getByLabel("Password", { exact: true }).fill("");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    assert.equal(await page.getByRole("alert").textContent(), "Enter your email and password.");

    // A reset link, asked for with the e-mail as typed around spaces.
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await heading(page, "Reset your password").waitFor();
    await page.getByLabel("Email", { exact: true }).fill("  mira@example.com ");
    await page.getByRole("button", { name: "Send reset link" }).click();
    await page.getByText("a reset link is on its way").waitFor();
    assert.equal(await page.locator(".auth-line b").textContent(), "mira@example.com");
    await page.getByRole("button", { name: "Back to sign in" }).click();
    await heading(page, "Sign in to Tovira").waitFor();
  });

  test("signs in with e-mail and walks through the setup to Home", async () => {
    const { page, program } = r;
    await signIn(page, "mira@example.com", PASSWORD);
    await heading(page, "Welcome to Tovira").waitFor();
    await shot(page, "onboarding-welcome");

    await page.getByRole("button", { name: "Continue" }).click();
    await heading(page, "Where should Tovira work?").waitFor();
    await shot(page, "onboarding-mode");

    await page.getByRole("button", { name: "Continue" }).click();
    await heading(page, "Allow the microphone").waitFor();
    // Without the permission the step cannot be continued, only skipped.
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await shot(page, "onboarding-microphone");
    // "Skip for now" and "Continue" share one middle line in the footer.
    const middles = await page.evaluate(() =>
      ["Skip for now", "Continue"].map((t) => {
        const b = [...document.querySelectorAll(".onb-foot button")].find((x) => x.textContent.trim() === t);
        const r = b.getBoundingClientRect();
        return Math.round(r.top + r.height / 2);
      }),
    );
    assert.ok(Math.abs(middles[0] - middles[1]) <= 1, `footer button middles ${middles.join(" and ")}`);

    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "Allow Accessibility").waitFor();
    await shot(page, "onboarding-accessibility");
    // With no desktop settings program to open, the step says what to turn on.
    const settingsPrograms = ["gnome-control-center", "budgie-control-center", "cinnamon-settings", "systemsettings",
      "xfce4-settings-manager"];
    if (!settingsPrograms.some((p) => fs.existsSync(`/usr/bin/${p}`))) {
      await page.getByRole("button", { name: "Open your desktop’s settings" }).click();
      await page.getByText("Open your accessibility settings and turn on assistive technologies", { exact: false }).waitFor();
      await page.waitForTimeout(400); // the toast's fade-in
      await shot(page, "onboarding-accessibility-no-settings-app");
    }

    // Cloud needs no speech model here: the models step is passed over.
    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "Try it").waitFor();
    await shot(page, "onboarding-tryit");

    // The place is saved after every move.
    const placed = await program.call("get_onboarding_state");
    assert.equal(placed.ok.lastStep, "tryit");
    assert.deepEqual(placed.ok.skipped, ["microphone", "accessibility"]);
    assert.equal(placed.ok.completed, false);

    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "You’re set").waitFor();
    assert.equal(
      await page.getByRole("status").filter({ hasText: "Skipped:" }).textContent(),
      "Skipped: microphone, accessibility, first dictation. You can finish these any time in Settings.",
    );
    await shot(page, "onboarding-done");

    await page.getByRole("button", { name: "Take the tour" }).click();
    await homeShown(page);
    const done = (await program.call("get_onboarding_state")).ok;
    assert.equal(done.completed, true);
    assert.equal(done.lastStep, "done");
    assert.equal(done.version, 6);
    assert.deepEqual(done.skipped, ["microphone", "accessibility", "tryit"]);
  });

  test("records a typed shortcut and warns about one already in use", async () => {
    const { page } = r;
    // Long words and long misheard forms in the dictionary, for the row
    // layout probe below (the section reads them as Settings opens).
    for (const [word, misheardAs] of longWords) {
      const restored = await r.program.call("restore_dictionary_entry", { word, misheardAs });
      assert.ok(restored.ok, JSON.stringify(restored));
    }
    await openSettings(page);
    await shot(page, "settings");
    await page.getByText("Advanced", { exact: true }).click();
    await page.locator("#settings-mode").scrollIntoViewIfNeeded();
    await shot(page, "settings-advanced");

    const polishRow = page.locator(".card-row", { hasText: "Polish shortcut" });
    await page.getByRole("button", { name: "Polish shortcut: Record" }).click();
    await polishRow.getByRole("status").filter({ hasText: "Press the keys you want. Esc cancels." }).waitFor();
    // A bare modifier keeps the recorder listening.
    await page.keyboard.press("Shift");
    assert.equal(await page.getByRole("button", { name: "Polish shortcut: Cancel" }).count(), 1);
    // The rewrite shortcut is Control-Shift-E.
    await page.keyboard.press("Control+Shift+KeyE");
    const warning = polishRow.getByRole("alert");
    await warning.waitFor();
    assert.equal(await warning.textContent(), "This is already another shortcut. Choose a different one.");
    assert.equal((await polishRow.locator(".st-keys").textContent()).trim(), "Ctrl Shift E");

    // Escape while recording cancels the recording, not the screen.
    await page.getByRole("button", { name: "Polish shortcut: Record" }).click();
    await page.keyboard.press("Escape");
    await heading(page, "Settings").waitFor();
    assert.equal(await page.getByRole("button", { name: "Polish shortcut: Record" }).count(), 1);

    // The dictation shortcut, recorded from real key presses.
    await page.getByRole("button", { name: "Dictation shortcut: Record" }).click();
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByRole("button", { name: "Dictation shortcut: Ctrl+Shift+K" }).waitFor();
  });

  test("the Open Tovira row shows the keys the program registered, Control on this desktop", async () => {
    const row = r.page.locator(".card-row", { hasText: "Open Tovira" });
    assert.equal((await row.locator(".st-keys").textContent()).trim(), "Ctrl+Shift+M");
  });

  test("every settings row keeps a readable title and nothing reaches past the window", async () => {
    const { page } = r;
    // Settings is open with Advanced unfolded (the test above).
    await page.evaluate(() => document.querySelector("[aria-label='Dictation shortcut: Record']").closest(".card-row").scrollIntoView({ block: "start" }));
    await shot(page, "settings-shortcuts");
    const [faults, rows] = await page.evaluate(rowLayoutFaults, settingsRows(readableTitleWidth));
    assert.ok(rows >= 20, `only ${rows} settings rows were found`);
    assert.deepEqual(faults, []);
    // A misheard form too long for its row is cut, its whole text in the
    // tooltip (the section reads the words once it shows).
    await page.waitForFunction(
      (whole) => [...document.querySelectorAll("#settings-dictionary .ui-chip")].some((c) => c.title === whole),
      `Heard as “${longWords[1][1]}”`,
    );
    const heard = await page.evaluate((whole) => {
      const chip = [...document.querySelectorAll("#settings-dictionary .ui-chip")].find((c) => c.title === whole);
      return chip ? { cut: chip.scrollWidth > chip.clientWidth, text: chip.textContent } : null;
    }, `Heard as “${longWords[1][1]}”`);
    assert.ok(heard, "the long misheard form's chip has its whole text as its tooltip");
    assert.equal(heard.cut, true, "the long misheard form's chip is cut");
    // A row whose recorder is listening keeps its layout too.
    await page.getByRole("button", { name: "Meeting helper shortcut: Record" }).click();
    const [recording] = await page.evaluate(rowLayoutFaults, settingsRows(readableTitleWidth));
    await page.keyboard.press("Escape");
    assert.deepEqual(recording, []);

    // The shortcut menu's options keep room around their text, wrapped or not.
    await page.getByRole("button", { name: "Dictation shortcut: Ctrl+Shift+K" }).click();
    const cramped = await page.evaluate(() =>
      [...document.querySelectorAll(".st-menu-item")].flatMap((item) => {
        const box = item.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(item);
        const text = range.getBoundingClientRect();
        const room = Math.min(text.top - box.top, box.bottom - text.bottom);
        return room < 4 ? [`"${item.textContent}" has ${Math.round(room)} px above or below its text`] : [];
      }),
    );
    await page.keyboard.press("Escape");
    assert.deepEqual(cramped, []);
  });

  test("changes the trigger, language and translation; config.json has them and a reload shows them", async (t) => {
    if (saveBlocked) {
      t.skip(`needs the save_config command: ${saveBlocked}`);
      return;
    }
    const { page, program } = r;
    // Every save state the page shows, as it shows it: "Saved" stays for
    // 1.5 s only, which a busy machine can spend before the test looks.
    await page.evaluate(() => {
      window.__saveStates = [];
      const note = () => {
        const classes = [...(document.querySelector(".settings-save")?.classList ?? [])];
        const state = classes.find((c) => c.startsWith("settings-save--"))?.slice("settings-save--".length);
        if (state && state !== window.__saveStates.at(-1)) window.__saveStates.push(state);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      note();
    });
    await page.getByRole("button", { name: "Dictation shortcut: Record" }).click();
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByRole("button", { name: "Add a language" }).click();
    await page.getByLabel("Search add a language").fill("German");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Auto-translate: Off" }).click();
    await page.getByRole("option", { name: "German" }).click();
    await page.getByRole("button", { name: "Auto-translate: German" }).waitFor();

    // The edits go out in one or more saves; wait until the file holds the last.
    let saved = null;
    for (let i = 0; i < 100; i++) {
      saved = program.savedConfig();
      if (saved.translateTo === "de" && saved.hotkey === "combo:Control+Shift+K" && saved.languages?.length === 2) break;
      await page.waitForTimeout(100);
    }
    // The page's last save said "Saved", and none failed.
    await page.waitForFunction(() => {
      const states = window.__saveStates;
      const last = states.lastIndexOf("saving");
      return last >= 0 && states.slice(last + 1).includes("saved");
    });
    assert.ok(!(await page.evaluate(() => window.__saveStates.includes("error"))), "a save failed");
    console.log("saved record:", JSON.stringify(saved));
    assert.equal(saved.hotkey, "combo:Control+Shift+K");
    assert.deepEqual(saved.languages, ["en", "de"]);
    assert.equal(saved.language, "auto");
    assert.equal(saved.translateTo, "de");

    // A reloaded page comes back to the screen it showed (as the window's page
    // does when it was released while the window was closed).
    await page.reload();
    await heading(page, "Settings").waitFor();
    await page.getByRole("button", { name: "Auto-translate: German" }).waitFor();
    await page.getByRole("button", { name: "Remove German" }).waitFor();
    await page.getByText("Advanced", { exact: true }).click();
    await page.getByRole("button", { name: "Dictation shortcut: Ctrl+Shift+K" }).waitFor();
  });

  test("an edit that cannot be saved shows Not saved and is put back", async (t) => {
    if (!saveBlocked) {
      t.skip("save_config works here; the saved path is the test above");
      return;
    }
    const { page } = r;
    await page.getByRole("button", { name: "Auto-translate: Off" }).click();
    await page.getByRole("option", { name: "English" }).click();
    await page.locator(".settings-save--error").waitFor();
    assert.equal(await page.locator(".settings-save").textContent(), "Not saved");
    await page.getByRole("button", { name: "Auto-translate: Off" }).waitFor();
  });
});

describe("a user at the device limit", () => {
  let r;
  before(async () => {
    r = await rig([{ email: "sam@example.com" }]);
    for (const name of ["Old iMac", "Work laptop", "Studio Mac"])
      await r.platform.ask({ add_device: { email: "sam@example.com", name } });
    await r.page.goto(pages.server.url);
  });
  after(() => r?.stop());

  test("sees the device list, replaces one device and skips the setup to Home", async () => {
    const { page, platform, program } = r;
    await heading(page, "Sign in to Tovira").waitFor();
    await signIn(page, "sam@example.com", PASSWORD);
    await heading(page, "You’re signed in on 3 devices").waitFor();
    const devices = page.locator(".auth-device");
    assert.equal(await devices.count(), 3);
    assert.match(await devices.first().textContent(), /Old iMac.*Sign out & continue →/);
    await shot(page, "signin-device-limit");

    const before = await platform.ask({ devices: "sam@example.com" });
    const replaced = before.find((d) => d.name === "Old iMac").id;
    await devices.first().click();
    await heading(page, "Welcome to Tovira").waitFor();
    const after = await platform.ask({ devices: "sam@example.com" });
    assert.equal(after.some((d) => d.id === replaced), false);
    assert.equal(after.length, 3);

    await page.getByRole("button", { name: "Skip setup" }).click();
    await heading(page, "You’re set").waitFor();
    await page.getByRole("button", { name: "Take the tour" }).click();
    await homeShown(page);
    assert.equal((await program.call("get_onboarding_state")).ok.completed, true);
  });
});

describe("the narrow main window: nothing jumps, wraps untidily or overlaps", () => {
  let r;
  before(async () => {
    r = await rig([{ email: "ines@example.com" }]);
    await r.program.ready;
    const signedIn = await r.program.call("auth_login", { email: "ines@example.com", password: PASSWORD, signup: false, replaceDevice: null });
    assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
  });
  after(() => r?.stop());

  test("the setup's last step appears in place and stays there", async () => {
    const { page, program } = r;
    const placed = await program.call("set_onboarding_state", {
      onboarding: { version: 6, completed: false, lastStep: "done", skipped: ["microphone", "tryit"], completedAt: null, toured: false },
    });
    assert.ok("ok" in placed, JSON.stringify(placed));
    // Watched from the page's first frame: every part of the step where it first showed.
    await page.addInitScript({ content: `window.__moves = (${watchForMoves})(${JSON.stringify(doneStepParts)}, 1500);` });
    // The keys the desktop registered come late, as on a busy desktop.
    pages.server.delay("get_app_info", 1200);
    try {
      await page.goto(pages.server.url);
      await heading(page, "You’re set").waitFor();
      const { moves, already } = await page.evaluate(() => window.__moves);
      assert.equal(already, false);
      assert.deepEqual(moves, []);
    } finally {
      pages.server.delay("get_app_info", 0);
    }
    await page.getByText("Ctrl+Shift+M opens this window again", { exact: false }).waitFor();
    await shot(page, "narrow-onboarding-done");

    // Reached from the step before it, its heading stands where that step's stood.
    await program.call("set_onboarding_state", {
      onboarding: { version: 6, completed: false, lastStep: "tryit", skipped: ["microphone"], completedAt: null, toured: false },
    });
    await page.reload();
    await heading(page, "Try it").waitFor();
    const watching = page.evaluate(`(${watchForMoves})([".onb-body .ui-tile", ".onb-foot"], 1500)`);
    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "You’re set").waitFor();
    assert.deepEqual((await watching).moves, []);
  });

  test("Home's download strip is two rows: its words, then the bar and Cancel", async () => {
    const { page, program } = r;
    await program.call("set_onboarding_state", {
      onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], completedAt: new Date().toISOString(), toured: true },
    });
    await page.reload();
    await heading(page, "Talk while you work.").waitFor();
    await listenersStand(page);
    // The first event may come before the page's listeners stand.
    for (let i = 0; i < 50 && !(await page.locator(".home-download").count()); i++) {
      const sent = await program.call("plugin:event|emit", { event: "model-download-start", payload: "base.en" });
      assert.ok("ok" in sent, JSON.stringify(sent));
      await page.waitForTimeout(100);
    }
    await page.locator(".home-download").waitFor();
    const [unknown, unknownRows] = await page.evaluate(downloadStripFaults, 2);
    assert.deepEqual(unknown, []);
    assert.equal(unknownRows, 2);
    await program.call("plugin:event|emit", { event: "model-download-progress", payload: { downloaded: 1_234_567_000, total: 1_624_000_000 } });
    await page.getByText("This happens once · 76%").waitFor();
    const [faults, rows] = await page.evaluate(downloadStripFaults, 2);
    assert.deepEqual(faults, []);
    assert.equal(rows, 2);
    await shot(page, "narrow-home-download");
    await program.call("plugin:event|emit", { event: "model-download-cancelled", payload: null });
    await page.locator(".home-download").waitFor({ state: "detached" });
  });

  test("the latency view's milestones, close together, keep their labels apart", async () => {
    const { page, program } = r;
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await heading(page, "Settings").waitFor();
    await page.locator("summary.st-advanced-summary").click();
    const row = page.locator(".card-row", { hasText: "Where the time goes in each dictation." });
    await row.scrollIntoViewIfNeeded();
    await row.getByRole("button", { name: "Open" }).click();
    await page.locator(".latency-view").waitFor();
    // The view shows before its listener stands (on a busy machine, seconds before).
    await listenersStand(page);
    const trace = closeMilestonesTrace(Date.now());
    const sent = await program.call("plugin:event|emit", { event: "latency-trace", payload: trace });
    assert.ok("ok" in sent, JSON.stringify(sent));
    await page.waitForFunction((n) => document.querySelectorAll(".lat-event-name").length === n, Object.keys(trace.events).length);
    await page.locator(".lat-events").scrollIntoViewIfNeeded();
    const [faults, labels] = await page.evaluate(overlappingLabels, ".lat-axis-tick, .lat-event-name");
    assert.ok(labels >= 11, `only ${labels} labels`);
    assert.deepEqual(faults, []);
    const past = await page.evaluate(() =>
      [...document.querySelectorAll(".lat-event-name")].filter((e) => {
        const b = e.getBoundingClientRect();
        return b.left < 0 || b.right > document.documentElement.clientWidth;
      }).length,
    );
    assert.equal(past, 0, "labels reaching past the window");
    await shot(page, "narrow-latency-close-milestones");
    await page.getByRole("button", { name: "‹ Back" }).click();
  });

  test("the shortcut picker's and the translation menu's options keep apart, with room around their words", async () => {
    const { page } = r;
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    await heading(page, "Talk while you work.").waitFor();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await heading(page, "Settings").waitFor();
    if (!(await page.evaluate(() => document.querySelector("summary.st-advanced-summary")?.parentElement.open)))
      await page.locator("summary.st-advanced-summary").click();
    const shortcut = page.locator(".card-row", { has: page.getByRole("button", { name: "Dictation shortcut: Record" }) });
    await shortcut.scrollIntoViewIfNeeded();
    await shortcut.locator(".st-menu-trigger").click();
    await page.locator(".st-menu-list").waitFor();
    const [faults, options] = await page.evaluate(menuOptionFaults, 4);
    assert.ok(options >= 3, `only ${options} options`);
    assert.deepEqual(faults, []);
    await shot(page, "narrow-shortcut-picker");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Auto-translate: Off" }).click();
    await page.locator(".st-menu-list").waitFor();
    const [translate, translateOptions] = await page.evaluate(menuOptionFaults, 4);
    assert.ok(translateOptions >= 2, `only ${translateOptions} options`);
    assert.deepEqual(translate, []);
    await page.keyboard.press("Escape");
    // The language picker's long, searchable list.
    await page.getByRole("button", { name: "Add a language" }).click();
    await page.locator(".st-menu-list").waitFor();
    const [languages, languageOptions] = await page.evaluate(menuOptionFaults, 4);
    assert.ok(languageOptions >= 20, `only ${languageOptions} options`);
    assert.deepEqual(languages, []);
    await page.keyboard.press("Escape");
  });
});

describe("the overlay page", () => {
  let r;
  before(async () => {
    r = await rig([]);
  });
  after(() => r?.stop());

  test("shows the listening pill with the microphone level when a dictation starts", async () => {
    const { page, program } = r;
    await page.setViewportSize({ width: 440, height: 80 });
    await page.goto(pages.server.url.replace("index.html", "overlay.html"));
    await page.waitForFunction(() => document.getElementById("pill")?.dataset.state === "hidden");
    await listenersStand(page);
    // The native side's events, as the overlay window would send them; the
    // first may arrive before the page's listeners stand, so it is repeated.
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload }, "overlay");
    const pillState = () => page.evaluate(() => document.getElementById("pill").dataset.state);
    for (let i = 0; i < 50 && (await pillState()) !== "waiting"; i++) {
      await emit("recording-changed", true);
      await page.waitForTimeout(100);
    }
    assert.equal(await pillState(), "waiting");
    await emit("status-changed", "listening");
    await emit("audio-level", 0.8);
    await page.waitForFunction(() => document.getElementById("mic").style.getPropertyValue("--lvl") === "0.8");
    assert.equal(await page.locator("#status").textContent(), "Listening…");
    assert.equal(await page.evaluate(() => document.getElementById("pill").dataset.logo), "live");
    await shot(page, "overlay-listening");

    await emit("status-changed", "transcribing");
    await page.waitForFunction(() => document.getElementById("pill").dataset.state === "transcribing");
    assert.match(await page.locator("#text-line").textContent(), /^0:0\d of speech$/);

    // A paste nobody saw arrive: the pill says where the text is, not that it was pasted.
    await emit("transcript", "The report is ready.");
    await emit("dictation-unwritten", "unverified");
    await emit("status-changed", "idle");
    await page.waitForFunction(() => document.getElementById("pill").dataset.state === "kept");
    assert.equal(await page.locator("#status").textContent(), "Not confirmed. It’s under Recent too.");
    await shot(page, "overlay-kept-unverified");
  });
});
