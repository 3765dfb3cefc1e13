// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONSENT_WAIT_MS, MeetingsScreen } from "./meetings";
import type { MeetingRow, MeetingSession } from "./meetingsLogic";
import { ToastProvider } from "./runtime";
import { click, deferred, FakeBridge, render } from "./testing";

const byText = (el: ParentNode, sel: string, text: string) =>
  [...el.querySelectorAll<HTMLElement>(sel)].find((b) => b.textContent?.trim() === text) ?? null;
const button = (el: ParentNode, text: string) => byText(el, "button", text);
const toasts = () => [...document.querySelectorAll(".ui-toast span")].map((s) => s.textContent);
const dialogTitled = (title: string) =>
  [...document.querySelectorAll("dialog")].find((d) => d.querySelector("h2")?.textContent === title) ?? null;
const inDialog = (title: string, label: string) => button(dialogTitled(title)!, label);
const toggle = (el: ParentNode, label: string) => el.querySelector<HTMLButtonElement>(`[role=switch][aria-label='${label}']`)!;
const text = (el: HTMLElement) => el.textContent ?? "";
const settle = () => act(async () => {});

const ID = "mtg-0123456789abcdef0123456789abcdef";
const status = (over: Record<string, unknown> = {}) => ({
  id: ID,
  title: "Meeting — 2026-03-06 18:00",
  startedAt: "2026-03-06T18:00:00",
  active: true,
  sources: { mic: true, system: true },
  segmentCount: 0,
  droppedFrames: 0,
  error: null,
  ...over,
});
const row = (over: Partial<MeetingRow> = {}): MeetingRow => ({
  id: "mtg-past",
  title: "Budget review",
  startedAt: "2026-03-01T10:00:00",
  endedAt: "2026-03-01T10:30:00",
  status: "finalized",
  segmentCount: 2,
  mic: true,
  system: true,
  hasSummary: false,
  cloudState: "done",
  ...over,
});
const session = (over: Partial<MeetingSession> = {}): MeetingSession => ({
  id: "mtg-past",
  title: "Budget review",
  startedAt: "2026-03-01T10:00:00",
  endedAt: "2026-03-01T10:30:00",
  status: "finalized",
  segments: [
    { seq: 0, source: "mic", startMs: 1000, endMs: 3000, text: "Local words." },
    { seq: 1, source: "system", startMs: 4000, endMs: 6000, text: "Their words." },
  ],
  cloud: null,
  ...over,
});

