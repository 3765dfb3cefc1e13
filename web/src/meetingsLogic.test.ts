import { afterEach, describe, expect, it } from "vitest";
import { setDesktopPlatform } from "./desktopWords";
import {
  applyMeetingSegment,
  cloudTranscript,
  contentWords,
  elapsedText,
  emptyLive,
  formatOffset,
  guessedVoiceNote,
  isEchoedMicLine,
  liveFromSession,
  liveLines,
  meetingTitle,
  normaliseText,
  notesChip,
  notesNotice,
  noteSections,
  parseLocalTime,
  remoteHelp,
  startNote,
  rowChips,
  sourcesLine,
  speakerLabels,
  systemAudioNote,
  type CloudLine,
  type CloudMeeting,
  type LiveTranscript,
  type SegmentEvent,
} from "./meetingsLogic";

afterEach(() => setDesktopPlatform("macos"));

const final = (p: Partial<SegmentEvent>): SegmentEvent => ({ source: "mic", kind: "final", ...p });
const texts = (t: LiveTranscript) => liveLines(t).map((l) => `${l.partial ? "~" : ""}${l.source}:${l.text}`);

describe("the live transcript", () => {
  it("keeps finals sorted by start then seq, numbers a final without seq after the last, and drops blank finals", () => {
    let t = emptyLive("mtg-a");
    t = applyMeetingSegment(t, final({ id: "mtg-a", seq: 4, startMs: 5000, endMs: 6000, text: "later" }));
    t = applyMeetingSegment(t, final({ id: "mtg-a", seq: 2, source: "system", startMs: 1000, text: " first " }));
    t = applyMeetingSegment(t, final({ id: "mtg-a", seq: 1, source: "system", startMs: 5000, text: "tie" }));
    t = applyMeetingSegment(t, final({ id: "mtg-a", text: "no times" }));
    t = applyMeetingSegment(t, final({ id: "mtg-a", seq: 9, text: "   " }));
    expect(t.finals.map((f) => [f.seq, f.startMs, f.endMs, f.text])).toEqual([
      [5, 0, 0, "no times"],
      [2, 1000, 1000, "first"],
      [1, 5000, 5000, "tie"],
      [4, 5000, 6000, "later"],
    ]);
  });

  it("adds no repeat of the source's last final that differs only in case or punctuation, and its partial goes", () => {
    let t = emptyLive("mtg-a");
    t = applyMeetingSegment(t, final({ seq: 0, startMs: 0, text: "We ship on Friday." }));
    t = applyMeetingSegment(t, { source: "mic", kind: "partial", startMs: 3000, text: "we ship" });
    expect(texts(t)).toEqual(["mic:We ship on Friday.", "~mic:we ship"]);
    t = applyMeetingSegment(t, final({ seq: 1, startMs: 3000, text: "we SHIP, on   friday!" }));
    expect(texts(t)).toEqual(["mic:We ship on Friday."]);
    // The other side saying the same is its own line; a different text of the same side is too.
    t = applyMeetingSegment(t, final({ seq: 2, source: "system", startMs: 4000, text: "We ship on Friday" }));
    t = applyMeetingSegment(t, final({ seq: 3, source: "system", startMs: 5000, text: "We ship on Monday" }));
    expect(t.finals).toHaveLength(3);
  });

  it("ignores segments of another meeting and takes those without an id, or any while no meeting is set", () => {
    let t = emptyLive("mtg-a");
    t = applyMeetingSegment(t, final({ id: "mtg-b", seq: 0, text: "elsewhere" }));
    t = applyMeetingSegment(t, { id: "mtg-b", source: "mic", kind: "partial", text: "elsewhere too" });
    t = applyMeetingSegment(t, final({ id: null, seq: 1, text: "no id" }));
    expect(texts(t)).toEqual(["mic:no id"]);
    expect(texts(applyMeetingSegment(emptyLive(), final({ id: "mtg-b", text: "any" })))).toEqual(["mic:any"]);
  });

  it("shows partials at their start, one without a start after every final, and a blank partial clears it", () => {
    let t = emptyLive();
    t = applyMeetingSegment(t, final({ seq: 0, startMs: 1000, text: "one" }));
    t = applyMeetingSegment(t, final({ seq: 1, source: "system", startMs: 9000, text: "nine" }));
    t = applyMeetingSegment(t, { source: "system", kind: "partial", startMs: 4000, text: "four" });
    t = applyMeetingSegment(t, { source: "mic", kind: "partial", text: "unknown start" });
    expect(texts(t)).toEqual(["mic:one", "~system:four", "system:nine", "~mic:unknown start"]);
    t = applyMeetingSegment(t, { source: "system", kind: "partial", text: "  " });
    expect(texts(t)).toEqual(["mic:one", "system:nine", "~mic:unknown start"]);
    expect(t.partialStarts).toEqual({});
  });

  it("a partial keeps its known start when a later partial of the same speech has none", () => {
    let t = applyMeetingSegment(emptyLive(), { source: "mic", kind: "partial", startMs: 2000, text: "hel" });
    t = applyMeetingSegment(t, final({ seq: 0, source: "system", startMs: 3000, text: "later" }));
    t = applyMeetingSegment(t, { source: "mic", kind: "partial", text: "hello" });
    expect(texts(t)).toEqual(["~mic:hello", "system:later"]);
  });

  it("an opened meeting's transcript is its segments, sorted, without partials", () => {
    const t = liveFromSession({
      id: "mtg-x",
      segments: [
        { seq: 1, source: "system", startMs: 2000, endMs: 3000, text: "b" },
        { seq: 0, source: "mic", startMs: 0, endMs: 1000, text: "a" },
      ],
    });
    expect(t.meetingId).toBe("mtg-x");
    expect(texts(t)).toEqual(["mic:a", "system:b"]);
  });

  it.each([
    ["Hello, World!", "hello world"],
    ["  Grüße — aus   Köln… ", "grüße aus köln"],
    ["Числа 42 и 7.", "числа 42 и 7"],
    ["東京 に 行く。", "東京 に 行く"],
    ["...", ""],
  ])("normalises %j as %j", (text, want) => expect(normaliseText(text)).toBe(want));
});

