// The meeting helper page's rules that need no DOM: the suggestion list, the
// footer's status line, the texts of the empty list and the compact tab, and
// the helper session record kept in the pages' shared local storage.

export type SuggestionKind = "say" | "ask" | "point";

export interface Suggestion {
  id: string;
  kind: string;
  text: string;
}

export interface HelperError {
  kind: string;
  message: string;
}

export const KIND_LABELS: Record<string, string> = { say: "Say", ask: "Ask", point: "Point" };

/** The label of a suggestion's kind; an unknown kind shows as it came. */
export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

export const MAX_SUGGESTIONS = 6;

const key = (text: string) => text.trim().toLowerCase();

/** The well-formed suggestions of an event's payload (anything else is dropped). */
export function suggestionsOf(value: unknown): Suggestion[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (s): s is Suggestion =>
      typeof s === "object" && s !== null && typeof s.id === "string" && typeof s.kind === "string" && typeof s.text === "string",
  );
}

/**
 * The list after a "helper-suggestions": the incoming ones in their order,
 * then the current ones whose text (trimmed, any case) did not come again,
 * at most six in all.
 */
export function mergeSuggestions(current: Suggestion[], incoming: Suggestion[]): Suggestion[] {
  const fresh = new Set(incoming.map((s) => key(s.text)));
  return [...incoming, ...current.filter((s) => !fresh.has(key(s.text)))].slice(0, MAX_SUGGESTIONS);
}

/** The topic after a "helper-suggestions": a blank one keeps the old. */
export function mergeTopic(current: string, incoming: unknown): string {
  return typeof incoming === "string" && incoming.trim() !== "" ? incoming : current;
}

export const MIC_FAILED = "Tovira couldn’t open the microphone.";
export const NEEDS_CLOUD = "Suggestions need Cloud and a signed-in account.";

export interface StatusInput {
  available: boolean;
  listening: boolean;
  systemAudio: boolean;
  error: HelperError | null;
}

/** The footer: what it says and whether it offers Retry. */
export function statusLine({ available, listening, systemAudio, error }: StatusInput): { text: string; retry: boolean } {
  if (!available) return { text: NEEDS_CLOUD, retry: false };
  if (error?.kind === "offline") return { text: "Offline", retry: true };
  if (error?.kind === "failed") return { text: error.message || "Couldn’t get suggestions.", retry: true };
  if (error) return { text: error.message, retry: false };
  if (listening) return { text: systemAudio ? "Listening…" : "Listening to your mic only", retry: false };
  return { text: "Paused", retry: false };
}

export function emptyText(listening: boolean): string {
  return listening ? "Suggestions will show here as the meeting goes." : "Turn on the mic and suggestions will show here.";
}

export function compactText(suggestions: Suggestion[], listening: boolean): string {
  if (suggestions.length > 0) return suggestions[0].text;
  return listening ? "Listening…" : "Meeting helper";
}

// ---- The helper session record ---------------------------------------------

export const SESSION_KEY = "kelvor.helper.session";

export interface SessionRecord {
  id: string;
  notes: string;
  usedAt: number;
}

export interface IdSources {
  randomUUID?: () => string;
  now: () => number;
  random: () => number;
}

function defaultSources(): IdSources {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  return {
    // Only where the webview offers it (it is missing outside secure contexts).
    randomUUID: typeof c?.randomUUID === "function" ? () => c.randomUUID!() : undefined,
    now: Date.now,
    random: Math.random,
  };
}

/** A new helper session id: "hs_" and a UUID without dashes, or time and chance in base 36. */
export function newSessionId(sources: IdSources = defaultSources()): string {
  if (sources.randomUUID) return "hs_" + sources.randomUUID().replace(/-/g, "").toLowerCase();
  return "hs_" + sources.now().toString(36) + sources.random().toString(36).slice(2);
}

export function freshSession(sources: IdSources = defaultSources()): SessionRecord {
  return { id: newSessionId(sources), notes: "", usedAt: sources.now() };
}

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

function storage(): Storage | undefined {
  // Reading `localStorage` itself throws where storage is disabled.
  return globalThis.localStorage;
}

/**
 * The stored record when it is whole; otherwise a fresh one, which is not
 * written (the first notes change or "New meeting" stores it).
 */
export function loadSession(sources: IdSources = defaultSources(), store: () => Storage | undefined = storage): SessionRecord {
  try {
    const raw = store()?.getItem(SESSION_KEY);
    if (raw != null) {
      const v: unknown = JSON.parse(raw);
      if (typeof v === "object" && v !== null && !Array.isArray(v)) {
        const r = v as Record<string, unknown>;
        if (typeof r.id === "string" && typeof r.notes === "string" && typeof r.usedAt === "number" && Number.isFinite(r.usedAt))
          return { id: r.id, notes: r.notes, usedAt: r.usedAt };
      }
    }
  } catch {
    // unreadable storage or bad JSON: a fresh session
  }
  return freshSession(sources);
}

/** Stores the record; storage errors leave the session in memory only. */
export function storeSession(record: SessionRecord, store: () => Storage | undefined = storage): void {
  try {
    store()?.setItem(SESSION_KEY, JSON.stringify(record));
  } catch {
    // ignored: the session then lives only in memory
  }
}