let bridge: FakeBridge;
let unmount: (() => Promise<void>) | null = null;
let onBack: ReturnType<typeof vi.fn<() => void>>;
let onOpenAccount: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answers.set("meeting_capabilities", async () => ({
    platform: "macos",
    microphone: true,
    systemAudio: true,
    systemAudioPermission: true,
  }));
  bridge.answers.set("meeting_status", async () => null);
  bridge.answers.set("meeting_list", async () => []);
  bridge.answers.set("voiceprint_consent", async () => "off");
  onBack = vi.fn<() => void>();
  onOpenAccount = vi.fn<() => void>();
});
afterEach(async () => {
  await unmount?.();
  unmount = null;
  delete window.__KELVOR_INTERNALS__;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mount() {
  const r = await render(
    <ToastProvider>
      <MeetingsScreen onBack={onBack} onOpenAccount={onOpenAccount} />
    </ToastProvider>,
  );
  unmount = r.unmount;
  await settle();
  return r.el;
}

describe("the start block", () => {
  it("reads capabilities, list and status on mount, and again the capabilities when the window gains focus", async () => {
    const el = await mount();
    for (const cmd of ["meeting_capabilities", "meeting_list", "meeting_status", "voiceprint_consent"])
      expect(bridge.count(cmd), cmd).toBe(1);
    expect(byText(el, "p", "No meetings yet.")).not.toBeNull();
    expect(toggle(el, "Remote participants").getAttribute("aria-checked")).toBe("true");
    expect(text(el)).toContain("Also record the sound your Mac plays, so the other people in the call are heard.");
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(bridge.count("meeting_capabilities")).toBe(2);
  });

  it.each([
    [
      "without system audio",
      async () => ({ microphone: true, systemAudio: false, systemAudioPermission: false }),
      "Needs macOS 14.4 or later. On this Mac, a meeting records your microphone only.",
    ],
    [
      "when the capabilities fail",
      () => Promise.reject("no"),
      "Also record the sound your Mac plays, so the other people in the call are heard.",
    ],
  ])("the switch is off and disabled %s, and the wish is still sent", async (_n, answer, help) => {
    bridge.answers.set("meeting_capabilities", answer);
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    const sw = toggle(el, "Remote participants");
    expect(sw.disabled).toBe(true);
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(text(el)).toContain(help);
    expect(text(el)).not.toContain("No microphone was found");
    await click(button(el, "Start recording"));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "meeting_start")?.args).toEqual({ systemAudio: true });
  });

  // Without a microphone only the sound the computer plays is left to record.
  it.each([
    [{ microphone: false, systemAudio: true }, true, "No microphone was found, so only the other people will be recorded.", true],
    [{ microphone: false, systemAudio: true }, false, "No microphone was found. Turn on Remote participants to record the other people.", false],
    [{ microphone: false, systemAudio: false }, true, "No microphone was found, and this Mac can’t record the sound it plays, so nothing can be recorded.", false],
  ])("with %j, Remote participants wanted: %j, the block says %j; Start enabled: %j", async (caps, wanted, line, canStart) => {
    bridge.answers.set("meeting_capabilities", async () => ({ ...caps, systemAudioPermission: true }));
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    if (!wanted) await click(toggle(el, "Remote participants"));
    expect(byText(el, "p", line)).not.toBeNull();
    expect(text(el)).not.toContain("records your microphone only");
    const start = button(el, "Start recording") as HTMLButtonElement;
    expect(start.disabled).toBe(!canStart);
    await click(start);
    await settle();
    expect(bridge.count("meeting_start")).toBe(canStart ? 1 : 0);
  });

  it("a recording in progress at mount shows its block; a failed status read is ignored", async () => {
    bridge.answers.set("meeting_status", async () => status({ sources: { mic: true, system: false, systemReason: "the monitor vanished" } }));
    const el = await mount();
    expect(button(el, "Stop and save")).not.toBeNull();
    expect(text(el)).toContain("The other people are not being recorded: the monitor vanished.");
    await unmount!();
    unmount = null;
    bridge.answers.set("meeting_status", () => Promise.reject("gone"));
    const again = await mount();
    expect(button(again, "Start recording")).not.toBeNull();
    expect(toasts()).toEqual([]);
  });
});

