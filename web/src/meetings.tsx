// The Meetings screen: start and stop a recording, its transcript as it is
// said, each finished meeting with its labelled transcript and notes, the
// past meetings, and the voice-profile setting.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { say } from "./desktopWords";
import {
  applyMeetingSegment,
  cloudTranscript,
  elapsedText,
  emptyLive,
  formatOffset,
  GUESSED_VOICE,
  guessedVoiceNote,
  liveFromSession,
  liveLines,
  listShows,
  meetingTitle,
  notesNotice,
  noteSections,
  remoteHelp,
  startNote,
  rowChips,
  sourcesLine,
  sourceWord,
  systemAudioNote,
  type Capabilities,
  type LiveTranscript,
  type MeetingRow,
  type MeetingSession,
  type MeetingStatus,
  type SegmentEvent,
} from "./meetingsLogic";
import { userLocale } from "./locale";
import { api, errorText, useEvent, useToast, withTimeout } from "./runtime";
import { SettingsGlyph, TextButton } from "./settingsKit";
import { Button, CardRow, Chip, ConfirmDialog, Toggle } from "./ui";
import "./meetings.css";

/** How long "Start recording" waits for the voice-profile consent before recording anyway. */
export const CONSENT_WAIT_MS = 3000;

/**
 * The live transcript for the meeting being recorded: lines that came before
 * its id was known are its own; another meeting's lines make way.
 */
function followRecording(t: LiveTranscript, id: string): LiveTranscript {
  if (t.meetingId === id) return t;
  return t.meetingId === undefined ? { ...t, meetingId: id } : emptyLive(id);
}

/** Keeps only the newest answer of calls of one kind: `take()` gives a check for the call starting now. */
function useLatest() {
  const n = useRef(0);
  return useCallback(() => {
    const mine = ++n.current;
    return () => mine === n.current;
  }, []);
}

function OptionRow({ id, label, help, control }: { id: string; label: string; help: ReactNode; control: ReactNode }) {
  return (
    <div className="mtg-option">
      <div className="mtg-option-text">
        <div className="mtg-option-label" id={`${id}-label`}>
          {label}
        </div>
        <p className="mtg-quiet" id={`${id}-help`}>
          {help}
        </p>
      </div>
      {control}
    </div>
  );
}

type Consent = "loading" | "unknown" | string;

function VoiceProfileSetting({
  announced,
  confirmReset,
  onAskReset,
}: {
  announced: { state: string } | null;
  confirmReset: boolean;
  onAskReset: (open: boolean) => void;
}) {
  const toast = useToast();
  const [state, setState] = useState<Consent>("loading");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let gone = false;
    api.voiceprintConsent().then(
      (s) => !gone && setState(String(s)),
      () => !gone && setState("unknown"),
    );
    return () => {
      gone = true;
    };
  }, []);
  // The answer the consent question of "Start recording" stored.
  useEffect(() => {
    if (announced) setState(announced.state);
  }, [announced]);

  const turn = (allow: boolean) => {
    setBusy(true);
    api.voiceprintSetConsent(allow).then(
      (s) => {
        setState(String(s));
        toast(allow ? "Voice recognition is on." : "Voice recognition is off. Your voiceprint was deleted.", "success");
        setBusy(false);
      },
      (e) => {
        toast(errorText(e), "error");
        setBusy(false);
      },
    );
  };
  const reset = () => {
    onAskReset(false);
    api.voiceprintReset().then(
      (deleted) =>
        toast(deleted === true ? "Your voice profile was reset." : "There was no voice profile to reset.", "success"),
      (e) => toast(errorText(e), "error"),
    );
  };

  return (
    <section className="mtg-block" aria-labelledby="mtg-voice-head">
      <h2 className="mtg-head" id="mtg-voice-head">
        Your voice profile
      </h2>
      <OptionRow
        id="mtg-voice"
        label="Recognise my voice in meetings"
        help="Builds a voiceprint (a mathematical model of your voice, never a recording) from your dictations and meeting recordings, to label you in transcripts. A voiceprint is biometric data. Turning this off deletes it."
        control={
          <Toggle
            label="Recognise my voice in meetings"
            describedBy="mtg-voice-help"
            checked={state === "on"}
            disabled={state === "loading" || state === "unknown" || busy}
            onChange={turn}
          />
        }
      />
      {state === "unknown" && <p className="mtg-quiet">Needs a connection and a signed-in account.</p>}
      {state === "on" && (
        <TextButton tone="accent" onClick={() => onAskReset(true)}>
          Reset my voice profile
        </TextButton>
      )}
      <ConfirmDialog
        open={confirmReset}
        title="Reset your voice profile?"
        body="Tovira forgets your voiceprint now and builds a new one from your next dictations."
        confirmLabel="Reset"
        destructive
        onConfirm={reset}
        onCancel={() => onAskReset(false)}
      />
    </section>
  );
}

