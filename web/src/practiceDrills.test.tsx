// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PracticeCoach } from "./practice";
import type { TimedWord } from "./practiceDrillsLogic";
import { ToastProvider } from "./runtime";
import { click, deferred, FakeBridge, render } from "./testing";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text);
const labelled = (el: ParentNode, label: string) => el.querySelector<HTMLButtonElement>(`[aria-label='${label}']`);
const text = (el: HTMLElement) => el.textContent ?? "";
const settle = () => act(async () => {});
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);

type Call = { method: string; path: string[]; query: Array<[string, string]> | null; body: unknown };
let bridge: FakeBridge;
let routes: Record<string, (c: Call) => Promise<unknown>>;
let unmount: (() => Promise<void>) | null = null;
let onOpenAccount: ReturnType<typeof vi.fn<() => void>>;
const calls = (path: string) =>
  bridge.calls.map((c) => c.args as unknown as Call).filter((c) => c.path?.join("/") === path);

const w = (word: string, start: number, end: number, type = "word"): TimedWord => ({ word, start, end, type });

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  routes = {
    activity: async () => ({ items: [] }),
    reports: async () => ({}),
    "listening/levels": async () => ({ levels: [], unlock_rule: { completions: 3, min_score: 70 } }),
    content: async () => ({ items: [{ id: "p1", title: "First" }, { id: "p2", title: "Second" }] }),
  };
  bridge.answers.set("practice_call", (args) => {
    const c = args as unknown as Call;
    const p = c.path.join("/");
    const r = routes[p] ?? routes[c.path[0]];
    return r ? r(c) : Promise.reject(`no route ${p}`);
  });
  onOpenAccount = vi.fn<() => void>();
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mountAt(card: string) {
  const r = await render(
    <ToastProvider>
      <PracticeCoach onOpenAccount={onOpenAccount} />
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  await click(r.el.querySelector(`[aria-label^='${card}, ']`));
  await settle();
  return r.el;
}

async function chooseStyle(el: HTMLElement, title: string) {
  await click(byText(el, "button.pr-style .pr-drill-name", title)!.closest("button"));
  await click(button(el, "Continue"));
  await settle();
}

/** Advances the fake clock frame by frame, letting React render between frames as a browser does. */
async function frames(ms: number) {
  for (let t = 0; t < ms; t += 16) await act(async () => vi.advanceTimersByTime(16));
}

const fakeClock = () =>
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });

describe("the passage", () => {
  it("falls back to the first passage when the stored one is no longer offered", async () => {
    localStorage.setItem("kelvor.practice.content", "gone");
    routes.drills = async () => ({ words: [w("one", 0, 1)] });
    const el = await mountAt("Pace");
    expect(byText(el, "h2", "Choose Practice Style")).not.toBeNull();
    expect(text(el)).toContain("Select how you'd like to practice your pace");
    // Clicking the chosen style again clears the choice and hides Continue.
    const card = byText(el, "button.pr-style .pr-drill-name", "Words Highlight")!.closest("button")!;
    await click(card);
    expect(card.getAttribute("aria-pressed")).toBe("true");
    await click(card);
    expect(button(el, "Continue")).toBeNull();
    await chooseStyle(el, "Words Highlight");
    expect(calls("drills/pace-word-highlight").map((c) => c.query)).toEqual([[["content", "p1"]]]);
    expect(byText(el, "h3", "Pace Practice Session")).not.toBeNull();
  });

  it("keeps a stored passage that is still offered, and a passage with no words cannot play", async () => {
    localStorage.setItem("kelvor.practice.content", "p2");
    routes.drills = async () => ({ words: [] });
    const el = await mountAt("Filler Words");
    await chooseStyle(el, "Filler Skip");
    expect(calls("drills/filler-skip").map((c) => c.query)).toEqual([[["content", "p2"]]]);
    for (const l of ["Back 10 seconds", "Play", "Stop", "Start again"]) expect(labelled(el, l)!.disabled, l).toBe(true);
    expect(text(el)).toContain("0%");
    expect(text(el)).toContain("Fillers: 0/0 skipped");
  });

  it("shows no passages as an empty state", async () => {
    routes.content = async () => ({ items: [] });
    const el = await mountAt("Pace");
    await chooseStyle(el, "Karaoke Style");
    expect(text(el)).toContain("No passages yet");
    expect(calls("drills/pace-karaoke")).toHaveLength(0);
  });

  it.each([
    ["Sign in to Tovira again.", "Sign in"],
    ["Sign in to Tovira first.", "Sign in"],
  ])("a failed list with %j offers %s", async (sentence, action) => {
    let fail = true;
    routes.content = async () => (fail ? Promise.reject(sentence) : { items: [{ id: "p1", title: "First" }] });
    routes.drills = async () => ({ words: [w("one", 0, 1)] });
    const el = await mountAt("Pace");
    await chooseStyle(el, "Words Highlight");
    expect(el.querySelector("[role=alert] .ui-banner-body")?.textContent).toBe(sentence);
    fail = false;
    await click(button(el, action));
    await settle();
    if (action === "Sign in") expect(onOpenAccount).toHaveBeenCalledTimes(1);
    else expect(byText(el, "h3", "Pace Practice Session")).not.toBeNull();
  });

  it("a style given by the recommendation skips the chooser", async () => {
    routes.activity = async () => ({ items: [{ id: "a", activity_type: "speech", title: "", score: null, date: new Date().toISOString() }] });
    routes.reports = async () => ({
      speech: [{ id: "r", type: "speech", title: "", date: new Date().toISOString(), scores: { pauses: 10 } }],
    });
    routes.drills = async () => ({ words: [w("um", 0, 1, "filler")] });
    const el = await mountAt("Pace");
    await click(button(el, "← Practice"));
    await settle();
    expect(text(el)).toContain("Your last speech scored 10 on pauses. The Filler words drill trains it.");
    await click(button(el, "Start filler words"));
    await settle();
    expect(byText(el, "h2", "Choose Practice Style")).toBeNull();
    expect(button(el, "Your filler words ›")).not.toBeNull();
    expect(text(el)).toContain("[take a pause]");
  });
});

