// The Meetings screen's rules that need no React: the live transcript, the
// cloud transcript with its speakers, the notes, the titles and times, and
// the texts of the rows and notices.
import { say } from "./desktopWords";
import { usableLocale } from "./locale";

export type Source = "mic" | "system";

export interface SessionSources {
  mic: boolean;
  system: boolean;
  systemReason?: string | null;
  micReason?: string | null;
}

export interface MeetingStatus {
  id: string;
  title: string;
  startedAt: string;
  active: boolean;
  sources: SessionSources;
  segmentCount: number;
  droppedFrames: number;
  error?: string | null;
}

export interface MeetingSegment {
  seq: number;
  source: Source | string;
  startMs: number;
  endMs: number;
  text: string;
}

export interface CloudLine {
  source: Source | string;
  speaker?: string;
  label?: string;
  role?: string | null;
  startMs: number;
  endMs: number;
  text: string;
}

export interface CloudSpeaker {
  id: string;
  source?: Source | string;
  label?: string;
  role?: string | null;
  talkS?: number;
}

export interface PrimarySpeaker {
  speaker?: string | null;
  label?: string | null;
  method?: string | null;
}

export interface ActionItem {
  task: string;
  owner?: string | null;
  due?: string | null;
}

export interface MeetingNotes {
  summary?: string;
  keyPoints?: string[];
  decisions?: string[];
  actionItems?: ActionItem[];
  openQuestions?: string[];
}

export type CloudState =
  | "uploading"
  | "processing"
  | "done"
  | "failed"
  | "signedOut"
  | "verifyEmail"
  | "unavailable"
  | "empty";

export interface CloudMeeting {
  state: CloudState | string;
  uploaded?: number;
  total?: number;
  meetingId?: string;
  stage?: string;
  error?: string | null;
  transcript?: CloudLine[];
  speakers?: CloudSpeaker[];
  primarySpeaker?: PrimarySpeaker | null;
  notes?: MeetingNotes | null;
  notesError?: string | null;
}

export interface MeetingSession {
  id: string;
  title: string;
  startedAt: string;
  endedAt?: string | null;
  status: "running" | "finalized" | string;
  sources?: SessionSources;
  segments: MeetingSegment[];
  summary?: string | null;
  summaryError?: string | null;
  error?: string | null;
  droppedFrames?: number;
  cloud?: CloudMeeting | null;
}

export interface MeetingRow {
  id: string;
  title: string;
  startedAt: string;
  endedAt?: string | null;
  status: "running" | "finalized" | string;
  segmentCount: number;
  mic: boolean;
  system: boolean;
  hasSummary?: boolean;
  cloudState?: CloudState | string | null;
}

export interface Capabilities {
  platform?: string;
  microphone: boolean;
  systemAudio: boolean;
  systemAudioReason?: string | null;
  systemAudioPermission: boolean;
  /** Why the meeting helper cannot open on this desktop; null or absent where it can. */
  helperUnavailable?: string | null;
}

// ---- Live transcript ----------------------------------------------------------

export interface FinalLine {
  seq: number;
  source: string;
  startMs: number;
  endMs: number;
  text: string;
}

export interface LiveTranscript {
  meetingId?: string;
  finals: FinalLine[];
  partials: Record<string, string>;
  partialStarts: Record<string, number>;
}

export interface SegmentEvent {
  id?: string | null;
  source: string;
  kind: string;
  startMs?: number | null;
  endMs?: number | null;
  text?: string | null;
  seq?: number | null;
}

export function emptyLive(meetingId?: string): LiveTranscript {
  return { meetingId, finals: [], partials: {}, partialStarts: {} };
}

const byStart = (a: FinalLine, b: FinalLine) => a.startMs - b.startMs || a.seq - b.seq;

/** The live transcript of an opened or just finished meeting: its segments, no partials. */
export function liveFromSession(session: Pick<MeetingSession, "id" | "segments">): LiveTranscript {
  const finals = (Array.isArray(session.segments) ? session.segments : []).map((s) => ({
    seq: Number(s.seq) || 0,
    source: String(s.source),
    startMs: Number(s.startMs) || 0,
    endMs: Number(s.endMs) || 0,
    text: String(s.text ?? ""),
  }));
  return { meetingId: session.id, finals: finals.sort(byStart), partials: {}, partialStarts: {} };
}

