// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoachProvider } from "./practice";
import { ListeningDrill, replyBytes } from "./practiceListening";
import type { CoachState, ListeningLevels } from "./practiceState";
import { ToastProvider } from "./runtime";
import { click, FakeBridge, render } from "./testing";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text) as HTMLButtonElement | null;
const settle = () => act(async () => {});
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);

let bridge: FakeBridge;
let coach: CoachState;
let unmount: (() => Promise<void>) | null = null;
let calls: Array<{ method: string; path: string; body: unknown }>;
let routes: Map<string, (body: unknown) => Promise<unknown>>;
const revoked: string[] = [];

const levels: ListeningLevels = {
  levels: [
    { level: 1, display_name: "First steps", unlocked: true, passed_count: 5, completed_count: 6, total_count: 8 },
    { level: 2, display_name: "Everyday", unlocked: true, passed_count: 2, completed_count: 2, total_count: 8 },
    { level: 3, display_name: "Fast talk", unlocked: false, passed_count: 0, completed_count: 0, total_count: 8 },
  ],
  unlock_rule: { completions: 5, min_score: 70 },
};
const sample = {
  sample_id: "s1",
  title: "At the station",
  level: 2,
  audio_duration_s: 42,
  best_score: 50,
  questions: [
    { id: "q1", text: "Where is the train going?", options: ["Leeds", "York"] },
    { id: "q2", text: "When does it leave?", options: ["Noon", "Two"] },
  ],
};

beforeEach(() => {
  bridge = new FakeBridge().install();
  calls = [];
  routes = new Map();
  bridge.answers.set("practice_call", async (args) => {
    const path = (args.path as string[]).join("/");
    calls.push({ method: args.method as string, path, body: args.body });
    const route = routes.get(`${args.method} ${path}`);
    if (!route) throw "That isn’t there any more.";
    return route(args.body);
  });
  bridge.answers.set("practice_listening_audio", async () => new Uint8Array([1, 2, 3]).buffer);
  routes.set("GET listening/levels", async () => levels);
  routes.set("GET listening/progress", async () => ({ total_available: 24 }));
  routes.set("GET listening/levels/2/samples", async () => ({
    samples: [
      { sample_id: "s1", sample_index: 1, title: "At the station", audio_duration_s: 42, best_score: 50, completed: true },
      { sample_id: "s2", sample_index: 2, title: "A call", audio_duration_s: 75, best_score: null, completed: false },
    ],
  }));
  routes.set("GET listening/samples/s1", async () => sample);
  let n = 0;
  URL.createObjectURL = vi.fn(() => `blob:audio-${++n}`);
  URL.revokeObjectURL = vi.fn((u: string) => void revoked.push(u));
  HTMLMediaElement.prototype.play = vi.fn(() => Promise.resolve());
  HTMLMediaElement.prototype.pause = vi.fn();
  coach = {
    target: 3,
    log: [],
    activity: [],
    reports: [],
    levels,
    failed: false,
    signedOut: false,
    reload: vi.fn(async () => true),
    addRun: vi.fn(),
    open: vi.fn(),
    home: vi.fn(),
    openAccount: vi.fn(),
  };
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  revoked.length = 0;
});

