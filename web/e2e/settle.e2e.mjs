// What the browser tests wait for before a shot (`settle`), in Debian's
// Chromium on small pages of their own: a playing tour demo, whose clock sets
// a short move going whenever the last one ends, is never waited for; a
// transition that ends by itself is, in a still demo too.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { chromium } from "playwright-core";
import { OutputTail, test } from "./outputs.mjs";
import { runningAnimations, settle } from "./rig.mjs";

// A demo root as the tour draws it: its clock flips `data-listening` every
// 300 ms, and the pill's move takes 400 ms, so one move is always running.
const demoPage = (still) => `<!doctype html>
<style>
  .pill { transform: translateY(5px); transition: transform .4s; }
  .ma-root[data-listening="true"] .pill { transform: translateY(0); }
  .fade { opacity: 1; transition: opacity .6s; }
  .fade.out { opacity: 0.2; }
</style>
<div class="ma-root" data-still="${still}" data-listening="false"><span class="ma-pill pill">Listening</span></div>
<div class="box fade">a panel</div>
<script>
  const root = document.querySelector(".ma-root");
  if (root.dataset.still !== "true")
    setInterval(() => (root.dataset.listening = String(root.dataset.listening !== "true")), 300);
</script>`;

describe("a page settles before its shot", () => {
  let browser;
  const output = new OutputTail("Chromium");
  before(async () => {
    output.register();
    const logger = { isEnabled: (name) => name === "browser", log: (_n, _s, message) => output.add(`${message}\n`) };
    browser = await chromium.launch({
      executablePath: process.env.KELVOR_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox"],
      logger,
    });
  });
  after(async () => {
    output.unregister();
    await browser?.close();
  });

  test("a playing demo's endless moves are not waited for; a panel's fade is", async () => {
    const page = await browser.newPage();
    try {
      await page.setContent(demoPage(false));
      // The demo moves on and on, as a tour step shows it.
      await page.waitForTimeout(700);
      await settle(page);
      await page.evaluate(() => document.querySelector(".fade").classList.add("out"));
      const began = Date.now();
      await settle(page);
      assert.ok(Date.now() - began >= 400, `settled ${Date.now() - began} ms into a 600 ms fade`);
      assert.deepEqual(await page.evaluate(runningAnimations), []);
    } finally {
      await page.close();
    }
  });

  test("a still demo's move is waited for", async () => {
    const page = await browser.newPage();
    try {
      await page.setContent(demoPage(true));
      await page.evaluate(() => (document.querySelector(".ma-root").dataset.listening = "true"));
      const running = await page.evaluate(runningAnimations);
      assert.deepEqual(running, ["transform on ma-pill pill"]);
      await settle(page);
      assert.deepEqual(await page.evaluate(runningAnimations), []);
    } finally {
      await page.close();
    }
  });
});
