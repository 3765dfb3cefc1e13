// The Practice coach in WebKitGTK (the engine of the desktop window), through
// WebKitGTK's WebDriver and its MiniBrowser, against the real program and the
// fake platform: the hub from the platform's activity, reports and levels, and
// a pace read-along played to its result and logged. Run under a virtual X
// display (xvfb-run); PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { coachLayoutFaults, P, scriptHub } from "./practiceProbe.mjs";
import {
  shots,
  windowSize,
} from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const h2 = (text) => `//h2[normalize-space()=${JSON.stringify(text)}]`;
const h3 = (text) => `//h3[normalize-space()=${JSON.stringify(text)}]`;
const buttonX = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;
const labelled = (tag, label) => `//${tag}[@aria-label=${JSON.stringify(label)}]`;

describe("the Practice coach in WebKitGTK", () => {
  const desk = new WebKitDesk();
  let wd, server, platform, program, dir;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, platform, program, dir } = await desk.start({
      prefix: "kelvor-webkit-coach-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
      prepare: async (program, platform) => {
        await scriptHub(platform);
      },
    }));
    await wd.go(server.url);
    await wd.run("localStorage.setItem('kelvor.home.mode', 'practice'); localStorage.removeItem('practice.log.v1');");
    await wd.go(server.url);
    await wd.waitFor(h2("Practice"));
  });
  after(() => desk.stop());

  const shot = (name) => wd.shotBothThemes(shots, name);

  async function checkLayout(what) {
    const [faults, cards] = await wd.read(`return (${coachLayoutFaults})();`);
    assert.ok(cards > 0, `${what}: no cards`);
    assert.deepEqual(faults, [], what);
  }

  test("the hub: today, the recommendation from the last speech, drills, sessions and recent activity", async () => {
    await wd.waitFor("//*[normalize-space()='Your last speech scored 52 on pacing. The Pace drill trains it.']");
    await wd.waitFor(labelled("button", "Speech, last score 78. Talk on a topic, get scored."));
    await wd.waitFor(labelled("button", "Listening, Sharpen your listening comprehension skills. Level 1 · 2 of 6"));
    await wd.waitFor("//*[contains(@class,'pr-recent-title') and normalize-space()='Why I moved to Lisbon']");
    assert.equal(await wd.read("return document.querySelector('.pr-today .pr-card-title').textContent;"), "Start a 3-day streak");
    await checkLayout("hub");
    await shot("practice-hub");
  });

  test("a pace read-along plays to its result and is logged", async () => {
    await wd.click(await wd.find(buttonX("Start pace")));
    await wd.waitFor("//*[contains(@class,'pr-karaoke')]");
    await checkLayout("karaoke");
    await wd.click(await wd.find(labelled("button", "Play")));
    await wd.waitFor(h3("Steady pace"), 30000);
    const stats = await wd.read("return [...document.querySelectorAll('.pr-stat')].map((s) => s.textContent);");
    assert.deepEqual(stats, ["120avg wpm", "0:12time", "24words"]);
    await wd.waitFor("//*[contains(@class,'pr-goal-title') and normalize-space()='1 of 3 today']");
    const log = JSON.parse(await wd.read("return localStorage.getItem('practice.log.v1');"));
    assert.equal(log.length, 1);
    assert.equal(log[0].kind, "pace");
    assert.equal(log[0].content_id, "morning");
    const targets = (await platform.ask({ practice_requests: true })).map((r) => r.target);
    assert.ok(targets.includes(`${P}/drills/pace-karaoke?content=morning`), targets.join(" "));
    await checkLayout("result");
    // The dial counts up for 1.1 s.
    await new Promise((r) => setTimeout(r, 1300));
    await shot("practice-pace-result");
    await wd.click(await wd.find(buttonX("Done")));
    await wd.waitFor(labelled("div", "1 of 3 done today"));
  });
});
