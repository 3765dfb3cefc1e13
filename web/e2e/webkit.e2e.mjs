// The main window's screens in WebKitGTK (the engine of the desktop window),
// through WebKitGTK's WebDriver and its MiniBrowser, against the real program
// and the fake platform. The program's state is set through the harness and
// the page reloaded, so every screen is reached the way a restart reaches it.
// Run under a virtual X display (xvfb-run); PNGs go to build/web-shots.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  FakePlatform,
  Program,
  readableTitleWidth,
  settingsLayoutFaults,
  shots,
  startPageServer,
  tempDir,
  windowSize,
} from "./rig.mjs";
import { tourGeometry } from "./tourProbe.mjs";

const DRIVER = process.env.KELVOR_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const BROWSER = process.env.KELVOR_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const PASSWORD = "correct horse battery";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecc";

async function freePort() {
  const s = net.createServer().listen(0, "127.0.0.1");
  await new Promise((r) => s.once("listening", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

class WebDriver {
  constructor(base) {
    this.base = base;
  }
  async req(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${method} ${url}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }
  async start() {
    const v = await this.req("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] } },
      },
    });
    this.s = `/session/${v.sessionId}`;
  }
  go(url) {
    return this.req("POST", `${this.s}/url`, { url });
  }
  run(script, ...args) {
    return this.req("POST", `${this.s}/execute/sync`, { script, args });
  }
  async find(xpath) {
    const v = await this.req("POST", `${this.s}/element`, { using: "xpath", value: xpath });
    return v[ELEMENT] ?? Object.values(v)[0];
  }
  click(id) {
    return this.req("POST", `${this.s}/element/${id}/click`, {});
  }
  async waitFor(xpath, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        return await this.find(xpath);
      } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
  async screenshot(file) {
    const b64 = await this.req("GET", `${this.s}/screenshot`);
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
  }
  async fitViewport({ width, height }) {
    await this.req("POST", `${this.s}/window/rect`, { width, height });
    const inner = await this.run("return [window.innerWidth, window.innerHeight];");
    await this.req("POST", `${this.s}/window/rect`, { width: 2 * width - inner[0], height: 2 * height - inner[1] });
  }
  async stop() {
    if (this.s) await this.req("DELETE", this.s).catch(() => {});
  }
}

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
    const port = await freePort();
    driverProc = spawn(DRIVER, [`--port=${port}`], { stdio: "ignore" });
    wd = new WebDriver(`http://127.0.0.1:${port}`);
    for (let i = 0; ; i++) {
      try {
        await wd.req("GET", "/status");
        break;
      } catch (e) {
        if (i > 100) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await wd.start();
    await wd.fitViewport(windowSize);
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

  async function shot(name) {
    for (const theme of ["light", "dark"]) {
      await wd.run("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
      await new Promise((r) => setTimeout(r, 100));
      await wd.screenshot(path.join(shots, `webkit-${name}-${theme}.png`));
    }
    await wd.run("document.documentElement.setAttribute('data-theme', 'light');");
  }

  const place = (lastStep, completed = false, toured = false) =>
    program.call("set_onboarding_state", {
      onboarding: { version: 6, completed, lastStep, skipped: [], completedAt: completed ? new Date().toISOString() : null, toured },
    });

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
    const [faults, rows] = await wd.run(`return (${settingsLayoutFaults})(arguments[0]);`, readableTitleWidth);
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
    const steps = [];
    for (let i = 1; i <= 16; i++) {
      const end = Date.now() + 10000;
      while (
        !(await wd.run(
          "const d = document.querySelector('dialog.tour .tour-dots'); const p = document.querySelector('.tour-panel');" +
            "return !!d && d.getAttribute('aria-label') === arguments[0] && p.style.opacity !== '0';",
          `Step ${i} of 16`,
        ))
      ) {
        if (Date.now() > end) throw new Error(`step ${i} did not show`);
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 450));
      const g = await wd.run(`return (${tourGeometry})();`);
      steps.push(g.step);
      assert.deepEqual(g.faults, [], `step ${g.step}`);
      await shot(`tour-${String(i).padStart(2, "0")}-${g.step}`);
      await wd.click(await wd.find("//button[contains(@class,'tour-next')]"));
    }
    assert.equal(steps.length, 16);
    assert.equal(new Set(steps).size, 16);
    await wd.waitFor("//h1[normalize-space()='Talk while you work.']");
    assert.equal(await wd.run("return document.querySelector('dialog.tour');"), null);
    await shot("home");
  });

  test("the pill of a paste nobody saw arrive says where the text is", async () => {
    await wd.fitViewport({ width: 440, height: 80 });
    await wd.go(server.url.replace("index.html", "overlay.html"));
    const pillState = () => wd.run("return document.getElementById('pill')?.dataset.state ?? null;");
    const emit = (event, payload) => program.call("plugin:event|emit", { event, payload }, "overlay");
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
    assert.equal(await wd.run("return document.getElementById('status').textContent;"), "Not confirmed. It’s under Recent too.");
    await shot("overlay-kept-unverified");
    await wd.fitViewport(windowSize);
  });
});
