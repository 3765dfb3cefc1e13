// The overlay page's behaviour, plain DOM: the recording pill's displays,
// the done timer, the live-preview toggle, the idle bar with its hover,
// menu, copy and drag, and the size report. The native side decides what the
// window shows; this code renders what it is told and sends clicks back.
import { say } from "./desktopWords";
import { cleanupLevels, hotkeyHint, tones } from "./hotkey";

/** What the page needs of the bridge (the real one, or a test's). */
export interface OverlayBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Resolves once the native side registered the listener. */
  listen(event: string, handler: (payload: unknown) => void): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export type DisplayState =
  | "hidden"
  | "idle"
  | "waiting"
  | "speaking"
  | "transcribing"
  | "cleanup"
  | "thinking"
  | "answer"
  | "done"
  | "kept"
  | "error";

export const DONE_MS = 4000;
export const ANSWER_MS = 12000;
export const COPIED_MS = 1200;
export const HOVER_SHOW_MS = 350;
export const HOVER_HIDE_MS = 300;
export const TICK_MS = 200;
export const DRAG_SLOP_PX = 4;

const ELEMENT_IDS = [
  "pill",
  "mic",
  "status",
  "cmdbadge",
  "duration",
  "text",
  "text-line",
  "preview",
  "bar-mic",
  "bar-quote",
  "bar-text",
  "bar-app",
  "bar-menu",
] as const;
type ElementId = (typeof ELEMENT_IDS)[number];

const LIT_SELECTOR = ".bar-mic, .bar-quote, .bar-app, .menu-row, .seg button";

/** Minutes, a colon and two-digit seconds; minutes are not padded. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, "0")}`;
}

/** A delayed show/hide of the bar's hover, reported only on a change. */
export function hoverIntent(report: (shown: boolean) => void) {
  let shown = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    enter() {
      cancel();
      if (shown) return;
      timer = setTimeout(() => {
        timer = null;
        shown = true;
        report(true);
      }, HOVER_SHOW_MS);
    },
    leave() {
      cancel();
      if (!shown) return;
      timer = setTimeout(() => {
        timer = null;
        shown = false;
        report(false);
      }, HOVER_HIDE_MS);
    },
    reset() {
      cancel();
      shown = false;
    },
  };
}

