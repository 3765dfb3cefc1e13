import { describe, expect, it } from "vitest";
import {
  aggregate,
  coveredTime,
  fmtDuration,
  fmtSeconds,
  percentile,
  placeLabels,
  spanCategory,
  stagesOf,
  stopToTextCard,
  timeScale,
  withLiveTrace,
  type LatencyTrace,
} from "./latencyLogic";

const T0 = 1_700_000_000_000;

function trace(over: Partial<LatencyTrace> & { ev?: Record<string, number> } = {}): LatencyTrace {
  const { ev, ...rest } = over;
  const events: Record<string, number> = {};
  for (const [k, v] of Object.entries(ev ?? {})) events[k] = T0 + v;
  return { id: 1, started_at: T0, status: "ok", backend: "openai", events, spans: [], ...rest };
}

const labels = (t: LatencyTrace) => stagesOf(t).map((s) => `${s.label} ${s.start}+${s.dur}`);

describe("number formats", () => {
  it.each([
    [undefined, "–", "–"],
    [-1, "–", "–"],
    [0, "<1 ms", "0.00 s"],
    [0.4, "<1 ms", "0.00 s"],
    [9999.4, "9999 ms", "10.00 s"],
    [10000, "10.0 s", "10.00 s"],
    [12345, "12.3 s", "12.35 s"],
  ])("%s ms reads %s and %s", (ms, duration, seconds) => {
    expect(fmtDuration(ms)).toBe(duration);
    expect(fmtSeconds(ms)).toBe(seconds);
  });

  it.each([
    [[], 0.5, 0],
    [[7], 0.95, 7],
    [[3, 1], 0.5, 3],
    [[5, 1, 4, 2, 3], 0.5, 3],
    [[5, 1, 4, 2, 3], 0.95, 5],
  ])("percentile of %j at %s is %s", (values, q, expected) => {
    expect(percentile(values, q)).toBe(expected);
  });
});

describe("stages of one trace", () => {
  it.each([
    [
      "a VAD stop",
      trace({ ev: { speech_start: 100, speech_last_loud: 900, speech_end: 1400, auto_stop_vad: 1450, finalize_start: 1460, text_written: 1900 } }),
      [
        "Waiting for speech 0+100",
        "Speaking 100+800",
        "Silence wait (VAD timeout) 900+500",
        "VAD poll lag 1400+50",
        "Stop dispatch 1450+10",
        "Pipeline (stop → text written) 900+1000",
        "Unaccounted glue 1450+450",
      ],
    ],
    [
      "a hand stop without speech_end",
      trace({ ev: { speech_start: 0, speech_last_loud: 500, manual_stop: 800 } }),
      ["Speaking 0+500", "Silence wait (secondary auto-stop) 500+300"],
    ],
    [
      "no last loud moment",
      trace({ ev: { speech_start: 50, manual_stop: 800, text_written: 900 } }),
      ["Waiting for speech 0+50", "Unaccounted glue 800+100"],
    ],
  ])("%s", (_what, t, expected) => {
    expect(labels(t)).toEqual(expected);
  });

  it("spans get labels, categories and notes; unknown names stay raw", () => {
    const t = trace({
      spans: [
        { name: "remote_request", start: 10, dur: 100 },
        { name: "paste_cmd", start: 120, dur: 5, note: "x" },
        { name: "whatever", start: 130, dur: 1 },
      ],
    });
    expect(stagesOf(t).map((s) => [s.label, s.cat, s.note])).toEqual([
      ["HTTP request (upload + server + first byte)", "remote", undefined],
      ["Paste (⌘V)", "write", "x"],
      ["whatever", "misc", undefined],
    ]);
    expect(["mlx_x", "stt", "cleanup_y", "cont_z", "verify", "other"].map(spanCategory)).toEqual([
      "remote",
      "stt",
      "cleanup",
      "write",
      "write",
      "misc",
    ]);
  });

  it("nested spans count once for the glue, overlapping ones both", () => {
    expect(coveredTime([{ name: "a", start: 0, dur: 100 }, { name: "b", start: 10, dur: 20 }], 0, 200)).toBe(100);
    expect(coveredTime([{ name: "a", start: 0, dur: 100 }, { name: "b", start: 50, dur: 100 }], 0, 200)).toBe(200);
    const t = trace({
      ev: { manual_stop: 0, text_written: 100 },
      spans: [
        { name: "a", start: 0, dur: 60 },
        { name: "b", start: 40, dur: 60 },
      ],
    });
    expect(stagesOf(t).some((s) => s.label === "Unaccounted glue")).toBe(false);
    const g = stagesOf(trace({ ev: { manual_stop: 0, text_written: 100 }, spans: [{ name: "a", start: 0, dur: 30 }] }));
    expect(g.at(-1)).toMatchObject({ label: "Unaccounted glue", start: 0, dur: 70, note: "30 ms of 100 ms covered by timed stages" });
  });

  it("the scale and the first card", () => {
    const t = trace({ total_ms: 5000, ev: { speech_last_loud: 100, text_written: 600, finalize_done: 7000 } });
    expect(timeScale(t, stagesOf(t))).toBe(7000);
    expect(timeScale(trace(), [])).toBe(1);
    expect(stopToTextCard(t)).toBe(500);
    expect(stopToTextCard(trace({ stop_to_text_ms: 321 }))).toBe(321);
  });
});