describe("recording", () => {
  it("asks for consent when it is unset, sends the answer, records with the switch's value, and counts the time", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date(2026, 2, 6, 18, 0, 3));
    bridge.answers.set("voiceprint_consent", async () => "unset");
    bridge.answers.set("voiceprint_set_consent", async (a) => (a.allow ? "on" : "off"));
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    await click(toggle(el, "Remote participants"));
    await click(button(el, "Start recording"));
    const question = dialogTitled("Recognise your voice in meetings?")!;
    expect(question).not.toBeNull();
    expect(bridge.count("meeting_start")).toBe(0);
    expect((button(el, "Start recording") as HTMLButtonElement).disabled).toBe(true);
    await click(inDialog("Recognise your voice in meetings?", "Allow"));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "voiceprint_set_consent")?.args).toEqual({ allow: true });
    expect(bridge.calls.find((c) => c.cmd === "meeting_start")?.args).toEqual({ systemAudio: false });
    // The voice-profile switch follows the answer.
    expect(toggle(el, "Recognise my voice in meetings").getAttribute("aria-checked")).toBe("true");
    expect(byText(el, "p", "Recording · 00:03")).not.toBeNull();
    expect(text(el)).toContain("Microphone on · System audio on");
    expect(byText(el, "p", "Listening… Words appear a few seconds after they’re said.")).not.toBeNull();
    // Capabilities are read again after the start.
    expect(bridge.count("meeting_capabilities")).toBe(2);
    await act(async () => vi.advanceTimersByTime(62_000));
    expect(byText(el, "p", "Recording · 01:05")).not.toBeNull();
  });

  it("records anyway when the consent read never answers, after the wait, and when its answer is not unset", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const never = deferred<string>();
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    bridge.answers.set("voiceprint_consent", () => never.promise);
    await click(button(el, "Start recording"));
    await act(async () => vi.advanceTimersByTime(CONSENT_WAIT_MS - 1));
    expect(bridge.count("meeting_start")).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    await settle();
    expect(bridge.count("meeting_start")).toBe(1);
    expect(dialogTitled("Recognise your voice in meetings?")!.open).toBeFalsy();
    expect(bridge.count("voiceprint_set_consent")).toBe(0);
  });

  it("Not now answers false, and a failed save of the answer does not stop the recording", async () => {
    bridge.answers.set("voiceprint_consent", async () => "unset");
    bridge.answers.set("voiceprint_set_consent", () => Promise.reject("offline"));
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    await click(button(el, "Start recording"));
    await click(inDialog("Recognise your voice in meetings?", "Not now"));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "voiceprint_set_consent")?.args).toEqual({ allow: false });
    expect(button(el, "Stop and save")).not.toBeNull();
    expect(toasts()).toEqual([]);
  });

  it("a failed start shows the native error and leaves the start block", async () => {
    bridge.answers.set("meeting_start", () => Promise.reject("could not start the meeting: a meeting is already recording"));
    const el = await mount();
    await click(button(el, "Start recording"));
    await settle();
    expect(toasts()).toEqual(["could not start the meeting: a meeting is already recording"]);
    expect((button(el, "Start recording") as HTMLButtonElement).disabled).toBe(false);
  });

  it("live segments make the transcript; another meeting's are ignored; Stop and save shows the finished meeting", async () => {
    bridge.answers.set("meeting_start", async () => status());
    const el = await mount();
    await click(button(el, "Start recording"));
    await settle();
    await bridge.emit("meeting-segment", { id: ID, source: "mic", kind: "final", startMs: 1000, endMs: 2000, text: "Hello there.", seq: 0 });
    await bridge.emit("meeting-segment", { id: ID, source: "system", kind: "partial", startMs: 2500, endMs: null, text: "Hi, how", seq: null });
    await bridge.emit("meeting-segment", { id: "mtg-other", source: "mic", kind: "final", startMs: 0, text: "Not ours.", seq: 0 });
    const lines = [...el.querySelectorAll(".mtg-lines--live li")].map((li) => [li.className, text(li as HTMLElement)]);
    expect(lines).toEqual([
      ["mtg-line", "00:01YouHello there."],
      ["mtg-line mtg-line--partial", "00:02Others in the callHi, how"],
    ]);
    expect(el.querySelector(".mtg-lines--live")?.getAttribute("aria-live")).toBe("polite");

    // A failed stop keeps the recording block.
    bridge.answers.set("meeting_stop", () => Promise.reject("could not stop the meeting: no meeting is recording"));
    await click(button(el, "Stop and save"));
    await settle();
    expect(toasts()).toContain("could not stop the meeting: no meeting is recording");
    expect(button(el, "Stop and save")).not.toBeNull();

    const finished = session({ id: ID, title: "Meeting — 2026-03-06 18:00", startedAt: "2026-03-06T18:00:00", cloud: { state: "uploading", uploaded: 0, total: 2 } });
    bridge.answers.set("meeting_stop", async () => finished);
    bridge.answers.set("meeting_list", async () => [row({ id: ID, title: finished.title, startedAt: finished.startedAt, cloudState: "uploading" })]);
    const lists = bridge.count("meeting_list");
    await click(button(el, "Stop and save"));
    await settle();
    expect(button(el, "Start recording")).not.toBeNull();
    expect(bridge.count("meeting_list")).toBe(lists + 1);
    expect(el.querySelector(".mtg-meeting-title")?.textContent).toMatch(/^Meeting · /);
    expect([...el.querySelectorAll(".mtg-lines--live .mtg-text")].map((t) => t.textContent)).toEqual(["Local words.", "Their words."]);
    expect(el.querySelector(".card-row--active")).not.toBeNull();
    expect(text(el.querySelector(".mtg-notice") as HTMLElement)).toBe("Preparing your notes…This takes 2–3 minutes.");
    expect(byText(el, ".card-chips span", "preparing notes")).not.toBeNull();
  });

  it("a recording started elsewhere while a past meeting is shown gets its own live lines", async () => {
    bridge.answers.set("meeting_list", async () => [row()]);
    bridge.answers.set("meeting_get", async () => session());
    const el = await mount();
    await click(el.querySelector(".mtg-rows .card-row-main"));
    await settle();
    await bridge.emit("meeting-status", status());
    await bridge.emit("meeting-segment", { id: ID, source: "system", kind: "final", startMs: 500, endMs: 900, text: "From the menu.", seq: 0 });
    expect([...el.querySelectorAll(".mtg-lines--live .mtg-text")].map((t) => t.textContent)).toEqual(["From the menu."]);
    expect(button(el, "Stop and save")).not.toBeNull();
  });

  it("the native side's stop (the menu) ends the block through its events and shows the meeting", async () => {
    bridge.answers.set("meeting_status", async () => status());
    const el = await mount();
    await bridge.emit("meeting-status", status({ active: false }));
    expect(button(el, "Start recording")).not.toBeNull();
    await bridge.emit("meeting-finalized", session({ id: ID }));
    expect([...el.querySelectorAll(".mtg-lines--live .mtg-text")].map((t) => t.textContent)).toEqual(["Local words.", "Their words."]);
    expect(el.querySelector(".mtg-meeting-title")?.textContent).toBe("Budget review");
  });
});

