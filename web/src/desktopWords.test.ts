import { afterEach, describe, expect, it, vi } from "vitest";
import table from "../../src/desktop_words.json";
import {
  desktopPlatform,
  learnDesktopPlatform,
  platformFromUserAgent,
  say,
  sayKeyCap,
  sayPlatform,
  setDesktopPlatform,
} from "./desktopWords";

const MAC_WORDS = /\bMac\b|macOS|⌘|⌃|⌥|⇧|System Settings|Privacy & Security|menu bar|\bFinder\b/;

afterEach(() => {
  setDesktopPlatform("macos");
  vi.useRealTimers();
});

describe("say", () => {
  it.each([
    ["Tovira lives in the menu bar, and ⌘⇧M opens it.", "Tovira lives in the panel, and ⌘⇧M opens it."],
    ["Check Microphone in System Settings › Privacy & Security.", "Check Microphone in your desktop’s settings."],
    ["Privacy & Security › Accessibility", "Accessibility"],
    ["Turn on Tovira in System Settings.", "Turn on assistive technologies in your desktop’s accessibility settings."],
    ["Open System Settings", "Open your desktop’s settings"],
    ["Couldn’t open System Settings. denied", "Couldn’t open your desktop’s settings. denied"],
    ["On this Mac", "On this computer"],
    ["Everything stays on this Mac. This Mac is yours; so is your Mac.", "Everything stays on this computer. This computer is yours; so is your computer."],
    ["Not typed. It’s on your clipboard: press ⌘V.", "Not typed. It’s on your clipboard: press Ctrl+V."],
    ["Paste (⌘V), undo (⌘Z)", "Paste (Ctrl+V), undo (Ctrl+Z)"],
    ["Match my Mac", "Match my desktop"],
    ["Macintosh and Machine stay", "Macintosh and Machine stay"],
    ["", ""],
  ])("on Linux reads %j as %j", (mac, linux) => {
    expect(say(mac)).toBe(mac);
    setDesktopPlatform("linux");
    expect(say(mac)).toBe(linux);
  });

  it("every phrase of the table reads without a Mac word on Linux, and a longer phrase comes before any it holds", () => {
    setDesktopPlatform("linux");
    const macs = (table.phrases as unknown as [string, Record<string, string>][]).map((r) => r[0]);
    for (const mac of macs) expect(say(mac), mac).not.toMatch(MAC_WORDS);
    macs.forEach((longer, i) =>
      macs.slice(0, i).forEach((earlier) => expect(longer.includes(earlier), `${earlier} before ${longer}`).toBe(false)),
    );
  });

  it("an unknown platform reads as the Mac", () => {
    setDesktopPlatform("windows");
    expect(desktopPlatform()).toBe("mac");
    expect(say("this Mac")).toBe("this Mac");
  });
});

describe("key caps and platforms", () => {
  it.each([
    ["⌘", "Super"],
    ["⌥", "Alt"],
    ["⌃", "Ctrl"],
    ["⇧", "Shift"],
    ["↩", "Enter"],
    ["F5", "F5"],
  ])("key cap %j reads %j on Linux", (glyph, word) => {
    expect(sayKeyCap(glyph)).toBe(glyph);
    setDesktopPlatform("linux");
    expect(sayKeyCap(glyph)).toBe(word);
  });

  it.each([
    ["linux", "Linux"],
    ["macos", "Mac"],
    ["MacOS ", "Mac"],
    ["windows", "Windows"],
    ["", ""],
    ["beos", "beos"],
  ])("a device on %j shows as %j on Linux", (p, word) => {
    expect(sayPlatform(p)).toBe(p);
    setDesktopPlatform("linux");
    expect(sayPlatform(p)).toBe(word);
  });
});

describe("learning the platform before the first render", () => {
  it("takes get_app_info's platform", async () => {
    await expect(learnDesktopPlatform(async () => ({ platform: "linux" }), "Mozilla/5.0 (Macintosh)")).resolves.toBe(
      "linux",
    );
    await expect(learnDesktopPlatform(async () => ({ platform: "macos" }), "Mozilla/5.0 (X11; Linux x86_64)")).resolves.toBe(
      "mac",
    );
  });

  it("falls back to the user agent when get_app_info fails, throws or says nothing", async () => {
    const ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
    await expect(learnDesktopPlatform(() => Promise.reject(new Error("no bridge")), ua)).resolves.toBe("linux");
    await expect(
      learnDesktopPlatform(() => {
        throw new Error("no bridge");
      }, ua),
    ).resolves.toBe("linux");
    await expect(learnDesktopPlatform(async () => ({}), ua)).resolves.toBe("linux");
  });

  it("does not wait past its limit for a silent bridge", async () => {
    vi.useFakeTimers();
    const learned = learnDesktopPlatform(() => new Promise(() => {}), "Mozilla/5.0 (X11; Linux x86_64)", 400);
    await vi.advanceTimersByTimeAsync(399);
    let done = false;
    void learned.then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(learned).resolves.toBe("linux");
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "mac"],
  ])("user agent %j is %j", (ua, p) => {
    expect(platformFromUserAgent(ua)).toBe(p);
  });
});
