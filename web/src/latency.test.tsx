// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LatencyView } from "./latency";
import type { LatencyTrace } from "./latencyLogic";
import { click, deferred, FakeBridge, render } from "./testing";

const T0 = 1_700_000_000_000;
const trace = (id: number, over: Partial<LatencyTrace> = {}): LatencyTrace => ({
  id,
  started_at: T0 + id,
  status: "ok",
  backend: id % 2 ? "openai" : "mlx",
  total_ms: 2000,
  speech_ms: 900,
  stop_to_text_ms: 450,
  events: { speech_start: T0 + id + 100, speech_last_loud: T0 + id + 1000, manual_stop: T0 + id + 1200, text_written: T0 + id + 1500 },
  spans: [{ name: "stt", start: 1210, dur: 200 }],
  ...over,
});

const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const heading = (el: HTMLElement) => el.querySelector(".lat-waterfall")?.parentElement?.querySelector(".form-label")?.textContent ?? "";

let cleanup: (() => Promise<void>) | null = null;
afterEach(async () => {
  if (cleanup) await cleanup();
  cleanup = null;
});

describe("LatencyView", () => {
  it("shows the empty state, then the newest trace, and selects from the history", async () => {
    const bridge = new FakeBridge().install();
    let list: LatencyTrace[] = [];
    bridge.answers.set("get_latency_traces", async () => list);
    const { el, unmount } = await render(<LatencyView onBack={() => {}} />);
    cleanup = unmount;
    await flush();
    expect(el.textContent).toContain("No dictations traced yet.");

    list = [trace(2), trace(1, { remote: { total_ms: 300, stt_ms: 100, llm_ms: [] } })];
    await click(Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "Refresh")!);
    await flush();
    expect(heading(el)).toContain("Waterfall — trace #2");
    expect(el.querySelector(".lat-card-value")?.textContent).toBe("0.50 s");
    expect(el.textContent).not.toContain("Platform breakdown");
    expect(el.textContent).toContain("across 2 dictations");

    const rows = el.querySelectorAll(".lat-history-row");
    expect(rows).toHaveLength(2);
    await click(rows[1]);
    expect(heading(el)).toContain("Waterfall — trace #1");
    expect(el.querySelectorAll(".lat-history-row")[1].getAttribute("aria-pressed")).toBe("true");
    expect(el.textContent).toContain("Platform breakdown");
    expect(el.textContent).toContain("Network");
  });

  it("a live trace is selected and a poll that started before it is dropped", async () => {
    const bridge = new FakeBridge().install();
    const poll = deferred<LatencyTrace[]>();
    bridge.answers.set("get_latency_traces", () => poll.promise);
    const { el, unmount } = await render(<LatencyView onBack={() => {}} />);
    cleanup = unmount;
    await flush();
    await bridge.emit("latency-trace", trace(9));
    expect(heading(el)).toContain("trace #9");
    poll.resolve([trace(1)]);
    await flush();
    expect(heading(el)).toContain("trace #9");
    expect(el.querySelectorAll(".lat-history-row")).toHaveLength(1);
  });

  it("milestones close together get their labels in rows of their own, and the row box grows to hold them", async () => {
    // A 300 px wide marker box in a 400 px row; every label 80 px wide.
    const rects = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const box = this.classList.contains("lat-events") ? { left: 100, width: 300 } : { left: 0, width: 400 };
      return { ...box, right: box.left + box.width, top: 0, bottom: 18, height: 18, x: box.left, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    const widths = vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(80);
    try {
      const bridge = new FakeBridge().install();
      bridge.answers.set("get_latency_traces", async () => [
        trace(3, {
          total_ms: 1000,
          events: { trigger: T0 + 3, speech_start: T0 + 3 + 10, speech_last_loud: T0 + 3 + 500, text_written: T0 + 3 + 990 },
          spans: [],
        }),
      ]);
      const { el, unmount } = await render(<LatencyView onBack={() => {}} />);
      cleanup = unmount;
      await flush();
      const names = [...el.querySelectorAll<HTMLElement>(".lat-event-name")];
      expect(names.map((n) => n.textContent)).toEqual(["Trigger", "Speech starts", "Last spoken word", "Text written ✍"]);
      // Trigger and Speech starts are 3 px apart: two rows; the middle and the end share the first.
      const tops = names.map((n) => n.style.top);
      expect(tops[0]).not.toBe(tops[1]);
      expect([tops[2], tops[3]]).toEqual([tops[0], tops[0]]);
      expect(names.every((n) => n.style.visibility !== "hidden")).toBe(true);
      // A label is centred under its marker, and pulled in at the row's end: the last marker
      // stands at 297 px of the box, its label ends at the row's right edge (300 px).
      expect(names[0].style.left).toBe("-40px");
      expect(names[3].style.left).toBe("-77px");
      const box = el.querySelector<HTMLElement>(".lat-events")!;
      expect(parseFloat(box.style.height)).toBeGreaterThan(2 * 15);
    } finally {
      rects.mockRestore();
      widths.mockRestore();
    }
  });

  it("a failed poll shows the warning banner", async () => {
    const bridge = new FakeBridge().install();
    bridge.answers.set("get_latency_traces", () => Promise.reject("boom"));
    const { el, unmount } = await render(<LatencyView onBack={() => {}} />);
    cleanup = unmount;
    await flush();
    expect(el.textContent).toContain("Could not load the latency traces.");
  });
});