describe("the cloud transcript", () => {
  const line = (p: Partial<CloudLine>): CloudLine => ({ source: "mic", startMs: 0, endMs: 0, text: "", ...p });

  it("content words leave out short and common words, keep repeats, in any script", () => {
    expect(contentWords("Um, so the budget is the budget, OK? Ja, Geld!")).toEqual(["budget", "budget", "ja", "geld"]);
    expect(contentWords("I ok a")).toEqual([]);
  });

  it.each([
    // words, system line end relative to the mic end, expected
    ["three content words", "ship release friday", "ship release friday", -1000, false],
    ["five words, four heard 2 s earlier", "ship release friday afternoon please", "we ship the release friday afternoon", -2000, true],
    ["five words, three heard", "ship release friday afternoon please", "ship release friday", -2000, false],
    ["heard too long before", "ship release friday afternoon", "ship release friday afternoon", -8001, false],
    ["heard 8 s before", "ship release friday afternoon", "ship release friday afternoon", -8000, true],
    ["heard 3 s after", "ship release friday afternoon", "ship release friday afternoon", 3000, true],
    ["heard later than 3 s after", "ship release friday afternoon", "ship release friday afternoon", 3001, false],
  ])("echo: %s", (_name, mic, system, delta, echoed) => {
    const micLine = { endMs: 20000, text: mic };
    expect(isEchoedMicLine(micLine, [{ endMs: 20000 + delta, text: system }])).toBe(echoed);
  });

  it("with exactly one local speaker and no primary, that speaker is You; the other side is Others in the call", () => {
    const labels = speakerLabels([
      line({ speaker: "S2", source: "system", startMs: 0 }),
      line({ speaker: "S1", source: "mic", startMs: 1000 }),
    ]);
    expect(Object.fromEntries(labels)).toEqual({ S1: "You", S2: "Others in the call" });
  });

  it("two local speakers without a primary are numbered with you, and nobody is You", () => {
    const labels = speakerLabels(
      [
        line({ speaker: "B", startMs: 5000 }),
        line({ speaker: "A", startMs: 1000 }),
        line({ speaker: "C", source: "system", startMs: 0 }),
      ],
      [{ id: "D", source: "system" }],
    );
    expect(Object.fromEntries(labels)).toEqual({
      A: "Person 1 with you",
      B: "Person 2 with you",
      C: "Person 1 in the call",
      D: "Person 2 in the call",
    });
  });

  it("roles decide who is local; the primary speaker is You only when local", () => {
    const lines = [
      line({ speaker: "A", source: "system", role: "local", startMs: 0 }),
      line({ speaker: "B", source: "mic", role: "remote", startMs: 1 }),
      line({ speaker: "C", source: "mic", startMs: 2 }),
    ];
    expect(Object.fromEntries(speakerLabels(lines, [], { speaker: "C" }))).toEqual({
      C: "You",
      A: "Someone with you",
      B: "Others in the call",
    });
    // A primary that is not local names nobody: two locals stay numbered.
    expect(Object.fromEntries(speakerLabels(lines, [], { speaker: "B" }))).toEqual({
      A: "Person 1 with you",
      C: "Person 2 with you",
      B: "Others in the call",
    });
  });

  const done: CloudMeeting = {
    state: "done",
    transcript: [
      line({ speaker: "S2", label: "Ann", source: "system", startMs: 61000, endMs: 65000, text: "We ship the release on Friday afternoon." }),
      line({ speaker: "S1", label: "Bo", source: "mic", startMs: 0, endMs: 4000, text: " Morning all. " }),
      // The speaker's echo on the microphone, 1 s after the system line ended.
      line({ speaker: "S1", source: "mic", startMs: 62000, endMs: 66000, text: "ship the release on Friday afternoon" }),
      line({ speaker: "S1", source: "mic", startMs: 70000, endMs: 71000, text: "   " }),
      line({ source: "mic", startMs: 72000, endMs: 73000, text: "Unlabelled." }),
    ],
    primarySpeaker: { speaker: "S1", method: "largest" },
    notes: {
      summary: "  The release ships Friday. ",
      keyPoints: ["Release date", " "],
      decisions: [],
      actionItems: [{ task: "Write notes", owner: "Bo", due: "Friday" }, { task: "Tell QA" }, { task: "Book room", owner: "Zed" }],
      openQuestions: ["  "],
    },
  };

  it("drops blank lines and echoes, labels each line, and sorts by start", () => {
    expect(cloudTranscript(done)).toEqual([
      { label: "You", source: "mic", startMs: 0, text: "Morning all." },
      { label: "Others in the call", source: "system", startMs: 61000, text: "We ship the release on Friday afternoon." },
      { label: "You", source: "mic", startMs: 72000, text: "Unlabelled." },
    ]);
    expect(cloudTranscript({ ...done, state: "processing" })).toEqual([]);
    expect(cloudTranscript(null)).toEqual([]);
  });

  it("notes that the voice was guessed unless matched or the single voice", () => {
    const lines = cloudTranscript(done);
    expect(guessedVoiceNote(done, lines)).toBe(true);
    for (const method of ["match", "single"])
      expect(guessedVoiceNote({ ...done, primarySpeaker: { speaker: "S1", method } }, lines)).toBe(false);
    expect(guessedVoiceNote({ ...done, primarySpeaker: null }, lines)).toBe(false);
    expect(guessedVoiceNote(done, lines.filter((l) => l.label !== "You"))).toBe(false);
  });

  it("note sections: trimmed summary, owners named with the page's labels, blank sections left out", () => {
    expect(noteSections(done)).toEqual([
      { title: "Summary", items: ["The release ships Friday."] },
      { title: "Key points", items: ["Release date"] },
      { title: "Action items", items: ["Write notes (You, Friday)", "Tell QA", "Book room (Zed)"] },
    ]);
    expect(noteSections({ state: "done" })).toEqual([]);
  });

  it("a speakers entry's label maps too, after the lines", () => {
    const cloud: CloudMeeting = {
      state: "done",
      transcript: [line({ speaker: "S9", label: "Kim", source: "system", text: "Hi there team" })],
      speakers: [{ id: "S9", label: "Kim Lee" }],
      notes: { actionItems: [{ task: "Call", owner: "Kim Lee" }, { task: "Mail", owner: "Kim" }] },
    };
    expect(noteSections(cloud)).toEqual([
      { title: "Action items", items: ["Call (Others in the call)", "Mail (Others in the call)"] },
    ]);
  });
});