export interface MeetingsScreenProps {
  onBack: () => void;
  onOpenAccount: () => void;
}

export function MeetingsScreen({ onBack, onOpenAccount }: MeetingsScreenProps) {
  const toast = useToast();
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [systemAudioWanted, setSystemAudioWanted] = useState(true);
  const [status, setStatus] = useState<MeetingStatus | null>(null);
  const [rows, setRows] = useState<MeetingRow[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [session, setSession] = useState<MeetingSession | null>(null);
  const [live, setLive] = useState<LiveTranscript>(() => emptyLive());
  const [busy, setBusy] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState<MeetingRow | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [consentQuestion, setConsentQuestion] = useState<((allow: boolean) => void) | null>(null);
  const [consentAnnounced, setConsentAnnounced] = useState<{ state: string } | null>(null);
  const [confirmReset, setConfirmReset] = useState(false);
  const busyRef = useRef(false);
  const sessionRef = useRef<MeetingSession | null>(null);
  sessionRef.current = session;
  const recording = !!status?.active;
  const recordingRef = useRef(false);
  recordingRef.current = recording;

  const capsTurn = useLatest();
  const listTurn = useLatest();
  const getTurn = useLatest();

  const readCaps = useCallback(() => {
    const current = capsTurn();
    api.meetingCapabilities().then(
      (c) => current() && setCaps((c as Capabilities) ?? null),
      () => current() && setCaps(null),
    );
  }, [capsTurn]);
  const readList = useCallback(() => {
    const current = listTurn();
    api.meetingList().then(
      (r) => current() && setRows(Array.isArray(r) ? (r as MeetingRow[]) : []),
      () => current() && setRows([]),
    );
  }, [listTurn]);

  const show = useCallback((s: MeetingSession) => {
    setSession(s);
    setSelectedId(s.id);
    setLive(liveFromSession(s));
  }, []);

  useEffect(() => {
    readCaps();
    readList();
    api.meetingStatus().then(
      (s) => {
        const st = s as MeetingStatus | null;
        if (st && st.active) {
          setStatus(st);
          setLive((t) => followRecording(t, st.id));
        }
      },
      () => {},
    );
    window.addEventListener("focus", readCaps);
    return () => window.removeEventListener("focus", readCaps);
  }, [readCaps, readList]);

  useEffect(() => {
    if (!recording) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [recording]);

  useEvent<MeetingStatus>("meeting-status", (s) => {
    if (s && s.active) {
      setStatus(s);
      // A recording started elsewhere (the menu, the shortcut): its lines, not the shown meeting's.
      setLive((t) => followRecording(t, s.id));
    } else {
      setStatus(null);
      readList();
    }
  });
  useEvent<SegmentEvent>("meeting-segment", (p) => {
    if (p) setLive((t) => applyMeetingSegment(t, p));
  });
  useEvent<MeetingSession>("meeting-updated", (s) => {
    if (s && sessionRef.current && s.id === sessionRef.current.id) setSession(s);
    if (!s || !listShows(rows, s)) readList();
  });
  useEvent<MeetingSession>("meeting-finalized", (s) => {
    setStatus(null);
    readList();
    if (s) show(s);
  });

  // Escape goes back to Home unless one of the screen's dialogs is open.
  const backRef = useRef(onBack);
  backRef.current = onBack;
  const dialogOpen = deleteTarget !== null || consentQuestion !== null || confirmReset;
  const dialogRef = useRef(dialogOpen);
  dialogRef.current = dialogOpen;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (dialogRef.current || document.querySelector("dialog[open]")) return;
      backRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const start = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    let consent: unknown = null;
    try {
      consent = await withTimeout(api.voiceprintConsent(), CONSENT_WAIT_MS, "the voice-profile check");
    } catch {
      consent = null;
    }
    if (consent === "unset") {
      const allow = await new Promise<boolean>((resolve) => setConsentQuestion(() => resolve));
      setConsentQuestion(null);
      api.voiceprintSetConsent(allow).then(
        (s) => setConsentAnnounced({ state: String(s) }),
        () => {},
      );
    }
    setSelectedId(null);
    setSession(null);
    setLive(emptyLive());
    try {
      const st = (await api.meetingStart(systemAudioWanted)) as MeetingStatus;
      setStatus(st);
      // Lines heard while the start answered belong to this meeting.
      setLive((t) => followRecording(t, st.id));
      readCaps();
    } catch (e) {
      toast(errorText(e), "error");
    }
    busyRef.current = false;
    setBusy(false);
  };

  const stop = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const s = (await api.meetingStop()) as MeetingSession;
      setStatus(null);
      show(s);
      readList();
    } catch (e) {
      toast(errorText(e), "error");
    }
    busyRef.current = false;
    setBusy(false);
  };

  const open = (row: MeetingRow) => {
    const current = getTurn();
    api.meetingGet(row.id).then(
      (s) => {
        if (!current()) return;
        const m = s as MeetingSession;
        setSession(m);
        setSelectedId(m.id);
        // The recording's own lines stay on screen while it records.
        if (!recordingRef.current) setLive(liveFromSession(m));
      },
      (e) => current() && toast(errorText(e), "error"),
    );
  };

  const remove = (row: MeetingRow) => {
    setDeleteTarget(null);
    api.meetingDelete(row.id).then(
      () => {
        readList();
        if (sessionRef.current?.id === row.id) {
          setSession(null);
          setSelectedId(null);
          setLive(emptyLive());
        }
      },
      (e) => toast(errorText(e), "error"),
    );
  };

  const locale = userLocale();
  const startLine = startNote(caps, systemAudioWanted && !!caps?.systemAudio);
  const cloudLines = recording ? [] : cloudTranscript(session?.cloud);
  const lines = liveLines(live);
  const showTranscript = recording || lines.length > 0 || cloudLines.length > 0;
  const notice = session && !recording ? notesNotice(session.cloud) : null;
  const sections = session && !recording ? noteSections(session.cloud) : [];
  const showNotes = !!session && !recording && (!!notice || sections.length > 0 || session.cloud?.state === "done");
  const guessed = cloudLines.length > 0 && guessedVoiceNote(session?.cloud, cloudLines);
  const note = recording ? systemAudioNote(status) : null;

  return (
    <div className="mtg">
      <header className="mtg-top chrome">
        <button type="button" className="mtg-back" aria-label="Back" onClick={onBack}>
          <SettingsGlyph name="back" />
        </button>
        <button
          type="button"
          className="mtg-link mtg-helper"
          title={
            caps?.helperUnavailable ||
            "Opens a notes window that suggests what to say. It stays hidden when you share your screen."
          }
          disabled={!!caps?.helperUnavailable}
          onClick={() => api.helperOpen().catch((e) => toast(errorText(e), "error"))}
        >
          Meeting helper
        </button>
      </header>
      <div className="mtg-scroll">
        <div className="mtg-col">
          <h1 className="mtg-title">Meetings</h1>

          {recording && status ? (
            <section className="mtg-block" aria-label="Recording">
              <div className="mtg-live-row">
                <p className="mtg-live" role="status">
                  <span className="mtg-dot" aria-hidden="true" />
                  Recording · {elapsedText(status.startedAt, now)}
                </p>
                <Button variant="primary" busy={busy} onClick={stop}>
                  Stop and save
                </Button>
              </div>
              <p className="mtg-quiet">{sourcesLine(status)}</p>
              {status.error && (
                <p className="mtg-quiet mtg-note" role="alert">
                  {status.error}
                </p>
              )}
              {note && (
                <p className="mtg-quiet mtg-note">
                  {note.text}
                  {note.openSettings && (
                    <>
                      {" "}
                      <button
                        type="button"
                        className="mtg-link"
                        onClick={() => api.openSystemSettings("systemAudio").catch((e) => toast(errorText(e), "error"))}
                      >
                        {say("Open System Settings")}
                      </button>
                    </>
                  )}
                </p>
              )}
            </section>
          ) : (
            <section className="mtg-block" aria-labelledby="mtg-start-head">
              <h2 className="mtg-head" id="mtg-start-head">
                Start a recording
              </h2>
              <p className="mtg-lead">
                Tovira records a meeting only when you start it. You get a transcript, then notes and who said what a few
                minutes after you stop.
              </p>
              <OptionRow
                id="mtg-remote"
                label="Remote participants"
                help={remoteHelp(caps)}
                control={
                  <Toggle
                    label="Remote participants"
                    describedBy="mtg-remote-help"
                    checked={systemAudioWanted && !!caps?.systemAudio}
                    disabled={!caps?.systemAudio}
                    onChange={setSystemAudioWanted}
                  />
                }
              />
              {startLine.text && <p className="mtg-quiet">{startLine.text}</p>}
              <div className="mtg-actions">
                <Button variant="primary" busy={busy} disabled={!startLine.canStart} onClick={start}>
                  Start recording
                </Button>
              </div>
            </section>
          )}

          {!recording && session?.error && (
            <p className="mtg-quiet mtg-note" role="note">
              {session.error}
            </p>
          )}

          {showTranscript && (
            <section className="mtg-block" aria-labelledby="mtg-transcript-head">
              <h2 className="mtg-head" id="mtg-transcript-head">
                Transcript
              </h2>
              {!recording && session && <h3 className="mtg-meeting-title">{meetingTitle(session, now, locale)}</h3>}
              {cloudLines.length > 0 ? (
                <ol className="mtg-lines mtg-lines--cloud selectable">
                  {cloudLines.map((l, i) => (
                    <li key={i} className="mtg-line">
                      <span className="mtg-at">{formatOffset(l.startMs)}</span>
                      <span className="mtg-said">
                        <span className="mtg-speaker">{l.label}</span>
                        <span className="mtg-text">{l.text}</span>
                      </span>
                    </li>
                  ))}
                </ol>
              ) : lines.length === 0 ? (
                <p className="mtg-quiet">Listening… Words appear a few seconds after they’re said.</p>
              ) : (
                <ol className="mtg-lines mtg-lines--live selectable" aria-live="polite">
                  {lines.map((l) => (
                    <li key={l.key} className={`mtg-line${l.partial ? " mtg-line--partial" : ""}`}>
                      <span className="mtg-at">{formatOffset(Number.isFinite(l.startMs) ? l.startMs : 0)}</span>
                      <span className="mtg-who">{sourceWord(l.source)}</span>
                      <span className="mtg-text">{l.text}</span>
                    </li>
                  ))}
                </ol>
              )}
              {guessed && <p className="mtg-quiet">{GUESSED_VOICE}</p>}
            </section>
          )}

          {showNotes && (
            <section className="mtg-block" aria-labelledby="mtg-notes-head">
              <h2 className="mtg-head" id="mtg-notes-head">
                Notes
              </h2>
              {notice && (
                <div className="mtg-notice" role="status">
                  <p className="mtg-notice-text">
                    {notice.pulse && <span className="mtg-dot" aria-hidden="true" />}
                    {notice.text}
                    {notice.signIn && (
                      <>
                        {" "}
                        <button type="button" className="mtg-link" onClick={onOpenAccount}>
                          Sign in
                        </button>
                      </>
                    )}
                  </p>
                  {notice.hint && <p className="mtg-quiet">{notice.hint}</p>}
                </div>
              )}
              <div className="mtg-notes selectable">
                {sections.map((s) => (
                  <div key={s.title} className="mtg-section">
                    <h3 className="mtg-section-head">{s.title}</h3>
                    {s.title === "Summary" ? (
                      <p className="mtg-summary">{s.items[0]}</p>
                    ) : (
                      <ul className="mtg-bullets">
                        {s.items.map((item, i) => (
                          <li key={i}>{item}</li>
                        ))}
                      </ul>
                    )}
                  </div>
                ))}
              </div>
              {!notice && sections.length === 0 && <p className="mtg-quiet">No notes for this meeting.</p>}
            </section>
          )}

          <section className="mtg-block" aria-labelledby="mtg-past-head">
            <div className="mtg-head-row">
              <h2 className="mtg-head" id="mtg-past-head">
                Past meetings
              </h2>
              <button type="button" className="mtg-link" onClick={() => api.meetingOpenFolder().catch(() => {})}>
                {say("Show in Finder")}
              </button>
            </div>
            {rows.length === 0 ? (
              <p className="mtg-quiet">No meetings yet.</p>
            ) : (
              <div className="card-stack mtg-rows">
                {rows.map((row) => {
                  const title = meetingTitle(row, now, locale);
                  return (
                    <CardRow
                      key={row.id}
                      icon="chat"
                      title={title}
                      className={row.id === selectedId ? "card-row--active" : undefined}
                      chips={rowChips(row).map((c) => (
                        <Chip key={c.text} tone={c.tone}>
                          {c.text}
                        </Chip>
                      ))}
                      onClick={() => open(row)}
                      trailing={
                        <button
                          type="button"
                          className="mtg-link mtg-delete"
                          aria-label={`Delete ${title}`}
                          onClick={() => setDeleteTarget(row)}
                        >
                          Delete
                        </button>
                      }
                    />
                  );
                })}
              </div>
            )}
          </section>

          <VoiceProfileSetting announced={consentAnnounced} confirmReset={confirmReset} onAskReset={setConfirmReset} />
        </div>
      </div>

      <ConfirmDialog
        open={consentQuestion !== null}
        title="Recognise your voice in meetings?"
        body="To label you in transcripts, we’d build a voiceprint from your dictations and meeting recordings. A voiceprint is biometric data. You can turn this off and delete it at any time in Settings."
        confirmLabel="Allow"
        cancelLabel="Not now"
        onConfirm={() => consentQuestion?.(true)}
        onCancel={() => consentQuestion?.(false)}
      />
      <ConfirmDialog
        open={deleteTarget !== null}
        title="Delete this meeting?"
        body={
          deleteTarget
            ? `\u201C${meetingTitle(deleteTarget, now, locale)}\u201D, its recording, transcript and notes will be deleted.`
            : ""
        }
        confirmLabel="Delete"
        destructive
        onConfirm={() => deleteTarget && remove(deleteTarget)}
        onCancel={() => setDeleteTarget(null)}
      />
    </div>
  );
}
