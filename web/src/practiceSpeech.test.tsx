// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoachProvider } from "./practice";
import { ReportsScreen, SpeechReport, SpeechSession } from "./practiceSpeech";
import type { CoachState } from "./practiceState";
import { ToastProvider } from "./runtime";
import { click, FakeBridge, render } from "./testing";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text) as HTMLButtonElement | null;
const settle = () => act(async () => {});

function type(input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

let bridge: FakeBridge;
let coach: CoachState;
let unmount: (() => Promise<void>) | null = null;
let practice: Array<{ method: string; path: string[]; query: unknown; body: unknown }>;
let routes: Map<string, (args: Record<string, unknown>) => Promise<unknown>>;

beforeEach(() => {
  bridge = new FakeBridge().install();
  practice = [];
  routes = new Map();
  bridge.answers.set("practice_call", async (args) => {
    const call = { method: args.method as string, path: args.path as string[], query: args.query, body: args.body };
    practice.push(call);
    const route = routes.get(`${call.method} ${call.path.join("/")}`);
    if (!route) throw "That isn’t there any more.";
    return route(args);
  });
  bridge.answers.set("get_permissions_status", async () => ({ microphone: "granted", accessibility: "granted" }));
  bridge.answers.set("practice_record_start", async () => null);
  bridge.answers.set("practice_record_stop", async () => 65.2);
  bridge.answers.set("practice_record_discard", async () => null);
  coach = {
    target: 3,
    log: [],
    activity: [],
    reports: [],
    levels: null,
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
  vi.useRealTimers();
});

async function mount(node: ReactNode) {
  const r = await render(
    <ToastProvider>
      <CoachProvider value={coach}>{node}</CoachProvider>
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  return r.el;
}

const report = {
  scores: { overall: 72.4, clarity: 80, expressiveness: null, pacing: 130, pauses: -5, fluency: 61.5, low_confidence: false },
  feedback: [
    { dimension: "pacing", severity: "warn", message: "Slow down in the middle.", evidence: { quote: "so yeah", t0: 74 } },
    { dimension: "tone", severity: "info", message: "Warm delivery." },
  ],
  transcript: { text: "  Hello there.  " },
  coaching: { summary: " Breathe before the point. " },
};

describe("SpeechSession", () => {
  it("Continue needs a topic with text; a scripted talk needs a script but no title and is headed Your script", async () => {
    const el = await mount(<SpeechSession />);
    expect(button(el, "Continue")!.disabled).toBe(true);
    await act(async () => type(el.querySelector("input")!, "   "));
    expect(button(el, "Continue")!.disabled).toBe(true);
    await click(el.querySelector("[role=radio]:nth-child(2)"));
    const script = el.querySelector("textarea")!;
    await act(async () => type(script, "Friends,\nthank you."));
    expect(el.textContent).toContain("19 / 5000");
    expect(button(el, "Continue")!.disabled).toBe(false);
    await click(button(el, "Continue"));
    expect(el.querySelector("h2")?.textContent).toBe("Your script");
    expect(el.querySelector(".pr-script")?.textContent).toBe("Friends,\nthank you.");
  });

  it("records, uploads with the take's headers, polls every 3 s while queued and shows the fresh report", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    let uploaded: Record<string, unknown> | null = null;
    bridge.answers.set("practice_record_upload", async (args) => {
      uploaded = args;
      return { session_id: "s 1" };
    });
    const statuses = ["queued", "running", "done"];
    routes.set("GET speech/s 1", async () => ({ status: statuses.shift(), report }));
    const el = await mount(<SpeechSession />);
    await act(async () => type(el.querySelector("input")!, " Your first job "));
    await click(button(el, "Continue"));
    expect(el.querySelector("h2")?.textContent).toBe("Your first job");
    await click(button(el, "Start recording"));
    await click(button(el, "Stop"));
    expect(el.textContent).toContain("1:05 recorded");
    await click(button(el, "Get my scores"));
    const headers = Object.fromEntries((uploaded!.headers as Array<[string, string]>) ?? []);
    expect(uploaded!.path).toEqual(["speech"]);
    expect(headers["X-Practice-Type"]).toBe("impromptu");
    expect(headers["X-Language"]).toBe("en");
    expect(headers["X-Profile-Category"]).toBe("information");
    expect(headers["X-Client-Ref"]).toMatch(/^[0-9a-f-]{36}$/);
    expect(Number.isNaN(Date.parse(headers["X-Recorded-At"]))).toBe(false);
    expect(headers["X-Profile-Context"]).toBe('{"topic":"Your first job"}');

    expect(el.textContent).toContain("Scoring your speech. This usually takes a minute or two.");
    expect(practice.length).toBe(0);
    for (const n of [1, 2]) {
      await act(async () => vi.advanceTimersByTime(3000));
      expect(practice.length).toBe(n);
      expect(el.querySelector(".ui-spinner--lg")).not.toBeNull();
    }
    await act(async () => vi.advanceTimersByTime(2900));
    expect(practice.length).toBe(2);
    await act(async () => vi.advanceTimersByTime(100));
    expect(practice.length).toBe(3);
    expect(el.querySelector("[aria-label='72% overall']")).not.toBeNull();
    expect(button(el, "Practise again")).not.toBeNull();
    expect(coach.reload).toHaveBeenCalled();
  });

  it("a failed upload keeps the take; Record again gives a new reference; a failed scoring offers Back", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const refs: string[] = [];
    let fail = true;
    bridge.answers.set("practice_record_upload", async (args) => {
      refs.push(Object.fromEntries(args.headers as Array<[string, string]>)["X-Client-Ref"]);
      if (fail) throw "You’ve practised a lot today. Try again later.";
      return { session_id: "s2" };
    });
    routes.set("GET speech/s2", async () => ({ status: "failed", error: "" }));
    const el = await mount(<SpeechSession />);
    await act(async () => type(el.querySelector("input")!, "Tea"));
    await click(button(el, "Continue"));
    await click(button(el, "Start recording"));
    await click(button(el, "Stop"));
    await click(button(el, "Get my scores"));
    expect(el.querySelector(".ui-banner--danger")?.textContent).toBe("You’ve practised a lot today. Try again later.");
    expect(button(el, "Get my scores")).not.toBeNull();
    await click(button(el, "Record again"));
    await click(button(el, "Start recording"));
    await click(button(el, "Stop"));
    fail = false;
    await click(button(el, "Get my scores"));
    expect(refs[1]).not.toBe(refs[0]);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(el.querySelector(".ui-banner--danger .ui-banner-body")?.textContent).toBe("Scoring failed.");
    await click(button(el, "Back"));
    expect(el.querySelector("[role=radiogroup][aria-label='Speech type']")).not.toBeNull();
  });

  it("a signed-out answer while scoring offers Sign in and stops asking", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    bridge.answers.set("practice_record_upload", async () => ({ session_id: "s3" }));
    routes.set("GET speech/s3", () => Promise.reject("Sign in to Tovira again."));
    const el = await mount(<SpeechSession />);
    await act(async () => type(el.querySelector("input")!, "Tea"));
    await click(button(el, "Continue"));
    await click(button(el, "Start recording"));
    await click(button(el, "Stop"));
    await click(button(el, "Get my scores"));
    await act(async () => vi.advanceTimersByTime(3000));
    await click(button(el, "Sign in"));
    expect(coach.openAccount).toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(10000));
    expect(practice.length).toBe(1);
  });
});

