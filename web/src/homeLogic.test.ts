import { describe, expect, it } from "vitest";
import { accountChip, downloadLine, homeBanners, storedPlaygroundMode, tourStepPlayground, welcomeLine } from "./homeLogic";
import type { EngineStatus } from "./runtime";

describe("the playground mode kept in storage", () => {
  it.each<[string, () => string | null, string]>([
    ["a known mode", () => "features", "features"],
    ["a mode that no longer exists", () => "karaoke", "dictate"],
    ["nothing stored", () => null, "dictate"],
    ["storage refusing", () => { throw new Error("denied"); }, "dictate"],
  ])("%s", (_n, read, mode) => {
    expect(storedPlaygroundMode(read)).toBe(mode);
  });

  it("the tour's steps switch the playground to the page their element is on", () => {
    expect(["try", "setting-stop", "styles", "command", "recent"].map(tourStepPlayground)).toEqual([
      "dictate",
      "dictate",
      "styles",
      null,
      null,
    ]);
  });
});

const fallback: EngineStatus = { backend: "OpenAiCompatible", ready: true, lastError: "timed out", activePath: "fallback" };
const primary: EngineStatus = { ...fallback, activePath: "primary", lastError: null };

describe("Home's banners", () => {
  const none = { permissions: null, mode: "cloud", engine: null, status: "idle" };
  it.each<[string, Parameters<typeof homeBanners>[0], string[]]>([
    ["permissions unknown: none", none, []],
    ["everything fine: none", { ...none, permissions: { microphone: "granted", accessibility: "granted" } }, []],
    [
      "an undetermined microphone is no banner",
      { ...none, permissions: { microphone: "undetermined", accessibility: "granted" } },
      [],
    ],
    [
      "Accessibility denied wins over the microphone",
      { ...none, permissions: { microphone: "denied", accessibility: "denied" } },
      ["Tovira can’t type for you. Turn on Accessibility for Tovira."],
    ],
    [
      "the microphone denied",
      { ...none, permissions: { microphone: "denied", accessibility: "granted" } },
      ["Tovira can’t hear you. Turn on Microphone for Tovira."],
    ],
    [
      "Cloud falling back, with its last error",
      { ...none, engine: fallback },
      ["Can’t reach Cloud, so dictation is running on this Mac. (timed out)"],
    ],
    [
      "Cloud falling back, no error",
      { ...none, engine: { ...fallback, lastError: null } },
      ["Can’t reach Cloud, so dictation is running on this Mac."],
    ],
    ["Cloud on its primary path", { ...none, engine: primary }, []],
    ["a fallback status in local mode is not shown", { ...none, mode: "local", engine: fallback }, []],
    ["a failed dictation", { ...none, status: "error" }, ["That dictation couldn’t finish. Press the shortcut to try again."]],
    [
      "all three, in order",
      { permissions: { microphone: "denied", accessibility: "granted" }, mode: "cloud", engine: fallback, status: "error" },
      [
        "Tovira can’t hear you. Turn on Microphone for Tovira.",
        "Can’t reach Cloud, so dictation is running on this Mac. (timed out)",
        "That dictation couldn’t finish. Press the shortcut to try again.",
      ],
    ],
  ])("%s", (_n, input, texts) => {
    expect(homeBanners(input).map((b) => b.text)).toEqual(texts);
  });
});

describe("Home's texts", () => {
  it.each<[number | undefined, string]>([
    [undefined, "Downloading the speech model. This happens once"],
    [0, "Downloading the speech model. This happens once · 0%"],
    [42, "Downloading the speech model. This happens once · 42%"],
  ])("download at %s", (pct, text) => {
    expect(downloadLine(pct)).toBe(text);
  });

  it.each<[unknown, string]>([
    ["here", "Click anywhere mid-dictation. Tovira types where you are when you stop."],
    ["start", "Click anywhere mid-dictation. Tovira types where you started."],
    [undefined, "Click anywhere mid-dictation. Tovira types where you started."],
  ])("welcome line for %s", (target, text) => {
    expect(welcomeLine(target)).toBe(text);
  });

  it.each<[string, Parameters<typeof accountChip>[0], ReturnType<typeof accountChip>]>([
    ["unknown", null, { title: "Sign in", initial: null, text: "Sign in" }],
    ["signed out", { state: "loggedOut" }, { title: "Sign in", initial: null, text: "Sign in" }],
    ["signed in", { state: "active", email: "mira@example.com" }, { title: "Account: mira@example.com", initial: "M", text: "mira@example.com" }],
    ["an e-mail starting with a letter outside ASCII", { state: "active", email: "élise@example.com" }, { title: "Account: élise@example.com", initial: "É", text: "élise@example.com" }],
  ])("account chip %s", (_n, status, chip) => {
    expect(accountChip(status)).toEqual(chip);
  });
});
