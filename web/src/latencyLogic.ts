// What the latency view computes from the traces: stages of one dictation,
// the time scale, the aggregate over the list, and the number formats.

import { say } from "./desktopWords";

export interface TraceSpan {
  name: string;
  start: number;
  dur: number;
  note?: string;
}

export interface LlmUsage {
  prompt_tokens?: number;
  completion_tokens?: number;
  tps?: number;
}

export interface RemoteTiming {
  body_ms?: number;
  queue_stt_ms?: number;
  stt_ms?: number;
  clean_ms?: number;
  queue_beautify_ms?: number;
  beautify_ms?: number;
  total_ms?: number;
  llm_ms?: number[];
  llm_usage?: LlmUsage[];
  retries?: number;
  guards_ms?: Record<string, number>;
}

export interface LatencyTrace {
  id: number;
  started_at: number;
  status: string;
  backend: string;
  total_ms?: number;
  speech_ms?: number;
  stop_to_text_ms?: number;
  network_ms?: number;
  events?: Record<string, number>;
  spans?: TraceSpan[];
  remote?: RemoteTiming;
}

export type Category = "speech" | "vad" | "stt" | "remote" | "cleanup" | "write" | "misc";

export const CATEGORY_COLOUR: Record<Category, string> = {
  speech: "#30d158",
  vad: "#ff9f0a",
  stt: "#bf5af2",
  remote: "#64d2ff",
  cleanup: "#ffd60a",
  write: "#0a84ff",
  misc: "var(--text-3)",
};

export interface Stage {
  key: string;
  label: string;
  start: number;
  dur: number;
  cat: Category;
  note?: string;
}

const WRITE_SPANS = new Set(["idle_wait", "clipboard_set", "paste_cmd", "paste_settle", "verify", "type_fallback"]);

export function spanCategory(name: string): Category {
  if (name.startsWith("remote_") || name.startsWith("mlx_")) return "remote";
  if (name === "stt") return "stt";
  if (name.startsWith("cleanup")) return "cleanup";
  if (WRITE_SPANS.has(name) || name.startsWith("cont_")) return "write";
  return "misc";
}

export const SPAN_LABELS: Record<string, string> = {
  mic_start: "Mic start",
  caret_check: "Caret check (AX read)",
  audio_save: "Audio save (WAV)",
  audio_stop: "Audio stop",
  style_resolve: "Style + dictionary",
  continuation_detect: "Continuation detect",
  stt: "STT (final pass)",
  remote_encode: "PCM encode",
  remote_request: "HTTP request (upload + server + first byte)",
  remote_body: "Response read",
  mlx_health_wait: "MLX sidecar warm-up",
  mlx_transcribe_post: "MLX transcribe",
  cleanup_health_wait: "Cleanup sidecar warm-up",
  cleanup_sidecar_post: "Cleanup LLM",
  foreground: "Foreground check",
  cleanup: "LLM cleanup + guards",
  idle_wait: "Idle guard (user typing)",
  clipboard_set: "Clipboard stage",
  paste_cmd: "Paste (⌘V)",
  paste_settle: "Paste settle",
  verify: "Paste until it lands (read-back verify in older builds)",
  type_fallback: "Keystroke fallback",
  cont_recheck: "Continuation recheck",
  cont_delete: "Delete previous span",
  cont_delete_verify: "Delete verify",
};

export const MILESTONES: [string, string][] = [
  ["trigger", "Trigger"],
  ["first_tap", "First tap"],
  ["overlay_shown", "Overlay shown"],
  ["speech_start", "Speech starts"],
  ["first_preview", "First live preview"],
  ["speech_last_loud", "Last spoken word"],
  ["speech_end", "VAD speech end"],
  ["auto_stop_vad", "Auto-stop (VAD)"],
  ["auto_stop_silence", "Auto-stop (silence)"],
  ["auto_stop_initial", "Auto-stop (no speech)"],
  ["auto_stop_max", "Auto-stop (max)"],
  ["manual_stop", "Manual stop"],
  ["finalize_start", "Finalize starts"],
  ["text_written", "Text written ✍"],
  ["clipboard_restored", "Clipboard restored"],
  ["finalize_done", "Done"],
];

