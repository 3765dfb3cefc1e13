// Home and the latency view in Debian's Chromium against the real program
// (the headless harness with its scripted microphone and simulated desktop)
// and the fake platform: the guided tour's steps with their placement and
// arrows, the banners, the account chip, the recent dictations after two
// real dictations, and a dictation's stages in the latency view.
// PNGs go to build/web-shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { chromiumPages, FakePlatform, listenersStand, openMainPage, Program, settle, shotBothThemes, signInWithSetupDone, tempDir } from "./rig.mjs";
import { tourGeometry } from "./tourProbe.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const allSteps = [
  "shortcut", "access", "try", "feature-working", "feature-edit", "command", "styles", "setting-stop",
  "continue", "thoughts", "practice", "meetings", "features", "recent", "settings", "menubar",
];

const pages = chromiumPages();

const shot = shotBothThemes;

/** The first step's next button for the default shortcut: its keys named as this desktop names them, apart. */
const keepLabel = "Keep Ctrl Ctrl";

/**
 * The open tour's geometry once it holds still: read until two reads 150 ms
 * apart agree, at most for 5 s (a busy machine lays a step out late).
 */
async function stillTourGeometry(page) {
  const end = Date.now() + 5000;
  let last = null;
  for (;;) {
    await settle(page);
    const g = await page.evaluate(tourGeometry);
    // (Where things are, not what a playing demo shows at the moment.)
    const place = JSON.stringify([g.step, g.side, g.panel, g.lit, g.arrowPath]);
    if (place === last || Date.now() > end) return g;
    last = place;
    await page.waitForTimeout(150);
  }
}

/**
 * Walks the open tour from its first step to its last (without closing it):
 * each step's placement, demo and readability checked, and shot as
 * `tour-<prefix>NN-<step>`; a demo draws its still frame exactly when `still`
 * (reduced motion). Gives the steps seen.
 */
async function walkTour(page, prefix, { still = false } = {}) {
  const next = page.locator(".tour-next");
  const seen = [];
  for (let i = 0; i < allSteps.length; i++) {
    await page.waitForFunction((n) => {
      const d = document.querySelector("dialog.tour");
      const dots = d?.querySelector(".tour-dots")?.getAttribute("aria-label");
      const panel = d?.querySelector(".tour-panel");
      return dots === `Step ${n} of 16` && panel && panel.style.opacity !== "0";
    }, i + 1);
    // The cut-out's transition and any playground page change settled.
    const g = await stillTourGeometry(page);
    seen.push(g.step);
    console.log(`${prefix}${g.step}: ${g.side} panel ${g.panel.top}-${g.panel.bottom} lit ${g.lit ? `${g.lit.top}-${g.lit.bottom}` : "none"} arrow ${g.arrow ? "yes" : "no"}`);
    assert.deepEqual(g.faults, [], `step ${g.step}`);
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await settle(page);
      assert.deepEqual((await page.evaluate(tourGeometry)).faults, [], `step ${g.step}, ${theme} theme`);
    }
    assert.equal(g.focused, true, `the next button has the focus on ${g.step}: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200))}`);
    if (!prefix) {
      // As an engine without balanced wrapping draws the heading (its fallback
      // keeps the last two words together): still no word alone on the last line.
      await page.evaluate(() => {
        const style = document.createElement("style");
        style.id = "no-balance";
        style.textContent = ".tour-heading { text-wrap: wrap !important; } .tour-heading-end { white-space: nowrap; }";
        document.head.append(style);
      });
      const plain = (await page.evaluate(tourGeometry)).faults.filter((f) => f.startsWith("heading"));
      await page.evaluate(() => document.getElementById("no-balance").remove());
      assert.deepEqual(plain, [], `step ${g.step} without balanced wrapping`);
    }
    const demo = await page.evaluate(() => document.querySelector("dialog.tour .ma-root")?.dataset.still ?? null);
    if (demo !== null) assert.equal(demo, String(still), `the still frame of ${g.step}'s demo`);
    if (demo === "false") {
      // A moving demo: its parts stay clear of its words through a whole loop.
      for (let t = 0; t < 8400; t += 300) {
        await page.waitForTimeout(300);
        const faults = (await page.evaluate(tourGeometry)).faults.filter((f) => f.startsWith("the demo's"));
        assert.deepEqual(faults, [], `step ${g.step}, ${t + 300} ms on`);
      }
    }
    await shot(page, `tour-${prefix}${String(i + 1).padStart(2, "0")}-${g.step}`);
    if (i === 0) {
      // Arrow keys move the tour; Left on the first step stays.
      await page.keyboard.press("ArrowLeft");
      assert.equal(await page.locator(".tour-dots").getAttribute("aria-label"), "Step 1 of 16");
    }
    if (i < allSteps.length - 1) {
      assert.equal(await next.textContent(), i === 0 ? keepLabel : "Next");
      await (i % 2 ? page.keyboard.press("ArrowRight") : next.click());
    }
  }
  return seen;
}