describe("audio that could not be saved", () => {
  const lost = "45 s of this meeting's audio could not be saved (No space left on device), so the notes leave that part out.";
  const alerts = (el: ParentNode) => [...el.querySelectorAll("[role=alert], [role=note]")].map((p) => p.textContent);

  it("is said while the meeting records, and on the finished meeting it came from", async () => {
    bridge.answers.set("meeting_status", async () => status());
    const el = await mount();
    expect(alerts(el)).toEqual([]);
    await bridge.emit("meeting-status", status({ error: lost }));
    expect(alerts(el)).toEqual([lost]);

    await bridge.emit("meeting-status", status({ active: false, error: lost }));
    await bridge.emit("meeting-finalized", session({ id: ID, error: lost }));
    expect(alerts(el)).toEqual([lost]);
    // A meeting that lost nothing says nothing.
    await bridge.emit("meeting-finalized", session({ id: "mtg-other" }));
    expect(alerts(el)).toEqual([]);
  });
});

describe("a past meeting", () => {
  const cloudDone = {
    state: "done",
    uploaded: 2,
    total: 2,
    transcript: [
      { source: "mic", speaker: "S1", label: "Speaker 1", startMs: 0, endMs: 3000, text: "Let us plan the launch." },
      { source: "system", speaker: "S2", label: "Speaker 2", startMs: 65000, endMs: 68000, text: "Friday works for me." },
    ],
    speakers: [],
    primarySpeaker: { speaker: "S1", label: "Speaker 1", method: "match" },
    notes: {
      summary: "Launch on Friday.",
      keyPoints: ["Launch date"],
      decisions: [],
      actionItems: [{ task: "Send the invite", owner: "Speaker 1", due: "Thursday" }],
      openQuestions: [],
    },
  };

  it("opens with its labelled transcript and notes, and is updated in place", async () => {
    bridge.answers.set("meeting_list", async () => [row(), row({ id: "mtg-two", title: "Standup", cloudState: "failed", system: false, segmentCount: 1 })]);
    bridge.answers.set("meeting_get", async (a) => session({ id: String(a.id), cloud: { state: "processing", uploaded: 2, total: 2 } }));
    const el = await mount();
    const rows = [...el.querySelectorAll(".mtg-rows .card-row")] as HTMLElement[];
    expect(rows.map((r) => [...r.querySelectorAll(".ui-chip")].map((c) => c.textContent))).toEqual([
      ["2 lines", "With system audio", "notes"],
      ["1 line", "no notes"],
    ]);
    await click(rows[0].querySelector(".card-row-main"));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "meeting_get")?.args).toEqual({ id: "mtg-past" });
    expect(rows[0].classList.contains("card-row--active")).toBe(true);
    expect(text(el)).toContain("Preparing your notes…");

    // Another meeting's update only refreshes the list; this one's replaces it.
    await bridge.emit("meeting-updated", session({ id: "mtg-two", cloud: { ...cloudDone } }));
    expect(text(el)).toContain("Preparing your notes…");
    await bridge.emit("meeting-updated", session({ cloud: { ...cloudDone } }));
    const cloud = [...el.querySelectorAll(".mtg-lines--cloud li")].map((li) => text(li as HTMLElement));
    expect(cloud).toEqual(["00:00YouLet us plan the launch.", "01:05Others in the callFriday works for me."]);
    expect(el.querySelector(".mtg-notice")).toBeNull();
    expect([...el.querySelectorAll(".mtg-section-head")].map((h) => h.textContent)).toEqual(["Summary", "Key points", "Action items"]);
    expect(text(el)).toContain("Send the invite (You, Thursday)");
    expect(text(el)).not.toContain("Tovira guessed which voice is yours.");

    await bridge.emit("meeting-updated", session({ cloud: { ...cloudDone, notes: null, primarySpeaker: { speaker: "S1", method: "largest" } } }));
    expect(byText(el, "p", "No notes for this meeting.")).not.toBeNull();
    expect(byText(el, "p", "Tovira guessed which voice is yours.")).not.toBeNull();
  });

  it("lists again after an update only when the list would show it differently", async () => {
    const failed = row({ cloudState: "failed" });
    bridge.answers.set("meeting_list", async () => [failed]);
    await mount();
    const lists = () => bridge.calls.filter((c) => c.cmd === "meeting_list").length;
    expect(lists()).toBe(1);
    const refused = (error: string) =>
      session({ sources: { mic: true, system: true }, cloud: { state: "failed", error, uploaded: 0, total: 2 } });

    // A refusal told again with another request id: the row is the same.
    await bridge.emit("meeting-updated", refused("bad_title req-2"));
    await bridge.emit("meeting-updated", refused("bad_title req-3"));
    await settle();
    expect(lists()).toBe(1);

    // Its cloud state changed, and a meeting the list does not hold yet.
    bridge.answers.set("meeting_list", async () => [row({ cloudState: "uploading" })]);
    await bridge.emit("meeting-updated", { ...refused("x"), cloud: { state: "uploading", uploaded: 1, total: 2 } });
    await settle();
    expect(lists()).toBe(2);
    await bridge.emit("meeting-updated", session({ id: "mtg-new", sources: { mic: true, system: true } }));
    await settle();
    expect(lists()).toBe(3);
  });

  it("a failed open is an error toast; a failed list shows no meetings", async () => {
    bridge.answers.set("meeting_list", async () => [row()]);
    bridge.answers.set("meeting_get", () => Promise.reject("meeting mtg-past not found: gone"));
    const el = await mount();
    await click(el.querySelector(".mtg-rows .card-row-main"));
    await settle();
    expect(toasts()).toEqual(["meeting mtg-past not found: gone"]);
    bridge.answers.set("meeting_list", () => Promise.reject("unreadable"));
    await bridge.emit("meeting-updated", session());
    await settle();
    expect(byText(el, "p", "No meetings yet.")).not.toBeNull();
  });

  it("Delete asks first, names the meeting, and deletes; a refusal shows the native side's words", async () => {
    let list = [row(), row({ id: "mtg-two", title: "Standup" })];
    bridge.answers.set("meeting_list", async () => list);
    bridge.answers.set("meeting_get", async () => session());
    bridge.answers.set("meeting_delete", async (a) => {
      if (a.id === "mtg-two") throw "stop the meeting before deleting it";
      list = list.filter((r) => r.id !== a.id);
      return null;
    });
    const el = await mount();
    await click(el.querySelector(".mtg-rows .card-row-main"));
    await settle();
    expect(el.querySelector(".mtg-meeting-title")).not.toBeNull();

    await click(el.querySelector("button[aria-label='Delete Budget review']"));
    const dialog = dialogTitled("Delete this meeting?")!;
    expect(dialog.querySelector(".ui-dialog-body")?.textContent).toBe(
      "\u201CBudget review\u201D, its recording, transcript and notes will be deleted.",
    );
    // Escape closes only the dialog.
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onBack).not.toHaveBeenCalled();
    await act(async () => dialog.dispatchEvent(new Event("cancel", { cancelable: true })));
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(bridge.count("meeting_delete")).toBe(0);

    await click(el.querySelector("button[aria-label='Delete Budget review']"));
    await click(inDialog("Delete this meeting?", "Delete"));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "meeting_delete").map((c) => c.args)).toEqual([{ id: "mtg-past" }]);
    expect([...el.querySelectorAll(".mtg-rows .card-title")].map((t) => t.textContent)).toEqual(["Standup"]);
    expect(el.querySelector(".mtg-meeting-title")).toBeNull();
    expect(el.querySelector(".mtg-lines")).toBeNull();

    await click(el.querySelector("button[aria-label='Delete Standup']"));
    await click(inDialog("Delete this meeting?", "Delete"));
    await settle();
    expect(toasts()).toEqual(["stop the meeting before deleting it"]);
    expect([...el.querySelectorAll(".mtg-rows .card-title")].map((t) => t.textContent)).toEqual(["Standup"]);
  });

  it("Show in Finder ignores a failure; the helper's failure is a toast", async () => {
    bridge.answers.set("meeting_open_folder", () => Promise.reject("no program opens folders"));
    bridge.answers.set("helper_open", () => Promise.reject("The meeting helper couldn’t open."));
    const el = await mount();
    await click(button(el, "Show in Finder"));
    await settle();
    expect(toasts()).toEqual([]);
    await click(button(el, "Meeting helper"));
    await settle();
    expect(toasts()).toEqual(["The meeting helper couldn’t open."]);
  });

  it("where the helper cannot hide from captures, its link is disabled and says why", async () => {
    const why = "The meeting helper couldn’t hide itself from screen sharing, so it didn’t open.";
    bridge.answers.set("meeting_capabilities", async () => ({
      platform: "macos",
      microphone: true,
      systemAudio: true,
      systemAudioPermission: true,
      helperUnavailable: why,
    }));
    const el = await mount();
    await settle();
    const link = button(el, "Meeting helper") as HTMLButtonElement;
    expect(link.disabled).toBe(true);
    expect(link.title).toBe(why);
    await click(link);
    expect(bridge.count("helper_open")).toBe(0);
  });
});

