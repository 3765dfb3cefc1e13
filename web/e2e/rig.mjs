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

export const repo = path.resolve(import.meta.dirname, "../..");
export const build = path.resolve(process.env.KELVOR_BUILD || path.join(repo, "build"));
export const dist = path.resolve(process.env.KELVOR_WEB_DIST || path.join(build, "web-dist"));
export const shots = path.resolve(process.env.KELVOR_SHOTS || path.join(build, "web-shots"));
/** The main window's default size. */
export const windowSize = { width: 420, height: 640 };

const noBridgeError = "The native bridge is not available.";

/** One line-oriented child process: JSON lines in, JSON lines out. */
class LineChild {
  constructor(cmd, args, env) {
    this.proc = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => {
      this.stderr = (this.stderr + d).slice(-4000);
    });
  }
  send(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + "\n");
  }
  async stop() {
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
    const p = new Program(path.join(build, "kelvor-headless"), [], env);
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
  var callbacks = new Map(), listeners = new Map(), nextId = 1;
  function transformCallback(fn, once) { var id = nextId++; callbacks.set(id, { fn: fn, once: !!once }); return id; }
  function run(id, value) {
    var e = callbacks.get(id); if (!e) return;
    if (e.once) callbacks.delete(id);
    try { e.fn(value); } catch (err) { console.error(err); }
  }
  function invoke(cmd, args) {
    args = args === undefined ? {} : args;
    return fetch("/__invoke", { method: "POST", headers: { "content-type": "application/json" },
                                body: JSON.stringify({ cmd: String(cmd), args: args }) })
      .then(function (r) { return r.json(); }, function () { return { err: ${JSON.stringify(noBridgeError)} }; })
      .then(function (a) {
        if ("err" in a) throw a.err;
        if (cmd === "plugin:event|listen") listeners.set(a.ok, { event: args.event, handler: args.handler });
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
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, runCallback: run }),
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

/** Serves the built pages to one program at a time (`server.program`). */
export async function startPageServer() {
  const state = { program: null };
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
      const answer = state.program ? await state.program.call(cmd, args) : { err: noBridgeError };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify("err" in answer ? { err: answer.err } : { ok: answer.ok ?? null }));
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
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    const executablePath = process.env.KELVOR_CHROMIUM || "/usr/bin/chromium";
    pages.browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
    pages.server = await startPageServer();
  });
  after(async () => {
    await pages.browser?.close();
    pages.server?.closeAll();
    await pages.server?.close();
  });
  return pages;
}

/** A Playwright page's PNGs in the light and the dark theme, as `chromium-<name>-<theme>.png`. */
export async function shotBothThemes(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(60);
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
 * Runs in the page: the layout faults of every settings row in view (the
 * Advanced rows too, once opened) at the window's width. A fault is a row
 * whose title is narrower than `minTitle` pixels, a row or one of its parts
 * reaching past the row or the window, or the page scrolling sideways.
 * Returns [faults, rows checked].
 */
export function settingsLayoutFaults(minTitle) {
  const faults = [];
  const root = document.querySelector(".settings");
  if (!root) return [["no settings screen"], 0];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width + 1)
    faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
  const rows = [...root.querySelectorAll(".card-row, .st-advanced-summary")].filter(
    (r) => r.getClientRects().length > 0,
  );
  for (const row of rows) {
    const title = row.querySelector(".card-title");
    const name = (title ?? row).textContent.trim().slice(0, 48);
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