describe("Home with a signed-in user whose setup is done", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-home-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform, { KELVOR_HARNESS_MIC: "scripted" });
    await program.ready;
    // Accessibility on, no microphone yet: the tour keeps its "access" step.
    await program.line({ faults: { accessibility: "granted" } });
    assert.deepEqual(await program.line({ mic: { none: true } }), { mic: "none" });
    await signInWithSetupDone(program, EMAIL, PASSWORD, false);
    ({ context, page } = await openMainPage(pages, program));
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the tour walks its 16 steps, each placed in the window with its arrow at the lit element", async () => {
    const tour = page.locator("dialog.tour");
    await tour.waitFor();
    const next = page.locator(".tour-next");
    assert.equal(await next.textContent(), keepLabel);
    // A microphone not yet allowed is no Home banner, only the tour's "access" step.
    assert.equal(await page.locator(".ui-banner").count(), 0);

    const seen = await walkTour(page, "");
    assert.deepEqual(seen, allSteps);

    // The last step: "Got it", the replay note, no Skip; closing saves that it was seen.
    assert.equal(await next.textContent(), "Got it");
    assert.equal(await page.locator(".tour-note").textContent(), "Replay this tour any time from Settings.");
    assert.equal(await page.locator(".tour-skip").count(), 0);
    await next.click();
    await tour.waitFor({ state: "detached" });
    // Home is shown from its top again, not where the last lit element left it.
    assert.equal(await page.evaluate(() => document.querySelector(".home-main").scrollTop), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Settings");
    for (let i = 0; i < 50; i++) {
      if ((await program.call("get_onboarding_state")).ok?.toured) break;
      await page.waitForTimeout(100);
    }
    assert.equal((await program.call("get_onboarding_state")).ok.toured, true);
    // The tour showed Tone & Polish, then the dictate page again; Home keeps the mode.
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvor.home.mode")), "dictate");
  });

  test("with reduced motion, the replayed tour's demos are still pictures beside their words, every step readable", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    try {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator("summary.st-advanced-summary").click();
      await page.getByRole("button", { name: "Replay tour" }).click();
      await page.locator("dialog.tour").waitFor();
      const seen = await walkTour(page, "reduced-", { still: true });
      assert.deepEqual(seen, allSteps);
      await page.locator(".tour-next").click();
      await page.locator("dialog.tour").waitFor({ state: "detached" });
    } finally {
      await page.emulateMedia({ reducedMotion: null });
    }
  });

  test("the account chip and an empty recent list; two dictations then show, newest first, and copy", async () => {
    const chip = page.locator(".home-account");
    assert.equal(await chip.getAttribute("title"), `Account: ${EMAIL}`);
    assert.equal(await page.locator(".home-avatar").textContent(), "M");
    await page.getByText("Your dictations will appear here.").waitFor();
    await shot(page, "home-empty");

    const wav = path.join(dir, "speech.wav");
    execFileSync("espeak-ng", ["-s", "170", "-w", wav, "Please write this sentence down for me."]);
    program.send({ front: { pid: 4242, bundle: "com.example.notes", name: "Notes", value: "", caret: 0 } });
    for (const heard of ["The first dictation of the day.", "A second one, a little longer than the first."]) {
      assert.equal((await platform.ask({ dictation_text: heard })), true);
      assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
      const from = program.events.length;
      assert.deepEqual(await program.line({ keys: "double-control" }), { keys: "delivered" });
      assert.equal(await program.waitEvent("transcript", { from, ms: 40000 }), heard);
      await program.waitEvent("status-changed", { from, pred: (s) => s === "idle" });
    }
    const items = page.locator(".home-recent-item .home-recent-text");
    await page.waitForFunction(() => document.querySelectorAll(".home-recent-item").length === 2);
    assert.deepEqual(await items.allTextContents(), [
      "A second one, a little longer than the first.",
      "The first dictation of the day.",
    ]);
    await page.locator(".home-recent").scrollIntoViewIfNeeded();
    await shot(page, "home-recent");

    const from = program.others.length;
    await page.locator(".home-recent-item").nth(1).click();
    await page.locator(".home-recent-copy--done").waitFor();
    assert.equal(await page.locator(".home-recent-copy--done").textContent(), "Copied");
    for (let i = 0; i < 50 && !program.others.slice(from).some((l) => "clipboard" in l); i++) await page.waitForTimeout(50);
    assert.deepEqual(program.others.slice(from).find((l) => "clipboard" in l), { clipboard: "The first dictation of the day." });
    // "Copied" goes after 1400 ms.
    await page.locator(".home-recent-copy--done").waitFor({ state: "detached", timeout: 4000 });

    // The chip opens Settings at the account.
    await chip.click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator(".home-welcome-title").waitFor();
  });

  test("banners: Accessibility refused, then a failed dictation", async () => {
    await program.line({ faults: { accessibility: "denied" } });
    // The window reads the permissions again when it gains the focus.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const banner = page.locator(".ui-banner--warning");
    await banner.waitFor();
    assert.match(await banner.textContent(), /^Tovira can’t type for you\. Turn on Accessibility for Tovira\.Fix$/);

    // A dictation the platform cannot write up ends in "error". Home was
    // mounted anew on the way back from Settings: its listeners may not
    // stand yet (on a busy machine, seconds after it shows).
    await listenersStand(page);
    await program.call("plugin:event|emit", { event: "status-changed", payload: "error" });
    const failure = page.locator(".ui-banner--danger");
    await failure.waitFor();
    assert.equal(await failure.locator(".ui-banner-body").textContent(), "That dictation couldn’t finish. Press the shortcut to try again.");
    await shot(page, "home-banners");
    await program.call("plugin:event|emit", { event: "status-changed", payload: "idle" });
    await failure.waitFor({ state: "detached" });

    await banner.getByRole("button", { name: "Fix" }).click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    await page.getByRole("button", { name: "Back" }).click();
  });

  test("the latency view shows the dictations' stages, and a new dictation as its trace arrives", async () => {
    await program.line({ faults: { accessibility: "granted" } });
    // Reached as a developer reaches it: Settings, Advanced, Developer › Latency
    // (a development build's get_app_info says it is not a production build).
    assert.equal((await program.call("get_app_info", {})).ok?.isProd, false);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    await page.locator("summary.st-advanced-summary").click();
    const latencyRow = page.locator(".card-row", { hasText: "Where the time goes in each dictation." });
    await page.getByRole("heading", { name: "Developer", exact: true }).waitFor();
    await latencyRow.scrollIntoViewIfNeeded();
    await shot(page, "settings-developer");
    await latencyRow.getByRole("button", { name: "Open" }).click();
    const rows = page.locator(".lat-history-row");
    await page.waitForFunction(() => document.querySelectorAll(".lat-history-row").length === 2);
    // The newest trace is shown: its stages, its milestones and the platform's breakdown.
    assert.equal(await rows.first().getAttribute("aria-pressed"), "true");
    const labels = await page.locator(".lat-row-label").allTextContents();
    assert.ok(labels.includes("STT (final pass)"), labels.join(" | "));
    assert.ok(labels.includes("HTTP request (upload + server + first byte)"), labels.join(" | "));
    assert.ok((await page.locator(".lat-event-name").allTextContents()).includes("Text written ✍"));
    await page.getByText("Platform breakdown").waitFor();
    // The time axis spans the rows' tracks, and its last label stays in the window.
    const lay = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const axis = box(document.querySelector(".lat-axis"));
      const track = box(document.querySelector(".lat-row-track"));
      const ticks = [...document.querySelectorAll(".lat-axis-tick")].map(box).filter((r) => r.width > 0);
      const overlaps = ticks.slice(1).filter((r, i) => r.left < ticks[i].right).length;
      return { axis: [axis.left, axis.right], track: [track.left, track.right], lastTick: ticks.at(-1).right, width: innerWidth, overlaps };
    });
    assert.equal(lay.overlaps, 0, JSON.stringify(lay));
    assert.ok(Math.abs(lay.axis[0] - lay.track[0]) <= 1 && Math.abs(lay.axis[1] - lay.track[1]) <= 1, JSON.stringify(lay));
    assert.ok(lay.lastTick <= lay.width, JSON.stringify(lay));
    await shot(page, "latency");

    // A third dictation while the view is open: its "latency-trace" event adds it
    // and selects it (a poll alone would keep the selection where it was).
    await rows.nth(1).click();
    assert.equal(await rows.nth(1).getAttribute("aria-pressed"), "true");
    const wav = path.join(dir, "speech.wav");
    await platform.ask({ dictation_text: "A third one for the latency view." });
    assert.deepEqual(await program.line({ mic: { wav } }), { mic: "ready" });
    const from = program.events.length;
    await program.line({ keys: "double-control" });
    const trace = await program.waitEvent("latency-trace", { from, ms: 40000 });
    await page.waitForFunction(() => document.querySelectorAll(".lat-history-row").length === 3);
    await page.waitForFunction(() => document.querySelector(".lat-history-row")?.getAttribute("aria-pressed") === "true");
    assert.equal(await rows.first().locator(".lat-hist-badge").textContent(), trace.backend);
  });
});