describe("notices and chips", () => {
  it.each([
    [{ state: "uploading" }, "Preparing your notes…", "This takes 2–3 minutes."],
    [{ state: "uploading", error: "offline" }, "Preparing your notes…", "Waiting for a connection. The recording is saved on this Mac."],
    [
      { state: "uploading", error: "Tovira’s answer was too large to read. (the reply is larger than 4194304 bytes)" },
      "Preparing your notes…",
      "Tovira’s answer was too large to read. The recording is saved on this Mac.",
    ],
    [{ state: "processing", error: "offline" }, "Preparing your notes…", "This takes 2–3 minutes."],
    [{ state: "signedOut" }, "Sign in to get notes and speaker labels.", undefined],
    [{ state: "verifyEmail" }, "Verify your email to get notes and speaker labels.", undefined],
    [{ state: "unavailable" }, "Notes aren’t available right now. Tovira will try again.", undefined],
    [{ state: "failed" }, "Notes couldn’t be prepared for this meeting.", "The recording is saved on this Mac."],
  ])("notice of %j", (cloud, text, hint) => {
    const n = notesNotice(cloud as CloudMeeting);
    expect(n?.text).toBe(text);
    expect(n?.hint).toBe(hint);
    expect(!!n?.signIn).toBe(cloud.state === "signedOut");
  });

  it("no notice when done, empty or without a cloud part; hints read as this desktop's", () => {
    for (const c of [{ state: "done" }, { state: "empty" }, null]) expect(notesNotice(c as CloudMeeting | null)).toBeNull();
    setDesktopPlatform("linux");
    expect(notesNotice({ state: "failed" })?.hint).toBe("The recording is saved on this computer.");
    expect(notesNotice({ state: "uploading", error: "Tovira’s answer was too large to read. (x)" })?.hint).toBe(
      "Tovira’s answer was too large to read. The recording is saved on this computer.",
    );
  });

  it.each([
    ["uploading", "preparing notes"],
    ["processing", "preparing notes"],
    ["done", "notes"],
    ["failed", "no notes"],
    ["signedOut", null],
    [undefined, null],
  ])("notes chip of %j is %j", (state, chip) => expect(notesChip(state)).toBe(chip));

  it("row chips: recording or the line count, system audio, notes", () => {
    const row = { id: "m", title: "t", startedAt: "", status: "finalized", segmentCount: 1, mic: true, system: false };
    expect(rowChips(row).map((c) => c.text)).toEqual(["1 line"]);
    expect(rowChips({ ...row, segmentCount: 0, system: true, cloudState: "done" }).map((c) => c.text)).toEqual([
      "0 lines",
      "With system audio",
      "notes",
    ]);
    expect(rowChips({ ...row, status: "running", segmentCount: 3 }).map((c) => [c.text, c.tone])).toEqual([["recording", "neutral"]]);
  });
});

