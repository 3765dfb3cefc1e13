// The guided tour over Home: a veil with a lit hole around one element at a
// time, its text panel beside it, an arrow from the text to the element, and
// the setting that goes with the step.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ReplaceAnimation, WorkAnimation } from "./demo";
import { say } from "./desktopWords";
import { ShortcutRecorder, stopChoices, useTonePolish, writeTargetChoices } from "./dictation";
import { hotkeyHelp, hotkeyKeycaps, hotkeyPresets } from "./hotkey";
import type { PermissionsStatus } from "./runtime";
import { Combobox, InlineChoices, SettingSwitch } from "./settingsKit";
import type { SettingsStoreApi } from "./settingsStore";
import {
  accessibilityOff,
  centredSteps,
  fitsNeither,
  headingEnd,
  litBox,
  microphoneOff,
  nextButtonText,
  panelOverBox,
  placeTourText,
  skipSide,
  tourArrow,
  tourStepList,
  veilPath,
  type Box,
  type PanelPlace,
  type Size,
} from "./tourLogic";
import { Keycaps } from "./ui";

export interface StepContent {
  heading: string;
  line: ReactNode;
  art?: ReactNode;
}

/** A step's heading, line and art for the shortcut and the permissions. */
export function tourStepContent(step: string, hotkey: string, permissions: PermissionsStatus | null): StepContent {
  const keys = <Keycaps keys={hotkeyKeycaps(hotkey)} />;
  switch (step) {
    case "shortcut":
      return { heading: "First, your shortcut", line: <>It’s {keys}, in any app. {hotkeyHelp(hotkey)} Keep it, or pick another.</> };
    case "access": {
      const mic = microphoneOff(permissions);
      const ax = accessibilityOff(permissions);
      const line =
        mic && ax
          ? "The microphone and Accessibility are still off, so Tovira can’t hear you or type at your cursor. Turn them on in Settings › Permissions. This tour leaves out the steps that need them."
          : ax
            ? "Accessibility is still off, so Tovira can’t hear your shortcut in other apps or type at your cursor. Turn it on in Settings › Permissions. This tour leaves out the steps that need it."
            : "The microphone is still off, so Tovira can’t hear you. Turn it on in Settings › Permissions.";
      return { heading: "Finish turning Tovira on", line };
    }
    case "try":
      return { heading: "Your safe place to try", line: <>Click the page, press {keys} and speak. The same shortcut works in any app.</> };
    case "feature-working":
      return {
        heading: "Talk while you work",
        line: "Click anywhere mid-dictation, or keep reading. Choose where Tovira types your words.",
        art: <WorkAnimation hotkey={hotkey} />,
      };
    case "feature-edit":
      return {
        heading: "Say it again, better",
        line: <>Select text in any app, press {keys} and say the new words. They replace it.</>,
        art: <ReplaceAnimation hotkey={hotkey} />,
      };
    case "command":
      return {
        heading: "Draft a message or email",
        line: (
          <>
            Turn on Command mode, press {keys} and say what to write. The draft is typed at your cursor in any app, or
            copied if Tovira can’t type there. Nothing is sent.
          </>
        ),
      };
    case "styles":
      return {
        heading: "Tone & Polish",
        line: "Polish is how much Tovira changes your words. Tone is how they sound. Pick your default.",
      };
    case "setting-stop":
      return { heading: "Take your time", line: <>Stop when you pause, or only when you press {keys} again.</> };
    case "continue":
      return {
        heading: "Pick up where you left off",
        line: "Stopped too soon? Dictate again at the same spot within 15 minutes, and Tovira joins both into one passage.",
      };
    case "thoughts":
      return {
        heading: "Capture your thoughts",
        line: "Speak or write an idea in any language and Tovira turns it into a clean note. Read it Polished, or switch to Original for exactly what you said.",
      };
    case "practice":
      return {
        heading: "Practice speaking",
        line: "Short drills for breathing, pace, filler words and listening, and scored Speech and Interview sessions with a report on your delivery. Your streak grows as you go.",
      };
    case "meetings":
      return {
        heading: "Meetings",
        line: "Record a call for a transcript, notes and who said what. Recognising your voice in recordings is opt-in: you choose, and can reset it, on that page.",
      };
    case "features":
      return {
        heading: "Everything Tovira can do",
        line: "Come back to Features any time: every feature in one place, each with a way to try it.",
      };
    case "recent":
      return { heading: "Recent dictations", line: "Your last few dictations. Click one to copy it again." };
    case "settings":
      return {
        heading: "Make it yours",
        line: "Languages, dictionary and account. They follow you to your other devices.",
      };
    default:
      return {
        heading: "Dictate anywhere, without stopping",
        line: <>Press {keys} in any app. Keep reading, click around: Tovira still gets your words in.</>,
      };
  }
}

