// The meeting helper window's page: the mic switch, the user's notes for the
// meeting, the suggestions the native side finds while it listens, and the
// compact one-line tab. The window, the listener and the platform requests
// are the native side's; this page shows their state and sends the user's
// actions.
import { StrictMode, useCallback, useEffect, useRef, useState, type ChangeEvent, type MouseEvent } from "react";
import { createRoot } from "react-dom/client";
import "./base.css";
import "./helper.css";
import { Icon } from "./icons";
import { initTheme, invoke, listen, type UnlistenFn } from "./theme";
import {
  compactText,
  emptyText,
  freshSession,
  kindLabel,
  loadSession,
  mergeSuggestions,
  mergeTopic,
  MIC_FAILED,
  statusLine,
  storeSession,
  suggestionsOf,
  type HelperError,
  type SessionRecord,
  type Suggestion,
} from "./helperLogic";

export interface MicState {
  listening: boolean;
  systemAudio: boolean;
}

/** The commands this page calls. */
export const helperApi = {
  availability: () => invoke<{ suggestions: boolean; reason: string | null }>("helper_availability"),
  state: () => invoke<{ listening: boolean; systemAudio: boolean; compact: boolean }>("helper_state"),
  mic: (on: boolean, sessionId: string, notes: string) => invoke<MicState>("helper_mic", { on, sessionId, notes }),
  notes: (sessionId: string, notes: string) => invoke<void>("helper_notes", { sessionId, notes }),
  compact: (compact: boolean) => invoke<void>("helper_compact", { compact }),
  close: () => invoke<void>("helper_close"),
  copy: (text: string) => invoke<void>("helper_copy", { text }),
  retry: () => invoke<void>("helper_retry"),
};

/** Moves the window with the pointer; the framework's window operation. */
const START_DRAGGING = "plugin:window|start_dragging";

export const NOTES_DELAY_MS = 600;
export const COPIED_MS = 1500;

interface HelperState {
  available: boolean;
  listening: boolean;
  systemAudio: boolean;
  suggestions: Suggestion[];
  topic: string;
  error: HelperError | null;
}

const initialState: HelperState = {
  available: true,
  listening: false,
  systemAudio: false,
  suggestions: [],
  topic: "",
  error: null,
};

const ignore = () => {};
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