async function mount(options = {}) {
  const r = await render(
    <ToastProvider>
      <CoachProvider value={coach}>
        <ListeningDrill options={options} />
      </CoachProvider>
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  return r.el;
}

describe("levels", () => {
  it("cards carry the current badge, progress, and the locked level's hint as its tooltip", async () => {
    const el = await mount();
    const cards = [...el.querySelectorAll<HTMLButtonElement>(".pr-level")];
    expect(cards.map((c) => c.querySelector(".pr-level-name")?.textContent)).toEqual([
      "Level 1: First steps",
      "Level 2: Everyday",
      "Level 3: Fast talk",
    ]);
    expect(cards.map((c) => !!c.querySelector(".pr-level-badge"))).toEqual([false, true, false]);
    expect(cards[0].querySelector(".pr-level-line")?.textContent).toBe("5/5 completed");
    expect(cards[2].disabled).toBe(true);
    expect(cards[2].title).toBe("Pass 5 samples in Everyday with 70% or more to open this level. (2 of 5 so far)");
    expect(cards[2].textContent).toContain("Complete previous level to unlock");
  });

  it("nothing available shows the preparing banner and no cards; a failure retries both calls", async () => {
    routes.set("GET listening/progress", async () => ({ total_available: 0 }));
    let el = await mount();
    expect(el.textContent).toContain("Content is being prepared. Levels will be available soon.");
    expect(el.querySelector(".pr-level")).toBeNull();
    await unmount!();
    unmount = null;

    routes.set("GET listening/progress", () => Promise.reject("Couldn’t reach Tovira. Check your internet connection. (timeout)"));
    el = await mount();
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("Check your internet connection");
    routes.set("GET listening/progress", async () => ({ total_available: 3 }));
    const before = calls.length;
    await click(button(el, "Try again"));
    expect(calls.slice(before).map((c) => c.path)).toEqual(["listening/levels", "listening/progress"]);
    expect(el.querySelectorAll(".pr-level").length).toBe(3);
  });

  it("a level locked by the platform becomes an error toast and the drill goes back to the levels", async () => {
    routes.set("GET listening/levels/2/samples", () => Promise.reject("Finish more of the level before this one first."));
    const el = await mount({ level: 2 });
    expect(toasts()).toContain("Finish more of the level before this one first.");
    expect(el.querySelectorAll(".pr-level").length).toBe(3);
  });
});

describe("a sample", () => {
  async function openSample() {
    const el = await mount({ level: 2 });
    const rows = [...el.querySelectorAll<HTMLButtonElement>(".pr-sample")];
    expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual(["At the station, best 50%", "A call, not done yet"]);
    expect(rows[1].querySelector(".pr-sample-meta")?.textContent).toBe("#2 · 1m 15s");
    expect(rows[0].querySelector(".pr-sample-badge--danger")?.textContent).toBe("50%");
    await click(rows[0]);
    await settle();
    return el;
  }

  it("plays, opens the quiz only once the audio ended, submits the answers and shows the result", async () => {
    const el = await openSample();
    const audio = el.querySelector("audio")!;
    expect(audio.getAttribute("src")).toBe("blob:audio-1");
    Object.defineProperty(audio, "duration", { value: Infinity, configurable: true });
    await act(async () => audio.dispatchEvent(new Event("loadedmetadata")));
    expect(el.querySelector(".pr-play-times")?.textContent).toBe("0:000:42");
    expect(button(el, "Start Quiz")).toBeNull();
    await click(el.querySelector("[aria-label=Play]"));
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
    await act(async () => audio.dispatchEvent(new Event("ended")));
    await click(button(el, "Start Quiz"));

    expect(el.textContent).toContain("Question 1 of 2");
    expect(button(el, "Next")!.disabled).toBe(true);
    await click(el.querySelectorAll<HTMLInputElement>("input[type=radio]")[1]);
    expect(button(el, "Next")!.disabled).toBe(false);
    await click(button(el, "Next"));
    expect(button(el, "Submit")!.disabled).toBe(true);
    await click(button(el, "Previous"));
    expect(el.querySelectorAll<HTMLInputElement>("input[type=radio]")[1].checked).toBe(true);
    await click(button(el, "Next"));
    await click(el.querySelectorAll<HTMLInputElement>("input[type=radio]")[0]);

    routes.set("POST listening/samples/s1/submit", async () => ({
      score: 50,
      passed: false,
      correct: 1,
      total: 2,
      best_score: 50,
      unlocked_level: null,
      results: [
        { question_id: "q1", correct: false, selected_option_index: 1 },
        { question_id: "q2", correct: true, selected_option_index: 0 },
      ],
    }));
    await click(button(el, "Submit"));
    await settle();
    expect(calls.find((c) => c.method === "POST")?.body).toEqual({
      answers: [
        { question_id: "q1", selected_option_index: 1 },
        { question_id: "q2", selected_option_index: 0 },
      ],
    });
    expect(el.textContent).toContain("60% passes. Try again. Matches your best.");
    expect(el.querySelector(".pr-new-best")).toBeNull();
    expect(el.textContent).toContain("Your answer: York");
    expect(el.textContent).not.toContain("is open.");
    expect(button(el, "Next sample")).not.toBeNull();

    await click(button(el, "Again"));
    expect(button(el, "Start Quiz")).toBeNull();
    expect(el.querySelector("audio")?.getAttribute("src")).toBe("blob:audio-1");
  });

  it("a first pass beating no earlier best is no new best; a level it opens is announced; the last sample has no Next", async () => {
    routes.set("GET listening/samples/s2", async () => ({ ...sample, sample_id: "s2", title: "A call", best_score: null }));
    const el = await mount({ level: 2 });
    await click(el.querySelectorAll<HTMLButtonElement>(".pr-sample")[1]);
    await settle();
    const audio = el.querySelector("audio")!;
    await act(async () => audio.dispatchEvent(new Event("ended")));
    await click(button(el, "Start Quiz"));
    await click(el.querySelectorAll<HTMLInputElement>("input[type=radio]")[0]);
    await click(button(el, "Next"));
    await click(el.querySelectorAll<HTMLInputElement>("input[type=radio]")[0]);
    routes.set("POST listening/samples/s2/submit", async () => ({
      score: 100,
      passed: true,
      correct: 2,
      total: 2,
      best_score: 100,
      unlocked_level: 3,
      results: [],
    }));
    await click(button(el, "Submit"));
    await settle();
    expect(el.textContent).toContain("Passed. Your first run.");
    expect(el.querySelector(".pr-new-best")).toBeNull();
    expect(el.textContent).toContain("Level 3 is open.");
    expect(button(el, "Next sample")).toBeNull();
    expect(button(el, "Next: Listening")).toBeNull();
  });

  it("a failed audio fetch shows a retry and keeps Play disabled; leaving revokes the audio URL", async () => {
    let fail = true;
    bridge.answers.set("practice_listening_audio", async () => {
      if (fail) throw "the platform redirected the sample nowhere";
      return [9, 9];
    });
    const el = await openSample();
    expect(el.querySelector(".ui-banner--danger .ui-banner-body")?.textContent).toBe("the platform redirected the sample nowhere");
    expect(el.querySelector<HTMLButtonElement>("[aria-label=Play]")!.disabled).toBe(true);
    fail = false;
    await click(button(el, "Try again"));
    expect(el.querySelector<HTMLButtonElement>("[aria-label=Play]")!.disabled).toBe(false);
    await click(button(el, "← Everyday"));
    expect(revoked).toEqual(["blob:audio-1"]);
  });

  it("reads bytes as an ArrayBuffer, a typed array or a list of numbers", async () => {
    const read = async (b: BlobPart) => [...new Uint8Array(await new Blob([b]).arrayBuffer())];
    expect(await read(replyBytes(new Uint8Array([1, 2]).buffer))).toEqual([1, 2]);
    expect(await read(replyBytes(new Uint8Array([3])))).toEqual([3]);
    expect(await read(replyBytes([4, 5]))).toEqual([4, 5]);
    expect(() => replyBytes(null)).toThrow();
  });
});