describe("the read-along", () => {
  it("plays a pace passage to its result and logs the run", async () => {
    fakeClock();
    // 40 words at 120 a minute: 20 s, all on pace.
    routes.drills = async () => ({ words: Array.from({ length: 40 }, (_, i) => w(`w${i}`, i * 0.5, (i + 1) * 0.5)) });
    const el = await mountAt("Pace");
    await chooseStyle(el, "Words Highlight");
    await click(labelled(el, "Play"));
    await act(async () => vi.advanceTimersByTime(5_100));
    await click(labelled(el, "Pause"));
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:05");
    await click(labelled(el, "Play"));
    await act(async () => vi.advanceTimersByTime(3_000));
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:08");
    await click(labelled(el, "Stop"));
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:08");
    await click(labelled(el, "Play"));
    await act(async () => vi.advanceTimersByTime(1_100));
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:01");
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(byText(el, "h3", "Steady pace")).not.toBeNull();
    expect([...el.querySelectorAll(".pr-stat")].map((s) => s.textContent)).toEqual(["120avg wpm", "0:20time", "40words"]);
    expect(text(el)).toContain("Hold the pause after commas a beat longer.");
    const log = JSON.parse(localStorage.getItem("practice.log.v1")!);
    expect(log).toEqual([
      expect.objectContaining({
        kind: "pace",
        style: "pace-word-highlight",
        content_id: "p1",
        duration_s: 20,
        stats: { score: 100, avg_wpm: 120, on_pace_pct: 100 },
      }),
    ]);
    await click(button(el, "Again"));
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:00");
  });

  it("skips fillers by itself and scores the skipped share", async () => {
    fakeClock();
    routes.drills = async () => ({ words: [w("so", 0, 1), w("um", 1, 2, "filler"), w("yes", 2, 3)] });
    const el = await mountAt("Filler Words");
    await chooseStyle(el, "Filler Skip");
    await click(labelled(el, "Play"));
    await frames(1_100);
    expect(el.querySelector(".pr-chipword--token-current")?.textContent).toBe("um");
    // The clock renders every frame; the pending skip must survive those renders.
    await frames(400);
    // Skipped after 300 ms: the clock jumped to the next word.
    expect(el.querySelector(".pr-chipword--skipped")?.textContent).toBe("um");
    expect(el.querySelector(".pr-time-pill")?.textContent).toBe("00:02");
    await act(async () => vi.advanceTimersByTime(2_000));
    expect(byText(el, "h3", "Clean read")).not.toBeNull();
    expect([...el.querySelectorAll(".pr-stat")].map((s) => s.textContent)).toEqual(["1 of 1skipped", "0:03time", "Skipstyle"]);
    expect(JSON.parse(localStorage.getItem("practice.log.v1")!)[0]).toMatchObject({ kind: "filler", stats: { score: 100, fillers: 1 } });
  });

  it("with the toggle off offers a button to skip the filler by hand", async () => {
    fakeClock();
    routes.drills = async () => ({ words: [w("so", 0, 1), w("like", 1, 4, "filler"), w("yes", 4, 5)] });
    const el = await mountAt("Filler Words");
    await chooseStyle(el, "Filler Skip");
    await click(el.querySelector("[role=switch][aria-label='Skip filler words']"));
    await click(labelled(el, "Play"));
    await act(async () => vi.advanceTimersByTime(1_500));
    expect(el.querySelector(".pr-chipword--skipped")).toBeNull();
    await click(button(el, 'Skip This Filler Word: "like"'));
    expect(el.querySelector(".pr-chipword--skipped")?.textContent).toBe("like");
    expect(text(el)).toContain("Fillers: 1/1 skipped");
    expect(button(el, 'Skip This Filler Word: "like"')).toBeNull();
  });
});