describe("SpeechReport", () => {
  it("draws scores clamped, null as —, feedback with its quote and time, transcript and coaching", async () => {
    const el = await mount(<SpeechReport session={{ status: "done", report }} />);
    const rows = [...el.querySelectorAll(".pr-sbar-row")].map((r) => [
      r.querySelector(".pr-sbar-label")?.textContent,
      (r.querySelector(".pr-sbar-fill") as HTMLElement).style.width,
      r.querySelector(".pr-sbar-value")?.textContent,
    ]);
    expect(rows).toEqual([
      ["Clarity", "80%", "80"],
      ["Expressiveness", "0%", "—"],
      ["Pacing", "100%", "130"],
      ["Pauses", "0%", "-5"],
      ["Fluency", "61.5%", "62"],
    ]);
    const items = [...el.querySelectorAll(".pr-feedback-item")];
    expect(items.map((i) => i.querySelector(".pr-feedback-dim")?.textContent)).toEqual(["Pacing", "tone"]);
    expect(items[0].querySelector(".pr-feedback-dot--warn")).not.toBeNull();
    expect(items[1].querySelector(".pr-feedback-dot--warn")).toBeNull();
    expect(items[0].querySelector(".pr-feedback-quote")?.textContent).toBe("“so yeah” 1:14");
    expect(el.querySelector("details.pr-transcript")?.hasAttribute("open")).toBe(false);
    expect(el.querySelector("details.pr-transcript p")?.textContent).toBe("Hello there.");
    expect(el.querySelector(".pr-coaching p")?.textContent).toBe("Breathe before the point.");
    expect(el.querySelector(".pr-report-actions")).toBeNull();
    expect(coach.reload).not.toHaveBeenCalled();
  });

  it("a bare report shows no feedback, transcript or coaching; no report at all says so", async () => {
    let el = await mount(
      <SpeechReport session={{ status: "done", report: { scores: { overall: null, low_confidence: true } } }} />,
    );
    expect(el.querySelector("[aria-label='No score overall']")).not.toBeNull();
    expect(el.textContent).toContain("Not much to go on, so these scores are rough.");
    expect([...el.querySelectorAll(".pr-sbar-value")].map((v) => v.textContent)).toEqual(["—", "—", "—", "—", "—"]);
    expect(el.querySelector(".pr-feedback, .pr-transcript, .pr-coaching")).toBeNull();
    await unmount!();
    const done = vi.fn();
    el = await mount(<SpeechReport session={{ status: "done", report: null }} onDone={done} />);
    expect(el.querySelector(".ui-banner--danger")?.textContent).toBe("No report came back for this session.");
    expect(button(el, "Practise again")).toBeNull();
    await click(button(el, "Done"));
    expect(done).toHaveBeenCalled();
  });
});

