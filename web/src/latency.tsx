// The developer screen that shows where the time of each dictation went:
// cards, a waterfall of stages and milestones, the longest stages, the
// platform's own breakdown, the aggregate over the list and the list itself.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { listen, invoke } from "./theme";
import { withTimeout } from "./runtime";
import { Banner } from "./ui";
import "./latency.css";
import {
  aggregate,
  CATEGORY_COLOUR,
  fmtClock,
  fmtDuration,
  fmtSeconds,
  mean,
  milestonesOf,
  pct,
  percentile,
  placeLabels,
  stagesOf,
  stopToTextCard,
  timeScale,
  traceKey,
  withLiveTrace,
  type Category,
  type LabelPlace,
  type LatencyTrace,
} from "./latencyLogic";

const POLL_MS = 3000;

export interface LatencyState {
  traces: LatencyTrace[];
  selected: string | null;
  failed: boolean;
}

/** The view's refresh machinery: polls, live events and their ordering. */
export function useLatencyTraces(): LatencyState & { select: (key: string) => void; refresh: () => void } {
  const [traces, setTraces] = useState<LatencyTrace[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);
  const inFlight = useRef(false);
  const skipped = useRef(0);
  const logged = useRef(false);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;

  const run = useCallback((manual: boolean) => {
    if (inFlight.current) {
      if (manual) {
        console.log("[latency] refresh dropped: a trace poll is already in flight");
        if (skipped.current >= 1) setFailed(true);
      } else {
        skipped.current += 1;
        if (skipped.current >= 2) setFailed(true);
      }
      return;
    }
    inFlight.current = true;
    skipped.current = 0;
    const mine = ++generation.current;
    withTimeout(invoke<LatencyTrace[]>("get_latency_traces"), 10000, "the trace poll").then(
      (list) => {
        inFlight.current = false;
        if (mine !== generation.current) return;
        setFailed(false);
        logged.current = false;
        const next = Array.isArray(list) ? list : [];
        setTraces(next);
        const keep = selectedRef.current;
        setSelected(keep && next.some((t) => traceKey(t) === keep) ? keep : next.length ? traceKey(next[0]) : null);
      },
      (err) => {
        inFlight.current = false;
        if (mine !== generation.current) return;
        if (!logged.current) {
          console.log("[latency] trace poll failed", err);
          logged.current = true;
        }
        setFailed(true);
      },
    );
  }, []);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => Promise<void>) | null = null;
    run(false);
    listen<LatencyTrace>("latency-trace", (e) => {
      generation.current += 1;
      setTraces((list) => withLiveTrace(list, e.payload));
      setSelected(traceKey(e.payload));
    }).then(
      (fn) => {
        if (gone) fn().catch(() => {});
        else unlisten = fn;
      },
      () => console.log("[latency] live trace events unavailable; polling only"),
    );
    const timer = setInterval(() => run(false), POLL_MS);
    return () => {
      gone = true;
      generation.current += 1;
      inFlight.current = false;
      skipped.current = 0;
      if (unlisten) unlisten().catch(() => {});
      clearInterval(timer);
    };
  }, [run]);

  return { traces, selected, failed, select: setSelected, refresh: () => run(true) };
}

function Dot({ cat }: { cat: Category }) {
  return <span className="lat-top-dot" style={{ background: CATEGORY_COLOUR[cat] }} />;
}

function Card({ value, label, sub }: { value: string; label: string; sub: string }) {
  return (
    <div className="lat-card">
      <div className="lat-card-value">{value}</div>
      <div className="lat-card-label">{label}</div>
      <div className="lat-card-sub">{sub}</div>
    </div>
  );
}

function Waterfall({ trace }: { trace: LatencyTrace }) {
  const stages = stagesOf(trace);
  const scale = timeScale(trace, stages);
  const marks = milestonesOf(trace);
  const top = [...stages].sort((a, b) => b.dur - a.dur).slice(0, 3);
  return (
    <>
      <div className="form-row form-row--col">
        <div className="form-label">
          Waterfall — trace #{trace.id}
          <span className="form-sub dim">
            {" "}
            {[fmtClock(trace.started_at), trace.backend, trace.status].join(" · ")}
          </span>
        </div>
        <div className="lat-axis">
          <div className="lat-axis-line" />
          <div className="lat-axis-labels">
            {[0, 25, 50, 75, 100].map((p) => (
              <span key={p} className="lat-axis-tick" style={{ left: `${p}%` }}>
                {fmtDuration((scale * p) / 100)}
              </span>
            ))}
          </div>
        </div>
        <div className="lat-waterfall">
          {stages.map((s) => {
            const title = s.note
              ? `${s.label}: ${fmtDuration(s.dur)} (at +${fmtDuration(s.start)}) — ${s.note}`
              : `${s.label}: ${fmtDuration(s.dur)} (at +${fmtDuration(s.start)}, ends +${fmtDuration(s.start + s.dur)})`;
            const width = pct(s.dur, scale);
            return (
              <div key={s.key} className="lat-row" title={title}>
                <span className="lat-row-label">{s.label}</span>
                <span className="lat-row-track">
                  <span
                    className="lat-bar"
                    style={{
                      left: `${pct(s.start, scale)}%`,
                      width: `${s.dur > 0 ? Math.max(0.4, width) : 0}%`,
                      background: CATEGORY_COLOUR[s.cat],
                    }}
                  />
                </span>
                <span className="lat-row-dur">{s.dur === 0 ? "" : fmtDuration(s.dur)}</span>
                {s.note && <em className="lat-note">{s.note}</em>}
              </div>
            );
          })}
        </div>
        <Milestones marks={marks} scale={scale} />
      </div>
      <div className="lat-top">
        {top.map((s) => (
          <span key={s.key} className="lat-top-chip">
            <Dot cat={s.cat} />
            {s.label} · {fmtDuration(s.dur)}
          </span>
        ))}
      </div>
    </>
  );
}