describe("the list", () => {
  it("aggregates only completed dictations, rows by mean", () => {
    expect(aggregate([trace({ status: "error" })])).toBeNull();
    const a = aggregate([
      trace({ stop_to_text_ms: 400, spans: [{ name: "stt", start: 0, dur: 100 }, { name: "verify", start: 0, dur: 10 }] }),
      trace({ id: 2, stop_to_text_ms: 0, spans: [{ name: "stt", start: 0, dur: 300 }] }),
      trace({ id: 3, status: "cancelled", spans: [{ name: "stt", start: 0, dur: 9000 }] }),
    ])!;
    expect(a.n).toBe(2);
    expect(a.stopToText).toEqual([400]);
    expect(a.rows.map((r) => [r.label, r.n, r.mean, r.p50, r.p95, r.max])).toEqual([
      ["STT (final pass)", 2, 200, 300, 300, 300],
      ["Paste until it lands (read-back verify in older builds)", 1, 10, 10, 10, 10],
    ]);
  });

  it("a live trace goes first, replaces its key and keeps fifty", () => {
    const list = Array.from({ length: 50 }, (_, i) => trace({ id: i }));
    const again = trace({ id: 7, backend: "mlx" });
    const next = withLiveTrace(list, again);
    expect(next).toHaveLength(50);
    expect(next[0]).toBe(again);
    expect(next.filter((t) => t.id === 7)).toHaveLength(1);
    const other = trace({ id: 7, started_at: T0 + 1 });
    expect(withLiveTrace([again], other)).toHaveLength(2);
  });
});

describe("milestone labels", () => {
  const overlaps = (boxes: { at: number; width: number }[], gap: number) => {
    const placed = placeLabels(boxes, 0, 300, gap);
    const faults: string[] = [];
    placed.forEach((a, i) =>
      placed.forEach((b, j) => {
        if (j <= i || a.lane !== b.lane) return;
        const [l, r] = a.left <= b.left ? [a, b] : [b, a];
        const lw = boxes[l === a ? i : j].width;
        if (l.left + lw + gap > r.left) faults.push(`${i} and ${j} in row ${a.lane}`);
      }),
    );
    return { placed, faults };
  };

  it.each([
    ["apart: one row", [{ at: 40, width: 50 }, { at: 200, width: 50 }], [0, 0]],
    ["close: the second goes under", [{ at: 100, width: 60 }, { at: 110, width: 60 }], [0, 1]],
    ["a third clear of the first shares its row", [{ at: 100, width: 60 }, { at: 120, width: 60 }, { at: 180, width: 40 }], [0, 1, 0]],
    ["order of the input does not matter", [{ at: 120, width: 60 }, { at: 100, width: 60 }], [1, 0]],
  ])("%s", (_, boxes, lanes) => {
    expect(placeLabels(boxes, 0, 300, 6).map((p) => p.lane)).toEqual(lanes);
  });

  it("keeps labels at the ends inside the box", () => {
    const placed = placeLabels([{ at: 0, width: 80 }, { at: 300, width: 80 }], -20, 320, 6);
    expect(placed).toEqual([
      { left: -20, lane: 0 },
      { left: 240, lane: 0 },
    ]);
  });

  it("sixteen milestones within a few milliseconds of each other never overlap", () => {
    const boxes = Array.from({ length: 16 }, (_, i) => ({ at: 150 + (i % 4), width: 40 + 7 * i }));
    const { placed, faults } = overlaps(boxes, 6);
    expect(faults).toEqual([]);
    expect(new Set(placed.map((p) => p.lane)).size).toBe(16);
    // A trace's usual spread: trigger, speech, stop, written, done.
    const spread = [0, 20, 140, 150, 160, 290].map((at) => ({ at, width: 70 }));
    expect(overlaps(spread, 6).faults).toEqual([]);
  });
});
