// Two looping illustrations for the guided tour: dictating into a note while
// reading elsewhere, and replacing a selected word by voice. One clock per demo
// writes a few data attributes and texts on the demo's root; the stylesheet
// does the moving.
import { useEffect, useRef, type CSSProperties, type RefObject } from "react";
import {
  demoFrame,
  demoKeys,
  loopSeconds,
  replaceSteps,
  stillFrame,
  workSteps,
  type DemoFrame,
  type DemoKind,
} from "./demoLogic";

const REDUCED = "(prefers-reduced-motion: reduce)";

/** Writes a frame on the root, touching only what differs. */
export function drawFrame(root: HTMLElement, f: DemoFrame, kind: DemoKind) {
  const attrs: Record<string, string> = {
    phase: String(f.phase),
    still: String(f.still),
    listening: String(f.listening),
    speaking: String(f.speaking),
    tapping: String(f.tapping),
  };
  if (kind === "replace") {
    attrs.selected = String(f.selected);
    attrs.dissolving = String(f.dissolving);
  }
  for (const [k, v] of Object.entries(attrs)) if (root.dataset[k] !== v) root.dataset[k] = v;
  const text = (sel: string, v: string) => {
    const el = root.querySelector<HTMLElement>(sel);
    if (el && el.textContent !== v) el.textContent = v;
  };
  text(".ma-bubble-text", f.bubble);
  text(".ma-main-text", f.main);
  text(".ma-caption-text", f.caption);
  const cap = root.querySelector<HTMLElement>(".ma-caption-text");
  if (cap && cap.classList.contains("shortcut-label") !== f.captionKeys) cap.classList.toggle("shortcut-label", f.captionKeys);
}

/** The clock of one demo: gives the ref for the demo's root. */
export function useDemoClock(kind: DemoKind): RefObject<HTMLDivElement | null> {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    let elapsed = 0;
    let last: number | null = null;
    let visible = true;
    let frame: number | null = null;
    const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";
    const media = typeof matchMedia === "function" ? matchMedia(REDUCED) : null;
    const setPlay = () => {
      root.style.setProperty("--ma-play", visible && !hidden() ? "running" : "paused");
    };
    const tick = (now: number) => {
      if (last !== null && visible && !hidden()) {
        const before = elapsed;
        elapsed += now - last;
        if (elapsed !== before) drawFrame(root, demoFrame(kind, loopSeconds(elapsed)), kind);
      }
      last = now;
      frame = requestAnimationFrame(tick);
    };
    const start = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      last = null;
      if (media?.matches) {
        drawFrame(root, stillFrame(kind), kind);
        return;
      }
      drawFrame(root, demoFrame(kind, loopSeconds(elapsed)), kind);
      frame = requestAnimationFrame(tick);
    };
    const onVisibility = () => {
      last = null;
      setPlay();
    };
    drawFrame(root, demoFrame(kind, 0), kind);
    start();
    setPlay();
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver((entries) => {
        const e = entries[entries.length - 1];
        if (!e) return;
        visible = e.isIntersecting;
        onVisibility();
      });
      observer.observe(root);
    }
    document.addEventListener("visibilitychange", onVisibility);
    media?.addEventListener?.("change", start);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      observer?.disconnect();
      document.removeEventListener("visibilitychange", onVisibility);
      media?.removeEventListener?.("change", start);
    };
  }, [kind]);
  return ref;
}

/** The outer box's ref: keeps `--ma-scale` at min(0.8, width / 440). */
export function useDemoScale(): RefObject<HTMLDivElement | null> {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const fit = () => box.style.setProperty("--ma-scale", String(Math.min(0.8, box.clientWidth / 440)));
    fit();
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(fit);
    ro.observe(box);
    return () => ro.disconnect();
  }, []);
  return ref;
}

function Person() {
  return (
    <div className="ma-person" aria-hidden="true">
      <svg viewBox="0 0 44 44" width="44" height="44">
        <circle cx="17" cy="14" r="7" />
        <path d="M4 42c0-9 6-15 13-15s13 6 13 15z" />
      </svg>
      <span className="ma-arc ma-arc--1" />
      <span className="ma-arc ma-arc--2" />
      <span className="ma-arc ma-arc--3" />
    </div>
  );
}

function Shared({ steps }: { steps: string[] }) {
  return (
    <>
      <Person />
      <div className="ma-bubble" aria-hidden="true">
        <span className="ma-bubble-text" />
      </div>
      <div className="ma-keys" aria-hidden="true">
        <span className="ma-key ma-key--1" />
        <span className="ma-key ma-key--2" />
      </div>
      <div className="ma-pill" aria-hidden="true">
        <span className="ma-wave">
          <i />
          <i />
          <i />
          <i />
        </span>
        Listening…
      </div>
      <div className="ma-caption" aria-hidden="true">
        <span className="ma-caption-text" />
      </div>
      <ol className="ma-summary" aria-hidden="true">
        {steps.map((s, i) => (
          <li key={s} className={s === "Press " ? "shortcut-label" : undefined}>
            {`${i + 1} · ${s}`}
          </li>
        ))}
      </ol>
    </>
  );
}

function TitleBar({ title }: { title: string }) {
  return (
    <div className="ma-titlebar">
      <i />
      <i />
      <i />
      <span>{title}</span>
    </div>
  );
}

const WORK_LABEL =
  "Start speaking in Notes, keep reading in Browser, Tovira writes your words in Notes, then returns you to Browser.";
const REPLACE_LABEL =
  "Select Tuesday in the sentence, press your shortcut, say Thursday, and the sentence becomes: We’ll ship the update on Thursday.";

function keysStyle(hotkey: string): CSSProperties {
  const k = demoKeys(hotkey);
  return { "--ma-key1": k.key1, "--ma-key2": k.key2 } as CSSProperties;
}

export function WorkAnimation({ hotkey }: { hotkey: string }) {
  const root = useDemoClock("work");
  const box = useDemoScale();
  return (
    <div className="tour-anim" ref={box}>
      <div className="kelvor-work-animation ma-root" role="img" aria-label={WORK_LABEL} ref={root} style={keysStyle(hotkey)}>
        <div className="ma-window ma-notes">
          <TitleBar title="Notes" />
          <div className="ma-page">
            <div className="ma-small-title">Launch plan</div>
            <span className="ma-main-text" />
            <span className="ma-caret" />
          </div>
        </div>
        <div className="ma-window ma-browser">
          <TitleBar title="Browser" />
          <div className="ma-page">
            <div className="ma-heading">Launch checklist</div>
            <i className="ma-line" />
            <i className="ma-line" />
            <i className="ma-line ma-line--short" />
          </div>
        </div>
        <Shared steps={workSteps} />
      </div>
    </div>
  );
}

export function ReplaceAnimation({ hotkey }: { hotkey: string }) {
  const root = useDemoClock("replace");
  const box = useDemoScale();
  return (
    <div className="tour-anim" ref={box}>
      <div
        className="kelvor-replace-animation ma-root"
        role="img"
        aria-label={REPLACE_LABEL}
        ref={root}
        style={keysStyle(hotkey)}
      >
        <div className="ma-window ma-document">
          <TitleBar title="Document" />
          <div className="ma-page">
            <p className="ma-doc-line">
              We’ll ship the update on{" "}
              <span className="ma-word">
                <span className="ma-highlight" />
                <span className="ma-main-text" />
              </span>
              <span className="ma-caret" />.
            </p>
            <p className="ma-doc-change">Tuesday → Thursday</p>
          </div>
        </div>
        <Shared steps={replaceSteps} />
      </div>
    </div>
  );
}
