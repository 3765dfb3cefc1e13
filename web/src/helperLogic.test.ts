import { describe, expect, it } from "vitest";
import {
  compactText,
  emptyText,
  loadSession,
  mergeSuggestions,
  mergeTopic,
  newSessionId,
  SESSION_KEY,
  statusLine,
  storeSession,
  suggestionsOf,
  type Suggestion,
} from "./helperLogic";

const sg = (id: string, text: string, kind = "say"): Suggestion => ({ id, kind, text });
const texts = (list: Suggestion[]) => list.map((s) => s.text);

describe("mergeSuggestions", () => {
  it("puts the incoming first and drops older copies whose text differs only in case and spaces", () => {
    const current = [sg("a", "Ask about the budget"), sg("b", "Mention the deadline")];
    const merged = mergeSuggestions(current, [sg("c", "  mention THE deadline ", "point"), sg("d", "Say thanks")]);
    expect(merged.map((s) => s.id)).toEqual(["c", "d", "a"]);
    expect(merged[0].text).toBe("  mention THE deadline ");
  });

  it("never holds more than six, keeping the newest", () => {
    const current = ["1", "2", "3", "4", "5"].map((n) => sg(n, `old ${n}`));
    const merged = mergeSuggestions(current, [sg("x", "new x"), sg("y", "new y"), sg("z", "new z")]);
    expect(texts(merged)).toEqual(["new x", "new y", "new z", "old 1", "old 2", "old 3"]);
    const many = Array.from({ length: 9 }, (_, i) => sg(`n${i}`, `t${i}`));
    expect(mergeSuggestions([], many)).toHaveLength(6);
  });

  it("keeps the current list when nothing comes", () => {
    const current = [sg("a", "one")];
    expect(mergeSuggestions(current, [])).toEqual(current);
  });
});

describe("payload checks", () => {
  it("keeps only whole suggestions from an event", () => {
    expect(suggestionsOf(undefined)).toEqual([]);
    expect(suggestionsOf("x")).toEqual([]);
    expect(suggestionsOf([sg("a", "fine"), { id: "b", kind: "ask" }, null, { id: 3, kind: "say", text: "t" }])).toEqual([
      sg("a", "fine"),
    ]);
  });

  it.each([
    ["Budget", "Q3 planning", "Q3 planning"],
    ["Budget", "   ", "Budget"],
    ["Budget", "", "Budget"],
    ["Budget", undefined, "Budget"],
    ["", "Hiring", "Hiring"],
  ])("topic %j with incoming %j becomes %j", (current, incoming, expected) => {
    expect(mergeTopic(current, incoming)).toBe(expected);
  });
});

describe("statusLine", () => {
  const base = { available: true, listening: false, systemAudio: false, error: null };
  it.each([
    ["unavailable wins over any error", { available: false, error: { kind: "offline", message: "" } }, "Suggestions need Cloud and a signed-in account.", false],
    ["offline", { error: { kind: "offline", message: "No connection" } }, "Offline", true],
    ["failed with its message", { error: { kind: "failed", message: "Couldn’t read the suggestions. Try again." } }, "Couldn’t read the suggestions. Try again.", true],
    ["failed without a message", { error: { kind: "failed", message: "" } }, "Couldn’t get suggestions.", true],
    ["another kind shows its message, no Retry", { listening: true, error: { kind: "rate_limited", message: "Too many requests. Tovira will try again shortly." } }, "Too many requests. Tovira will try again shortly.", false],
    ["listening to both", { listening: true, systemAudio: true }, "Listening…", false],
    ["listening to the mic only", { listening: true }, "Listening to your mic only", false],
    ["paused", {}, "Paused", false],
  ])("%s", (_name, over, text, retry) => {
    expect(statusLine({ ...base, ...over })).toEqual({ text, retry });
  });
});

describe("empty and compact texts", () => {
  it("follow the listener and the first suggestion", () => {
    expect(emptyText(true)).toBe("Suggestions will show here as the meeting goes.");
    expect(emptyText(false)).toBe("Turn on the mic and suggestions will show here.");
    expect(compactText([sg("a", "First"), sg("b", "Second")], false)).toBe("First");
    expect(compactText([], true)).toBe("Listening…");
    expect(compactText([], false)).toBe("Meeting helper");
  });
});

/** A storage that keeps one map, or throws on every use. */
function memoryStore(initial: Record<string, string> = {}, throws = false) {
  const map = new Map(Object.entries(initial));
  const store = {
    getItem: (k: string) => {
      if (throws) throw new Error("denied");
      return map.get(k) ?? null;
    },
    setItem: (k: string, v: string) => {
      if (throws) throw new Error("denied");
      map.set(k, v);
    },
  };
  return { map, get: () => store };
}

const sources = { randomUUID: () => "0F8FAD5B-D9CB-469F-A165-70867728950E", now: () => 1_700_000_000_000, random: () => 0.5 };

describe("session record", () => {
  it("makes ids from a UUID without dashes, or from time and chance where no UUID exists", () => {
    expect(newSessionId(sources)).toBe("hs_0f8fad5bd9cb469fa16570867728950e");
    expect(newSessionId(sources)).toMatch(/^hs_[0-9a-f]{32}$/);
    expect(newSessionId({ now: () => 1_700_000_000_000, random: () => 0.5 })).toBe(
      "hs_" + (1_700_000_000_000).toString(36) + "i",
    );
  });

  it("the real sources give a UUID id", () => {
    expect(newSessionId()).toMatch(/^hs_[0-9a-f]{32}$/);
  });

  it("loads a whole stored record as it is", () => {
    const rec = { id: "hs_keep", notes: "Agenda: hiring", usedAt: 1_600_000_000_000 };
    const store = memoryStore({ [SESSION_KEY]: JSON.stringify(rec) });
    expect(loadSession(sources, store.get)).toEqual(rec);
  });

  it.each([
    ["nothing stored", undefined],
    ["bad JSON", "{not json"],
    ["an array", "[]"],
    ["null", "null"],
    ["usedAt a string", JSON.stringify({ id: "hs_x", notes: "n", usedAt: "1700" })],
    ["usedAt not finite", '{"id":"hs_x","notes":"n","usedAt":1e999}'],
    ["notes missing", JSON.stringify({ id: "hs_x", usedAt: 1 })],
    ["id a number", JSON.stringify({ id: 7, notes: "", usedAt: 1 })],
  ])("starts fresh, without writing, on %s", (_name, raw) => {
    const store = memoryStore(raw === undefined ? {} : { [SESSION_KEY]: raw });
    expect(loadSession(sources, store.get)).toEqual({ id: "hs_0f8fad5bd9cb469fa16570867728950e", notes: "", usedAt: 1_700_000_000_000 });
    expect(store.map.get(SESSION_KEY)).toBe(raw);
  });

  it("survives storage that throws, reading and writing", () => {
    const store = memoryStore({}, true);
    expect(loadSession(sources, store.get).notes).toBe("");
    expect(() => storeSession({ id: "hs_a", notes: "x", usedAt: 1 }, store.get)).not.toThrow();
    const missing = () => {
      throw new Error("no storage here");
    };
    expect(loadSession(sources, missing).id).toMatch(/^hs_/);
    expect(() => storeSession({ id: "hs_a", notes: "x", usedAt: 1 }, missing)).not.toThrow();
  });

  it("stores what it loads back", () => {
    const store = memoryStore();
    const rec = { id: "hs_round", notes: "Goals\n- ship “it”", usedAt: 42 };
    storeSession(rec, store.get);
    expect(loadSession(sources, store.get)).toEqual(rec);
  });
});
