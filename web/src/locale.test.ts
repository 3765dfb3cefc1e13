import { afterEach, describe, expect, it, vi } from "vitest";
import { usableLocale, userLocale } from "./locale";
import { meetingTitle } from "./meetingsLogic";
import { inputTime } from "./thoughtsLogic";

afterEach(() => vi.unstubAllGlobals());

describe("the user's locale", () => {
  it.each([
    ["en-US", "en-US"],
    ["de", "de"],
    ["EN-us", "en-US"],
    ["de_DE.UTF-8", "de-DE"],
    ["sr_RS@latin", "sr-RS"],
    [["fr-FR", "en"], "fr-FR"],
    // What a desktop in the C or POSIX locale reports, and nothing at all: the engine's default.
    ["C", undefined],
    ["C.UTF-8", undefined],
    ["", undefined],
    [[], undefined],
    [null, undefined],
    [undefined, undefined],
  ])("%j is passed to Intl as %j", (tag, usable) => expect(usableLocale(tag)).toBe(usable));

  it("the browser's language \"C\" reaches no Intl function, so default-titled meetings and thought times still show", () => {
    vi.stubGlobal("navigator", { language: "C" });
    expect(userLocale()).toBeUndefined();
    expect(() => new Date(0).toLocaleDateString("C")).toThrow(RangeError);
    const meeting = { title: "Meeting — 2026-03-05 14:30", startedAt: "2026-03-05T14:30:00" };
    const now = new Date(2026, 2, 20).getTime();
    expect(meetingTitle(meeting, now, "C")).toBe(meetingTitle(meeting, now, undefined));
    expect(meetingTitle(meeting, now, "C")).toMatch(/^Meeting · .*2026/);
    expect(inputTime("2026-03-01T10:05:00Z", "C")).toBe(inputTime("2026-03-01T10:05:00Z"));
    vi.stubGlobal("navigator", { language: "de-DE" });
    expect(userLocale()).toBe("de-DE");
  });
});