/**
 * A text as two lines are compared: lower case, only letters, digits and
 * white space, the words joined by single spaces.
 */
export function normaliseText(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, "")
    .split(/\s+/u)
    .filter(Boolean)
    .join(" ");
}

function without<V>(record: Record<string, V>, key: string): Record<string, V> {
  if (!(key in record)) return record;
  const next = { ...record };
  delete next[key];
  return next;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The transcript with one "meeting-segment" payload applied (a new value; the old one is kept as it was). */
export function applyMeetingSegment(t: LiveTranscript, p: SegmentEvent): LiveTranscript {
  if (p.id && t.meetingId && p.id !== t.meetingId) return t;
  const source = String(p.source);
  const text = String(p.text ?? "").trim();
  if (p.kind === "partial") {
    if (!text) return { ...t, partials: without(t.partials, source), partialStarts: without(t.partialStarts, source) };
    return {
      ...t,
      partials: { ...t.partials, [source]: text },
      partialStarts: finite(p.startMs) ? { ...t.partialStarts, [source]: p.startMs } : t.partialStarts,
    };
  }
  const dropped = { ...t, partials: without(t.partials, source), partialStarts: without(t.partialStarts, source) };
  if (!text) return dropped;
  const start = finite(p.startMs) ? p.startMs : 0;
  const end = finite(p.endMs) ? p.endMs : start;
  const last = t.finals[t.finals.length - 1];
  if (last && last.source === source && normaliseText(last.text) === normaliseText(text)) return dropped;
  const seq = finite(p.seq) ? p.seq : last ? last.seq + 1 : 0;
  const finals = [...t.finals, { seq, source, startMs: start, endMs: end, text }].sort(byStart);
  return { ...dropped, finals };
}

export interface LiveLine {
  key: string;
  source: string;
  startMs: number;
  text: string;
  partial: boolean;
}

/** The lines shown while recording: the finals, then each source's text in progress at its start. */
export function liveLines(t: LiveTranscript): LiveLine[] {
  const lines: LiveLine[] = t.finals.map((f) => ({
    key: `f-${f.seq}-${f.source}-${f.startMs}`,
    source: f.source,
    startMs: f.startMs,
    text: f.text,
    partial: false,
  }));
  for (const [source, text] of Object.entries(t.partials)) {
    if (!text.trim()) continue;
    const start = t.partialStarts[source];
    lines.push({ key: `p-${source}`, source, startMs: finite(start) ? start : Infinity, text, partial: true });
  }
  // Array sorting is stable: equal starts keep the order above.
  return lines.sort((a, b) => (a.startMs === b.startMs ? 0 : a.startMs < b.startMs ? -1 : 1));
}

/** The word a live line shows for its side. */
export function sourceWord(source: string): string {
  return source === "mic" ? "You" : "Others in the call";
}

// ---- Cloud transcript and speakers ------------------------------------------

const STOP_WORDS = new Set(
  (
    "a an the and or but so of to in on at for is are was were be been it its that this these those i you we they " +
    "he she me us them my your our their as with if than then there here just like um uh yeah okay ok"
  ).split(" "),
);

/** The words of a line that carry its content (short and common words left out), lower case, repeats kept. */
export function contentWords(text: string): string[] {
  return text
    .split(/[^\p{L}\p{N}]+/u)
    .map((w) => w.toLowerCase())
    .filter((w) => [...w].length >= 2 && !STOP_WORDS.has(w));
}

interface Timed {
  endMs: number;
  text: string;
}

/** Whether a microphone line only repeats what a system line said (a speaker heard by the microphone). */
export function isEchoedMicLine(mic: Timed, systems: Timed[]): boolean {
  const words = contentWords(mic.text);
  if (words.length < 4) return false;
  return systems.some((s) => {
    if (s.endMs < mic.endMs - 8000 || s.endMs > mic.endMs + 3000) return false;
    const theirs = new Set(contentWords(s.text));
    if (theirs.size === 0) return false;
    const shared = words.filter((w) => theirs.has(w)).length;
    return shared >= 0.7 * words.length;
  });
}

const sortedByStart = <T extends { startMs: number }>(lines: T[]) =>
  lines
    .map((l, i) => [l, i] as const)
    .sort((a, b) => (Number(a[0].startMs) || 0) - (Number(b[0].startMs) || 0) || a[1] - b[1])
    .map(([l]) => l);

function keptLines(cloud: CloudMeeting): CloudLine[] {
  const lines = (Array.isArray(cloud.transcript) ? cloud.transcript : []).filter((l) => String(l.text ?? "").trim());
  const systems = lines.filter((l) => l.source === "system");
  return lines.filter((l) => l.source !== "mic" || !isEchoedMicLine(l, systems));
}

/** The page's label for each of the platform's speaker ids. */
export function speakerLabels(
  lines: CloudLine[],
  speakers: CloudSpeaker[] = [],
  primary: PrimarySpeaker | null | undefined = null,
): Map<string, string> {
  const order: string[] = [];
  const local = new Map<string, boolean>();
  const meet = (id: string | undefined, role: string | null | undefined, source: string | undefined) => {
    if (!id || local.has(id)) return;
    local.set(id, role ? role === "local" : source === "mic");
    order.push(id);
  };
  for (const l of sortedByStart(lines)) meet(l.speaker, l.role, l.source);
  for (const s of speakers) meet(s.id, s.role, s.source);

  const locals = order.filter((id) => local.get(id));
  const others = order.filter((id) => !local.get(id));
  let own: string | undefined;
  if (primary?.speaker && local.get(primary.speaker)) own = primary.speaker;
  else if (locals.length === 1) own = locals[0];

  const labels = new Map<string, string>();
  if (own) labels.set(own, "You");
  const withYou = locals.filter((id) => id !== own);
  withYou.forEach((id, i) => labels.set(id, withYou.length === 1 ? "Someone with you" : `Person ${i + 1} with you`));
  others.forEach((id, i) => labels.set(id, others.length === 1 ? "Others in the call" : `Person ${i + 1} in the call`));
  return labels;
}

export interface CloudTranscriptLine {
  label: string;
  source: string;
  startMs: number;
  text: string;
}

function labelsOf(cloud: CloudMeeting, kept: CloudLine[]): Map<string, string> {
  return speakerLabels(kept, Array.isArray(cloud.speakers) ? cloud.speakers : [], cloud.primarySpeaker);
}

/** The platform's transcript as shown: echoes dropped, speakers labelled, by start. Empty unless done. */
export function cloudTranscript(cloud: CloudMeeting | null | undefined): CloudTranscriptLine[] {
  if (!cloud || cloud.state !== "done") return [];
  const kept = keptLines(cloud);
  const labels = labelsOf(cloud, kept);
  return sortedByStart(
    kept.map((l) => ({
      label: (l.speaker && labels.get(l.speaker)) || sourceWord(String(l.source)),
      source: String(l.source),
      startMs: Number(l.startMs) || 0,
      text: String(l.text).trim(),
    })),
  );
}

/** Whether to say that the user's voice was guessed rather than recognised. */
export function guessedVoiceNote(cloud: CloudMeeting | null | undefined, lines: CloudTranscriptLine[]): boolean {
  if (!cloud || cloud.state !== "done") return false;
  const p = cloud.primarySpeaker;
  if (!p || !p.speaker) return false;
  if (p.method === "match" || p.method === "single") return false;
  return lines.some((l) => l.label === "You");
}

export const GUESSED_VOICE = "Tovira guessed which voice is yours.";

// ---- Notes --------------------------------------------------------------------

export interface NoteSection {
  title: string;
  items: string[];
}

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => !blank(x)) : []);

