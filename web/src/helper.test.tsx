// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Helper } from "./helper";
import { SESSION_KEY } from "./helperLogic";
import { click, deferred, FakeBridge, render } from "./testing";

const EVENTS = ["helper-availability", "helper-compact", "helper-error", "helper-listening", "helper-suggestions"];

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const advance = (ms: number) => act(async () => { vi.advanceTimersByTime(ms); for (let i = 0; i < 5; i++) await Promise.resolve(); });

/** A bridge answering the helper's commands as a signed-in Cloud user's native side would. */
function helperBridge() {
  const bridge = new FakeBridge().install();
  bridge.answers.set("helper_availability", async () => ({ suggestions: true, reason: null }));
  bridge.answers.set("helper_state", async () => ({ listening: false, systemAudio: false, compact: false }));
  bridge.answers.set("helper_mic", async (a) => ({ listening: a.on, systemAudio: false }));
  for (const cmd of ["helper_notes", "helper_compact", "helper_close", "helper_copy", "helper_retry", "plugin:window|start_dragging"])
    bridge.answers.set(cmd, async () => null);
  return bridge;
}

const args = (bridge: FakeBridge, cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const $ = (el: HTMLElement, sel: string) => el.querySelector(sel) as HTMLElement | null;
const byLabel = (el: HTMLElement, label: string) => $(el, `[aria-label="${label}"]`);
const status = (el: HTMLElement) => $(el, ".hp-status")?.textContent ?? "";
const listTexts = (el: HTMLElement) => [...el.querySelectorAll(".hp-sg .hp-text")].map((n) => n.textContent);
const button = (el: HTMLElement, text: string) =>
  [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;

async function typeNotes(el: HTMLElement, value: string) {
  const area = el.querySelector("textarea")!;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function press(key: string) {
  await act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
  await flush();
}

let cleanup: (() => Promise<void>) | null = null;
async function mount() {
  const r = await render(<Helper />);
  cleanup = r.unmount;
  await flush();
  return r;
}

beforeEach(() => localStorage.clear());
afterEach(async () => {
  if (cleanup) await cleanup();
  cleanup = null;
  vi.useRealTimers();
});

describe("Helper mount and events", () => {
  it("asks for availability and state, subscribes the five events, does not start the mic, and lets go on unmount", async () => {
    const bridge = helperBridge();
    bridge.answers.set("helper_state", async () => ({ listening: true, systemAudio: true, compact: false }));
    const { el, unmount } = await mount();
    expect(bridge.count("helper_availability")).toBe(1);
    expect(bridge.count("helper_mic")).toBe(0);
    expect(args(bridge, "plugin:event|listen").map((a) => a.event).sort()).toEqual(EVENTS);
    // The listener the native side already runs shows.
    expect(byLabel(el, "Turn the mic off")?.getAttribute("aria-pressed")).toBe("true");
    expect($(el, ".hp-live")?.textContent).toBe("Mic on");
    expect(status(el)).toBe("Listening…");
    expect($(el, ".hp-empty")?.textContent).toBe("Suggestions will show here as the meeting goes.");
    cleanup = null;
    await unmount();
    expect(bridge.count("plugin:event|unlisten")).toBe(5);
  });

  it("undoes a subscription that completes after unmount", async () => {
    const bridge = helperBridge();
    const late = deferred<number>();
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, a = {}) => {
      if (cmd === "plugin:event|listen" && a.event === "helper-suggestions") {
        bridge.calls.push({ cmd, args: a });
        return late.promise;
      }
      return invoke(cmd, a);
    };
    const { unmount } = await mount();
    await unmount();
    cleanup = null;
    expect(bridge.count("plugin:event|unlisten")).toBe(4);
    await act(async () => late.resolve(99));
    await flush();
    expect(args(bridge, "plugin:event|unlisten").map((a) => a.event)).toContain("helper-suggestions");
  });

  it("merges suggestions, keeps a topic through a blank one and clears the error", async () => {
    const bridge = helperBridge();
    const { el } = await mount();
    await bridge.emit("helper-error", { kind: "offline", message: "No connection." });
    expect(status(el)).toContain("Offline");
    await bridge.emit("helper-suggestions", {
      suggestions: [
        { id: "s1", kind: "ask", text: "Ask who owns the rollout" },
        { id: "s2", kind: "say", text: "Summarise the budget" },
      ],
      topic: "Q3 planning",
    });
    expect(status(el)).toBe("Paused");
    expect(listTexts(el)).toEqual(["Ask who owns the rollout", "Summarise the budget"]);
    expect([...el.querySelectorAll(".hp-kind")].map((k) => [k.textContent, k.getAttribute("data-kind")])).toEqual([
      ["Ask", "ask"],
      ["Say", "say"],
    ]);
    await bridge.emit("helper-suggestions", {
      suggestions: [{ id: "s3", kind: "point", text: "  summarise THE budget " }],
      topic: " ",
    });
    expect(listTexts(el)).toEqual(["  summarise THE budget ", "Ask who owns the rollout"]);
    expect($(el, ".hp-topic")?.textContent).toBe("Q3 planning");
    expect($(el, ".hp-sg")?.getAttribute("title")).toBe("Click to copy");
  });

  it("takes a listener error, keeps it through a helper-listening without one, and shows other kinds without Retry", async () => {
    const bridge = helperBridge();
    const { el } = await mount();
    await bridge.emit("helper-listening", { listening: false, systemAudio: false, error: "no audio source could be started" });
    expect(status(el)).toBe("no audio source could be startedRetry");
    await bridge.emit("helper-listening", { listening: true, systemAudio: false, error: null });
    expect(status(el)).toBe("no audio source could be startedRetry");
    expect($(el, ".hp-live")).not.toBeNull();
    await bridge.emit("helper-error", { kind: "rate_limited", message: "Too many requests. Tovira will try again shortly." });
    expect(status(el)).toBe("Too many requests. Tovira will try again shortly.");
    expect(button(el, "Retry")).toBeNull();
  });

  it("follows availability: the mic is disabled and the list hidden while suggestions are unavailable", async () => {
    const bridge = helperBridge();
    bridge.answers.set("helper_availability", async () => ({ suggestions: false, reason: "Suggestions need Cloud and a signed-in account." }));
    const { el } = await mount();
    expect((byLabel(el, "Turn the mic on") as HTMLButtonElement).disabled).toBe(true);
    await bridge.emit("helper-error", { kind: "failed", message: "" });
    await bridge.emit("helper-suggestions", { suggestions: [{ id: "a", kind: "say", text: "Hello" }], topic: "Intro" });
    expect($(el, ".hp-list")).toBeNull();
    expect($(el, ".hp-empty")).toBeNull();
    expect($(el, ".hp-topic")?.textContent).toBe("Intro");
    expect(status(el)).toBe("Suggestions need Cloud and a signed-in account.");
    await bridge.emit("helper-availability", { suggestions: true, reason: null });
    expect((byLabel(el, "Turn the mic on") as HTMLButtonElement).disabled).toBe(false);
    expect(listTexts(el)).toEqual(["Hello"]);
  });
});

describe("Helper mic", () => {
  it("sends the session and notes, shows the answer, and on failure offers Retry", async () => {
    const bridge = helperBridge();
    localStorage.setItem(SESSION_KEY, JSON.stringify({ id: "hs_abc", notes: "Agenda", usedAt: 5 }));
    const fail = { now: false };
    bridge.answers.set("helper_mic", async (a) => {
      if (fail.now) throw "could not start the helper transcript: no device";
      return { listening: a.on, systemAudio: a.on };
    });
    const { el } = await mount();
    await click(byLabel(el, "Turn the mic on"));
    await flush();
    expect(args(bridge, "helper_mic")).toEqual([{ on: true, sessionId: "hs_abc", notes: "Agenda" }]);
    expect(status(el)).toBe("Listening…");
    expect($(el, ".hp-mic")?.getAttribute("title")).toBe("Turn the mic off");

    await click(byLabel(el, "Turn the mic off"));
    await flush();
    expect(args(bridge, "helper_mic")[1]).toMatchObject({ on: false });
    expect(status(el)).toBe("Paused");
    expect($(el, ".hp-live")).toBeNull();

    fail.now = true;
    await click(byLabel(el, "Turn the mic on"));
    await flush();
    expect(status(el)).toBe("Tovira couldn’t open the microphone.Retry");
    await click(button(el, "Retry"));
    await flush();
    expect(bridge.count("helper_retry")).toBe(1);
    expect(status(el)).toBe("Paused");

    await bridge.emit("helper-error", { kind: "offline", message: "" });
    fail.now = false;
    await click(byLabel(el, "Turn the mic on"));
    await flush();
    expect(status(el)).toBe("Listening…");
  });

  it("ignores a second press while the first call runs", async () => {
    const bridge = helperBridge();
    const answer = deferred<unknown>();
    bridge.answers.set("helper_mic", () => answer.promise);
    const { el } = await mount();
    await click(byLabel(el, "Turn the mic on"));
    await click(byLabel(el, "Turn the mic on"));
    expect(bridge.count("helper_mic")).toBe(1);
    await act(async () => answer.resolve({ listening: true, systemAudio: false }));
    await flush();
    expect(status(el)).toBe("Listening to your mic only");
  });
});

describe("Helper notes and sessions", () => {
  it("stores notes at every change but sends them 600 ms after the last one", async () => {
    vi.useFakeTimers();
    const bridge = helperBridge();
    localStorage.setItem(SESSION_KEY, JSON.stringify({ id: "hs_keep", notes: "", usedAt: 1 }));
    const { el } = await mount();
    await typeNotes(el, "G");
    expect(JSON.parse(localStorage.getItem(SESSION_KEY)!)).toMatchObject({ id: "hs_keep", notes: "G" });
    await advance(500);
    await typeNotes(el, "Go");
    await advance(500);
    await typeNotes(el, "Goals");
    expect(JSON.parse(localStorage.getItem(SESSION_KEY)!)).toMatchObject({ id: "hs_keep", notes: "Goals" });
    expect(JSON.parse(localStorage.getItem(SESSION_KEY)!).usedAt).toBeGreaterThan(1);
    await advance(599);
    expect(bridge.count("helper_notes")).toBe(0);
    await advance(1);
    expect(args(bridge, "helper_notes")).toEqual([{ sessionId: "hs_keep", notes: "Goals" }]);
  });

  it("shows the same notes on reopening until New meeting, which starts a fresh session at once", async () => {
    vi.useFakeTimers();
    const bridge = helperBridge();
    let r = await mount();
    await typeNotes(r.el, "Hiring plan");
    const first = JSON.parse(localStorage.getItem(SESSION_KEY)!);
    expect(first.id).toMatch(/^hs_[0-9a-f]{32}$/);
    await advance(600);
    await r.unmount();

    r = await mount();
    expect(r.el.querySelector("textarea")!.value).toBe("Hiring plan");
    await bridge.emit("helper-suggestions", { suggestions: [{ id: "a", kind: "say", text: "Hi" }], topic: "Hiring" });
    await bridge.emit("helper-error", { kind: "offline", message: "" });
    await typeNotes(r.el, "Hiring plan, v2");
    await click(button(r.el, "New meeting"));
    await flush();
    const fresh = JSON.parse(localStorage.getItem(SESSION_KEY)!);
    expect(fresh.id).not.toBe(first.id);
    expect(fresh.notes).toBe("");
    expect(r.el.querySelector("textarea")!.value).toBe("");
    expect(args(bridge, "helper_notes").at(-1)).toEqual({ sessionId: fresh.id, notes: "" });
    expect($(r.el, ".hp-topic")).toBeNull();
    expect($(r.el, ".hp-list")).toBeNull();
    expect(status(r.el)).toBe("Paused");
    // The old session's notes still waiting must not follow the new id out.
    const sent = bridge.count("helper_notes");
    await advance(2000);
    expect(bridge.count("helper_notes")).toBe(sent);
    // The mic takes the new session.
    await click(byLabel(r.el, "Turn the mic on"));
    await flush();
    expect(args(bridge, "helper_mic")[0]).toEqual({ on: true, sessionId: fresh.id, notes: "" });
  });

  it("replaces a stored record whose usedAt is not a number", async () => {
    helperBridge();
    localStorage.setItem(SESSION_KEY, JSON.stringify({ id: "hs_old", notes: "stale", usedAt: "yesterday" }));
    const { el } = await mount();
    expect(el.querySelector("textarea")!.value).toBe("");
    // Not written until the first change.
    expect(JSON.parse(localStorage.getItem(SESSION_KEY)!).id).toBe("hs_old");
  });
});

describe("Helper copy", () => {
  it("shows Copied for 1500 ms on the copied suggestion; a second copy moves it without an early clear", async () => {
    vi.useFakeTimers();
    const bridge = helperBridge();
    const { el } = await mount();
    await bridge.emit("helper-suggestions", {
      suggestions: [
        { id: "a", kind: "say", text: "First" },
        { id: "b", kind: "ask", text: "Second" },
      ],
      topic: "",
    });
    const items = () => [...el.querySelectorAll(".hp-sg")] as HTMLElement[];
    const copied = () => items().findIndex((b) => b.querySelector(".hp-copied"));
    await click(items()[0]);
    await flush();
    expect(args(bridge, "helper_copy")).toEqual([{ text: "First" }]);
    expect(copied()).toBe(0);
    await advance(1000);
    await click(items()[1]);
    await flush();
    expect(copied()).toBe(1);
    await advance(600);
    expect(copied()).toBe(1);
    await advance(899);
    expect(copied()).toBe(1);
    await advance(1);
    expect(copied()).toBe(-1);

    bridge.answers.set("helper_copy", async () => {
      throw "clipboard unavailable";
    });
    await click(items()[0]);
    await flush();
    expect(copied()).toBe(-1);
  });
});

describe("Helper compact and window", () => {
  it("the Compact button and Escape compact; Escape in the tab does nothing; the tab expands", async () => {
    const bridge = helperBridge();
    const { el } = await mount();
    await click(byLabel(el, "Compact"));
    await flush();
    expect(args(bridge, "helper_compact")).toEqual([{ compact: true }]);
    const tab = byLabel(el, "Expand the meeting helper")!;
    expect(tab.textContent).toBe("Meeting helper");
    expect($(el, ".hp-dot")?.getAttribute("data-on")).toBe("false");
    await press("Escape");
    expect(bridge.count("helper_compact")).toBe(1);
    await click(tab);
    await flush();
    expect(args(bridge, "helper_compact")[1]).toEqual({ compact: false });
    expect($(el, ".hp-notes")).not.toBeNull();

    await press("Escape");
    expect(args(bridge, "helper_compact")[2]).toEqual({ compact: true });
    expect($(el, ".hp-tab")).not.toBeNull();
  });

  it("the tab shows the first suggestion and the listener's dot; helper-compact switches the layout", async () => {
    const bridge = helperBridge();
    bridge.answers.set("helper_state", async () => ({ listening: true, systemAudio: false, compact: true }));
    const { el } = await mount();
    expect($(el, ".hp-tab")?.textContent).toBe("Listening…");
    expect($(el, ".hp-dot")?.getAttribute("data-on")).toBe("true");
    await bridge.emit("helper-suggestions", { suggestions: [{ id: "a", kind: "point", text: "Point out the risk" }], topic: "" });
    expect($(el, ".hp-tab")?.textContent).toBe("Point out the risk");
    await bridge.emit("helper-compact", false);
    expect($(el, ".hp-tab")).toBeNull();
    expect(listTexts(el)).toEqual(["Point out the risk"]);
  });

  it("keeps the layout when helper_compact fails; Close calls helper_close", async () => {
    const bridge = helperBridge();
    bridge.answers.set("helper_compact", async () => {
      throw "The meeting helper couldn’t hide itself from screen sharing, so it didn’t resize.";
    });
    const { el } = await mount();
    await click(byLabel(el, "Compact"));
    await flush();
    expect($(el, ".hp-tab")).toBeNull();
    expect(status(el)).toBe("Paused");
    await click(byLabel(el, "Close"));
    await flush();
    expect(bridge.count("helper_close")).toBe(1);
  });

  it("moves the window when the header or title is dragged, not from its buttons", async () => {
    const bridge = helperBridge();
    const { el } = await mount();
    const down = async (target: Element | null, buttonNo = 0) =>
      act(async () => {
        target!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: buttonNo }));
      });
    await down($(el, ".hp-title"));
    await down($(el, ".hp-head"));
    await down(byLabel(el, "Close"));
    await down($(el, ".hp-title"), 2);
    expect(bridge.count("plugin:window|start_dragging")).toBe(2);
  });
});