describe("the voice profile", () => {
  it.each([
    ["off", false, false, false],
    ["unset", false, false, false],
    ["on", true, false, true],
  ])("consent %j: switch on %s, disabled %s, reset offered %s", async (state, on, disabled, reset) => {
    bridge.answers.set("voiceprint_consent", async () => state);
    const el = await mount();
    const sw = toggle(el, "Recognise my voice in meetings");
    expect(sw.getAttribute("aria-checked")).toBe(String(on));
    expect(sw.disabled).toBe(disabled);
    expect(!!button(el, "Reset my voice profile")).toBe(reset);
  });

  it("a failed read disables the switch and says what it needs", async () => {
    bridge.answers.set("voiceprint_consent", () => Promise.reject("Sign in to change this."));
    const el = await mount();
    expect(toggle(el, "Recognise my voice in meetings").disabled).toBe(true);
    expect(byText(el, "p", "Needs a connection and a signed-in account.")).not.toBeNull();
    expect(toasts()).toEqual([]);
  });

  it("turning it on and off says so; a failure is a toast; reset tells whether there was a profile", async () => {
    const set = deferred<string>();
    bridge.answers.set("voiceprint_set_consent", () => set.promise);
    const el = await mount();
    await click(toggle(el, "Recognise my voice in meetings"));
    expect(toggle(el, "Recognise my voice in meetings").disabled).toBe(true);
    await act(async () => set.resolve("on"));
    expect(toasts()).toEqual(["Voice recognition is on."]);
    expect(toggle(el, "Recognise my voice in meetings").getAttribute("aria-checked")).toBe("true");

    bridge.answers.set("voiceprint_reset", async () => false);
    await click(button(el, "Reset my voice profile"));
    await click(inDialog("Reset your voice profile?", "Reset"));
    await settle();
    expect(toasts()).toContain("There was no voice profile to reset.");
    bridge.answers.set("voiceprint_reset", async () => true);
    await click(button(el, "Reset my voice profile"));
    await click(inDialog("Reset your voice profile?", "Reset"));
    await settle();
    expect(toasts()).toContain("Your voice profile was reset.");

    bridge.answers.set("voiceprint_set_consent", async () => "off");
    await click(toggle(el, "Recognise my voice in meetings"));
    await settle();
    expect(toasts()).toContain("Voice recognition is off. Your voiceprint was deleted.");
    bridge.answers.set("voiceprint_set_consent", () => Promise.reject("Sign in to change this."));
    await click(toggle(el, "Recognise my voice in meetings"));
    await settle();
    expect(toasts()).toContain("Sign in to change this.");
    expect(toggle(el, "Recognise my voice in meetings").disabled).toBe(false);
  });
});