/** The setting that goes with a step, or null. */
function TourControl({ step, store }: { step: string; store: SettingsStoreApi }) {
  const tp = useTonePolish(store);
  const hotkey = String(store.config.hotkey ?? "double-control");
  switch (step) {
    case "shortcut":
      return (
        <ShortcutRecorder
          label="Dictation shortcut"
          value={hotkey}
          presets={hotkeyPresets}
          onChange={(v) => store.set("hotkey", v)}
        />
      );
    case "feature-working":
      return (
        <>
          <span className="tour-control-label">If you click into another app, type…</span>
          <InlineChoices
            label="If you click into another app, type"
            value={String(store.config.writeTarget ?? "start")}
            options={writeTargetChoices}
            onChange={(v) => store.set("writeTarget", v)}
          />
        </>
      );
    case "styles":
      if (tp.local) return <span className="tour-control-label">{say("Off on this Mac")}</span>;
      return (
        <>
          <Combobox label="Polish" value={tp.level} options={tp.levels} onChange={tp.setLevel} align="start" />
          {tp.level !== "off" && <Combobox label="Tone" value={tp.tone} options={tp.tones} onChange={tp.setTone} align="start" />}
        </>
      );
    case "setting-stop":
      return (
        <InlineChoices
          label="Stop listening"
          value={store.config.silenceAutoStop === false ? "hotkey" : "pause"}
          options={stopChoices(hotkey)}
          onChange={(v) => store.set("silenceAutoStop", v === "pause")}
        />
      );
    case "continue":
      return (
        <label className="tour-control-row">
          <span className="tour-control-label">Continue a recent dictation</span>
          <SettingSwitch
            label="Continue a recent dictation"
            checked={store.config.continuationEnabled !== false}
            onChange={(v) => store.set("continuationEnabled", v)}
          />
        </label>
      );
  }
  return null;
}

/** The step's heading; its last two words never part, so no word is left alone on the last line. */
function TourHeading({ text }: { text: string }) {
  const { head, end } = headingEnd(text);
  return (
    <h2 id="tour-heading" className="tour-heading">
      {head}
      {end && <span className="tour-heading-end">{end}</span>}
    </h2>
  );
}

const hasControl = new Set(["shortcut", "feature-working", "styles", "setting-stop", "continue"]);

interface Measured {
  lit: Box | null;
  win: Size;
  place: PanelPlace | null;
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export interface GuidedTourProps {
  store: SettingsStoreApi;
  permissions: PermissionsStatus | null;
  onClose: () => void;
  onStep: (step: string) => void;
}

export function GuidedTour({ store, permissions, onClose, onStep }: GuidedTourProps) {
  const [steps] = useState(() => tourStepList(permissions));
  const hotkey = String(store.config.hotkey ?? "double-control");
  const [hotkeyAtOpen] = useState(hotkey);
  const [index, setIndex] = useState(0);
  const [m, setM] = useState<Measured>(() => ({ lit: null, win: { width: window.innerWidth, height: window.innerHeight }, place: null }));
  const dialog = useRef<HTMLDialogElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const next = useRef<HTMLButtonElement>(null);
  const control = useRef<HTMLDivElement>(null);
  const firstMeasure = useRef(true);
  const closed = useRef(false);
  const step = steps[index];

  const measure = useCallback(() => {
    const d = dialog.current;
    const p = panel.current;
    if (!d || !p) return;
    const win = { width: window.innerWidth, height: window.innerHeight };
    const size = { width: p.offsetWidth, height: p.offsetHeight };
    let anchor: Element | null = null;
    if (!centredSteps.has(step)) {
      for (const el of document.querySelectorAll(`[data-tour="${step}"]`)) {
        if (!d.contains(el)) {
          anchor = el;
          break;
        }
      }
    }
    const boxOf = () => {
      const r = anchor?.getBoundingClientRect();
      return r ? litBox({ left: r.left, top: r.top, width: r.width, height: r.height }, win) : null;
    };
    if (anchor && firstMeasure.current) {
      firstMeasure.current = false;
      anchor.scrollIntoView?.({ block: "nearest" });
      const lit = boxOf();
      if (lit && fitsNeither(lit, win, size.height)) anchor.scrollIntoView?.({ block: "start" });
    }
    const lit = boxOf();
    const place = placeTourText(lit, win, size);
    setM((old) => {
      const fresh = { lit, win, place };
      return sameJson(old, fresh) ? old : fresh;
    });
  }, [step]);

  // Open as a modal dialog (before the first step takes the focus).
  useLayoutEffect(() => {
    const d = dialog.current;
    if (d && !d.open) d.showModal?.();
  }, []);

  // Every step change: Home's callback, then measuring, then the focus.
  useLayoutEffect(() => {
    firstMeasure.current = true;
    onStep(step);
    measure();
    next.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step]);

  // Measure again, at most once a frame, on any change outside the tour.
  useEffect(() => {
    let frame: number | null = null;
    const soon = () => {
      if (frame === null) frame = requestAnimationFrame(() => {
        frame = null;
        measure();
      });
    };
    const outside = (t: EventTarget | null) => !(t instanceof Node && dialog.current?.contains(t));
    const mo = new MutationObserver((list) => {
      if (list.some((r) => outside(r.target))) soon();
    });
    mo.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    let ro: ResizeObserver | null = null;
    if (typeof ResizeObserver === "function") {
      ro = new ResizeObserver(soon);
      if (panel.current) ro.observe(panel.current);
      ro.observe(document.documentElement);
    }
    const onEnd = (e: Event) => {
      if (outside(e.target)) soon();
    };
    window.addEventListener("resize", soon);
    window.addEventListener("scroll", soon, true);
    document.addEventListener("transitionend", onEnd, true);
    document.addEventListener("animationend", onEnd, true);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      mo.disconnect();
      ro?.disconnect();
      window.removeEventListener("resize", soon);
      window.removeEventListener("scroll", soon, true);
      document.removeEventListener("transitionend", onEnd, true);
      document.removeEventListener("animationend", onEnd, true);
    };
  }, [measure]);

