// Home's App groups and Thoughts pages in WebKitGTK (the engine of the
// desktop window), through WebKitGTK's WebDriver and its MiniBrowser, against
// the real program and the fake platform's writing service: each page lists
// what the platform keeps, adds to it and deletes from it. Run under a virtual
// X display (xvfb-run); PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  readableTitleWidth,
  rowLayoutFaults,
  shots,
  windowSize,
} from "./rig.mjs";
import { WebKitDesk } from "./webkitDriver.mjs";

/** The playground page's rows and boxes, for `rowLayoutFaults`. */
const writingRows = {
  root: ".pg-body",
  rows: ".card-row, .pg-group-box, .pg-group-head, .pg-app-add, .pg-thought-tools, .pg-thought-actions",
  titledRows: ".card-row",
  minTitle: readableTitleWidth,
};

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const h2 = (text) => `//h2[normalize-space()=${JSON.stringify(text)}]`;
const buttonX = (text) => `//button[normalize-space()=${JSON.stringify(text)}]`;
const labelled = (tag, label) => `//${tag}[@aria-label=${JSON.stringify(label)}]`;

/** Polls the fake platform until `pred` accepts its answer to `line`. */
async function platformWhen(platform, line, pred, what) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await platform.ask(line);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the platform never showed ${what}: ${JSON.stringify(last)}`);
}

describe("App groups and Thoughts in WebKitGTK", () => {
  const desk = new WebKitDesk();
  let wd, server, platform, program, dir;
  before(async () => {
    fs.mkdirSync(shots, { recursive: true });
    ({ wd, server, platform, program, dir } = await desk.start({
      prefix: "kelvor-webkit-writing-",
      email: EMAIL,
      password: PASSWORD,
      size: windowSize,
    }));
  });
  after(() => desk.stop());

  /** Both themes' PNGs with `selector` scrolled to the top of the window. */
  async function shot(name, selector = ".pg-body") {
    await wd.run("document.querySelector(arguments[0]).scrollIntoView({block: 'start'});", selector);
    for (const theme of ["light", "dark"]) {
      await wd.run("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
      await wd.settle();
      await wd.screenshot(path.join(shots, `webkit-${name}-${theme}.png`));
    }
    await wd.run("document.documentElement.setAttribute('data-theme', 'light');");
  }

  /** Home with the playground on `mode`, as a restart finds it. */
  async function openMode(mode, heading) {
    await wd.go(server.url);
    await wd.run("localStorage.setItem('kelvor.home.mode', arguments[0]);", mode);
    await wd.go(server.url);
    await wd.waitFor(h2(heading));
  }

  async function checkLayout(what) {
    const [faults, rows] = await wd.read(`return (${rowLayoutFaults})(arguments[0]);`, writingRows);
    assert.ok(rows > 0, `${what}: no rows`);
    assert.deepEqual(faults, [], what);
  }

  test("App groups: listed, a group added with an app, then deleted", async () => {
    await openMode("groups", "App groups");
    const newRow = await wd.waitFor("//button[.//div[@class='card-title' and normalize-space()='New group']]");
    await wd.click(newRow);
    await wd.waitFor(labelled("input", "Group name"));
    await wd.type(await wd.find(labelled("input", "Add an app to New group")), "Slack");
    await wd.click(await wd.find(labelled("button", "Add app to New group")));
    await wd.waitFor("//span[@class='pg-app-name' and normalize-space()='Slack']");
    const kept = await platformWhen(platform, { app_groups: EMAIL }, (g) => g.length === 1 && g[0].apps.length === 1, "the group");
    assert.deepEqual(kept[0].apps, [{ name: "Slack", ids: [] }]);
    await checkLayout("the group editor");
    await shot("writing-group-editor");

    // The list, as the next opening of the page loads it from the platform.
    await openMode("groups", "App groups");
    await wd.waitFor("//*[contains(@class,'pg-group-row')]");
    const chips = await wd.read(
      "return [...document.querySelectorAll('.pg-group-row')].map((r) => [r.querySelector('.card-title').textContent, ...[...r.querySelectorAll('.ui-chip')].map((c) => c.textContent)]);",
    );
    assert.deepEqual(chips, [["New group", "Your Tone", "Your Polish", "1 app"]]);
    await checkLayout("the group list");
    await shot("writing-groups", ".pg-body .card-section");

    await wd.click(await wd.find("//*[contains(@class,'pg-group-row')]"));
    await wd.click(await wd.waitFor(labelled("button", "Delete New group")));
    await wd.waitFor("//div[contains(@class,'ui-toast')]/span[normalize-space()='Deleted “New group”']");
    await platformWhen(platform, { app_groups: EMAIL }, (g) => g.length === 0, "the deletion");
    assert.equal(await wd.read("return document.querySelectorAll('.pg-group-row').length;"), 0);
  });

  test("Thoughts: listed, one organised from typed text, then deleted", async () => {
    await platform.ask({ add_thought: { email: EMAIL, text: "Groceries for the weekend\n- apples\n- bread" } });
    await openMode("thoughts", "Thoughts");
    await wd.waitFor("//*[contains(@class,'pg-thought-row')]//div[@class='card-title' and normalize-space()='Groceries for the weekend']");
    await checkLayout("the thought list");
    await shot("writing-thoughts");

    await wd.type(await wd.find(labelled("textarea", "New thought")), "Call the plumber about the leak on Monday");
    await wd.click(await wd.find(buttonX("Organise")));
    await wd.waitFor(h2("Call the plumber about the leak"));
    await platformWhen(platform, { thoughts: EMAIL }, (t) => t.length === 2, "the new thought");
    await checkLayout("a thought");
    await shot("writing-thought");

    await wd.click(await wd.find(`//div[contains(@class,'pg-thought-tools')]${buttonX("Delete")}`));
    await wd.click(await wd.waitFor(`//dialog[@open]${buttonX("Delete")}`));
    await wd.waitFor(h2("Thoughts"));
    await platformWhen(platform, { thoughts: EMAIL }, (t) => t.length === 1, "the deletion");
    await wd.until("return document.querySelectorAll('.pg-thought-row').length === 1;", "the list of one");
  });
});