describe("titles and times", () => {
  const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

  it("keeps the user's title; a default title becomes the weekday within six days, else the short date", () => {
    const now = at(2026, 3, 12, 18, 0);
    expect(meetingTitle({ title: "Budget review", startedAt: "2026-03-11T09:05:00" }, now, "en-US")).toBe("Budget review");
    expect(meetingTitle({ title: "Meeting — 2026-03-11 09:05 and more", startedAt: "x" }, now, "en-US")).toBe(
      "Meeting — 2026-03-11 09:05 and more",
    );
    expect(meetingTitle({ title: " Meeting — 2026-03-11 09:05 ", startedAt: "2026-03-11T09:05:00" }, now, "en-US")).toBe(
      "Meeting · Wednesday, 9:05 AM",
    );
    expect(meetingTitle({ title: "Meeting — 2026-03-05 14:30", startedAt: "2026-03-05T14:30:00" }, now, "en-US")).toBe(
      "Meeting · Thu, Mar 5, 2026, 2:30 PM",
    );
    expect(meetingTitle({ title: "Meeting — 2026-03-05 14:30", startedAt: "2026-03-05T14:30:00" }, now, "de-DE")).toMatch(
      /^Meeting · Do\.?, 5\. März 2026, 14:30$/,
    );
    // Less than 144 hours ago is the weekday; exactly 144 hours is the date.
    const start = at(2026, 3, 6, 18, 0);
    const title = { title: "Meeting — 2026-03-06 18:00", startedAt: "2026-03-06T18:00:00" };
    expect(meetingTitle(title, start + 518_399_999, "en-US")).toBe("Meeting · Friday, 6:00 PM");
    expect(meetingTitle(title, start + 518_400_000, "en-US")).toBe("Meeting · Fri, Mar 6, 2026, 6:00 PM");
    // A start in the future is not "recent".
    expect(meetingTitle(title, start - 1000, "en-US")).toBe("Meeting · Fri, Mar 6, 2026, 6:00 PM");
    expect(meetingTitle({ title: "Meeting — 2026-03-06 18:00", startedAt: "yesterday" }, now, "en-US")).toBe("Meeting");
  });

  it.each([
    ["2026-03-06T18:00:00", true],
    ["2026-03-06T18:00", true],
    ["2026-02-30T18:00:00", false],
    ["2026-03-06", false],
    ["", false],
  ])("parses %j: %s", (text, ok) => expect(Number.isNaN(parseLocalTime(text))).toBe(!ok));

  it.each([
    [0, "00:00"],
    [-5000, "00:00"],
    [7999, "00:07"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_061_000, "10:01:01"],
    [NaN, "00:00"],
  ])("offset %d ms reads %j", (ms, text) => expect(formatOffset(ms)).toBe(text));

  it("elapsed time since the start, 00:00 when the start does not parse", () => {
    const start = parseLocalTime("2026-03-06T18:00:00");
    expect(elapsedText("2026-03-06T18:00:00", start + 65_400)).toBe("01:05");
    expect(elapsedText("soon", start)).toBe("00:00");
  });
});