  const close = useCallback(() => {
    if (closed.current) return;
    closed.current = true;
    dialog.current?.close?.();
    document.querySelector<HTMLElement>('[data-tour="settings"]')?.focus();
    onClose();
  }, [onClose]);

  const last = index === steps.length - 1;
  const go = useCallback(
    (delta: number) => {
      if (delta > 0 && index === steps.length - 1) {
        close();
        return;
      }
      setIndex((i) => Math.min(steps.length - 1, Math.max(0, i + delta)));
    },
    [index, steps.length, close],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
      if (e.repeat || e.altKey || e.metaKey || e.ctrlKey) return;
      if (e.target instanceof Node && control.current?.contains(e.target)) return;
      e.preventDefault();
      go(e.key === "ArrowRight" ? 1 : -1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go]);

  const content = tourStepContent(step, hotkey, permissions);
  const place = m.place;
  const arrow = place ? tourArrow(m.lit, place) : null;
  const over = place ? panelOverBox(place, m.lit) : false;
  const skip = skipSide(m.lit, m.win);

  return (
    <dialog
      ref={dialog}
      className="tour"
      aria-labelledby="tour-heading"
      aria-describedby="tour-line"
      data-step={step}
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
    >
      <div className="tour-veil" style={{ clipPath: `path(evenodd, "${veilPath(m.lit, m.win)}")` }}>
        {/* The veil deepened under the text panel, so that nothing of Home reads through behind
            its words; cut by the same hole, so the lit element stays clear. */}
        {place && !over && (
          <div className="tour-veil-deep" style={{ top: place.top, left: place.left, width: place.width, height: place.height }} />
        )}
      </div>
      {arrow && (
        <svg
          key={`arrow-${step}`}
          className="tour-arrow"
          width={m.win.width}
          height={m.win.height}
          viewBox={`0 0 ${m.win.width} ${m.win.height}`}
          aria-hidden="true"
        >
          <path className="tour-arrow-line" d={arrow.line} pathLength={1} />
          <path className="tour-arrow-head" d={arrow.head} pathLength={1} />
        </svg>
      )}
      {!last && (
        <button type="button" className={`tour-skip tour-skip--${skip}`} onClick={close}>
          Skip
        </button>
      )}
      <div
        ref={panel}
        className={`tour-panel tour-panel--${place?.side ?? "center"}${over ? " tour-panel--over" : ""}`}
        style={place ? { top: place.top, left: place.left } : { opacity: 0, pointerEvents: "none" }}
      >
        <div className="tour-copy" key={`copy-${step}`}>
          {content.art && <div className="tour-art">{content.art}</div>}
          <div aria-live="polite">
            <TourHeading text={content.heading} />
            <p id="tour-line" className="tour-line">
              {content.line}
            </p>
          </div>
          {hasControl.has(step) && (
            <div className="tour-control" ref={control}>
              <TourControl step={step} store={store} />
            </div>
          )}
        </div>
        <div className="tour-buttons">
          {index > 0 && (
            <button type="button" className="tour-back" onClick={() => go(-1)}>
              Back
            </button>
          )}
          <button type="button" className="tour-next" ref={next} onClick={() => go(1)}>
            {nextButtonText(index, steps.length, hotkey, hotkeyAtOpen)}
          </button>
        </div>
        <div className="tour-dots" role="img" aria-label={`Step ${index + 1} of ${steps.length}`}>
          {steps.map((s, i) => (
            <i key={s} className={i === index ? "tour-dot tour-dot--on" : "tour-dot"} />
          ))}
        </div>
        {last && <p className="tour-note">Replay this tour any time from Settings.</p>}
      </div>
    </dialog>
  );
}