/** The notes in their sections, in order; empty sections left out. */
export function noteSections(cloud: CloudMeeting | null | undefined): NoteSection[] {
  const notes = cloud?.notes;
  if (!cloud || !notes) return [];
  const kept = keptLines(cloud);
  const labels = labelsOf(cloud, kept);
  const names = new Map<string, string>();
  for (const l of Array.isArray(cloud.transcript) ? cloud.transcript : [])
    if (l.label && l.speaker && labels.has(l.speaker)) names.set(l.label, labels.get(l.speaker)!);
  for (const s of Array.isArray(cloud.speakers) ? cloud.speakers : [])
    if (s.label && s.id && labels.has(s.id)) names.set(s.label, labels.get(s.id)!);

  const actions = (Array.isArray(notes.actionItems) ? notes.actionItems : [])
    .filter((a) => a && !blank(a.task))
    .map((a) => {
      const owner = blank(a.owner) ? null : (names.get(a.owner!) ?? a.owner!);
      const due = blank(a.due) ? null : a.due!;
      const extra = [owner, due].filter((x): x is string => !!x);
      return extra.length ? `${a.task} (${extra.join(", ")})` : a.task;
    });
  const sections: NoteSection[] = [
    { title: "Summary", items: blank(notes.summary) ? [] : [notes.summary!.trim()] },
    { title: "Key points", items: strings(notes.keyPoints) },
    { title: "Decisions", items: strings(notes.decisions) },
    { title: "Action items", items: actions },
    { title: "Open questions", items: strings(notes.openQuestions) },
  ];
  return sections.filter((s) => s.items.length > 0);
}