describe("ReportsScreen", () => {
  const speech = (id: string, date: string, overall: number | null) => ({
    id,
    type: "speech",
    title: `Talk ${id}`,
    date,
    duration_min: 0.4,
    scores: { overall },
  });

  it("merges the lists newest first, one list missing; the filter reloads; a row opens the detail and Delete returns", async () => {
    routes.set("GET reports", async (args) => {
      const type = (args.query as Array<[string, string]>).find(([k]) => k === "type")?.[1];
      if (type === "interview") return { interview: [] };
      return { speech: [speech("a", "2026-01-01T10:00:00Z", 70), speech("b", "2026-02-01T10:00:00Z", 81)] };
    });
    routes.set("GET activity", async () => ({
      items: [
        { id: "l1", activity_type: "listening", title: "Rain", subtitle: "Level 1", score: 66.6, date: "2026-02-02T10:00:00Z" },
      ],
    }));
    routes.set("GET speech/b", async () => ({ status: "done", report }));
    routes.set("DELETE speech/b", async () => null);
    const el = await mount(<ReportsScreen options={{}} />);
    expect(practice.find((c) => c.path[0] === "reports")?.query).toEqual([
      ["type", "all"],
      ["limit", "50"],
    ]);
    expect(practice.find((c) => c.path[0] === "activity")?.query).toEqual([["limit", "20"]]);
    expect(el.querySelector(".pr-summary")?.textContent).toBe("2 sessions · average 76");
    expect([...el.querySelectorAll(".pr-report-list .pr-row-title")].map((t) => t.textContent)).toEqual(["Talk b", "Talk a"]);
    expect(el.querySelector(".pr-report-list .pr-row-sub")?.textContent).toMatch(/^Speech · .+ · 1 min$/);
    expect(el.querySelector(".pr-recent-activity .pr-row--static .pr-row-pct")?.textContent).toBe("67%");

    await click(byText(el, "[role=radio]", "Interview"));
    expect(el.textContent).toContain("No sessions yet");

    await click(byText(el, "[role=radio]", "All"));
    await click(el.querySelector(".pr-report-list .pr-row"));
    expect(el.textContent).toContain("← Reports");
    expect(el.querySelector("[aria-label='72% overall']")).not.toBeNull();
    await click(button(el, "Delete"));
    const dialog = [...document.querySelectorAll("dialog")].find((d) => d.textContent?.includes("Delete this session?"))!;
    await click(button(dialog, "Delete"));
    expect(practice.some((c) => c.method === "DELETE" && c.path.join("/") === "speech/b")).toBe(true);
    expect(el.querySelector("[role=radiogroup][aria-label='Report type']")).not.toBeNull();
  });

  it("a failed delete shows the sentence and Try again deletes again", async () => {
    routes.set("GET speech/z", async () => ({ status: "done", report }));
    let n = 0;
    routes.set("DELETE speech/z", async () => {
      if (n++ === 0) throw "Couldn’t reach Tovira (500 Internal Server Error). Try again.";
      return null;
    });
    routes.set("GET reports", async () => ({ speech: [] }));
    routes.set("GET activity", async () => ({ items: [] }));
    const el = await mount(<ReportsScreen options={{ detail: { kind: "speech", id: "z" } }} />);
    await click(button(el, "Delete"));
    const dialog = [...document.querySelectorAll("dialog")].find((d) => d.textContent?.includes("Delete this session?"))!;
    await click(button(dialog, "Delete"));
    expect(el.querySelector(".ui-banner--danger")?.textContent).toContain("500 Internal Server Error");
    await click(button(el, "Try again"));
    expect(n).toBe(2);
    expect(el.textContent).toContain("No activity yet.");
  });

  it("a signed-out list offers Sign in", async () => {
    routes.set("GET reports", () => Promise.reject("Sign in to Tovira again."));
    routes.set("GET activity", async () => ({ items: [] }));
    const el = await mount(<ReportsScreen options={{}} />);
    await click(button(el, "Sign in"));
    expect(coach.openAccount).toHaveBeenCalled();
  });
});