describe("recording and start texts", () => {
  it("names the sources and the frames dropped", () => {
    expect(sourcesLine({ sources: { mic: true, system: false }, droppedFrames: 0 })).toBe("Microphone on · System audio off");
    expect(sourcesLine({ sources: { mic: false, system: true }, droppedFrames: 12 })).toBe(
      "Microphone off · System audio on · 12 audio frames dropped",
    );
  });

  it("the system-audio note: none when heard or not asked for, the permission way, or the reason", () => {
    expect(systemAudioNote({ sources: { mic: true, system: true } })).toBeNull();
    expect(systemAudioNote({ sources: { mic: true, system: false, systemReason: "system audio was not requested" } })).toBeNull();
    expect(systemAudioNote({ sources: { mic: true, system: false, systemReason: "needs-permission: allow it" } })).toEqual({
      text: "The other people are not being recorded. Allow Tovira under System Audio Recording Only, then start a new recording.",
      openSettings: true,
    });
    expect(systemAudioNote({ sources: { mic: true, system: false, systemReason: "the monitor vanished" } })).toEqual({
      text: "The other people are not being recorded: the monitor vanished.",
      openSettings: false,
    });
  });

  it("the Remote participants help follows the capabilities", () => {
    const caps = { microphone: true, systemAudio: true, systemAudioPermission: true };
    expect(remoteHelp(null)).toBe("Also record the sound your Mac plays, so the other people in the call are heard.");
    expect(remoteHelp(caps)).toBe("Also record the sound your Mac plays, so the other people in the call are heard.");
    expect(remoteHelp({ ...caps, systemAudioPermission: false })).toBe(
      "Also record the sound your Mac plays, so the other people in the call are heard. macOS asks for permission when you start.",
    );
    expect(remoteHelp({ ...caps, systemAudio: false })).toBe(
      "Needs macOS 14.4 or later. On this Mac, a meeting records your microphone only.",
    );
    expect(remoteHelp({ ...caps, microphone: false, systemAudio: false })).toBe("Needs macOS 14.4 or later.");
    setDesktopPlatform("linux");
    expect(remoteHelp(caps)).toBe("Also record the sound your computer plays, so the other people in the call are heard.");
    expect(remoteHelp({ ...caps, microphone: false, systemAudio: false })).toBe("Needs a PulseAudio or PipeWire sound server.");
    expect(startNote({ ...caps, microphone: false, systemAudio: false }, false).text).toBe(
      "No microphone was found, and this computer can’t record the sound it plays, so nothing can be recorded.",
    );
  });
});
