// The coach's reports in WebKitGTK (the engine of the desktop window),
// through WebKitGTK's WebDriver and its MiniBrowser, against the real program
// and the fake platform's practice routes: the reports list, newest first,
// and one speech session's report with its score bars, feedback, transcript
// and coaching. Run under a virtual X display (xvfb-run); PNGs go to
// build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { ok, P, practiceRows, scriptPractice, SESSION, speechReport } from "./practiceSpeechProbe.mjs";
import {
  readableTitleWidth,
  rowLayoutFaults,
  shots,
  windowSize,
} from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const xs = (text) => JSON.stringify(text);

describe("the Practice coach's reports in WebKitGTK", () => {
  const desk = new WebKitDesk();
  let wd, server, platform, program, dir;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, platform, program, dir } = await desk.start({
      prefix: "kelvor-webkit-speech-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
      granted: true,
      prepare: async (program, platform) => {
        await scriptPractice(platform, new Date().toISOString());
        // The session opened from the list is scored already.
        await platform.ask({ practice: { method: "GET", path: `${P}/speech/${SESSION}`, replies: [ok(speechReport)] } });
      },
    }));
  });
  after(() => desk.stop());

  const shot = (name) => wd.shotBothThemes(shots, name);

  async function checkLayout(what) {
    const [faults, rows] = await wd.read(`return (${rowLayoutFaults})(arguments[0]);`, practiceRows(readableTitleWidth));
    assert.ok(rows > 0, `${what}: no rows`);
    assert.deepEqual(faults, [], what);
  }

  test("the reports list and a speech session's report at 420 px", async () => {
    await wd.go(server.url);
    await wd.run("localStorage.setItem('kelvor.home.mode', 'practice');");
    await wd.go(server.url);
    await wd.click(await wd.waitFor(`//button[normalize-space()=${xs("All reports")}]`));
    await wd.waitFor(`//*[normalize-space()=${xs("3 sessions · average 71")}]`);
    const titles = await wd.read("return [...document.querySelectorAll('.pr-report-list .pr-row-title')].map((t) => t.textContent);");
    assert.deepEqual(titles, ["Your first job", "Product designer", "A book that stayed with you, and why it still matters to me"]);
    await wd.waitFor(`//h2[normalize-space()=${xs("Recent activity")}]`);
    await checkLayout("the reports");
    await shot("practice-reports");

    await wd.click(await wd.find("(//*[contains(@class,'pr-report-list')]//button[contains(@class,'pr-row')])[1]"));
    await wd.waitFor(`//*[@role='img' and @aria-label=${xs("78% overall")}]`);
    await wd.waitFor(`//*[normalize-space()=${xs("Your voice stayed level through the story; lift it at the turn.")}]`);
    const bars = await wd.read("return [...document.querySelectorAll('.pr-sbar-value')].map((v) => v.textContent);");
    assert.deepEqual(bars, ["84", "61", "72", "—", "88"]);
    await wd.waitFor(`//*[contains(@class,'pr-score-number') and normalize-space()='78%']`);
    await checkLayout("the report");
    await shot("practice-report");
    await wd.run("document.querySelector('.pr-coaching').scrollIntoView({ block: 'end' });");
    await shot("practice-report-end");
  });
});