export interface NotesNotice {
  text: string;
  pulse?: boolean;
  hint?: string;
  signIn?: boolean;
}

/** The upload's error when an answer of the platform was past the app's cap (then "(cause)"). */
const ANSWER_TOO_LARGE = "Tovira’s answer was too large to read.";

/** Why an upload that failed waits: a connection, or an answer it could not read. */
function uploadWait(error: string): string {
  if (error.startsWith(ANSWER_TOO_LARGE)) return say(`${ANSWER_TOO_LARGE} The recording is saved on this Mac.`);
  return say("Waiting for a connection. The recording is saved on this Mac.");
}

/** What the notes block says about the platform's work on a meeting; null when nothing. */
export function notesNotice(cloud: CloudMeeting | null | undefined): NotesNotice | null {
  switch (cloud?.state) {
    case "uploading":
    case "processing":
      return {
        text: "Preparing your notes…",
        pulse: true,
        hint: cloud.state === "uploading" && !blank(cloud.error) ? uploadWait(cloud.error!) : "This takes 2–3 minutes.",
      };
    case "signedOut":
      return { text: "Sign in to get notes and speaker labels.", signIn: true };
    case "verifyEmail":
      return { text: "Verify your email to get notes and speaker labels." };
    case "unavailable":
      return { text: "Notes aren’t available right now. Tovira will try again." };
    case "failed":
      return { text: "Notes couldn’t be prepared for this meeting.", hint: say("The recording is saved on this Mac.") };
  }
  return null;
}

/** The chip of a past meeting's notes, or null. */
export function notesChip(state: string | null | undefined): string | null {
  if (state === "uploading" || state === "processing") return "preparing notes";
  if (state === "done") return "notes";
  if (state === "failed") return "no notes";
  return null;
}

export interface RowChip {
  text: string;
  tone: "accent" | "neutral" | "success" | "warn";
}

/** A past meeting's chips: its state or length, system audio, its notes. */
export function rowChips(row: MeetingRow): RowChip[] {
  const chips: RowChip[] = [];
  if (row.status === "running") chips.push({ text: "recording", tone: "neutral" });
  else chips.push({ text: `${row.segmentCount} ${row.segmentCount === 1 ? "line" : "lines"}`, tone: "neutral" });
  if (row.system) chips.push({ text: "With system audio", tone: "neutral" });
  const notes = notesChip(row.cloudState);
  if (notes) chips.push({ text: notes, tone: notes === "notes" ? "success" : notes === "no notes" ? "warn" : "neutral" });
  return chips;
}

/**
 * Whether the list already shows a changed meeting as it now stands: its row
 * has the same title, start, state, line count, system audio and cloud state.
 * The page lists again only when it does not (a list also asks the platform
 * again for the meetings it refused, which then change again).
 */
export function listShows(rows: MeetingRow[], s: MeetingSession): boolean {
  const row = rows.find((r) => r.id === s.id);
  if (!row) return false;
  return (
    row.title === s.title &&
    row.startedAt === s.startedAt &&
    row.status === s.status &&
    row.segmentCount === (s.segments?.length ?? 0) &&
    row.system === !!s.sources?.system &&
    (row.cloudState ?? null) === (s.cloud?.state ?? null)
  );
}

// ---- Titles and times ---------------------------------------------------------

/**
 * A local time as the session file writes it ("2026-03-04T09:05:00", no
 * zone), in ms since the epoch; NaN when it does not parse. A time with a
 * zone is read with it.
 */