/** Starts the page on `doc` (whose markup is overlay.html's). */
export function startOverlay(doc: Document, bridge: OverlayBridge, now: () => number = () => Date.now()) {
  const el = {} as Record<ElementId, HTMLElement>;
  for (const id of ELEMENT_IDS) {
    const found = doc.getElementById(id);
    if (!found) throw new Error(`overlay: missing #${id}`);
    el[id] = found;
  }
  const pill = el.pill;
  const menu = el["bar-menu"];
  const quote = el["bar-quote"];

  // ---- Page state
  let previewOn = true;
  let previewThisDictation = true;
  let previewRequest = 0;
  let selectionEdit = false;
  let textLanded = false;
  let unwrittenKind: "clipboard" | "history" | "unverified" | null = null;
  let pendingQuestion: string | null = null;
  let sublineIsStatus = false;
  let expanded = false;

  const state = (): DisplayState => (pill.dataset.state as DisplayState) ?? "hidden";
  const recordingDisplay = () => state() === "waiting" || state() === "speaking";
  const listeningTitle = () => (selectionEdit ? "Editing selection" : "Listening…");

  // ---- Groups of the bar menu
  const fill = (option: string, entries: { id: string; label: string }[]) => {
    const group = menu.querySelector<HTMLElement>(`.seg[data-option="${option}"]`);
    if (!group) throw new Error(`overlay: missing group ${option}`);
    for (const entry of entries) {
      const b = doc.createElement("button");
      b.type = "button";
      b.dataset.value = entry.id;
      b.textContent = entry.label;
      b.setAttribute("aria-pressed", "false");
      group.appendChild(b);
    }
  };
  fill("polish", cleanupLevels);
  fill("tone", tones);

  // ---- Sub-line and displays
  function setSubline(text: string, follow = false) {
    el["text-line"].textContent = text;
    sublineIsStatus = false;
    el.text.classList.remove("tail", "preview-hint");
    if (follow && !expanded && el.text.scrollWidth > el.text.clientWidth) el.text.classList.add("tail");
  }

  function setStatusSub(text: string) {
    setSubline(text);
    sublineIsStatus = true;
  }

  function setDisplay(next: DisplayState, title: string, sub?: string, expand = false) {
    pill.dataset.state = next;
    if (next === "waiting" || next === "speaking") pill.dataset.logo = "live";
    else if (next === "transcribing" || next === "cleanup" || next === "thinking") pill.dataset.logo = "calm";
    else delete pill.dataset.logo;
    expanded = expand;
    pill.classList.toggle("expanded", expand);
    el.status.textContent = say(title);
    if (sub !== undefined) setStatusSub(say(sub));
    else if (sublineIsStatus) setSubline("");
    const mic = el.mic as HTMLButtonElement;
    if (recordingDisplay()) {
      mic.disabled = false;
      mic.removeAttribute("aria-hidden");
      mic.title = "Recording — click to stop";
    } else {
      mic.disabled = true;
      mic.setAttribute("aria-hidden", "true");
      mic.title = "";
    }
  }

  function showWaiting() {
    const sub =
      pendingQuestion ??
      (selectionEdit ? "Say how to change the highlighted text" : "Start speaking, or press your shortcut to finish");
    setDisplay("waiting", listeningTitle(), sub);
  }

  function showPreviewHint() {
    setStatusSub(previewOn ? "Live preview starts with your next dictation" : "Live preview off");
    el.text.classList.add("preview-hint");
  }

  // ---- Done timer
  let doneTimer: ReturnType<typeof setTimeout> | null = null;
  function cancelDone() {
    if (doneTimer !== null) clearTimeout(doneTimer);
    doneTimer = null;
  }
  function armDone(ms: number) {
    cancelDone();
    doneTimer = setTimeout(() => {
      doneTimer = null;
      bridge.emit("overlay-done").catch(() => {});
    }, ms);
  }

  // ---- Elapsed ticker
  let tickStart = 0;
  let tickTimer: ReturnType<typeof setInterval> | null = null;
  let elapsedMs = 0;
  function startTicker() {
    stopTicker();
    tickStart = now();
    elapsedMs = 0;
    el.duration.textContent = "0:00";
    tickTimer = setInterval(() => {
      el.duration.textContent = formatElapsed(now() - tickStart);
    }, TICK_MS);
  }
  function stopTicker() {
    if (tickTimer !== null) {
      clearInterval(tickTimer);
      tickTimer = null;
      elapsedMs = now() - tickStart;
    }
  }

  // ---- Live preview
  function refreshToggle() {
    el.preview.setAttribute("aria-pressed", previewOn ? "true" : "false");
    el.preview.title = previewOn ? "Hide the live preview" : "Show the live preview";
  }
  const previewShows = () => previewOn && previewThisDictation;

  function readPreview() {
    const asked = previewRequest;
    return bridge
      .invoke<unknown>("get_live_preview")
      .then((on) => {
        if (previewRequest === asked) previewOn = on !== false;
      })
      .catch(() => {})
      .finally(() => {
        previewThisDictation = previewOn;
        refreshToggle();
      });
  }

  function togglePreview() {
    const next = !previewOn;
    previewRequest += 1;
    previewOn = next;
    const applyShown = () => {
      refreshToggle();
      if (recordingDisplay()) {
        if (previewShows()) setSubline("");
        else showPreviewHint();
      }
    };
    applyShown();
    bridge.invoke("set_live_preview", { enabled: next }).catch(() => {
      if (previewOn === next) {
        previewOn = !next;
        applyShown();
      }
    });
  }

  // ---- Hover, menu and the lit element
  let lit: Element | null = null;
  function setLit(next: Element | null) {
    if (lit === next) return;
    lit?.classList.remove("hot");
    lit = next;
    lit?.classList.add("hot");
  }
  function closeMenu() {
    menu.hidden = true;
    el["bar-app"].setAttribute("aria-expanded", "false");
  }
  const hover = hoverIntent((shown) => {
    if (state() !== "idle") return;
    pill.classList.toggle("hover", shown);
    if (!shown) {
      closeMenu();
      setLit(null);
    }
  });

  // ---- Idle bar
  function showIdle(payload: unknown) {
    const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
    cancelDone();
    stopTicker();
    setDisplay("idle", "");
    setSubline("");
    hover.reset();
    pill.classList.remove("hover");
    closeMenu();
    const last = typeof p.last === "string" ? p.last.trim() : "";
    const text = el["bar-text"];
    if (last) {
      text.textContent = last;
      text.classList.remove("hint");
      quote.classList.add("copyable");
    } else {
      text.textContent = hotkeyHint(typeof p.hotkey === "string" ? p.hotkey : "");
      text.classList.add("hint");
      quote.classList.remove("copyable");
    }
    quote.classList.remove("copied");
    markPressed("polish", p.polish);
    markPressed("tone", p.style);
  }

  function markPressed(option: string, value: unknown) {
    menu.querySelectorAll<HTMLElement>(`.seg[data-option="${option}"] button`).forEach((b) => {
      b.setAttribute("aria-pressed", b.dataset.value === value ? "true" : "false");
    });
  }

  let copiedTimer: ReturnType<typeof setTimeout> | null = null;
  function copyLast() {
    bridge
      .invoke("bar_copy_last")
      .then(() => {
        quote.classList.add("copied");
        if (copiedTimer !== null) clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => {
          copiedTimer = null;
          quote.classList.remove("copied");
        }, COPIED_MS);
      })
      .catch(() => {});
  }

  // ---- Events from the native side
  const handlers: Record<string, (payload: unknown) => void> = {
    "recording-changed": (on) => {
      if (on === true) {
        cancelDone();
        textLanded = false;
        unwrittenKind = null;
        startTicker();
        showWaiting();
        void readPreview();
      } else {
        pill.classList.remove("command");
        el.cmdbadge.setAttribute("aria-hidden", "true");
      }
    },
    "status-changed": (status) => {
      cancelDone();
      switch (status) {
        case "listening":
          if (recordingDisplay()) el.status.textContent = listeningTitle();
          else showWaiting();
          break;
        case "transcribing":
          stopTicker();
          setDisplay("transcribing", "Transcribing…", `${formatElapsed(elapsedMs)} of speech`);
          break;
        case "beautifying":
          stopTicker();
          setDisplay("cleanup", "Tidying up…", "Removing filler words, fixing punctuation");
          break;
        case "idle":
          stopTicker();
          if (state() === "answer") {
            armDone(ANSWER_MS);
            break;
          }
          if (unwrittenKind === "clipboard") setDisplay("kept", "Not typed. It’s on your clipboard: press ⌘V.");
          else if (unwrittenKind === "history") setDisplay("kept", "Not typed. It’s under Recent in the menu bar.");
          else if (unwrittenKind === "unverified")
            setDisplay("kept", "Not confirmed. It’s under Recent too.");
          else setDisplay("done", landedTitle());
          armDone(DONE_MS);
          break;
        case "error":
          stopTicker();
          setDisplay("error", "Couldn’t finish that dictation", "Press your shortcut to try again.");
          break;
      }
    },
    // The local speech server stopped answering and is being restarted:
    // said under "Transcribing…" while the pill shows it, else nothing.
    "transcribing-notice": (payload) => {
      if (state() !== "transcribing" || typeof payload !== "string" || payload === "") return;
      setStatusSub(payload);
    },
    "selection-active": (on) => {
      selectionEdit = Boolean(on);
      if (recordingDisplay()) el.status.textContent = listeningTitle();
    },
    "provisional-transcript": (payload) => {
      if (typeof payload !== "string" || payload.trim() === "") return;
      if (state() === "waiting") setDisplay("speaking", listeningTitle());
      if (previewShows()) {
        setSubline(payload.trim(), true);
      } else if (!sublineIsStatus) {
        if (pendingQuestion) setStatusSub(pendingQuestion);
        else showPreviewHint();
      }
    },
    transcript: (payload) => {
      if (typeof payload !== "string" || payload.trim() === "") return;
      setSubline(payload.trim());
      textLanded = true;
      if (state() === "done") el.status.textContent = landedTitle();
    },
    "dictation-unwritten": (payload) => {
      // "unverified": the paste went out but nothing showed it arrive; the
      // text is kept under Recent as well.
      unwrittenKind = payload === "history" || payload === "unverified" ? payload : "clipboard";
    },
    "audio-level": (payload) => {
      const n = typeof payload === "number" && Number.isFinite(payload) ? payload : 0;
      el.mic.style.setProperty("--lvl", String(Math.min(1, Math.max(0, n))));
    },
    "assistant-status": (payload) => {
      cancelDone();
      if (payload === "thinking") setDisplay("thinking", "Thinking…");
      else if (payload === "done") setDisplay("answer", "Tovira", undefined, expanded);
    },
    "assistant-answer": (payload) => {
      setDisplay("answer", "Tovira", undefined, true);
      setSubline(typeof payload === "string" ? payload : "");
      armDone(ANSWER_MS);
    },
    "command-recording": (on) => {
      pill.classList.toggle("command", on === true);
      el.cmdbadge.setAttribute("aria-hidden", on === true ? "false" : "true");
      if (on !== true) pendingQuestion = null;
    },
    "command-status": (payload) => {
      cancelDone();
      setDisplay("cleanup", typeof payload === "string" && payload !== "" ? payload : "Working on it…");
    },
    "command-message": (payload) => {
      pendingQuestion = null;
      setDisplay("answer", "Command mode", undefined, true);
      setSubline(typeof payload === "string" ? payload : "");
      armDone(ANSWER_MS);
    },
    "command-question": (payload) => {
      const text = typeof payload === "string" ? payload : "";
      pendingQuestion = text;
      cancelDone();
      setDisplay("answer", "Tovira asks", undefined, true);
      setSubline(text);
    },
    "overlay-idle": (payload) => showIdle(payload),
    "overlay-direction": (payload) => {
      const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
      doc.body.classList.toggle("down", p.down === true);
      doc.body.classList.toggle("left", p.side === "left");
      doc.body.classList.toggle("right", p.side === "right");
    },
    "overlay-hover": (on) => {
      if (state() !== "idle") return;
      if (on === true) hover.enter();
      else hover.leave();
    },
    "overlay-pointer": (payload) => {
      if (!Array.isArray(payload) || payload.length < 2) return;
      const [x, y] = payload as number[];
      const at = typeof doc.elementFromPoint === "function" ? doc.elementFromPoint(x, y) : null;
      setLit(at?.closest(LIT_SELECTOR) ?? null);
    },
  };

  function landedTitle() {
    if (!textLanded) return "Done";
    return selectionEdit ? "Selection replaced" : "Pasted at cursor";
  }

  // ---- Clicks
  let swallowNextClick = false;
  doc.addEventListener(
    "click",
    (e) => {
      if (!swallowNextClick) return;
      swallowNextClick = false;
      e.stopPropagation();
      e.preventDefault();
    },
    true,
  );
  el.mic.addEventListener("click", () => {
    if (recordingDisplay()) bridge.invoke("stop_recording").catch(() => {});
  });
  el.preview.addEventListener("click", (e) => {
    e.stopPropagation();
    togglePreview();
  });
  pill.addEventListener("click", (e) => {
    const target = e.target as Element | null;
    if (state() === "idle") {
      if (target?.closest("#bar-quote.copyable")) copyLast();
      else bridge.invoke("bar_toggle").catch(() => {});
    } else if (recordingDisplay()) {
      if (!target?.closest("#mic, #preview")) bridge.invoke("bar_toggle").catch(() => {});
    }
  });
  el["bar-app"].addEventListener("click", (e) => {
    e.stopPropagation();
    menu.hidden = !menu.hidden;
    el["bar-app"].setAttribute("aria-expanded", menu.hidden ? "false" : "true");
  });
  menu.addEventListener("click", (e) => {
    const button = (e.target as Element | null)?.closest("button");
    if (!button) return;
    const group = button.closest<HTMLElement>(".seg");
    if (group && button.dataset.value !== undefined) {
      const option = group.dataset.option ?? "";
      const value = button.dataset.value;
      bridge
        .invoke("bar_menu", { action: option, value })
        .then(() => markPressed(option, value))
        .catch(() => {});
      return;
    }
    closeMenu();
    const action = button.dataset.action;
    if (action === "settings") bridge.invoke("bar_open_settings").catch(() => {});
    else if (action) bridge.invoke("bar_menu", { action }).catch(() => {});
  });

  // ---- Dragging the idle bar
  let drag: { id: number; sx: number; sy: number; x: number; y: number; dragging: boolean } | null = null;
  const report = (phase: string, x: number, y: number) => {
    bridge.invoke("bar_drag", { phase, x, y }).catch(() => {});
  };
  pill.addEventListener("pointerdown", (e) => {
    if (state() !== "idle" || e.button !== 0) return;
    drag = { id: e.pointerId, sx: e.screenX, sy: e.screenY, x: e.screenX, y: e.screenY, dragging: false };
  });
  pill.addEventListener("pointermove", (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag.x = e.screenX;
    drag.y = e.screenY;
    if (!drag.dragging) {
      if (Math.hypot(drag.x - drag.sx, drag.y - drag.sy) <= DRAG_SLOP_PX) return;
      drag.dragging = true;
      try {
        pill.setPointerCapture(e.pointerId);
      } catch {
        // capture is a nicety; the drag works without it
      }
      hover.reset();
      pill.classList.remove("hover");
      closeMenu();
      report("start", drag.sx, drag.sy);
    }
    report("move", drag.x, drag.y);
  });
  const endDrag = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    if (drag.dragging) {
      report("end", drag.x, drag.y);
      swallowNextClick = true;
    }
    drag = null;
  };
  pill.addEventListener("pointerup", endDrag);
  pill.addEventListener("pointercancel", endDrag);

  // ---- Size report
  let lastKey: string | null = null;
  function reportSize() {
    const win = doc.defaultView;
    const style = win ? win.getComputedStyle(doc.body) : null;
    const pad = style ? (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0) : 0;
    const idle = state() === "idle";
    const hovered = idle && pill.classList.contains("hover");
    const pillBox = pill.getBoundingClientRect();
    const menuCounts = hovered && !menu.hidden;
    const menuBox = menuCounts ? menu.getBoundingClientRect() : null;
    const height = Math.ceil(pillBox.height + pad + (menuBox ? menuBox.height + 6 : 0)) + 12;
    const width = hovered ? Math.ceil(Math.max(pillBox.width, menuBox ? menuBox.width : 0)) + 24 : null;
    const key = `${height}|${width}|${win ? win.innerWidth : 0}|${idle}|${hovered}`;
    if (key === lastKey) return;
    lastKey = key;
    bridge.invoke("fit_overlay", { height, idle, hover: hovered, width }).catch(() => {
      lastKey = null;
    });
  }

  // ---- Start
  const ready: Promise<unknown>[] = [];
  for (const [event, handler] of Object.entries(handlers)) {
    const registered = bridge.listen(event, handler);
    if (event === "overlay-idle" || event === "recording-changed") ready.push(registered);
    else registered.catch(() => {});
  }
  const readySent = Promise.all(ready)
    .then(() => bridge.invoke("overlay_ready"))
    .catch(() => {});
  const previewRead = readPreview();
  const Observer = doc.defaultView?.ResizeObserver;
  if (Observer) {
    const observer = new Observer(() => reportSize());
    observer.observe(pill);
    observer.observe(menu);
  }

  return {
    /** Settles once the start-up calls went out (tests). */
    started: Promise.all([readySent, previewRead]),
    reportSize,
  };
}
