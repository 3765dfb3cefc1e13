// The Meetings screen in WebKitGTK (the engine of the desktop window) in the
// C locale, this machine's default: the engine then reports the language
// "C", which every Intl function refuses. Meetings that keep the recorder's
// own title are written as a day and a time, the screen draws, and the rest
// of the window stays reachable. Then a computer with neither a microphone
// nor a way to record the sound it plays: the start block says nothing can
// be recorded and Start is off. Run under a virtual X display (xvfb-run);
// PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { shots, windowSize } from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";
const C_LOCALE = { LANG: "C.UTF-8", LC_ALL: "C.UTF-8", LANGUAGE: "" };

const headingX = (text, level = 1) => `//h${level}[normalize-space()=${JSON.stringify(text)}]`;
const buttonX = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;

const two = (n) => String(n).padStart(2, "0");
const localIso = (d) =>
  `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:00`;
const daysAgo = (days, hour, minute) => {
  const d = new Date();
  d.setDate(d.getDate() - days);
  d.setHours(hour, minute, 0, 0);
  return d;
};

/** A finished meeting as the recorder leaves it, with its own default title. */
function writeMeeting(home, id, startedAt) {
  const dir = path.join(home, "Library/Application Support/kelvor-voice-agent/logs/meetings");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const session = {
    id,
    title: `Meeting — ${localIso(startedAt).slice(0, 16).replace("T", " ")}`,
    startedAt: localIso(startedAt),
    endedAt: localIso(new Date(startedAt.getTime() + 20 * 60000)),
    status: "finalized",
    sources: { mic: true, system: false },
    segments: [{ seq: 0, source: "mic", startMs: 1200, endMs: 4200, text: "Morning, let’s go through the launch plan." }],
    droppedFrames: 0,
  };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(session, null, 2), { mode: 0o600 });
}

describe("the Meetings screen in WebKitGTK in the C locale", () => {
  const desk = new WebKitDesk();
  let wd, server, program;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, program } = await desk.start({
      prefix: "kelvor-webkit-meetings-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
      env: { ...C_LOCALE, KELVOR_HARNESS_MIC: "scripted", KELVOR_HARNESS_SYSTEM_AUDIO: "scripted" },
      browserEnv: C_LOCALE,
      prepare: () => {
        writeMeeting(desk.home, "mtg-" + "e5".repeat(16), daysAgo(2, 9, 30));
        writeMeeting(desk.home, "mtg-" + "f6".repeat(16), daysAgo(10, 14, 5));
      },
    }));
  });
  after(() => desk.stop());

  const rowTitles = () =>
    wd.read("return [...document.querySelectorAll('.mtg-rows .card-title')].map((t) => t.textContent);");

  test("default-titled meetings show as a day and a time, and the window stays whole", async () => {
    await wd.go(server.url);
    // The engine reads the desktop's locale: in the C locale it says "C", which Intl refuses.
    assert.equal(await wd.read("return navigator.language;"), "C");
    assert.equal(
      await wd.read("try { new Date().toLocaleDateString(navigator.language); return 'taken'; } catch (e) { return e.name; }"),
      "RangeError",
    );
    await wd.click(await wd.waitFor(buttonX("Meetings")));
    await wd.waitFor(headingX("Meetings"));
    await wd.waitFor("//div[contains(@class,'mtg-rows')]//button[contains(@class,'card-row-main')]");
    const titles = await rowTitles();
    assert.equal(titles.length, 2, JSON.stringify(titles));
    // Two days ago: the weekday; ten days ago: the short date with its year.
    assert.match(titles[0], /^Meeting · [A-Z][a-z]+day, \d{1,2}:30(\s?[AP]M)?$/);
    assert.match(titles[1], new RegExp(`^Meeting · .*${daysAgo(10, 14, 5).getFullYear()}, \\d{1,2}:05(\\s?[AP]M)?$`));
    assert.equal(await wd.read("return document.querySelector('.screen-fault') === null;"), true);
    await wd.run("document.querySelector('.mtg-rows').closest('.mtg-block').scrollIntoView({ block: 'start' });");
    await wd.shotBothThemes(shots, "meetings-c-locale-list");

    await wd.click(await wd.find("//div[contains(@class,'mtg-rows')]//button[contains(@class,'card-row-main')]"));
    await wd.waitFor("//h3[contains(@class,'mtg-meeting-title')]");
    assert.equal(await wd.read("return document.querySelector('.mtg-meeting-title').textContent;"), titles[0]);
    await wd.run("document.querySelector('.mtg-meeting-title').scrollIntoView({ block: 'start' });");
    await wd.shotBothThemes(shots, "meetings-c-locale-meeting");

    // Home and Settings still draw.
    await wd.click(await wd.find("//button[@aria-label='Back']"));
    await wd.waitFor(buttonX("Meetings"));
  });

  test("with neither a microphone nor the computer's sound, nothing can be recorded and Start is off", async () => {
    await program.line({ mic: { none: true } });
    await program.line({ system_audio: { unsupported: true } });
    await wd.click(await wd.waitFor(buttonX("Meetings")));
    await wd.waitFor(headingX("Meetings"));
    // The screen reads the capabilities again when the window gains focus.
    await wd.run("window.dispatchEvent(new Event('focus'));");
    await wd.until(
      "return document.querySelector('.mtg').textContent.includes('so nothing can be recorded');",
      "the nothing-to-record line",
    );
    const block = await wd.read(
      `const head = document.getElementById('mtg-start-head'), block = head.closest('.mtg-block');
       const start = [...block.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start recording');
       return { text: block.textContent, disabled: start.disabled, toggle: block.querySelector('[role=switch]').disabled };`,
    );
    assert.equal(block.disabled, true);
    assert.equal(block.toggle, true);
    assert.ok(!block.text.includes("records your microphone only"), block.text);
    assert.ok(!block.text.includes("only the other people will be recorded"), block.text);
    await wd.run("document.getElementById('mtg-start-head').scrollIntoView({ block: 'start' });");
    await wd.shotBothThemes(shots, "meetings-nothing-to-record");
  });
});