/** Height of one row of milestone labels, and the room above the first for the markers (px). */
const LABEL_ROW = 15;
const LABEL_TOP = 12;

/**
 * The milestones under the waterfall: a marker at each one's offset, and its
 * label in the first row under the markers where it overlaps no other label
 * (measured once laid out, and again when the width changes), tied to its
 * marker by a thin line.
 */
function Milestones({ marks, scale }: { marks: ReturnType<typeof milestonesOf>; scale: number }) {
  const box = useRef<HTMLDivElement>(null);
  // Each label's row, and its left edge from its marker (px).
  const [places, setPlaces] = useState<LabelPlace[] | null>(null);
  const signature = marks.map((m) => `${m.name}@${m.at}`).join(",") + `/${scale}`;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const own = el.getBoundingClientRect();
      const row = (el.parentElement ?? el).getBoundingClientRect();
      const names = Array.from(el.querySelectorAll<HTMLElement>(".lat-event-name"));
      const boxes = marks.map((m, i) => ({ at: (pct(m.at, scale) / 100) * own.width, width: names[i]?.offsetWidth ?? 0 }));
      const next = placeLabels(boxes, row.left - own.left, row.right - own.left, 6).map((p, i) => ({
        lane: p.lane,
        left: Math.round(p.left - boxes[i].at),
      }));
      setPlaces((old) => (old && JSON.stringify(old) === JSON.stringify(next) ? old : next));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signature]);
  const lanes = places && places.length ? Math.max(...places.map((p) => p.lane)) + 1 : 1;
  return (
    <div className="lat-events" ref={box} style={{ height: LABEL_TOP + lanes * LABEL_ROW + 2 }}>
      {marks.map((m, i) => {
        const place = places?.[i];
        return (
          <span
            key={m.name}
            className="lat-event"
            style={{ left: `${pct(m.at, scale)}%`, ["--lane" as string]: place?.lane ?? 0 }}
            title={`${m.label} at +${fmtDuration(m.at)}`}
          >
            <span className="lat-event-dot" />
            <span
              className="lat-event-name"
              style={place ? { left: place.left, top: LABEL_TOP + place.lane * LABEL_ROW } : { visibility: "hidden" }}
            >
              {m.label}
            </span>
          </span>
        );
      })}
    </div>
  );
}

