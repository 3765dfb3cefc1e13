// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoachProvider, PracticeCoach, RunResult } from "./practice";
import type { CoachState } from "./practiceState";
import { ToastProvider } from "./runtime";
import { click, deferred, FakeBridge, render } from "./testing";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text);
const text = (el: HTMLElement) => el.textContent ?? "";
const settle = () => act(async () => {});
const key = (k: string) => act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: k })));

type Call = { method: string; path: string[]; query: Array<[string, string]> | null; body: unknown };
let bridge: FakeBridge;
let answer: (c: Call) => Promise<unknown>;
let unmount: (() => Promise<void>) | null = null;
let onOpenAccount: ReturnType<typeof vi.fn<() => void>>;
const calls = () => bridge.calls.filter((c) => c.cmd === "practice_call").map((c) => c.args as unknown as Call);

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  answer = async (c) => {
    const p = c.path.join("/");
    if (p === "activity") return { items: [] };
    if (p === "reports") return { speech: [], interview: [] };
    if (p === "listening/levels") return { levels: [], unlock_rule: { completions: 3, min_score: 70 } };
    return Promise.reject(`no route ${p}`);
  };
  bridge.answers.set("practice_call", (args) => answer(args as unknown as Call));
  onOpenAccount = vi.fn<() => void>();
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mount() {
  const r = await render(
    <ToastProvider>
      <PracticeCoach onOpenAccount={onOpenAccount} />
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  return r.el;
}

describe("the hub", () => {
  it("loads activity, reports and levels, and starts a new user with breathing", async () => {
    const el = await mount();
    expect(calls()).toEqual([
      { method: "GET", path: ["activity"], query: [["limit", "100"]], body: null },
      { method: "GET", path: ["reports"], query: [["type", "all"], ["limit", "10"]], body: null },
      { method: "GET", path: ["listening", "levels"], query: null, body: null },
    ]);
    expect(text(el)).toContain("Start a 3-day streak");
    expect(text(el)).toContain("0 of 3 today.");
    expect(text(el)).toContain("Up next · 2 min");
    expect(byText(el, "h3", "Start with your breath")).not.toBeNull();
    expect(text(el)).toContain("A calm start for any talk.");
    expect(el.querySelector("[aria-label='No full days yet this week']")).not.toBeNull();
    expect(el.querySelector("[aria-label='Recent']")).toBeNull();
    await click(button(el, "Start breathing"));
    expect(byText(el, "h2", "Breathing Exercise")).not.toBeNull();
  });

  it("shows the goal from storage, recent activity and session scores", async () => {
    localStorage.setItem("practice.goal", "5");
    const today = new Date().toISOString();
    answer = async (c) => {
      const p = c.path.join("/");
      if (p === "activity")
        return {
          items: [
            { id: "s1", activity_type: "speech", title: "My talk", score: 71.6, date: today },
            { id: "l1", activity_type: "listening", title: "A sample", score: null, date: today },
          ],
        };
      if (p === "reports")
        return { speech: [{ id: "s1", type: "speech", title: "My talk", date: today, scores: { overall: 71.6 } }] };
      return { levels: [], unlock_rule: { completions: 3, min_score: 70 } };
    };
    const el = await mount();
    expect(el.querySelector("[aria-label='2 of 5 done today']")).not.toBeNull();
    expect(el.querySelector("[aria-label='Speech, last score 72. Talk on a topic, get scored.']")).not.toBeNull();
    expect(text(el)).toContain("Speech · Today");
    // Listening items are not buttons; speech items open their report.
    expect(byText(el, "div.pr-recent .pr-recent-title", "A sample")).not.toBeNull();
    const speech = [...el.querySelectorAll<HTMLButtonElement>("button.pr-recent")];
    expect(speech).toHaveLength(1);
    await click(speech[0]);
    expect(byText(el, "h2", "Reports")).not.toBeNull();
  });

  it.each([
    ["Sign in to Tovira again.", "Sign in to Tovira again.", "Sign in"],
    // No account on this device is signed out as well: the hub offers Sign in.
    ["Sign in to Tovira first.", "Sign in to Tovira again.", "Sign in"],
    ["Couldn’t reach Tovira. Check your internet connection. (refused)", "Can’t reach the server right now.", "Retry"],
  ])("a failed load with %j shows its footer", async (sentence, line, action) => {
    answer = () => Promise.reject(sentence);
    const el = await mount();
    const footers = [...el.querySelectorAll(".pr-footer")];
    expect(footers).toHaveLength(2);
    expect(footers[0].textContent).toContain(line);
    await click(button(footers[0], action));
    if (action === "Sign in") expect(onOpenAccount).toHaveBeenCalledTimes(1);
    else {
      await settle();
      expect(calls()).toHaveLength(6);
    }
  });

  it("keeps what it had when a later load fails", async () => {
    const el = await mount();
    await click(button(el, "Start breathing"));
    answer = () => Promise.reject("Couldn’t reach Tovira. Check your internet connection. (x)");
    await click(button(el, "← Practice"));
    expect(calls()).toHaveLength(6);
    expect(el.querySelectorAll(".pr-footer")).toHaveLength(0);
  });

  it("drops answers that arrive after the coach closed", async () => {
    const late = deferred<unknown>();
    answer = () => late.promise;
    const el = await mount();
    await unmount!();
    unmount = null;
    late.resolve({ items: [] });
    await settle();
    expect(el.textContent).toBe("");
  });
});

describe("navigation", () => {
  it("opens a drill under its title and back link; Escape returns unless a dialog is open", async () => {
    const el = await mount();
    await key("Escape");
    expect(byText(el, "h2", "Practice")).not.toBeNull();
    await click(el.querySelector("[aria-label^='Breathing, ']"));
    expect(byText(el, "h2.pr-title", "Breathing Exercise")).not.toBeNull();
    const dialog = document.createElement("dialog");
    dialog.setAttribute("open", "");
    document.body.appendChild(dialog);
    await key("Escape");
    expect(byText(el, "h2.pr-title", "Breathing Exercise")).not.toBeNull();
    dialog.remove();
    await key("Escape");
    expect(byText(el, "h2", "Practice")).not.toBeNull();
    await click(el.querySelector("[aria-label^='Pace, ']"));
    await click(button(el, "← Practice"));
    expect(byText(el, "h2", "Practice")).not.toBeNull();
    // Every showing of the hub loads again.
    expect(calls().filter((c) => c.path[0] === "activity")).toHaveLength(3);
  });
});

describe("a breathing run", () => {
  it("runs to its result, records it once and recommends another drill", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance", "Date"] });
    const el = await mount();
    await click(el.querySelector("[aria-label^='Breathing, ']"));
    await click(button(el, "1 min"));
    expect(el.querySelector("[aria-pressed='true']")?.textContent).toBe("Coherent 5-5");
    await click(button(el, "Start"));
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(text(el)).toContain("Cycles: 3");
    await click(button(el, "Pause"));
    await act(async () => vi.advanceTimersByTime(30_000));
    expect(text(el)).toContain("Cycles: 3");
    await click(button(el, "Start"));
    await act(async () => vi.advanceTimersByTime(30_100));
    expect(byText(el, "h3", "Settled")).not.toBeNull();
    expect(text(el)).toContain("Your first run.");
    expect([...el.querySelectorAll(".pr-stat")].map((s) => s.textContent)).toEqual(["6cycles", "1minute", "Coherent 5-5preset"]);
    const log = JSON.parse(localStorage.getItem("practice.log.v1")!);
    expect(log).toHaveLength(1);
    expect(log[0]).toMatchObject({ kind: "breathing", style: "coherent", duration_s: 60, stats: { score: 100, cycles: 6 } });
    expect(button(el, "Next: Pace")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(text(el)).toContain("1 of 3 today");
    expect(JSON.parse(localStorage.getItem("practice.log.v1")!)).toHaveLength(1);
    await click(button(el, "Again"));
    expect(button(el, "Start")).not.toBeNull();
    expect(text(el)).toContain("Cycles: 0");
    await click(button(el, "← Practice"));
    expect(byText(el, "h2", "Practice")).not.toBeNull();
    expect(el.querySelector("[aria-label='1 of 3 done today']")).not.toBeNull();
  });

  it("still counts the run when storage refuses it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance", "Date"] });
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    try {
      const el = await mount();
      await click(el.querySelector("[aria-label^='Breathing, ']"));
      await click(button(el, "1 min"));
      await click(button(el, "Start"));
      await act(async () => vi.advanceTimersByTime(60_100));
      expect(byText(el, "h3", "Settled")).not.toBeNull();
      await click(button(el, "Done"));
      expect(el.querySelector("[aria-label='1 of 3 done today']")).not.toBeNull();
    } finally {
      setItem.mockRestore();
    }
  });
});

