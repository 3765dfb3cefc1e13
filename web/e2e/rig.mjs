// The rig of the browser tests: the fake platform program on loopback, the
// real program's headless harness (every command a page calls reaches the
// real dispatcher), and a small HTTP server that serves the built pages with
// a bridge script in place of the one the desktop window injects.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { OutputTail } from "./outputs.mjs";

export const repo = path.resolve(import.meta.dirname, "../..");
export const build = path.resolve(process.env.KELVOR_BUILD || path.join(repo, "build"));
export const dist = path.resolve(process.env.KELVOR_WEB_DIST || path.join(build, "web-dist"));
export const shots = path.resolve(process.env.KELVOR_SHOTS || path.join(build, "web-shots"));
/** The main window's default size. */
export const windowSize = { width: 420, height: 640 };

const noBridgeError = "The native bridge is not available.";

/** The time as the program's log lines give it: "12-17 23:10:05.835", local. */
function logTime(at = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.${String(at.getMilliseconds()).padStart(3, "0")}`;
}

/**
 * One line-oriented child process: JSON lines in, JSON lines out; the end of
 * its standard error (the program's log) is shown by a failing test until
 * it is stopped.
 */
class LineChild {
  constructor(cmd, args, env, describe = "") {
    this.proc = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.stderr = new OutputTail(`${path.basename(cmd)} (PID ${this.proc.pid})${describe}`).follow(this.proc.stderr).register();
  }
  send(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + "\n");
  }
  async stop() {
    this.stderr.unregister();
    if (this.proc.exitCode !== null) return;
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
    await once(this.proc, "exit").catch(() => {});
    clearTimeout(t);
  }
}

export class FakePlatform extends LineChild {
  static async start(dir) {
    const ca = path.join(dir, "ca.pem");
    const p = new FakePlatform(path.join(build, "fake-platform-server"), [ca], process.env);
    p.ca = ca;
    p.waiting = [];
    p.lines.on("line", (l) => p.waiting.shift()?.(JSON.parse(l)));
    p.origin = (await p.next()).origin;
    return p;
  }
  next() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }
  async ask(obj) {
    const answer = this.next();
    this.send(obj);
    const a = await answer;
    if ("err" in a) throw new Error(`fake platform: ${a.err}`);
    return a.ok;
  }
}

/** The real program's start-up, headless, in its own home folder. */
export class Program extends LineChild {
  static start(home, platform, extraEnv = {}) {
    const env = {
      ...process.env,
      // The model hosts are never reached from a test: a download a test
      // starts by the way (the live preview's model) meets a closed port.
      KELVOR_TEST_MODEL_HOST: "https://127.0.0.1:9",
      ...extraEnv,
      HOME: home,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      KELVOR_TEST_PLATFORM_URL: platform.origin,
      KELVOR_TEST_PLATFORM_CA: platform.ca,
      // No Secret Service runs here: the harness keeps the device token in memory.
      KELVOR_TEST_KEYSTORE: "memory",
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const p = new Program(path.join(build, "kelvor-headless"), [], env, `, HOME ${home}`);
    p.home = home;
    p.nextId = 1;
    p.pending = new Map();
    p.eventSinks = new Set();
    p.events = [];
    p.lineWaiters = [];
    p.others = [];
    p.lines.on("line", (line) => {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        return;
      }
      if ("event" in msg) {
        p.events.push(msg);
        // Beside the log lines, so that a failure shows what the pages were told and when.
        p.stderr.add(`${logTime()} (event) ${msg.event} ${JSON.stringify(msg.payload ?? null)?.slice(0, 200)}\n`);
        for (const sink of p.eventSinks) sink(msg);
      } else if ("id" in msg && p.pending.has(msg.id)) {
        p.pending.get(msg.id)(msg);
        p.pending.delete(msg.id);
      } else if (!("id" in msg)) {
        p.others.push(msg);
        const i = p.lineWaiters.findIndex((w) => w.key in msg);
        if (i >= 0) p.lineWaiters.splice(i, 1)[0].resolve(msg);
      }
    });
    p.proc.on("exit", () => {
      for (const resolve of p.pending.values()) resolve({ err: "the program ended" });
      p.pending.clear();
    });
    // The simulated desktop refuses Accessibility, as a fresh install does:
    // the setup shows its Accessibility step.
    p.ready = p.line({ faults: { accessibility: "denied" } });
    return p;
  }
  /** A command call as the main window makes it: {ok} or {err}. */
  call(cmd, args = {}, window = "main") {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.send({ window, cmd, args, id });
    });
  }
  /** A harness line of the simulated desktop; resolves with its answer (the next line with the same key). */
  line(obj) {
    return new Promise((resolve) => {
      this.lineWaiters.push({ key: Object.keys(obj)[0], resolve });
      this.send(obj);
    });
  }
  /** The first event of that name after `from` (an index into `events`) that `pred` accepts. */
  waitEvent(name, { from = 0, pred = () => true, ms = 30000 } = {}) {
    const seen = this.events.slice(from).find((m) => m.event === name && pred(m.payload));
    if (seen) return Promise.resolve(seen.payload);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.eventSinks.delete(sink);
        reject(new Error(`no "${name}" event in ${ms} ms`));
      }, ms);
      const sink = (m) => {
        if (m.event !== name || !pred(m.payload)) return;
        clearTimeout(timer);
        this.eventSinks.delete(sink);
        resolve(m.payload);
      };
      this.eventSinks.add(sink);
    });
  }
  settingsDir() {
    return path.join(this.home, "Library/Application Support/kelvor-voice-agent");
  }
  /** The saved settings record, as the program wrote it. */
  savedConfig() {
    return JSON.parse(fs.readFileSync(path.join(this.settingsDir(), "config.json"), "utf8"));
  }
}

// The page side of the bridge: commands over fetch, events over an event
// stream, with the same shape as the desktop window's bridge.
const bridgeScript = `(function () {
  "use strict";
  if (window.__KELVOR_INTERNALS__) return;
  var callbacks = new Map(), listeners = new Map(), nextId = 1, listensPending = 0;
  function transformCallback(fn, once) { var id = nextId++; callbacks.set(id, { fn: fn, once: !!once }); return id; }
  function run(id, value) {
    var e = callbacks.get(id); if (!e) return;
    if (e.once) callbacks.delete(id);
    try { e.fn(value); } catch (err) { console.error(err); }
  }
  function invoke(cmd, args) {
    args = args === undefined ? {} : args;
    var listen = cmd === "plugin:event|listen";
    if (listen) listensPending++;
    return fetch("/__invoke", { method: "POST", headers: { "content-type": "application/json" },
                                body: JSON.stringify({ cmd: String(cmd), args: args }) })
      .then(function (r) { return r.json(); }, function () { return { err: ${JSON.stringify(noBridgeError)} }; })
      .then(function (a) {
        if (listen) listensPending--;
        if ("err" in a) throw a.err;
        if (listen) listeners.set(a.ok, { event: args.event, handler: args.handler });
        if (cmd === "plugin:event|unlisten") listeners.delete(args.eventId);
        return a.ok;
      });
  }
  var stream = new EventSource("/__events");
  stream.onmessage = function (m) {
    var e = JSON.parse(m.data);
    listeners.forEach(function (l, eventId) {
      if (l.event === e.event) run(l.handler, { event: e.event, id: eventId, payload: e.payload });
    });
  };
  Object.defineProperty(window, "__KELVOR_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, runCallback: run,
      // For the tests only: how many listeners the page asked for that do not stand yet.
      listensPending: function () { return listensPending; } }),
    writable: false, configurable: false,
  });
})();`;

const mime = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

/**
 * Runs in the page: true once every listener the page has asked for stands,
 * two frames after the call (so that what was just shown has asked for its
 * own). An event the program sends before its listener stands is lost, and
 * here each listener takes a request to the page server: seconds, on a busy
 * machine, after the page shows.
 */
export function listenersStandInPage() {
  return new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(() => done(window.__KELVOR_INTERNALS__.listensPending() === 0))),
  );
}

/** Waits until every listener a Playwright page has asked for stands. */
export async function listenersStand(page, ms = 30000) {
  const end = Date.now() + ms;
  while (!(await page.evaluate(listenersStandInPage))) {
    if (Date.now() > end) throw new Error(`the page's listeners did not stand within ${ms} ms`);
    await page.waitForTimeout(50);
  }
}