export function milestoneLabel(name: string): string {
  for (const [n, l] of MILESTONES) if (n === name) return l;
  return name;
}

// ---- Number formats

export function fmtDuration(ms: number | undefined | null): string {
  if (ms === undefined || ms === null || !Number.isFinite(ms) || ms < 0) return "–";
  if (ms < 1) return "<1 ms";
  if (ms < 10000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

export function fmtSeconds(ms: number | undefined | null): string {
  if (ms === undefined || ms === null || !Number.isFinite(ms) || ms < 0) return "–";
  return `${(ms / 1000).toFixed(2)} s`;
}

export function fmtClock(epochMs: number): string {
  const d = new Date(epochMs);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function percentile(values: number[], q: number): number {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(Math.floor(sorted.length * q), sorted.length - 1)];
}

export function mean(values: number[]): number {
  if (values.length === 0) return 0;
  return values.reduce((a, b) => a + b, 0) / values.length;
}

export function traceKey(t: LatencyTrace): string {
  return `${t.started_at}:${t.id}`;
}

// ---- Stages of one trace

function offset(t: LatencyTrace, name: string): number | undefined {
  const at = t.events?.[name];
  return typeof at === "number" ? at - t.started_at : undefined;
}

const STOPS = ["auto_stop_vad", "auto_stop_silence", "auto_stop_initial", "auto_stop_max", "manual_stop"];

export function stopOffset(t: LatencyTrace): number | undefined {
  for (const s of STOPS) {
    const o = offset(t, s);
    if (o !== undefined) return o;
  }
  return undefined;
}

/** The time of [from, to] covered by spans, a span inside a strictly longer one counted once. */
export function coveredTime(spans: TraceSpan[], from: number, to: number): number {
  const sorted = [...spans].sort((a, b) => a.start - b.start || b.dur - a.dur);
  const kept = sorted.filter(
    (s, i) =>
      !sorted.some(
        (o, j) => j !== i && o.dur > s.dur && o.start <= s.start && o.start + o.dur >= s.start + s.dur,
      ),
  );
  let sum = 0;
  for (const s of kept) {
    const lo = Math.max(from, s.start);
    const hi = Math.min(to, s.start + s.dur);
    if (hi > lo) sum += hi - lo;
  }
  return sum;
}

export function stagesOf(t: LatencyTrace): Stage[] {
  const out: Stage[] = [];
  const S = offset(t, "speech_start");
  const L = offset(t, "speech_last_loud");
  const E = offset(t, "speech_end");
  const F = offset(t, "finalize_start");
  const W = offset(t, "text_written");
  const P = stopOffset(t);
  const add = (key: string, label: string, start: number, end: number, cat: Category, note?: string) =>
    out.push({ key, label, start, dur: end - start, cat, note });
  if (S !== undefined && S > 0) add("wait", "Waiting for speech", 0, S, "misc");
  if (S !== undefined && L !== undefined && L > S) add("speaking", "Speaking", S, L, "speech");
  if (L !== undefined && E !== undefined && E > L) {
    add("silence", "Silence wait (VAD timeout)", L, E, "vad");
    if (P !== undefined && P > E) add("poll", "VAD poll lag", E, P, "vad");
  } else if (L !== undefined && P !== undefined && P > L) {
    add("silence2", "Silence wait (secondary auto-stop)", L, P, "vad");
  }
  if (P !== undefined && F !== undefined && F > P) add("dispatch", "Stop dispatch", P, F, "misc");
  if (L !== undefined && W !== undefined) add("pipeline", "Pipeline (stop → text written)", L, W, "write");
  const spans = t.spans ?? [];
  spans.forEach((s, i) =>
    out.push({
      key: `span${i}`,
      label: say(SPAN_LABELS[s.name] ?? s.name),
      start: s.start,
      dur: s.dur,
      cat: spanCategory(s.name),
      note: s.note,
    }),
  );
  if (P !== undefined && W !== undefined && W > P) {
    const covered = coveredTime(spans, P, W);
    const glue = W - P - covered;
    if (glue > 0)
      out.push({
        key: "glue",
        label: "Unaccounted glue",
        start: P,
        dur: glue,
        cat: "misc",
        note: `${fmtDuration(covered)} of ${fmtDuration(W - P)} covered by timed stages`,
      });
  }
  return out;
}

export function timeScale(t: LatencyTrace, stages: Stage[]): number {
  let scale = 1;
  for (const s of stages) scale = Math.max(scale, s.start + s.dur);
  const done = offset(t, "finalize_done");
  if (done !== undefined) scale = Math.max(scale, done);
  if (typeof t.total_ms === "number") scale = Math.max(scale, t.total_ms);
  return scale;
}

export function pct(value: number, scale: number): number {
  return Math.min(100, Math.max(0, (value / scale) * 100));
}

/** The first card: last word to written text, else the trace's own figure. */
export function stopToTextCard(t: LatencyTrace): number | undefined {
  const L = offset(t, "speech_last_loud");
  const W = offset(t, "text_written");
  if (L !== undefined && W !== undefined) return W - L;
  return t.stop_to_text_ms;
}

export function milestonesOf(t: LatencyTrace): { name: string; label: string; at: number }[] {
  const out: { name: string; label: string; at: number }[] = [];
  for (const [name, label] of MILESTONES) {
    const at = offset(t, name);
    if (at !== undefined) out.push({ name, label, at });
  }
  return out;
}

/** A milestone's label to place: its marker's x and the label's width, in pixels. */
export interface LabelBox {
  at: number;
  width: number;
}

/** Where a label is drawn: its left edge (pixels) and its row under the markers (0 first). */
export interface LabelPlace {
  left: number;
  lane: number;
}

/**
 * Places the milestones' labels so that none overlaps another: each is
 * centred under its marker, moved inside [min, max] when it would reach past
 * either end, and put in the first row where it keeps `gap` pixels from the
 * label before it; close milestones so go to further rows. Places are given
 * in the order of `boxes`.
 */
export function placeLabels(boxes: LabelBox[], min: number, max: number, gap: number): LabelPlace[] {
  const out: LabelPlace[] = boxes.map(() => ({ left: 0, lane: 0 }));
  const order = boxes.map((_, i) => i).sort((a, b) => boxes[a].at - boxes[b].at || a - b);
  const laneEnds: number[] = [];
  for (const i of order) {
    const { at, width } = boxes[i];
    const left = Math.max(min, Math.min(at - width / 2, max - width));
    let lane = laneEnds.findIndex((end) => end + gap <= left);
    if (lane < 0) lane = laneEnds.push(0) - 1;
    laneEnds[lane] = left + width;
    out[i] = { left, lane };
  }
  return out;
}

// ---- The aggregate over the list

export interface AggregateRow {
  label: string;
  cat: Category;
  n: number;
  mean: number;
  p50: number;
  p95: number;
  max: number;
}

export interface Aggregate {
  n: number;
  stopToText: number[];
  rows: AggregateRow[];
}

const NOT_AGGREGATED = new Set(["Waiting for speech", "Speaking", "Pipeline (stop → text written)"]);

export function aggregate(traces: LatencyTrace[]): Aggregate | null {
  const ok = traces.filter((t) => t.status === "ok");
  if (ok.length === 0) return null;
  const stopToText = ok.map((t) => t.stop_to_text_ms ?? 0).filter((v) => v > 0);
  const byLabel = new Map<string, { cat: Category; values: number[] }>();
  for (const t of ok)
    for (const s of stagesOf(t)) {
      if (NOT_AGGREGATED.has(s.label)) continue;
      const entry = byLabel.get(s.label) ?? { cat: s.cat, values: [] };
      entry.values.push(s.dur);
      byLabel.set(s.label, entry);
    }
  const rows: AggregateRow[] = [...byLabel.entries()].map(([label, { cat, values }]) => ({
    label,
    cat,
    n: values.length,
    mean: mean(values),
    p50: percentile(values, 0.5),
    p95: percentile(values, 0.95),
    max: Math.max(0, ...values),
  }));
  rows.sort((a, b) => b.mean - a.mean);
  return { n: ok.length, stopToText, rows };
}

/** A live trace first, an older entry with its key removed, at most 50. */
export function withLiveTrace(list: LatencyTrace[], trace: LatencyTrace): LatencyTrace[] {
  const key = traceKey(trace);
  return [trace, ...list.filter((t) => traceKey(t) !== key)].slice(0, 50);
}
