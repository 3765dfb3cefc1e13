// Home's App groups and Thoughts pages in Debian's Chromium against the real
// program (the headless harness) and the fake platform's writing service:
// groups made, named, given apps and a tone, deleted and brought back with
// Undo; thoughts listed, organised from typed text, added to, and deleted.
// What the platform keeps is read back from it. PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import {
  chromiumPages,
  FakePlatform,
  openMainPage,
  Program,
  readableTitleWidth,
  rowLayoutFaults,
  shotBothThemes,
  signInWithSetupDone,
  tempDir,
} from "./rig.mjs";

/** The playground page's rows and boxes, for `rowLayoutFaults`. */
const writingRows = {
  root: ".pg-body",
  rows: ".card-row, .pg-group-box, .pg-group-head, .pg-app-add, .pg-thought-tools, .pg-thought-actions",
  titledRows: ".card-row",
  minTitle: readableTitleWidth,
};

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const pages = chromiumPages();
const toast = (page, text) => page.locator(".ui-toast span", { hasText: text });

async function checkLayout(page, what) {
  const [faults, rows] = await page.evaluate(rowLayoutFaults, writingRows);
  assert.ok(rows > 0, `${what}: no rows`);
  assert.deepEqual(faults, [], what);
}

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

describe("App groups and Thoughts with a signed-in user", () => {
  let dir, platform, program, context, page;
  before(async () => {
    dir = tempDir("kelvor-writing-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform);
    await program.ready;
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    ({ context, page } = await openMainPage(pages, program));
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const groupRows = () =>
    page.locator(".pg-group-row").evaluateAll((rows) =>
      rows.map((r) => [r.querySelector(".card-title").textContent, ...[...r.querySelectorAll(".ui-chip")].map((c) => c.textContent)]),
    );
  const groupsKept = (pred, what) => platformWhen(platform, { app_groups: EMAIL }, pred, what);

  test("App groups: a group made, named, given apps and a tone; deleted and brought back", async () => {
    await page.locator('input[aria-label="App groups"]').check({ force: true });
    await page.getByRole("heading", { name: "App groups", level: 2, exact: true }).waitFor();
    await page.getByRole("button", { name: /New group/ }).waitFor();
    assert.deepEqual(await groupRows(), []);

    await page.getByRole("button", { name: /New group/ }).click();
    const name = page.getByLabel("Group name");
    assert.equal(await name.inputValue(), "New group");
    await groupsKept((g) => g.length === 1 && g[0].name === "New group", "the new group");
    await name.fill("  Work chat  ");
    await name.press("Enter");
    await page.getByLabel("Add an app to Work chat").fill("Slack");
    await page.getByRole("button", { name: "Add app to Work chat" }).click();
    await page.getByLabel("Add an app to Work chat").fill("Mail");
    await page.getByLabel("Add an app to Work chat").press("Enter");
    await page.locator(".pg-app-name", { hasText: "Mail" }).waitFor();
    await page.getByRole("button", { name: "Tone for Work chat: Your Tone" }).click();
    await page.getByRole("option", { name: "Casual" }).click();
    await page.getByLabel("How Tovira writes in Work chat").fill("Short lines. No greetings.");
    await page.getByLabel("Group name").focus();
    const kept = await groupsKept((g) => g[0]?.prompt === "Short lines. No greetings." && g[0]?.tone === "casual", "the edits");
    assert.equal(kept.length, 1);
    assert.equal(kept[0].name, "Work chat");
    assert.deepEqual(kept[0].apps, [{ name: "Slack", ids: [] }, { name: "Mail", ids: [] }]);
    assert.equal(kept[0].tone_prompt, "");
    assert.equal(kept[0].polish, null);
    assert.match(kept[0].id, /^g_[0-9a-z]+$/);
    await page.locator(".pg-group-box").scrollIntoViewIfNeeded();
    await checkLayout(page, "the group editor");
    await shotBothThemes(page, "writing-group-editor");

    // Last app before any dictation: the info toast.
    await page.getByRole("button", { name: "Last app" }).click();
    await toast(page, "Dictate into the app first, then click Last app.").waitFor();
    await toast(page, "Dictate into the app first, then click Last app.").waitFor({ state: "detached" });

    // A second group, then the first one deleted and brought back in place.
    await page.getByRole("button", { name: "← All groups" }).click();
    await page.getByRole("button", { name: /New group/ }).last().click();
    await page.getByLabel("Group name").fill("Notes");
    await page.getByLabel("Group name").press("Enter");
    await groupsKept((g) => g.length === 2 && g[1].name === "Notes", "the second group");
    await page.getByRole("button", { name: "← All groups" }).click();
    assert.deepEqual(await groupRows(), [
      ["Work chat", "Casual", "Your Polish", "2 apps"],
      ["Notes", "Your Tone", "Your Polish", "No apps"],
    ]);
    await page.locator(".pg-body .card-section").evaluate((e) => e.scrollIntoView({ block: "start" }));
    await checkLayout(page, "the group list");
    await shotBothThemes(page, "writing-groups");

    await page.locator(".pg-group-row", { hasText: "Work chat" }).click();
    await page.getByRole("button", { name: "Delete Work chat" }).click();
    await toast(page, "Deleted “Work chat”").waitFor();
    await groupsKept((g) => g.length === 1 && g[0].name === "Notes", "the deletion");
    assert.deepEqual((await groupRows()).map((r) => r[0]), ["Notes"]);
    await page.locator(".ui-toast-action", { hasText: "Undo" }).click();
    await groupsKept((g) => g.length === 2 && g[0].name === "Work chat", "the group back");
    assert.deepEqual((await groupRows()).map((r) => r[0]), ["Work chat", "Notes"]);
  });

  test("Thoughts: listed, organised from typed text, added to, and deleted", async () => {
    await platform.ask({ add_thought: { email: EMAIL, text: "Groceries for the weekend\n- apples\n- bread" } });
    await page.locator('input[aria-label="Thoughts"]').check({ force: true });
    await page.getByRole("heading", { name: "Thoughts", level: 2, exact: true }).waitFor();
    const row = page.locator(".pg-thought-row");
    await row.first().waitFor();
    assert.deepEqual(await row.locator(".card-title").allTextContents(), ["Groceries for the weekend"]);
    assert.equal(await row.locator(".pg-preview").textContent(), "Groceries for the weekend\n apples\n bread");
    await page.locator(".pg-body .pg-intro").evaluate((e) => e.scrollIntoView({ block: "start" }));
    await checkLayout(page, "the thought list");
    await shotBothThemes(page, "writing-thoughts");

    const organise = page.getByRole("button", { name: "Organise" });
    assert.equal(await organise.isDisabled(), true);
    await page.getByLabel("New thought").fill("Call the plumber about the leak on Monday");
    await page.getByRole("button", { name: "Write in: As written" }).click();
    await page.getByLabel("Search write in").fill("germ");
    await page.getByRole("option", { name: "German" }).click();
    await organise.click();
    await page.getByRole("heading", { name: "Call the plumber about the leak", level: 2 }).waitFor();
    const list = await platformWhen(platform, { thoughts: EMAIL }, (t) => t.length === 2, "the new thought");
    assert.equal(list[1].target_language, "de");

    await page.getByLabel("Add to this thought").fill("And ask about the boiler.");
    await page.getByRole("button", { name: "Add to this thought" }).click();
    await page.locator(".pg-thought-text p", { hasText: "And ask about the boiler." }).waitFor();
    assert.equal(await page.getByLabel("Add to this thought").inputValue(), "");
    await page.getByRole("radio", { name: "Original" }).click();
    assert.equal(await page.locator(".pg-original-text").count(), 2);
    await checkLayout(page, "a thought");
    await shotBothThemes(page, "writing-thought");

    await page.getByRole("button", { name: "Delete", exact: true }).click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByText("“Call the plumber about the leak” will be deleted.").waitFor();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("heading", { name: "Thoughts", level: 2, exact: true }).waitFor();
    await platformWhen(platform, { thoughts: EMAIL }, (t) => t.length === 1, "the deletion");
    await page.waitForFunction(() => document.querySelectorAll(".pg-thought-row").length === 1);
    assert.deepEqual(await row.locator(".card-title").allTextContents(), ["Groceries for the weekend"]);
  });
});