/** Serves the built pages to one program at a time (`server.program`). */
export async function startPageServer() {
  // `delays`: command → milliseconds its answer is held back, as a busy desktop would.
  // KELVOR_E2E_LISTEN_DELAY_MS holds back every page's listeners as a busy
  // machine does (docs/testing.md): a test that sends an event before the
  // page listens fails at once.
  const listenDelay = Number(process.env.KELVOR_E2E_LISTEN_DELAY_MS || 0);
  const state = { program: null, delays: new Map(listenDelay > 0 ? [["plugin:event|listen", listenDelay]] : []) };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/__bridge.js") {
      res.writeHead(200, { "content-type": "text/javascript", "cache-control": "no-store" });
      res.end(bridgeScript);
      return;
    }
    if (url.pathname === "/__invoke" && req.method === "POST") {
      let body = "";
      for await (const chunk of req) body += chunk;
      const { cmd, args } = JSON.parse(body);
      const delay = state.delays.get(cmd);
      if (delay) await new Promise((r) => setTimeout(r, delay));
      const answer = state.program ? await state.program.call(cmd, args) : { err: noBridgeError };
      res.writeHead(200, { "content-type": "application/json" });
      // A raw-bytes answer (a listening sample's audio) reaches the page as
      // its list of bytes.
      res.end(JSON.stringify("err" in answer ? { err: answer.err } : { ok: answer.bytes ?? answer.ok ?? null }));
      return;
    }
    if (url.pathname === "/__events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      const program = state.program;
      if (!program) return;
      const sink = (m) => res.write(`data: ${JSON.stringify({ event: m.event, payload: m.payload })}\n\n`);
      program.eventSinks.add(sink);
      req.on("close", () => program.eventSinks.delete(sink));
      return;
    }
    const file = path.join(dist, path.normalize(url.pathname === "/" ? "/index.html" : url.pathname));
    if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    let data = fs.readFileSync(file);
    if (file.endsWith(".html")) {
      data = Buffer.from(String(data).replace("<head>", '<head>\n    <script src="/__bridge.js"></script>'));
    }
    res.writeHead(200, { "content-type": mime[path.extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    res.end(data);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    set program(p) {
      state.program = p;
    },
    /** Holds back the answers of `cmd` by `ms` milliseconds (0: no more). */
    delay(cmd, ms) {
      state.delays.set(cmd, ms);
    },
    close: () => new Promise((r) => server.close(r)),
    closeAll: () => server.closeAllConnections(),
  };
}

/**
 * Debian's Chromium (or KELVOR_CHROMIUM) and the page server, started before
 * the calling file's tests and closed after them: `browser` and `server` of
 * the object returned.
 */
export function chromiumPages() {
  const pages = { browser: null, server: null };
  // What the browser writes, as Playwright passes it on, for a failing test.
  const output = new OutputTail("Chromium");
  const logger = { isEnabled: (name) => name === "browser", log: (name, severity, message) => output.add(`${message}\n`) };
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    const executablePath = process.env.KELVOR_CHROMIUM || "/usr/bin/chromium";
    output.register();
    pages.browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"], logger });
    pages.server = await startPageServer();
  });
  after(async () => {
    output.unregister();
    await pages.browser?.close();
    pages.server?.closeAll();
    await pages.server?.close();
  });
  return pages;
}

