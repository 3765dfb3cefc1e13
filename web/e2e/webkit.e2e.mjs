// The main window's screens in WebKitGTK (the engine of the desktop window),
// through WebKitGTK's WebDriver and its MiniBrowser, against the real program
// and the fake platform. The program's state is set through the harness and
// the page reloaded, so every screen is reached the way a restart reaches it.
// Run under a virtual X display (xvfb-run); PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  closeMilestonesTrace,
  downloadStripFaults,
  FakePlatform,
  menuOptionFaults,
  overlappingLabels,
  Program,
  readableTitleWidth,
  runningAnimations,
  rowLayoutFaults,
  settingsRows,
  settleMs,
  shots,
  startPageServer,
  tempDir,
  watchForMoves,
  windowSize,
} from "./rig.mjs";
import { startWebKit } from "./webkitDriver.mjs";
import { tourGeometry } from "./tourProbe.mjs";

const PASSWORD = "correct horse battery";

const headingX = (text) => `//h1[normalize-space()=${JSON.stringify(text)}]`;
const buttonX = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;

describe("the main window's screens in WebKitGTK", () => {
  let driverProc, wd, server, platform, program, dir;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    dir = tempDir("kelvor-webkit-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: "mira@example.com", password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    server = await startPageServer();
    server.program = program;
    ({ proc: driverProc, wd } = await startWebKit(path.join(dir, "gtk-config"), windowSize));
  });
  after(async () => {
    await wd?.stop();
    driverProc?.kill();
    server?.closeAll();
    await server?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function shot(name, driver = wd) {
    for (const theme of ["light", "dark"]) {
      await driver.run("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
      await driver.settle();
      await driver.screenshot(path.join(shots, `webkit-${name}-${theme}.png`));
    }
    await driver.run("document.documentElement.setAttribute('data-theme', 'light');");
  }

  /**
   * Loads the page afresh at Home. The page keeps its route in session
   * storage, which outlives a reload, and writes it when it mounts, which
   * may come after the load WebDriver waits for: so the route is forgotten
   * by the page that has long been showing, and the next page loaded
   * starts at Home. (Forgotten just after a load instead, the new page
   * could write the old route again once mounted.)
   */
  async function reloadAtHome() {
    await wd.run("sessionStorage.removeItem('kelvor.route');");
    await wd.go(server.url);
  }

  const place = (lastStep, completed = false, toured = false) =>
    program.call("set_onboarding_state", {
      onboarding: { version: 6, completed, lastStep, skipped: [], completedAt: completed ? new Date().toISOString() : null, toured },
    });

  /**
   * Walks the open tour through its 16 steps in `driver`: each step's probe
   * clean, its demo's still frame drawn exactly when `still` (reduced motion),
   * shot as `tour-<prefix>NN-<step>`. Gives the steps seen.
   */
  async function walkTour(driver, prefix, still = false) {
    const steps = [];
    for (let i = 1; i <= 16; i++) {
      const end = Date.now() + 10000;
      while (
        !(await driver.read(
          "const d = document.querySelector('dialog.tour .tour-dots'); const p = document.querySelector('.tour-panel');" +
            "return !!d && d.getAttribute('aria-label') === arguments[0] && p.style.opacity !== '0';",
          `Step ${i} of 16`,
        ))
      ) {
        if (Date.now() > end) throw new Error(`step ${i} did not show`);
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 450));
      // The step's entrance may still be drawing on a busy machine: a fault must last 3 s.
      let g = await driver.read(`return (${tourGeometry})();`);
      for (const end = Date.now() + 3000; g.faults.length > 0 && Date.now() < end; ) {
        await new Promise((r) => setTimeout(r, 100));
        g = await driver.read(`return (${tourGeometry})();`);
      }
      steps.push(g.step);
      assert.deepEqual(g.faults, [], `step ${g.step}`);
      for (const theme of ["dark", "light"]) {
        await driver.run("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
        await driver.settle();
        // WebKitGTK may draw a near-instant colour transition (reduced motion) a moment late: a fault must last 1 s.
        let faults = [];
        for (let end = Date.now() + 1000; ; await new Promise((r) => setTimeout(r, 100))) {
          faults = (await driver.read(`return (${tourGeometry})();`)).faults;
          if (faults.length === 0 || Date.now() > end) break;
        }
        assert.deepEqual(faults, [], `step ${g.step}, ${theme} theme`);
      }
      const demo = await driver.read("return document.querySelector('dialog.tour .ma-root')?.dataset.still ?? null;");
      if (demo !== null) assert.equal(demo, String(still), `the still frame of ${g.step}'s demo`);
      if (demo === "false") {
        // A moving demo: its parts stay clear of its words through a whole loop.
        for (let t = 0; t < 8400; t += 300) {
          await new Promise((r) => setTimeout(r, 300));
          const faults = (await driver.read(`return (${tourGeometry})();`)).faults.filter((f) => f.startsWith("the demo's"));
          assert.deepEqual(faults, [], `step ${g.step}, ${t + 300} ms on`);
        }
      }
      await shot(`tour-${prefix}${String(i).padStart(2, "0")}-${g.step}`, driver);
      await driver.click(await driver.find("//button[contains(@class,'tour-next')]"));
    }
    return steps;
  }

  test("sign-in, every setup step and the settings screens render", async () => {
    await wd.go(server.url);
    await wd.waitFor(headingX("Sign in to Tovira"));
    await shot("signin");

    const signedIn = await program.call("auth_login", { email: "mira@example.com", password: PASSWORD, signup: false, replaceDevice: null });
    assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
    // The page follows the account event by itself.
    await wd.waitFor(headingX("Welcome to Tovira"));
    await shot("onboarding-welcome");

    for (const [step, title] of [
      ["mode", "Where should Tovira work?"],
      ["microphone", "Allow the microphone"],
      ["accessibility", "Allow Accessibility"],
      ["models", "Try it"], // nothing to download with Cloud: the step passes on
      ["tryit", "Try it"],
      ["done", "You’re set"],
    ]) {
      assert.ok("ok" in (await place(step)));
      await wd.go(server.url);
      await wd.waitFor(headingX(title));
      if (step !== "models") await shot(`onboarding-${step}`);
    }

    // Seen the tour already: Home opens without it.
    assert.ok("ok" in (await place("done", true, true)));
    await wd.go(server.url);
    await wd.click(await wd.waitFor(buttonX("Settings")));
    await wd.waitFor(headingX("Settings"));
    await shot("settings");
    await wd.click(await wd.find("//summary[contains(., 'Advanced')]"));
    await wd.run("document.getElementById('settings-mode').scrollIntoView({block: 'start'});");
    await shot("settings-advanced");

    await wd.run("document.querySelector(\"[aria-label='Dictation shortcut: Record']\").closest('.card-row').scrollIntoView({block: 'start'});");
    await shot("settings-shortcuts");

    for (const section of ["dictionary", "permissions", "appearance", "account", "privacy"]) {
      await wd.run("document.getElementById(arguments[0]).scrollIntoView({block: 'start'});", `settings-${section}`);
      await shot(`settings-${section}`);
    }

    // Every row at the window's width: a readable title, nothing past the window.
    const [faults, rows] = await wd.read(`return (${rowLayoutFaults})(arguments[0]);`, settingsRows(readableTitleWidth));
    assert.ok(rows >= 20, `only ${rows} settings rows were found`);
    assert.deepEqual(faults, []);
  });

  test("Home and the guided tour's 16 steps, placed in the window with their arrows", async () => {
    // Accessibility on and no microphone: every step, "access" among them.
    await program.line({ faults: { accessibility: "granted" } });
    await program.line({ mic: { none: true } });
    assert.ok("ok" in (await place("done", true, false)));
    // The window's page remembers Settings from the test above: back to Home.
    await wd.run("sessionStorage.clear();");
    await wd.go(server.url);
    await wd.waitFor("//dialog[contains(@class,'tour')]");
    const steps = await walkTour(wd, "");
    assert.equal(steps.length, 16);
    assert.equal(new Set(steps).size, 16);
    await wd.waitFor("//h1[normalize-space()='Talk while you work.']");
    assert.equal(await wd.read("return document.querySelector('dialog.tour');"), null);
    await shot("home");
  });

  test("with reduced motion the tour's demos are still pictures beside their words, every step readable", async () => {
    // WebKitGTK takes reduced motion from GTK's "gtk-enable-animations": a
    // second browser whose GTK settings turn animations off.
    const config = tempDir("kelvor-webkit-still-");
    const { proc, wd: still } = await startWebKit(config, windowSize, "[Settings]\ngtk-enable-animations=0\n");
    try {
      await program.line({ faults: { accessibility: "granted" } });
      await program.line({ mic: { none: true } });
      assert.ok("ok" in (await place("done", true, false)));
      await still.go(server.url);
      assert.equal(await still.read("return matchMedia('(prefers-reduced-motion: reduce)').matches;"), true);
      await still.waitFor("//dialog[contains(@class,'tour')]");
      assert.equal(new Set(await walkTour(still, "reduced-", true)).size, 16);
      // "Got it" records the tour as seen: the screens after this one open without it.
      for (let i = 0; i < 50 && !(await program.call("get_onboarding_state")).ok?.toured; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal((await program.call("get_onboarding_state")).ok?.toured, true);
    } finally {
      await still.stop();
      proc.kill();
      // Whatever happened, the screens after this one open without the tour.
      await place("done", true, true);
      fs.rmSync(config, { recursive: true, force: true });
    }
  });

  test("the pill of a paste nobody saw arrive says where the text is", async () => {
    await wd.fitViewport({ width: 440, height: 80 });
    await wd.go(server.url.replace("index.html", "overlay.html"));
    const pillState = () => wd.read("return document.getElementById('pill')?.dataset.state ?? null;");
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload }, "overlay");
    await wd.listenersStand();
    // The first event may arrive before the page's listeners stand.
    for (let i = 0; i < 50 && (await pillState()) !== "waiting"; i++) {
      await emit("recording-changed", true);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(await pillState(), "waiting");
    await emit("transcript", "The report is ready.");
    await emit("dictation-unwritten", "unverified");
    await emit("status-changed", "idle");
    for (let i = 0; i < 50 && (await pillState()) !== "kept"; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await wd.read("return document.getElementById('status').textContent;"), "Not confirmed. It’s under Recent too.");
    await shot("overlay-kept-unverified");
    await wd.fitViewport(windowSize);
  });

  test("at 420 px: the setup's last step stays put, the download strip, the latency view's milestones and the menus", async () => {
    assert.deepEqual(await wd.read("return [window.innerWidth, document.documentElement.clientWidth];"), [420, 420]);
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload });
    // Watches the parts in the page while the test goes on; `moved()` gives what moved once shown.
    const watch = (parts) =>
      wd.run(`window.__watch = null; (${watchForMoves})(arguments[0], 1500).then((w) => { window.__watch = w; });`, parts);
    const moved = async () => {
      for (let i = 0; i < 200; i++) {
        const w = await wd.read("return window.__watch;");
        if (w) return w.moves;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error("the watch did not end");
    };
    // WebDriver's click does not scroll the settings body, and Settings may
    // still place its own scroll just after opening: scroll until it stays.
    // An element counts as in view when its box lies within the window and
    // within every scrolling ancestor's visible box.
    const inViewScript = (find) =>
      `const el = (${find})(); if (!el) return "no element";` +
      "const r = el.getBoundingClientRect(); const boxes = [[0, innerHeight, 'window']];" +
      "for (let p = el.parentElement; p; p = p.parentElement) { const o = getComputedStyle(p).overflowY;" +
      " if (o === 'auto' || o === 'scroll') { const b = p.getBoundingClientRect(); boxes.push([b.top, b.bottom, p.className]); } }" +
      "const out = boxes.find(([t, b]) => r.top < t - 1 || r.bottom > b + 1);" +
      "return out ? `${Math.round(r.top)}..${Math.round(r.bottom)} outside ${out[2]} ${Math.round(out[0])}..${Math.round(out[1])}` : '';";
    const intoView = async (find) => {
      let why = "";
      for (let i = 0; i < 50; i++) {
        await wd.run(`const el = (${find})(); el && el.scrollIntoView({ block: "center", behavior: "instant" });`);
        await new Promise((r) => setTimeout(r, 150));
        why = await wd.read(`return (() => { ${inViewScript(find)} })();`);
        if (why !== "") continue;
        await new Promise((r) => setTimeout(r, 150));
        why = await wd.read(`return (() => { ${inViewScript(find)} })();`);
        if (why === "") return;
      }
      throw new Error(`the element does not stay in view: ${why}`);
    };
    // Settings' Advanced part opened by a click on its summary, brought into
    // view first (the click lands nowhere while it is out of view).
    const openAdvanced = async () => {
      const isOpen = "return !!document.querySelector('summary.st-advanced-summary')?.parentElement.open;";
      for (let i = 0; i < 10 && !(await wd.read(isOpen)); i++) {
        await intoView("() => document.querySelector('summary.st-advanced-summary')");
        await wd.click(await wd.find("//summary[contains(., 'Advanced')]"));
        for (let k = 0; k < 10 && !(await wd.read(isOpen)); k++) await new Promise((r) => setTimeout(r, 100));
      }
      await until(isOpen, "Advanced");
    };
    const until = async (script, what) => {
      for (let i = 0; i < 100; i++) {
        if (await wd.read(script)) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`${what} did not show`);
    };

    if ((await program.call("auth_status")).ok?.state === "loggedOut") {
      const signedIn = await program.call("auth_login", { email: "mira@example.com", password: PASSWORD, signup: false, replaceDevice: null });
      assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
    }
    // The last step, with the desktop's keys coming late: it shows once, in place.
    await program.call("set_onboarding_state", {
      onboarding: { version: 6, completed: false, lastStep: "done", skipped: ["microphone", "tryit"], completedAt: null, toured: false },
    });
    if (await wd.read("return location.protocol === 'http:';")) await wd.run("sessionStorage.clear();");
    server.delay("get_app_info", 1200);
    try {
      await wd.go(server.url);
      await watch([".onb-title", ".onb-body .ui-tile", ".onb-lead", ".onb-body .ui-banner", ".onb-foot"]);
      assert.deepEqual(await moved(), []);
    } finally {
      server.delay("get_app_info", 0);
    }
    await wd.waitFor(headingX("You’re set"));
    await shot("narrow-onboarding-done");
    // Reached from the step before it, it opens where that step stood.
    await place("tryit");
    await wd.go(server.url);
    await wd.waitFor(headingX("Try it"));
    await watch([".onb-body .ui-tile", ".onb-foot"]);
    await wd.click(await wd.find(buttonX("Skip for now")));
    await wd.waitFor(headingX("You’re set"));
    assert.deepEqual(await moved(), []);

    // Home's download strip: its words and Cancel, then the bar.
    assert.ok("ok" in (await place("done", true, true)));
    await wd.go(server.url);
    await wd.waitFor(headingX("Talk while you work."));
    await wd.listenersStand();
    for (let i = 0; i < 50 && !(await wd.read("return !!document.querySelector('.home-download');")); i++) {
      await emit("model-download-start", "base.en");
      await new Promise((r) => setTimeout(r, 100));
    }
    await emit("model-download-progress", { downloaded: 1_234_567_000, total: 1_624_000_000 });
    await until("return document.querySelector('.home-download .ui-help')?.textContent.endsWith('76%');", "the percentage");
    const [strip, stripRows] = await wd.read(`return (${downloadStripFaults})(2);`);
    assert.deepEqual(strip, []);
    assert.equal(stripRows, 2);
    await shot("narrow-home-download");
    await emit("model-download-cancelled", null);

    // The latency view with milestones a few milliseconds apart.
    await wd.click(await wd.waitFor(buttonX("Settings")));
    await wd.waitFor(headingX("Settings"));
    await openAdvanced();
    const open = await wd.waitFor("//div[contains(@class,'card-row')][contains(., 'Where the time goes in each dictation.')]//button[normalize-space()='Open']");
    await intoView("() => [...document.querySelectorAll('.card-row')].find((r) => r.textContent.includes('Where the time goes in each dictation.'))");
    await wd.click(open);
    await wd.waitFor("//div[contains(@class,'latency-view')]");
    await wd.listenersStand();
    const trace = closeMilestonesTrace(Date.now());
    const marks = Object.keys(trace.events).length;
    for (let i = 0; i < 50 && (await wd.read("return document.querySelectorAll('.lat-event-name').length;")) !== marks; i++) {
      await emit("latency-trace", trace);
      await new Promise((r) => setTimeout(r, 100));
    }
    await wd.run("document.querySelector('.lat-events').scrollIntoView({block: 'center'});");
    const [labels, labelCount] = await wd.read(`return (${overlappingLabels})(arguments[0]);`, ".lat-axis-tick, .lat-event-name");
    assert.ok(labelCount >= marks, `only ${labelCount} labels`);
    assert.deepEqual(labels, []);
    await shot("narrow-latency-close-milestones");
    await wd.click(await wd.find(buttonX("‹ Back")));

    // The shortcut picker and the translation menu.
    await wd.run("sessionStorage.clear();");
    await wd.go(server.url);
    await wd.click(await wd.waitFor(buttonX("Settings")));
    await wd.waitFor(headingX("Settings"));
    await openAdvanced();
    const picker = await wd.waitFor(
      "//button[@aria-label='Dictation shortcut: Record']/ancestor::div[contains(@class,'card-row')]//button[contains(@class,'st-menu-trigger')]",
    );
    await intoView("() => document.querySelector(\"[aria-label='Dictation shortcut: Record']\").closest('.card-row')");
    await wd.click(picker);
    await wd.waitFor("//div[contains(@class,'st-menu-list')]");
    const [options, optionCount] = await wd.read(`return (${menuOptionFaults})(4);`);
    assert.ok(optionCount >= 3, `only ${optionCount} options`);
    assert.deepEqual(options, []);
    await shot("narrow-shortcut-picker");
    await wd.click(picker);
    const translate = await wd.waitFor("//button[@aria-label='Auto-translate: Off']");
    await intoView("() => document.querySelector(\"[aria-label='Auto-translate: Off']\")");
    await wd.click(translate);
    await wd.waitFor("//div[contains(@class,'st-menu-list')]");
    const [translateFaults, translateCount] = await wd.read(`return (${menuOptionFaults})(4);`);
    assert.ok(translateCount >= 2, `only ${translateCount} options`);
    assert.deepEqual(translateFaults, []);
    await wd.click(translate);
    const languages = await wd.waitFor("//button[@aria-label='Add a language' or normalize-space()='Add a language']");
    await intoView("() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Add a language' || b.getAttribute('aria-label') === 'Add a language')");
    await wd.click(languages);
    await wd.waitFor("//div[contains(@class,'st-menu-list')]");
    const [languageFaults, languageCount] = await wd.read(`return (${menuOptionFaults})(4);`);
    assert.ok(languageCount >= 20, `only ${languageCount} options`);
    assert.deepEqual(languageFaults, []);
    await wd.click(languages);
  });

  test("Home's Command page: the demo holds its place, the switch follows command mode, the bar shows what it says", async () => {
    const until = async (script, what, ...args) => {
      for (let i = 0; i < 150; i++) {
        if (await wd.read(script, ...args)) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`${what} did not show`);
    };
    if ((await program.call("auth_status")).ok?.state === "loggedOut") {
      const signedIn = await program.call("auth_login", { email: "mira@example.com", password: PASSWORD, signup: false, replaceDevice: null });
      assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
    }
    assert.ok("ok" in (await place("done", true, true)));
    assert.ok("ok" in (await program.call("command_mode_set", { on: false })));
    await wd.fitViewport(windowSize);
    await wd.run("localStorage.setItem('kelvor.home.mode', 'command');");
    await reloadAtHome();
    await wd.waitFor("//h2[normalize-space()='Draft an email or a message by voice']");

    // The demo plays inside the bar, which keeps its size meanwhile (watched
    // once the bar is in view and the page's entrance is over).
    await wd.run("document.querySelector('.pg-cmd-bar').scrollIntoView({ block: 'center' });");
    await wd.settle();
    await wd.run(`window.__watch = null; (${watchForMoves})(arguments[0], 6000).then((w) => { window.__watch = w; });`, [
      ".pg-cmd-bar",
      ".pg-cmd-foot",
    ]);
    await until("return !!document.querySelector('.pg-cmd-frame--live .pg-cmd-draft-body');", "the demo's draft");
    await shot("playground-command-demo");
    await until("return !!window.__watch;", "the end of the watch");
    assert.deepEqual(await wd.read("return window.__watch.moves;"), []);
    assert.ok((await wd.read("return document.querySelector('.pg-cmd-bar').getBoundingClientRect().height;")) >= 250);
    const scrolls = await wd.read("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];");
    assert.ok(scrolls[0] <= scrolls[1], `the page scrolls sideways: ${scrolls}`);

    // Switched on by the program (the shortcut, the menu), the page follows; its own button switches it off.
    const pressed = "return document.querySelector('.pg-cmd-foot .pg-primary')?.getAttribute('aria-pressed') === arguments[0];";
    assert.ok("ok" in (await program.call("command_mode_set", { on: true })));
    await until(pressed, "the switch on", "true");
    assert.equal(await wd.read("return document.querySelector('.pg-cmd-foot .pg-primary-label').textContent;"), "Command mode is on");
    const from = program.events.length;
    await wd.click(await wd.find("//div[contains(@class,'pg-cmd-foot')]//button[contains(@class,'pg-primary')]"));
    assert.equal(await program.waitEvent("command-mode-changed", { from }), false);
    await until(pressed, "the switch off", "false");
    assert.equal((await program.call("command_mode_status")).ok, false);

    // Taken by the user, the bar shows command mode's words under their title.
    await until("return !document.querySelector('.ui-toast');", "the toasts gone");
    await wd.click(await wd.find("//textarea[@aria-label='Command bar']"));
    await until("return !document.querySelector('.pg-cmd-demo');", "the demo gone");
    assert.equal(
      await wd.read("return document.querySelector(\"textarea[aria-label='Command bar']\").placeholder;"),
      "Turn on Command mode, then press your shortcut.",
    );
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload });
    const shown =
      "return document.querySelector('.pg-cmd-title')?.firstChild?.textContent === arguments[0] && " +
      "document.querySelector(\"textarea[aria-label='Command bar']\").value === arguments[1];";
    for (const [event, payload, title, text, name] of [
      ["command-status", "", "Command mode", "Working on it…", "playground-command-working"],
      ["command-question", "Who should the email go to, and should it mention the new date?", "Tovira asks",
        "Who should the email go to, and should it mention the new date?", "playground-command-question"],
      ["command-message", "Subject: Launch moves to Tuesday", "Command mode", "Subject: Launch moves to Tuesday",
        "playground-command-message"],
    ]) {
      await emit(event, payload);
      await until(shown, `${event} in the bar`, title, text);
      await shot(name);
    }
  });
  test("the Meetings screen: a past meeting's labelled transcript and notes at 420 px", async () => {
    if ((await program.call("auth_status")).ok?.state === "loggedOut") {
      const signedIn = await program.call("auth_login", { email: "mira@example.com", password: PASSWORD, signup: false, replaceDevice: null });
      assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
    }
    assert.ok("ok" in (await place("done", true, true)));
    // A meeting the recorder left in its folder, with the platform's result merged in.
    const meetings = path.join(dir, "home", "Library/Application Support/kelvor-voice-agent/logs/meetings");
    fs.mkdirSync(meetings, { recursive: true, mode: 0o700 });
    const id = "mtg-" + "d4".repeat(16);
    fs.writeFileSync(
      path.join(meetings, `${id}.json`),
      JSON.stringify({
        id,
        title: "Launch sync",
        startedAt: "2026-03-02T09:30:00",
        endedAt: "2026-03-02T09:55:00",
        status: "finalized",
        sources: { mic: true, system: true },
        segments: [{ seq: 0, source: "mic", startMs: 1200, endMs: 4200, text: "Morning, let’s go through the launch plan." }],
        droppedFrames: 0,
        cloud: {
          state: "done",
          uploaded: 1,
          total: 1,
          transcript: [
            { source: "mic", speaker: "S1", label: "Speaker 1", startMs: 1200, endMs: 4200, text: "Morning, let’s go through the launch plan." },
            { source: "system", speaker: "S2", label: "Speaker 2", startMs: 65000, endMs: 69000, text: "The build is ready for Friday afternoon." },
          ],
          speakers: [],
          notes: {
            summary: "The launch is on Friday.",
            keyPoints: ["The build is ready."],
            decisions: [],
            actionItems: [{ task: "Send the release notes", owner: "Speaker 1", due: "Thursday" }],
            openQuestions: [],
          },
        },
      }),
      { mode: 0o600 },
    );
    await wd.fitViewport(windowSize);
    await reloadAtHome();
    await wd.click(await wd.waitFor(buttonX("Meetings")));
    await wd.waitFor(headingX("Meetings"));
    await wd.click(await wd.waitFor("//div[contains(@class,'mtg-rows')]//button[contains(@class,'card-row-main')][contains(., 'Launch sync')]"));
    await wd.waitFor("//ol[contains(@class,'mtg-lines--cloud')]/li[2]");
    const lines = await wd.read(
      "return [...document.querySelectorAll('.mtg-lines--cloud li')].map((li) => [li.querySelector('.mtg-at').textContent, li.querySelector('.mtg-speaker').textContent]);",
    );
    assert.deepEqual(lines, [["00:01", "You"], ["01:05", "Others in the call"]]);
    assert.ok(await wd.read("return document.querySelector('.mtg').textContent.includes('Send the release notes (You, Thursday)');"));
    // Nothing past the window, every row's title readable, each switch at its option's right.
    const faults = await wd.read(
      `const width = document.documentElement.clientWidth, faults = [];
       const scroller = document.querySelector('.mtg-scroll');
       if (document.documentElement.scrollWidth > width + 1 || scroller.scrollWidth > scroller.clientWidth + 1) faults.push('sideways scrolling');
       for (const row of document.querySelectorAll('.mtg .card-row, .mtg-option, .mtg-line, .mtg-head-row')) {
         const box = row.getBoundingClientRect();
         if (box.left < -1 || box.right > width + 1 || row.scrollWidth > row.clientWidth + 1) faults.push('past the window: ' + row.textContent.slice(0, 40));
         const title = row.querySelector('.card-title, .mtg-option-label');
         if (title && title.getBoundingClientRect().width < arguments[0]) faults.push('narrow title: ' + title.textContent);
         const sw = row.querySelector('[role=switch]');
         if (sw && Math.abs(sw.getBoundingClientRect().right - box.right) > 1) faults.push('switch not at the right: ' + row.textContent.slice(0, 40));
       }
       return faults;`,
      readableTitleWidth,
    );
    assert.deepEqual(faults, []);
    await wd.run("document.querySelector('.mtg-lines--cloud').closest('.mtg-block').scrollIntoView({ block: 'start' });");
    await shot("meetings-transcript");
    await wd.run("document.querySelector('.mtg-rows').closest('.mtg-block').scrollIntoView({ block: 'start' });");
    await shot("meetings-list");
  });
});
