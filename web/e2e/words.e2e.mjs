// Every screen a user reaches, read on a Linux desktop against the real
// program (the headless harness) and the fake platform: no text, label,
// title or placeholder names a Mac, its keys or its places. Each screen's
// texts are collected as the user would read them (visible text, and the
// aria-labels, titles and placeholders of visible elements); a fault prints
// the screen, where on it, and the text.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { chromiumPages, FakePlatform, listenersStand, openMainPage, Program, tempDir } from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "words@example.com";
const MAC_WORDS = /\bMac\b|macOS|⌘|⌃|⌥|⇧|System Settings|menu bar|\bFinder\b/;

const pages = chromiumPages();
const heading = (page, name) => page.getByRole("heading", { name, exact: true });

/**
 * Runs in the page: what the user reads on it now, each with a short place;
 * with `all`, also what is hidden now and shown in another state (the pill).
 */
function readableTexts(all = false) {
  const place = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const cls = typeof e.className === "string" && e.className.trim() ? `.${e.className.trim().split(/\s+/)[0]}` : "";
      parts.unshift(`${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""}${cls}`);
    }
    return parts.join(" > ");
  };
  const seen = (el) => all || (el.checkVisibility ? el.checkVisibility({ visibilityProperty: true }) : true);
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest("script, style") || !seen(el)) continue;
    out.push({ where: place(el), text });
  }
  for (const el of document.querySelectorAll("[aria-label], [title], [placeholder], [alt]")) {
    if (!seen(el)) continue;
    for (const attr of ["aria-label", "title", "placeholder", "alt"]) {
      const v = el.getAttribute(attr);
      if (v && v.trim()) out.push({ where: `${place(el)} [${attr}]`, text: v.trim() });
    }
  }
  // A select's choices are read when it opens.
  for (const o of document.querySelectorAll("select option")) out.push({ where: `${place(o)}`, text: o.textContent.trim() });
  document.title && out.push({ where: "title", text: document.title });
  return out;
}

/** The Mac words among a screen's texts, as "screen: place: text" lines. */
function macWordsIn(texts, screen) {
  // Another device's platform ("Mac") is what that device is, not this desktop.
  return texts.filter((t) => MAC_WORDS.test(t.text) && t.text !== "Mac").map((t) => `${screen}: ${t.where}: ${JSON.stringify(t.text)}`);
}

/**
 * Collects the faults of the screens one test walks, and fails once, listing
 * all. `shows` is a text the screen is known to show: it proves the screen's
 * texts were read.
 */
function walker(page, { all = false } = {}) {
  const faults = [];
  const screens = [];
  return {
    async check(screen, shows) {
      screens.push(screen);
      const texts = await page.evaluate(readableTexts, all);
      if (shows) assert.ok(texts.some((t) => t.text.includes(shows)), `${screen} shows ${JSON.stringify(shows)}`);
      faults.push(...macWordsIn(texts, screen));
    },
    done() {
      assert.ok(screens.length > 0);
      // A text seen on several screens is told once, with the first.
      const once = faults.filter((f, i) => faults.findIndex((g) => g.slice(g.indexOf(": ")) === f.slice(f.indexOf(": "))) === i);
      assert.deepEqual(once, [], `Mac words on Linux:\n${once.join("\n")}`);
    },
  };
}