/**
 * Runs in the page: the transitions and animations still running that will
 * end by themselves (a theme change's colours, an entrance), as short
 * descriptions. Endless ones (a spinner, an indeterminate bar, a demo's loop)
 * never settle and are left out. A playing tour demo is endless too, though
 * each of its moves is a short transition: its clock sets the next one going
 * as the last ends, and on a starved machine, whose frames come late, one was
 * running at every look for 5 s. Reading the animations flushes the styles,
 * so a change made just before has started its transitions.
 */
export function runningAnimations() {
  return document
    .getAnimations()
    .filter((a) => {
      if (a.playState !== "running") return false;
      if (a.effect?.target?.closest?.('.ma-root:not([data-still="true"])')) return false;
      const end = a.effect?.getComputedTiming().endTime;
      return typeof end === "number" && Number.isFinite(end);
    })
    .map((a) => `${a.transitionProperty ?? a.animationName ?? "animation"} on ${a.effect?.target?.className || a.effect?.target?.tagName}`);
}

/** How long a screen may take to settle before a shot is refused. */
export const settleMs = 5000;

/** Waits until nothing on a Playwright page is in mid-transition, then two frames more. */
export async function settle(page) {
  const end = Date.now() + settleMs;
  for (;;) {
    const running = await page.evaluate(runningAnimations);
    if (running.length === 0) break;
    if (Date.now() > end) throw new Error(`the page did not settle in ${settleMs} ms: ${running.join(", ")}`);
    await page.waitForTimeout(30);
  }
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** A Playwright page's PNGs in the light and the dark theme, each settled, as `chromium-<name>-<theme>.png`. */
export async function shotBothThemes(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await settle(page);
    await page.screenshot({ path: path.join(shots, `chromium-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
}

/** Signs `email` in through the program and marks its setup done (`toured`: whether the tour was seen). */
export async function signInWithSetupDone(program, email, password, toured) {
  const signedIn = await program.call("auth_login", { email, password, signup: false, replaceDevice: null });
  assert.equal(signedIn.ok?.state, "active", JSON.stringify(signedIn));
  const placed = await program.call("set_onboarding_state", {
    onboarding: { version: 6, completed: true, lastStep: "done", skipped: [], completedAt: new Date().toISOString(), toured },
  });
  assert.ok("ok" in placed, JSON.stringify(placed));
}

/** A browser context at the window's size on the main page, served by `program`: `{context, page}`. */
export async function openMainPage(pages, program) {
  pages.server.program = program;
  const context = await pages.browser.newContext({ viewport: windowSize });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(pages.server.url);
  return { context, page };
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Whether the program saves settings yet (`save_config` answers). */
export async function canSaveConfig(program) {
  const config = await program.call("get_config");
  const saved = await program.call("save_config", { config: config.ok });
  return "ok" in saved ? null : String(saved.err);
}

/** The narrowest a settings row's title may be drawn: about fifteen letters. */
export const readableTitleWidth = 110;

/**
 * Runs in the page: the layout faults of a screen's rows at the window's
 * width, the checks every screen's rows get (settings, Meetings, the
 * playground's pages, the practice coach). `spec`:
 *   root       the screen (a selector; none: the whole page)
 *   rows       the rows checked (a selector)
 *   titles     a row's title (default ".card-title"); `titledRows`, when
 *              given, limits titles to the rows it matches
 *   minTitle   the narrowest readable title, in pixels
 *   scrollers  boxes that must not scroll sideways (selectors)
 *   sidewaysIn every element it matches must not scroll sideways, but
 *              `sidewaysExcept` (fields by default)
 * A fault is the page or a scroller scrolling sideways, a row or one of its
 * parts reaching past the row or the window, or a title narrower than
 * `minTitle`. Returns [faults, rows checked].
 */
export function rowLayoutFaults(spec) {
  const { root, rows: rowSelector, titles = ".card-title", titledRows = null, minTitle, scrollers = [] } = spec;
  const faults = [];
  const scope = root ? document.querySelector(root) : document;
  if (!scope) return [[`no ${root} on the page`], 0];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width + 1)
    faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
  for (const selector of scrollers) {
    const box = scope.querySelector(selector);
    if (box && box.scrollWidth > box.clientWidth + 1)
      faults.push(`${selector} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}`);
  }
  if (spec.sidewaysIn) {
    const except = spec.sidewaysExcept ?? "input, textarea, select";
    for (const el of document.querySelectorAll(spec.sidewaysIn))
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible" && !el.matches(except))
        faults.push(`${el.className || el.tagName} scrolls sideways`);
  }
  const rows = [...scope.querySelectorAll(rowSelector)].filter((r) => r.getClientRects().length > 0);
  for (const row of rows) {
    const title = !titledRows || row.matches(titledRows) ? row.querySelector(titles) : null;
    const name = (title ?? row).textContent.trim().slice(0, 48) || row.className;
    const box = row.getBoundingClientRect();
    if (box.left < -1 || box.right > width + 1) faults.push(`${name}: the row spans ${box.left}–${box.right} of ${width}`);
    if (row.scrollWidth > row.clientWidth + 1) faults.push(`${name}: content ${row.scrollWidth} wide in ${row.clientWidth}`);
    if (title) {
      const w = title.getBoundingClientRect().width;
      if (w < minTitle) faults.push(`${name}: the title is ${Math.round(w)} px wide`);
    }
    for (const part of row.querySelectorAll("*")) {
      const r = part.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < box.left - 1 || r.right > box.right + 1) {
        faults.push(`${name}: a ${part.tagName.toLowerCase()} reaches past the row (${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(box.left)}–${Math.round(box.right)})`);
        break;
      }
    }
  }
  return [faults, rows.length];
}

/** The settings screen's rows (the Advanced rows too, once opened), for `rowLayoutFaults`. */
export const settingsRows = (minTitle) => ({ root: ".settings", rows: ".card-row, .st-advanced-summary", minTitle });

/**
 * Runs in the page: the labels among `selector` whose text boxes intersect
 * (measured on the text itself, not the element), as "a" / "b" pairs, and how
 * many labels were in view.
 */
export function overlappingLabels(selector) {
  const boxes = [...document.querySelectorAll(selector)]
    .filter((el) => el.getClientRects().length > 0 && el.textContent.trim() !== "")
    .map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return { text: el.textContent.trim(), rects: [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0) };
    });
  const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const faults = [];
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++)
      if (boxes[i].rects.some((a) => boxes[j].rects.some((b) => meet(a, b))))
        faults.push(`"${boxes[i].text}" overlaps "${boxes[j].text}"`);
  return [faults, boxes.length];
}

/**
 * Runs in the page: the faults of every open menu's or list box's options
 * (a settings picker's `.st-menu-item`, any `[role=option]` or
 * `[role=menuitem]`): two options' texts that intersect, an option whose text
 * comes closer than `minRoom` pixels to its top or bottom edge, or one that
 * reaches past the window. Returns [faults, options checked].
 */
export function menuOptionFaults(minRoom) {
  const width = document.documentElement.clientWidth;
  const options = [...document.querySelectorAll(".st-menu-item, [role=option], [role=menuitem]")].filter(
    (el) => el.getClientRects().length > 0,
  );
  const faults = [];
  const texts = options.map((item) => {
    const box = item.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(item);
    const text = range.getBoundingClientRect();
    const name = item.textContent.trim().slice(0, 40);
    const room = Math.min(text.top - box.top, box.bottom - text.bottom);
    if (room < minRoom) faults.push(`"${name}" has ${Math.round(room)} px above or below its text`);
    if (box.left < -1 || box.right > width + 1) faults.push(`"${name}" spans ${Math.round(box.left)}–${Math.round(box.right)} of ${width}`);
    return { name, text };
  });
  for (let i = 0; i < texts.length; i++)
    for (let j = i + 1; j < texts.length; j++) {
      const a = texts[i].text;
      const b = texts[j].text;
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
        faults.push(`"${texts[i].name}" overlaps "${texts[j].name}"`);
    }
  return [faults, options.length];
}

/**
 * Runs in the page: the rows Home's model download strip is drawn in (each
 * line of its words and its bar; boxes that share height are one row), and
 * its faults: more than `maxRows` rows, Cancel standing across two rows, a
 * part past the strip or the window. Returns [faults, rows] ([["no download
 * strip"], 0] without one).
 */
export function downloadStripFaults(maxRows) {
  const strip = document.querySelector(".home-download");
  if (!strip) return [["no download strip"], 0];
  const width = document.documentElement.clientWidth;
  const own = strip.getBoundingClientRect();
  const content = [];
  for (const el of strip.querySelectorAll("[role=progressbar], .ui-help")) {
    if (el.matches(".ui-help")) {
      const range = document.createRange();
      range.selectNodeContents(el);
      content.push(...[...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0));
    } else content.push(el.getBoundingClientRect());
  }
  const cancel = strip.querySelector("button")?.getBoundingClientRect();
  const faults = [];
  for (const b of cancel ? [...content, cancel] : content)
    if (b.left < Math.max(own.left, 0) - 1 || b.right > Math.min(own.right, width) + 1)
      faults.push(`a part spans ${Math.round(b.left)}–${Math.round(b.right)} in ${Math.round(own.left)}–${Math.round(own.right)}`);
  const rows = [];
  for (const b of [...content].sort((x, y) => x.top - y.top)) {
    const row = rows.find((r) => b.top < r.bottom - 1 && r.top < b.bottom - 1);
    if (row) {
      row.top = Math.min(row.top, b.top);
      row.bottom = Math.max(row.bottom, b.bottom);
    } else rows.push({ top: b.top, bottom: b.bottom });
  }
  if (rows.length > maxRows) faults.push(`the download strip takes ${rows.length} rows`);
  if (cancel) {
    const across = rows.filter((r) => cancel.top < r.bottom - 1 && r.top < cancel.bottom - 1).length;
    if (across > 1) faults.push(`Cancel stands across ${across} rows`);
  }
  return [faults, rows.length];
}

/**
 * Runs in the page: watches `selectors` (the first element of each) for
 * `ms` milliseconds from the moment the first one shows (laid out and
 * visible), frame by frame, and
 * gives every move or resize seen after it first showed (position to the
 * pixel), and whether it was already showing when the watch began. Resolves
 * as a promise.
 */
export function watchForMoves(selectors, ms) {
  const shown = (sel) => {
    const el = document.querySelector(sel);
    return el && el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible" ? el : null;
  };
  return new Promise((resolve) => {
    const first = new Map();
    const moves = [];
    const already = !!shown(selectors[0]);
    let start = null;
    let began = null;
    const look = (now) => {
      began ??= now;
      if (start === null && shown(selectors[0])) start = now;
      if (start === null && now - began > 20000) return resolve({ moves: ["nothing showed in 20 s"], already });
      if (start !== null) {
        for (const sel of selectors) {
          const el = shown(sel);
          if (!el) continue;
          const r = el.getBoundingClientRect();
          const at = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)].join(",");
          if (!first.has(sel)) first.set(sel, at);
          else if (first.get(sel) !== at && !moves.some((m) => m.startsWith(`${sel} `)))
            moves.push(`${sel} moved from ${first.get(sel)} to ${at} after ${Math.round(now - start)} ms`);
        }
        if (now - start > ms) return resolve({ moves, already });
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

/**
 * A dictation's latency trace that started at `t0` whose milestones come
 * within a few milliseconds of each other: the trigger and the overlay, the
 * end of speech and the stop, the text and the clipboard.
 */
export function closeMilestonesTrace(t0, id = 9001) {
  const at = {
    trigger: 0, first_tap: 4, overlay_shown: 11, speech_start: 40, speech_last_loud: 900, speech_end: 906,
    auto_stop_vad: 912, finalize_start: 915, text_written: 1290, clipboard_restored: 1300, finalize_done: 1312,
  };
  return {
    id,
    started_at: t0,
    status: "ok",
    backend: "openai",
    total_ms: 1312,
    speech_ms: 860,
    stop_to_text_ms: 390,
    network_ms: -1,
    events: Object.fromEntries(Object.entries(at).map(([k, v]) => [k, t0 + v])),
    spans: [
      { name: "stt", start: 920, dur: 300 },
      { name: "paste_cmd", start: 1240, dur: 40 },
    ],
  };
}

/** Polls the program's config.json until `pred` accepts it; gives it. */
export async function configWhen(program, pred, what) {
  let last = null;
  for (let i = 0; i < 150; i++) {
    try {
      last = program.savedConfig();
      if (pred(last)) return last;
    } catch {
      // Mid-write or not written yet.
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`config.json never showed ${what}: ${JSON.stringify(last)}`);
}