describe("the filler words dictionary", () => {
  async function openDictionary() {
    routes.drills = async () => ({ words: [w("um", 0, 1, "filler")] });
    const el = await mountAt("Filler Words");
    await chooseStyle(el, "Filler Pause");
    await click(button(el, "Your filler words ›"));
    await settle();
    expect(byText(el, "h2", "Filler words dictionary")).not.toBeNull();
    return el;
  }
  const field = (el: HTMLElement) => el.querySelector<HTMLInputElement>("input[aria-label='Add a filler word']")!;
  async function type(el: HTMLElement, value: string) {
    const input = field(el);
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }

  it("adds a normalised word, refuses a duplicate, removes a word, and saves the whole object", async () => {
    routes.fillers = async (c) => (c.method === "PUT" ? c.body : { en: ["um"] });
    const el = await openDictionary();
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["um"]);
    await type(el, "  UM ");
    expect(text(el)).toContain("Already in your list.");
    expect((button(el, "Add") as HTMLButtonElement).disabled).toBe(true);
    await type(el, "  You   KNOW ");
    await click(button(el, "Add"));
    await settle();
    expect(calls("fillers").filter((c) => c.method === "PUT").map((c) => c.body)).toEqual([{ en: ["um", "you know"], hi: [] }]);
    expect(field(el).value).toBe("");
    await click(labelled(el, "Remove um"));
    await settle();
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["you know"]);
    await click(button(el, "Hindi"));
    expect(text(el)).toContain("No words yet.");
  });

  it("a failed save goes back to the last confirmed list and says why", async () => {
    const put = deferred<unknown>();
    routes.fillers = async (c) => (c.method === "PUT" ? put.promise : { en: ["um"], hi: [] });
    const el = await openDictionary();
    await type(el, "basically");
    await click(button(el, "Add"));
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["um", "basically"]);
    put.reject("Couldn’t reach Tovira. Check your internet connection. (refused)");
    await settle();
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["um"]);
    expect(toasts()).toContain("Couldn’t reach Tovira. Check your internet connection. (refused)");
  });

  // An empty body reaches the page as null. Read as an empty list, the next
  // edit would have saved the object without the user's words.
  it.each([
    ["an empty body", null],
    ["a list", ["um"]],
    ["a language that is not a list", { en: "um" }],
    ["a list holding something else than words", { en: ["um", 3] }],
  ])("a load answered with %s is a failure, never an empty list", async (_, answer) => {
    let reply: unknown = answer;
    routes.fillers = async (c) => (c.method === "PUT" ? c.body : reply);
    const el = await openDictionary();
    expect(text(el)).toContain("Tovira answered without your filler words. Try again.");
    expect(field(el)).toBeNull();
    reply = { en: ["um"], fr: ["euh"] };
    await click(button(el, "Try again"));
    await settle();
    await type(el, "basically");
    await click(button(el, "Add"));
    await settle();
    expect(calls("fillers").filter((c) => c.method === "PUT").map((c) => c.body)).toEqual([
      { en: ["um", "basically"], fr: ["euh"], hi: [] },
    ]);
  });

  it("a save answered without the lists keeps the confirmed words, says so, and the next save still holds them", async () => {
    let putReply: (body: unknown) => unknown = () => null;
    routes.fillers = async (c) => (c.method === "PUT" ? putReply(c.body) : { en: ["um"], hi: [] });
    const el = await openDictionary();
    await type(el, "basically");
    await click(button(el, "Add"));
    await settle();
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["um"]);
    expect(toasts()).toContain("Tovira answered without your filler words. Try again.");
    putReply = (body) => body;
    await type(el, "literally");
    await click(button(el, "Add"));
    await settle();
    expect(calls("fillers").filter((c) => c.method === "PUT").map((c) => c.body)).toEqual([
      { en: ["um", "basically"], hi: [] },
      { en: ["um", "literally"], hi: [] },
    ]);
    expect([...el.querySelectorAll(".pr-filler-row span")].map((s) => s.textContent)).toEqual(["um", "literally"]);
  });

  it("a failed first load shows the banner and no form", async () => {
    let fail = true;
    routes.fillers = async () =>
      fail ? Promise.reject("Couldn’t reach Tovira. Check your internet connection. (refused)") : { en: [] };
    const el = await openDictionary();
    expect(field(el)).toBeNull();
    fail = false;
    await click(button(el, "Try again"));
    await settle();
    expect(field(el)).not.toBeNull();
  });
});
