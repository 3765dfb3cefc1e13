// WebKitGTK's WebDriver as the browser tests drive it: a MiniBrowser session
// at the main window's size, its page reached through the test page server.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { OutputTail, withOutputs } from "./outputs.mjs";
import {
  FakePlatform,
  listenersStandInPage,
  Program,
  runningAnimations,
  settleMs,
  signInWithSetupDone,
  startPageServer,
  tempDir,
} from "./rig.mjs";

export const DRIVER = process.env.KELVOR_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
export const BROWSER = process.env.KELVOR_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecc";

/**
 * MiniBrowser's toolbar keeps its window at least 447 px wide. A user style
 * sheet for its GTK in `configDir` (the browser's XDG_CONFIG_HOME) shrinks the
 * toolbar to nothing, so the page gets the main window's 420 px. It styles
 * GTK's widgets only, never the page.
 */
export function shrinkMiniBrowserToolbar(configDir) {
  fs.mkdirSync(path.join(configDir, "gtk-3.0"), { recursive: true });
  fs.writeFileSync(
    path.join(configDir, "gtk-3.0", "gtk.css"),
    "* { min-width: 0; min-height: 0; padding: 0; margin: 0; border-width: 0; font-size: 1px; }\n",
  );
}

export async function freePort() {
  const s = net.createServer().listen(0, "127.0.0.1");
  await new Promise((r) => s.once("listening", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/** A WebDriver command's failure: `error` and `message` are the driver's. */
export class WebDriverError extends Error {
  constructor(method, url, value) {
    super(`${method} ${url}: ${value.error}: ${value.message}`);
    this.error = value.error;
    this.driverMessage = value.message;
  }
}

export class WebDriver {
  /** `output`: the end of what the driver and its browser write, while this session lasts. */
  constructor(base, output = null) {
    this.base = base;
    this.output = output;
  }
  async req(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new WebDriverError(method, url, json.value);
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
  /**
   * Runs a script that only reads the page. WebKitWebDriver may answer one
   * with "Could not parse script result": what came back from the page's
   * process was not the result's JSON (one CI run got it once, in the middle
   * of the tour's walk on a loaded machine). A read may be asked again, once,
   * since asking twice changes nothing on the page; a page whose process is
   * really gone fails the second time too, with the driver's own error.
   */
  async read(script, ...args) {
    try {
      return await this.run(script, ...args);
    } catch (e) {
      if (!/Could not parse script result/.test(e.message)) throw e;
      await new Promise((r) => setTimeout(r, 200));
      return this.run(script, ...args);
    }
  }
  async find(xpath) {
    const v = await this.req("POST", `${this.s}/element`, { using: "xpath", value: xpath });
    return v[ELEMENT] ?? Object.values(v)[0];
  }
  /** Types `text` into a field, as keys. */
  type(id, text) {
    return this.req("POST", `${this.s}/element/${id}/value`, { text });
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
  /** Waits until `script` (a function body) returns true. */
  async until(script, what, ms = 15000) {
    const end = Date.now() + ms;
    while (!(await this.read(script))) {
      if (Date.now() > end) throw new Error(`${what} did not happen`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  /**
   * Saves a picture of the page as `file`. WebKitWebDriver answers
   * "unknown error" with no message when the browser could not make the
   * picture (the view drawn into an image of its size, after the page's
   * next frame). A screenshot changes nothing on the page, so it is asked
   * again, once, when the page has its size and has drawn two more frames;
   * a second failure is the driver's own error.
   */
  async screenshot(file) {
    const take = () => this.req("GET", `${this.s}/screenshot`);
    let b64;
    try {
      b64 = await take();
    } catch (e) {
      if (!(e instanceof WebDriverError) || e.error !== "unknown error") throw e;
      // Said, so that a screenshot that needed a second try shows in the log.
      console.error(`${e.message}: asking again\n${this.output?.describe(20) ?? ""}`);
      await new Promise((r) => setTimeout(r, 300));
      await this.until("return window.innerWidth > 0 && window.innerHeight > 0;", "the page to have a size");
      await this.nextFrames();
      try {
        b64 = await take();
      } catch (again) {
        again.message += ` (asked again after: ${e.message})`;
        throw again;
      }
    }
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
  }
  /** Waits until every listener the page has asked for stands (`listenersStandInPage`). */
  async listenersStand(ms = 30000) {
    const end = Date.now() + ms;
    const script = `const done = arguments[arguments.length - 1]; (${listenersStandInPage})().then(done);`;
    while (!(await this.req("POST", `${this.s}/execute/async`, { script, args: [] }))) {
      if (Date.now() > end) throw new Error(`the page's listeners did not stand within ${ms} ms`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  /** Waits until the page has drawn two more frames. */
  nextFrames() {
    return this.req("POST", `${this.s}/execute/async`, {
      script: "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
      args: [],
    });
  }
  /** Sizes the window so that the page gets exactly `width` × `height`; fails when the browser will not. */
  async fitViewport({ width, height }) {
    const inner = () => this.read("return [window.innerWidth, window.innerHeight, document.documentElement.clientWidth];");
    // The window's frame and toolbar take their share; a busy desktop may
    // apply a new size late, so the size is asked again from what it gave.
    await this.req("POST", `${this.s}/window/rect`, { width, height });
    let got = await inner();
    for (let attempt = 0; attempt < 8 && (got[0] !== width || got[1] !== height); attempt++) {
      const outer = await this.req("GET", `${this.s}/window/rect`);
      await this.req("POST", `${this.s}/window/rect`, {
        width: outer.width + width - got[0],
        height: outer.height + height - got[1],
      });
      const before = got;
      for (let i = 0; i < 40; i++) {
        await new Promise((r) => setTimeout(r, 50));
        got = await inner();
        if (got[0] === width && got[1] === height) break;
        if (i >= 10 && (got[0] !== before[0] || got[1] !== before[1])) break;
      }
    }
    assert.deepEqual(got.slice(0, 2), [width, height], `the page is ${got[0]} × ${got[1]}, not ${width} × ${height}`);
    assert.equal(got[2], width, "the page's layout width");
  }
  /** Waits until nothing on the page is in mid-transition, then two frames more. */
  async settle() {
    const end = Date.now() + settleMs;
    for (;;) {
      const running = await this.read(`return (${runningAnimations})();`);
      if (running.length === 0) break;
      if (Date.now() > end) throw new Error(`the page did not settle in ${settleMs} ms: ${running.join(", ")}`);
      await new Promise((r) => setTimeout(r, 30));
    }
    await this.nextFrames();
  }
  /** Screenshots the page in the light and the dark theme as `webkit-<name>-<theme>.png` in `dir`; light afterwards. */
  async shotBothThemes(dir, name) {
    for (const theme of ["light", "dark"]) {
      await this.run("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
      await this.settle();
      await this.screenshot(path.join(dir, `webkit-${name}-${theme}.png`));
    }
    await this.run("document.documentElement.setAttribute('data-theme', 'light');");
  }
  async stop() {
    if (this.s) await this.req("DELETE", this.s).catch(() => {});
    this.output?.unregister();
  }
}

/**
 * WebKitGTK's WebDriver on a free port, its GTK settings in `configDir` (the
 * toolbar shrunk; `settingsIni`, when given, as GTK's settings.ini), with a
 * MiniBrowser session whose page is `size`; `env` goes to the driver and the
 * browser it starts (a locale, say). Gives { proc, wd }.
 */
export async function startWebKit(configDir, size, settingsIni = null, env = {}) {
  shrinkMiniBrowserToolbar(configDir);
  if (settingsIni !== null) fs.writeFileSync(path.join(configDir, "gtk-3.0", "settings.ini"), settingsIni);
  const port = await freePort();
  // The browser the driver starts writes to the driver's own output.
  const proc = spawn(DRIVER, [`--port=${port}`], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env, XDG_CONFIG_HOME: configDir },
  });
  const output = new OutputTail(`WebKitWebDriver (PID ${proc.pid}, port ${port}) and its MiniBrowser`);
  output.follow(proc.stdout);
  output.follow(proc.stderr);
  output.register();
  const wd = new WebDriver(`http://127.0.0.1:${port}`, output);
  for (let i = 0; ; i++) {
    try {
      await wd.req("GET", "/status");
      break;
    } catch (e) {
      if (i > 100) {
        const failed = withOutputs(e);
        output.unregister();
        proc.kill();
        throw failed;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  try {
    await wd.start();
    await wd.fitViewport(size);
  } catch (e) {
    const failed = withOutputs(e);
    await wd.stop();
    proc.kill();
    throw failed;
  }
  return { proc, wd };
}

/**
 * What a WebKitGTK page test runs against: the fake platform with one
 * verified account, the program signed in with its set-up done, the pages
 * served to WebKitGTK's browser through WebDriver, all in a temporary folder.
 * `start` fills the fields as it goes, so that `stop` (in the suite's
 * `after`) ends whatever a failed start left running.
 */
export class WebKitDesk {
  /**
   * `prefix` names the folder; `env` goes to the program, `browserEnv` to
   * the browser; `granted` plays accessibility as granted;
   * `prepare(program, platform)` runs once signed in, before the pages are
   * served.
   */
  async start({ prefix, email, password, size, env = {}, browserEnv = {}, granted = false, prepare = null }) {
    this.dir = tempDir(prefix);
    this.home = path.join(this.dir, "home");
    fs.mkdirSync(this.home);
    this.platform = await FakePlatform.start(this.dir);
    await this.platform.ask({ add_account: { email, password, verified: true } });
    this.program = Program.start(this.home, this.platform, env);
    await this.program.ready;
    if (granted) await this.program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(this.program, email, password, true);
    if (prepare) await prepare(this.program, this.platform);
    this.server = await startPageServer();
    this.server.program = this.program;
    const { proc, wd } = await startWebKit(path.join(this.dir, "gtk-config"), size, null, browserEnv);
    this.driverProc = proc;
    this.wd = wd;
    return this;
  }

  async stop() {
    await this.wd?.stop();
    this.driverProc?.kill();
    this.server?.closeAll();
    await this.server?.close();
    await this.program?.stop();
    await this.platform?.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