export function Helper() {
  const [state, setState] = useState<HelperState>(initialState);
  const [compact, setCompact] = useState(false);
  const [session, setSession] = useState<SessionRecord>(loadSession);
  const [notes, setNotes] = useState(() => session.notes);
  const [copiedId, setCopiedId] = useState<string | null>(null);

  const sessionRef = useRef(session);
  const notesTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(false);
  const micBusy = useRef(false);

  const patch = (p: Partial<HelperState>) => setState((s) => ({ ...s, ...p }));

  useEffect(() => {
    mounted.current = true;
    let live = true;
    helperApi
      .availability()
      .then((a) => {
        if (live && isObject(a)) patch({ available: a.suggestions === true });
      })
      .catch(ignore);
    helperApi
      .state()
      .then((s) => {
        if (!live || !isObject(s)) return;
        patch({ listening: s.listening === true, systemAudio: s.systemAudio === true });
        setCompact(s.compact === true);
      })
      .catch(ignore);

    const handlers: Record<string, (payload: unknown) => void> = {
      "helper-listening": (p) => {
        if (!isObject(p)) return;
        setState((s) => ({
          ...s,
          listening: p.listening === true,
          systemAudio: p.systemAudio === true,
          error:
            typeof p.error === "string" && p.error.trim() !== "" ? { kind: "failed", message: p.error } : s.error,
        }));
      },
      "helper-suggestions": (p) => {
        if (!isObject(p)) return;
        const incoming = suggestionsOf(p.suggestions);
        setState((s) => ({
          ...s,
          suggestions: mergeSuggestions(s.suggestions, incoming),
          topic: mergeTopic(s.topic, p.topic),
          error: null,
        }));
      },
      "helper-error": (p) => {
        if (isObject(p) && typeof p.kind === "string")
          patch({ error: { kind: p.kind, message: typeof p.message === "string" ? p.message : "" } });
      },
      "helper-compact": (p) => {
        if (typeof p === "boolean") setCompact(p);
      },
      "helper-availability": (p) => {
        if (isObject(p) && typeof p.suggestions === "boolean") patch({ available: p.suggestions });
      },
    };
    const unlisteners: UnlistenFn[] = [];
    for (const [name, handle] of Object.entries(handlers)) {
      listen(name, (e) => handle(e.payload))
        .then((off) => {
          // A subscription that completes after unmount is undone at once.
          if (live) unlisteners.push(off);
          else off().catch(ignore);
        })
        .catch(ignore);
    }

    return () => {
      live = false;
      mounted.current = false;
      for (const off of unlisteners.splice(0)) off().catch(ignore);
      if (notesTimer.current) clearTimeout(notesTimer.current);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      notesTimer.current = null;
      copiedTimer.current = null;
    };
  }, []);

  const setCompactTo = useCallback((value: boolean) => {
    helperApi
      .compact(value)
      .then(() => {
        if (mounted.current) setCompact(value);
      })
      .catch(ignore);
  }, []);

  // Escape compacts the normal layout from anywhere in the page.
  useEffect(() => {
    if (compact) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.isComposing) setCompactTo(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [compact, setCompactTo]);

  const toggleMic = () => {
    if (micBusy.current) return;
    micBusy.current = true;
    helperApi
      .mic(!state.listening, sessionRef.current.id, notes)
      .then((r) => {
        if (mounted.current)
          patch({ listening: isObject(r) && r.listening === true, systemAudio: isObject(r) && r.systemAudio === true, error: null });
      })
      .catch(() => {
        if (mounted.current) patch({ error: { kind: "failed", message: MIC_FAILED } });
      })
      .finally(() => {
        micBusy.current = false;
      });
  };

  const takeSession = (record: SessionRecord) => {
    sessionRef.current = record;
    setSession(record);
    storeSession(record);
  };

  const changeNotes = (e: ChangeEvent<HTMLTextAreaElement>) => {
    const text = e.target.value;
    setNotes(text);
    const record = { id: sessionRef.current.id, notes: text, usedAt: Date.now() };
    takeSession(record);
    if (notesTimer.current) clearTimeout(notesTimer.current);
    notesTimer.current = setTimeout(() => {
      notesTimer.current = null;
      helperApi.notes(record.id, text).catch(ignore);
    }, NOTES_DELAY_MS);
  };

  const newMeeting = () => {
    // Notes still waiting to go out belong to the old session: once the new
    // id has been sent they must not follow it.
    if (notesTimer.current) clearTimeout(notesTimer.current);
    notesTimer.current = null;
    const record = freshSession();
    takeSession(record);
    setNotes("");
    patch({ suggestions: [], topic: "", error: null });
    helperApi.notes(record.id, "").catch(ignore);
  };

  const copy = (s: Suggestion) => {
    helperApi
      .copy(s.text)
      .then(() => {
        if (!mounted.current) return;
        setCopiedId(s.id);
        if (copiedTimer.current) clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => {
          copiedTimer.current = null;
          setCopiedId((c) => (c === s.id ? null : c));
        }, COPIED_MS);
      })
      .catch(ignore);
  };

  const retry = () => {
    patch({ error: null });
    helperApi.retry().catch(ignore);
  };

  const startDrag = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || !(e.target as Element).hasAttribute("data-drag-region")) return;
    invoke(START_DRAGGING).catch(ignore);
  };

  const { available, listening, systemAudio, suggestions, topic, error } = state;

  if (compact) {
    return (
      <button type="button" className="hp-tab" aria-label="Expand the meeting helper" onClick={() => setCompactTo(false)}>
        <span className="hp-dot" data-on={listening ? "true" : "false"} />
        <span className="hp-tab-text">{compactText(suggestions, listening)}</span>
      </button>
    );
  }

  const status = statusLine({ available, listening, systemAudio, error });
  // Ids come from the platform; two alike must not confuse React's keys.
  const seen = new Set<string>();
  const keys = suggestions.map((s, i) => {
    const k = seen.has(s.id) ? `${s.id}#${i}` : s.id;
    seen.add(s.id);
    return k;
  });
  const micLabel = listening ? "Turn the mic off" : "Turn the mic on";

  return (
    <div className="hp">
      <header className="hp-head" data-drag-region="" onMouseDown={startDrag}>
        <h1 className="hp-title" data-drag-region="">
          Meeting helper
        </h1>
        {listening && (
          <span className="hp-live" role="status">
            <span className="hp-rec" aria-hidden="true" />
            Mic on
          </span>
        )}
        <button
          type="button"
          className={listening ? "hp-btn hp-mic hp-mic--on" : "hp-btn hp-mic"}
          aria-pressed={listening}
          title={micLabel}
          aria-label={micLabel}
          disabled={!available}
          onClick={toggleMic}
        >
          <Icon name="mic" />
        </button>
        <button type="button" className="hp-btn" title="Compact" aria-label="Compact" onClick={() => setCompactTo(true)}>
          <Icon name="minus" />
        </button>
        <button
          type="button"
          className="hp-btn"
          title="Close"
          aria-label="Close"
          onClick={() => {
            helperApi.close().catch(ignore);
          }}
        >
          <Icon name="close" />
        </button>
      </header>

      <div className="hp-row">
        <h2 className="hp-h2" id="hp-notes-label">
          Notes
        </h2>
        <button type="button" className="hp-link" onClick={newMeeting}>
          New meeting
        </button>
      </div>
      <textarea
        className="hp-notes"
        aria-labelledby="hp-notes-label"
        placeholder="Agenda, goals, key points…"
        value={notes}
        onChange={changeNotes}
      />

      <section className="hp-sugs" aria-label="Suggestions">
        <h2 className="hp-h2">Suggestions</h2>
        {topic !== "" && <p className="hp-topic">{topic}</p>}
        {available &&
          (suggestions.length === 0 ? (
            <p className="hp-empty">{emptyText(listening)}</p>
          ) : (
            <div className="hp-list">
              {suggestions.map((s, i) => (
                <button type="button" key={keys[i]} className="hp-sg" title="Click to copy" onClick={() => copy(s)}>
                  <span className="hp-kind" data-kind={s.kind}>
                    {kindLabel(s.kind)}
                  </span>
                  <span className="hp-text">{s.text}</span>
                  {copiedId === s.id && (
                    <span className="hp-copied" role="status">
                      Copied
                    </span>
                  )}
                </button>
              ))}
            </div>
          ))}
      </section>

      <footer className="hp-status" role="status">
        <span className="hp-status-text">{status.text}</span>
        {status.retry && (
          <button type="button" className="hp-link" onClick={retry}>
            Retry
          </button>
        )}
      </footer>
    </div>
  );
}

const rootElement = typeof document !== "undefined" ? document.getElementById("root") : null;
if (rootElement) {
  initTheme();
  createRoot(rootElement).render(
    <StrictMode>
      <Helper />
    </StrictMode>,
  );
}