describe("on a Linux desktop no screen names the Mac", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-words-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    ({ context, page } = await openMainPage(pages, program));
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the program says it runs on Linux", async () => {
    assert.equal((await program.call("get_platform")).ok, "linux");
    assert.equal((await program.call("get_app_info")).ok.platform, "linux");
  });

  test("sign-in and create-account", async () => {
    const w = walker(page);
    await heading(page, "Sign in to Tovira").waitFor();
    await w.check("sign-in", "Sign in to Tovira");
    await page.getByRole("button", { name: "New to Tovira? Create an account" }).click();
    await page.getByRole("button", { name: "Have an account? Sign in" }).waitFor();
    await w.check("create-account");
    await page.getByRole("button", { name: "Have an account? Sign in" }).click();
    w.done();
  });

  test("each setup step", async () => {
    const w = walker(page);
    await page.getByLabel("Email", { exact: true }).fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await heading(page, "Welcome to Tovira").waitFor();
    await w.check("setup: welcome");
    await page.getByRole("button", { name: "Continue" }).click();
    await heading(page, "Where should Tovira work?").waitFor();
    await w.check("setup: mode (Cloud)", "Where should Tovira work?");
    await page.getByRole("button", { name: "Continue" }).click();
    await heading(page, "Allow the microphone").waitFor();
    await w.check("setup: microphone");
    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "Allow Accessibility").waitFor();
    await w.check("setup: accessibility", "Allow Accessibility");
    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "Try it").waitFor();
    await w.check("setup: try it");
    await page.getByRole("button", { name: "Skip for now" }).click();
    await heading(page, "You’re set").waitFor();
    await page.waitForTimeout(300);
    await w.check("setup: done");
    w.done();
  });

  test("each tour step", async () => {
    const w = walker(page);
    await page.getByRole("button", { name: "Take the tour" }).click();
    const tour = page.locator("dialog.tour");
    await tour.waitFor();
    for (let i = 1; i <= 20 && (await tour.count()); i++) {
      await page.waitForTimeout(450);
      const step = (await page.locator(".tour-dots").getAttribute("aria-label").catch(() => null)) ?? `step ${i}`;
      await w.check(`tour: ${step}`);
      await page.locator(".tour-next").click();
    }
    await tour.waitFor({ state: "detached" });
    w.done();
  });

  test("Home with each playground mode", async () => {
    const w = walker(page);
    await heading(page, "Talk while you work.").waitFor();
    await w.check("home");
    const modes = page.getByRole("radiogroup", { name: "Playground mode" }).getByRole("radio");
    const count = await modes.count();
    assert.ok(count > 0, "the playground offers its modes");
    for (let i = 0; i < count; i++) {
      const mode = modes.nth(i);
      const name = (await mode.getAttribute("aria-label")) ?? (await mode.textContent());
      await mode.check({ force: true });
      await page.waitForTimeout(300);
      await w.check(`home: playground ${name?.trim()}`);
    }
    w.done();
  });

  test("each Settings section, Advanced open", async () => {
    const w = walker(page);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await heading(page, "Settings").waitFor();
    await w.check("settings", "Permissions");
    await page.getByText("Advanced", { exact: true }).click();
    await page.waitForTimeout(300);
    for (const id of await page.evaluate(() => [...document.querySelectorAll("[id^='settings-']")].map((e) => e.id))) {
      await page.evaluate((s) => document.getElementById(s)?.scrollIntoView({ block: "start" }), id);
      await w.check(`settings: ${id}`);
    }
    w.done();
  });

  test("the latency view", async () => {
    const w = walker(page);
    const open = page.locator(".card-row", { hasText: "Latency" }).getByRole("button", { name: "Open" });
    await open.click();
    await page.waitForTimeout(800);
    await w.check("latency");
    w.done();
  });

  test("the overlay page", async () => {
    const overlay = await context.newPage();
    await overlay.goto(pages.server.url.replace("index.html", "overlay.html"));
    await overlay.waitForTimeout(800);
    await listenersStand(overlay);
    // The pill tells the program it is done: the program puts the idle bar up
    // with its invitation, which names the shortcut's keys.
    const from = program.events.length;
    await program.call("plugin:event|emit", { event: "overlay-done", payload: null }, "overlay");
    await program.waitEvent("overlay-idle", { from });
    await overlay.waitForTimeout(300);
    const w = walker(overlay, { all: true });
    await w.check("overlay", "to dictate");
    await overlay.close();
    w.done();
  });
});

describe("on a Linux desktop the device limit names no Mac", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-words-devices-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    for (const name of ["Desk", "Laptop", "Tower"]) await platform.ask({ add_device: { email: EMAIL, name } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform);
    await program.ready;
    ({ context, page } = await openMainPage(pages, program));
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the devices to sign out, each under its own platform's name", async () => {
    const w = walker(page);
    await heading(page, "Sign in to Tovira").waitFor();
    await page.getByLabel("Email", { exact: true }).fill(EMAIL);
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await heading(page, "You’re signed in on 3 devices").waitFor();
    await w.check("device limit", "Sign one out to use Tovira on this computer.");
    // The other devices are Macs: their platform is shown by its name.
    assert.match(await page.locator(".auth-device").first().textContent(), /^Desk\s*Mac/);
    w.done();
  });
});