function RemoteBreakdown({ trace }: { trace: LatencyTrace }) {
  const r = trace.remote!;
  const total = r.total_ms ?? 0;
  const rows: [string, number | undefined, Category][] = [
    ["Body read (upload)", r.body_ms, "remote"],
    ["Queue (STT)", r.queue_stt_ms, "vad"],
    ["STT", r.stt_ms, "stt"],
    ["Clean", r.clean_ms, "remote"],
    ["Queue (beautify)", r.queue_beautify_ms, "vad"],
    ["Beautify", r.beautify_ms, "cleanup"],
  ];
  const llm = r.llm_ms ?? [];
  const guards = Object.entries(r.guards_ms ?? {});
  return (
    <div className="form-row form-row--col">
      <div className="form-label">
        Platform breakdown <span className="form-sub dim">server-side stages · total {fmtDuration(total)}</span>
      </div>
      <div className="lat-remote-rows">
        {rows.map(([label, value, cat]) => (
          <div key={label} className="lat-remote-row">
            <span className="lat-remote-label">{label}</span>
            <span className="lat-row-track">
              {value !== undefined && value > 0 && (
                <span
                  className="lat-bar"
                  style={{
                    left: "0%",
                    width: `${Math.max(0.4, total > 0 ? pct(value, total) : 100)}%`,
                    background: CATEGORY_COLOUR[cat],
                  }}
                />
              )}
            </span>
            <span className="lat-row-dur">{fmtDuration(value)}</span>
          </div>
        ))}
      </div>
      <div className="lat-remote-llms">
        LLM calls {llm.length >= 2 ? `(${llm.length}, ${r.retries ?? 0} guard retries)` : ""}
        {llm.length === 0 ? (
          <span className="lat-chip">none</span>
        ) : (
          llm.map((ms, i) => {
            const u = r.llm_usage?.[i];
            let text = fmtDuration(ms);
            if (u && typeof u.tps === "number") text += ` · ${u.tps} tok/s`;
            if (u) text += ` (${u.prompt_tokens ?? "?"}→${u.completion_tokens ?? "?"} tok)`;
            return (
              <span key={i} className="lat-chip">
                {text}
              </span>
            );
          })
        )}
      </div>
      {guards.length > 0 && (
        <div className="lat-remote-llms">
          Guards
          {guards.map(([name, ms]) => (
            <span key={name} className="lat-chip">
              {name} {fmtDuration(ms)}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

function AggregateTable({ traces }: { traces: LatencyTrace[] }) {
  const agg = aggregate(traces);
  if (!agg) return null;
  return (
    <div className="form-row form-row--col">
      <div className="form-label">
        Where the time goes{" "}
        <span className="form-sub dim">
          across {agg.n} dictation{agg.n === 1 ? "" : "s"} · stop→text mean {fmtSeconds(mean(agg.stopToText))} · p50{" "}
          {fmtSeconds(percentile(agg.stopToText, 0.5))} · p95 {fmtSeconds(percentile(agg.stopToText, 0.95))}
        </span>
      </div>
      <div className="lat-agg-table">
        <div className="lat-agg-row lat-agg-row--head">
          <span>Stage</span>
          <span>n</span>
          <span>mean</span>
          <span>p50</span>
          <span>p95</span>
          <span>max</span>
        </div>
        {agg.rows.map((r) => (
          <div key={r.label} className="lat-agg-row" title={`${r.label}: ${r.n} ${r.n === 1 ? "sample" : "samples"}`}>
            <span className="lat-agg-label">
              <Dot cat={r.cat} />
              {r.label}
            </span>
            <span>{r.n}</span>
            <span>{fmtDuration(r.mean)}</span>
            <span>{fmtDuration(r.p50)}</span>
            <span>{fmtDuration(r.p95)}</span>
            <span className="dim">{fmtDuration(r.max)}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

export function LatencyView({ onBack }: { onBack: () => void }) {
  const { traces, selected, failed, select, refresh } = useLatencyTraces();
  const trace = traces.find((t) => traceKey(t) === selected) ?? traces[0];
  return (
    <div className="latency-view">
      <div className="topbar">
        <button className="text-btn" onClick={onBack}>
          ‹ Back
        </button>
        <span className="topbar-title">Latency</span>
        <button className="text-btn" onClick={refresh}>
          Refresh
        </button>
      </div>
      <div className="settings-scroll">
        {failed && (
          <Banner tone="warning">
            {trace ? "Could not refresh the traces — showing the last list." : "Could not load the latency traces."}
          </Banner>
        )}
        {!trace && !failed && (
          <div className="empty">
            No dictations traced yet.
            <br />
            Dictate something and it appears here.
          </div>
        )}
        {trace && (
          <div className="form">
            <div className="lat-cards">
              <Card value={fmtSeconds(stopToTextCard(trace))} label="Stop → text visible" sub="your last word → written in the doc" />
              <Card value={fmtSeconds(trace.total_ms)} label="Total" sub="trigger → done" />
              <Card value={fmtSeconds(trace.speech_ms)} label="Speaking" sub="the utterance itself" />
              {trace.remote && <Card value={fmtSeconds(trace.network_ms)} label="Network" sub="HTTP − platform total" />}
            </div>
            <Waterfall trace={trace} />
            {trace.remote && <RemoteBreakdown trace={trace} />}
          </div>
        )}
        <AggregateTable traces={traces} />
        {traces.length > 0 && (
          <div className="form-row form-row--col">
            <div className="form-label">
              History <span className="form-sub dim">Last {traces.length} traced dictations</span>
            </div>
            {traces.map((t) => {
              const key = traceKey(t);
              const active = trace !== undefined && traceKey(trace) === key;
              return (
                <button
                  key={key}
                  className={`lat-history-row${active ? " lat-history-row--active" : ""}`}
                  aria-pressed={active}
                  onClick={() => select(key)}
                >
                  <span className="lat-hist-time">{fmtClock(t.started_at)}</span>
                  <span className="lat-hist-badge">{t.backend}</span>
                  <span className="lat-hist-metric">{fmtSeconds(t.stop_to_text_ms)} stop→text</span>
                  <span className="lat-hist-metric">{fmtSeconds(t.total_ms)} total</span>
                </button>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}

export default LatencyView;