export function parseLocalTime(text: string | null | undefined): number {
  if (typeof text !== "string") return NaN;
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?$/.exec(text.trim());
  if (!m) return /[zZ]|[+-]\d{2}:?\d{2}$/.test(text) ? Date.parse(text) : NaN;
  const [y, mo, d, h, mi, s, frac] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? "0", m[7] ?? "0"];
  const date = new Date(+y, +mo - 1, +d, +h, +mi, +s, Math.floor(Number(`0.${frac}`) * 1000));
  // Out-of-range parts (month 13, day 32) would roll over: not a time.
  if (date.getMonth() !== +mo - 1 || date.getDate() !== +d || date.getHours() !== +h) return NaN;
  return date.getTime();
}

const DEFAULT_TITLE = /^Meeting — \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/;
export const RECENT_MS = 518_400_000;

/** A meeting's title: the user's own, or the default one as a day and a time in the user's locale. */
export function meetingTitle(
  m: { title?: string | null; startedAt?: string | null },
  now: number,
  locale?: string,
): string {
  const title = String(m.title ?? "");
  if (!DEFAULT_TITLE.test(title.trim())) return title;
  const start = parseLocalTime(m.startedAt);
  if (Number.isNaN(start)) return "Meeting";
  const date = new Date(start);
  locale = usableLocale(locale);
  const age = now - start;
  const day =
    age >= 0 && age < RECENT_MS
      ? date.toLocaleDateString(locale, { weekday: "long" })
      : date.toLocaleDateString(locale, { weekday: "short", day: "numeric", month: "short", year: "numeric" });
  const time = date.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  return `Meeting · ${day}, ${time}`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** An offset into a meeting: 00:07, 59:59, 1:00:00. */
export function formatOffset(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The time recorded so far, from the status's start; "00:00" when it does not parse. */
export function elapsedText(startedAt: string | null | undefined, now: number): string {
  const start = parseLocalTime(startedAt);
  return Number.isNaN(start) ? "00:00" : formatOffset(now - start);
}

// ---- Recording and start texts ------------------------------------------------

/** "Microphone on · System audio off", and the frames lost when there are any. */
export function sourcesLine(status: Pick<MeetingStatus, "sources" | "droppedFrames">): string {
  const on = (v: boolean | undefined) => (v ? "on" : "off");
  let line = `Microphone ${on(status.sources?.mic)} · System audio ${on(status.sources?.system)}`;
  if (status.droppedFrames > 0) line += ` · ${status.droppedFrames} audio frames dropped`;
  return line;
}

export interface SystemAudioNote {
  text: string;
  openSettings: boolean;
}

/** Why the other people are not heard, while recording; null when they are or were not asked for. */
export function systemAudioNote(status: Pick<MeetingStatus, "sources"> | null): SystemAudioNote | null {
  if (!status || !status.sources || status.sources.system) return null;
  const reason = String(status.sources.systemReason ?? "");
  if (reason === "system audio was not requested") return null;
  if (reason.startsWith("needs-permission"))
    return {
      text: say(
        "The other people are not being recorded. Allow Tovira under System Audio Recording Only, then start a new recording.",
      ),
      openSettings: true,
    };
  return { text: `The other people are not being recorded: ${say(reason)}.`, openSettings: false };
}

/** The help line of the "Remote participants" switch. */
export function remoteHelp(caps: Capabilities | null): string {
  if (caps && !caps.systemAudio)
    return caps.microphone === false
      ? say("Needs macOS 14.4 or later.")
      : say("Needs macOS 14.4 or later. On this Mac, a meeting records your microphone only.");
  const base = "Also record the sound your Mac plays, so the other people in the call are heard.";
  if (caps && !caps.systemAudioPermission) return say(`${base} macOS asks for permission when you start.`);
  return say(base);
}

/**
 * The start block's line about what a recording would hold, and whether
 * "Start recording" can record anything: without a microphone only the sound
 * the computer plays is left, and without that nothing is.
 */
export function startNote(caps: Capabilities | null, systemAudioWanted: boolean): { text: string | null; canStart: boolean } {
  if (!caps || caps.microphone !== false) return { text: null, canStart: true };
  if (!caps.systemAudio)
    return {
      text: say("No microphone was found, and this Mac can’t record the sound it plays, so nothing can be recorded."),
      canStart: false,
    };
  if (!systemAudioWanted)
    return { text: "No microphone was found. Turn on Remote participants to record the other people.", canStart: false };
  return { text: "No microphone was found, so only the other people will be recorded.", canStart: true };
}
