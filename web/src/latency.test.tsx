// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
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

  it("a failed poll shows the warning banner", async () => {
    const bridge = new FakeBridge().install();
    bridge.answers.set("get_latency_traces", () => Promise.reject("boom"));
    const { el, unmount } = await render(<LatencyView onBack={() => {}} />);
    cleanup = unmount;
    await flush();
    expect(el.textContent).toContain("Could not load the latency traces.");
  });
});
