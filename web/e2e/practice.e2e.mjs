// The Practice coach's hub and its in-page drills in Debian's Chromium against
// the real program (the headless harness) and the fake platform: the hub from
// the platform's activity, reports and levels; a pace read-along played to its
// result and logged; the filler words list saved whole; a refused token shown
// as signed out. PNGs go to build/web-shots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe } from "node:test";
import { test } from "./outputs.mjs";
import { coachLayoutFaults, P, passage, scriptHub } from "./practiceProbe.mjs";
import { chromiumPages, FakePlatform, openMainPage, Program, shotBothThemes, signInWithSetupDone, tempDir } from "./rig.mjs";

const PASSWORD = "correct horse battery";
const EMAIL = "mira@example.com";

const pages = chromiumPages();

async function checkLayout(page, what) {
  const [faults, cards] = await page.evaluate(coachLayoutFaults);
  assert.ok(cards > 0, `${what}: no cards`);
  assert.deepEqual(faults, [], what);
}

describe("the Practice coach's hub and drills", () => {
  let dir, platform, program, context, page;

  before(async () => {
    dir = tempDir("kelvor-coach-");
    platform = await FakePlatform.start(dir);
    await platform.ask({ add_account: { email: EMAIL, password: PASSWORD, verified: true } });
    fs.mkdirSync(path.join(dir, "home"));
    program = Program.start(path.join(dir, "home"), platform);
    await program.ready;
    await program.line({ faults: { accessibility: "granted" } });
    await signInWithSetupDone(program, EMAIL, PASSWORD, true);
    await scriptHub(platform);
    ({ context, page } = await openMainPage(pages, program));
    await page.getByRole("heading", { name: "Speak, and Tovira types it" }).waitFor();
    await page.getByRole("radio", { name: "Practice", exact: true }).check({ force: true });
    await page.getByRole("heading", { name: "Practice", exact: true, level: 2 }).waitFor();
  });
  after(async () => {
    await context?.close();
    await program?.stop();
    await platform?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("the hub shows the platform's activity, the weakest score's drill and the listening level", async () => {
    await page.getByText("Why I moved to Lisbon").waitFor();
    // The last speech's weakest dimension picks the next drill.
    await page.getByText("Your last speech scored 52 on pacing. The Pace drill trains it.").waitFor();
    assert.equal(await page.locator(".pr-next-title").textContent(), "Steady your pace");
    await page.getByRole("button", { name: "Listening, Sharpen your listening comprehension skills. Level 1 · 2 of 6" }).waitFor();
    await page.getByRole("button", { name: "Speech, last score 78. Talk on a topic, get scored." }).waitFor();
    assert.equal(await page.locator(".pr-recent").count(), 2);
    // The proxy sent the hub's queries with the account's bearer.
    const targets = (await platform.ask({ practice_requests: true })).map((r) => r.target);
    for (const t of [`${P}/activity?limit=100`, `${P}/reports?type=all&limit=10`, `${P}/listening/levels`])
      assert.ok(targets.includes(t), `${t} in ${targets}`);
    await checkLayout(page, "hub");
    await shotBothThemes(page, "practice-hub");
    await page.locator(".pr-drills").scrollIntoViewIfNeeded();
    await shotBothThemes(page, "practice-hub-drills");
  });

  test("a pace read-along from the recommendation plays to its result and is logged", async () => {
    await page.getByRole("button", { name: "Start pace" }).click();
    // The recommendation names the karaoke style: no chooser.
    await page.getByRole("heading", { name: "Pace", exact: true, level: 2 }).waitFor();
    await page.locator(".pr-karaoke").waitFor();
    await checkLayout(page, "karaoke");
    await shotBothThemes(page, "practice-pace-karaoke");
    await page.getByRole("button", { name: "Play" }).click();
    await page.getByRole("heading", { name: "Steady pace" }).waitFor({ timeout: 30_000 });
    assert.deepEqual(await page.locator(".pr-stat").allTextContents(), ["120avg wpm", "0:12time", "24words"]);
    assert.equal(await page.locator(".pr-result-line").textContent(), "Your first run.");
    await page.locator(".pr-goal").getByText("1 of 3 today").waitFor();
    const log = JSON.parse(await page.evaluate(() => localStorage.getItem("practice.log.v1")));
    assert.equal(log.length, 1);
    assert.deepEqual(
      { kind: log[0].kind, style: log[0].style, content_id: log[0].content_id, stats: log[0].stats },
      { kind: "pace", style: "pace-karaoke", content_id: "morning", stats: { score: 100, avg_wpm: 120, on_pace_pct: 100 } },
    );
    const targets = (await platform.ask({ practice_requests: true })).map((r) => r.target);
    assert.ok(targets.includes(`${P}/drills/pace-karaoke?content=morning`), targets.join(" "));
    await checkLayout(page, "result");
    // The dial counts up for 1.1 s.
    await page.waitForTimeout(1300);
    await shotBothThemes(page, "practice-pace-result");
    // After a pace run "Next:" offers another drill.
    assert.notEqual(await page.getByRole("button", { name: /^Next: / }).textContent(), "Next: Pace");
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("img", { name: "1 of 3 done today" }).waitFor();
    await page.getByRole("button", { name: "Pace, Control your speaking speed and rhythm. Best 100% on pace" }).waitFor();
  });

  test("the style chooser, the word view and the breathing screen", async () => {
    await page.getByRole("button", { name: /^Pace, / }).click();
    await page.getByRole("heading", { name: "Choose Practice Style" }).waitFor();
    await page.getByRole("button", { name: /Words Highlight/ }).click();
    await checkLayout(page, "chooser");
    await shotBothThemes(page, "practice-pace-chooser");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Pace Practice Session" }).waitFor();
    await page.locator(".pr-word").first().waitFor();
    await checkLayout(page, "word view");
    await shotBothThemes(page, "practice-pace-words");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Breathing, / }).click();
    await page.getByRole("heading", { name: "Breathing Exercise" }).waitFor();
    await page.getByRole("button", { name: "Box 4-4-4" }).click();
    assert.equal(await page.getByText("In 4s • Hold 4s • Out 4s").count(), 1);
    await shotBothThemes(page, "practice-breathing");
    await page.getByRole("button", { name: "← Practice" }).click();
  });

  test("the filler words list is saved whole", async () => {
    await platform.ask({
      practice: { method: "PUT", path: `${P}/fillers`, replies: [{ status: 200, json: { en: ["basically", "you know"], hi: [] } }] },
    });
    await platform.ask({ practice: { method: "GET", path: `${P}/drills/filler-pause`, replies: [{ status: 200, json: { words: passage } }] } });
    await page.getByRole("button", { name: /^Filler Words, / }).click();
    await page.getByRole("button", { name: /Filler Pause/ }).click();
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("button", { name: "Your filler words ›" }).click();
    await page.getByRole("heading", { name: "Filler words dictionary" }).waitFor();
    await page.getByText("basically", { exact: true }).waitFor();
    await page.getByRole("textbox", { name: "Add a filler word" }).fill("  You   KNOW ");
    await page.getByRole("button", { name: "Add" }).click();
    await page.getByRole("button", { name: "Remove you know" }).waitFor();
    // The row shows before the save has reached the platform: wait for the request.
    let puts = [];
    for (const end = Date.now() + 10000; puts.length === 0 && Date.now() < end; await new Promise((r) => setTimeout(r, 100)))
      puts = (await platform.ask({ practice_requests: true })).filter((r) => r.method === "PUT");
    assert.deepEqual(puts.at(-1)?.json, { en: ["basically", "you know"], hi: [] });
    await checkLayout(page, "fillers");
    await shotBothThemes(page, "practice-fillers");
    await page.getByRole("button", { name: "← Practice" }).click();
  });

  test("a token the platform refuses reads as signed out, with Sign in", async () => {
    const refused = { status: 401, json: { error: "unauthorized" } };
    for (const p of ["activity", "reports", "listening/levels"])
      await platform.ask({ practice: { method: "GET", path: `${P}/${p}`, replies: [refused] } });
    // A fresh coach: switch modes away and back.
    await page.getByRole("radio", { name: "Dictate", exact: true }).check({ force: true });
    await page.getByRole("radio", { name: "Practice", exact: true }).check({ force: true });
    const footers = page.locator(".pr-footer");
    await footers.first().getByText("Sign in to Tovira again.").waitFor();
    await footers.first().getByRole("button", { name: "Sign in" }).click();
    await page.locator("#settings-account").waitFor();
  });
});