describe("the result of a run the platform keeps", () => {
  const coach = (reload: () => Promise<boolean>): CoachState => ({
    target: 3,
    log: [],
    activity: [],
    reports: [],
    levels: null,
    failed: false,
    signedOut: false,
    reload,
    addRun: () => {},
    open: vi.fn(),
    home: () => {},
    openAccount: () => {},
  });
  const result = (state: CoachState) => (
    <CoachProvider value={state}>
      <RunResult
        score={null}
        caption="correct"
        title="Building"
        line="Your first run."
        newBest={false}
        stats={[["2 of 5", "correct"], ["1:00", "time"], ["1", "level"]]}
        tip="Listen for the numbers."
        skip="listening"
        platformRun
        onAgain={() => {}}
      />
    </CoachProvider>
  );

  it("shows the goal only once the activity reloaded, and never offers the drill just done", async () => {
    const failing = await render(result(coach(async () => false)));
    await settle();
    expect(failing.el.querySelector(".pr-goal")).toBeNull();
    expect(failing.el.querySelector("[aria-label='No score correct']")).not.toBeNull();
    expect(text(failing.el)).toContain("—");
    await failing.unmount();
    const reloaded = deferred<boolean>();
    const state = coach(() => reloaded.promise);
    const r = await render(result(state));
    unmount = r.unmount;
    expect(r.el.querySelector(".pr-goal")).toBeNull();
    await act(async () => reloaded.resolve(true));
    expect(r.el.querySelector(".pr-goal")).not.toBeNull();
    const next = [...r.el.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Next: "))!;
    expect(next.textContent).toBe("Next: Breathing");
    await click(next);
    expect(state.open).toHaveBeenCalledWith("breathing", { style: undefined, level: undefined });
  });
});
