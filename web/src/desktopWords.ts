// The words that name the user's desktop. Page texts are written once, with
// the Mac's words; `say` reads them as this desktop's own, from the table the
// native side shares (src/desktop_words.json). The platform comes from
// `get_app_info` before a page first renders (`learnDesktopPlatform`).
import table from "../../src/desktop_words.json";

export type DesktopPlatform = "mac" | "linux";

let platform: DesktopPlatform = "mac";

/** Chooses the desktop from `get_app_info`'s `platform` ("macos", "linux"). */
export function setDesktopPlatform(p: unknown): void {
  platform = p === "linux" ? "linux" : "mac";
}

export function desktopPlatform(): DesktopPlatform {
  return platform;
}

type Row = [string, Partial<Record<DesktopPlatform, string>>];
function rows(section: unknown): Row[] {
  return (Array.isArray(section) ? (section as Row[]) : []).filter(
    (r) => Array.isArray(r) && typeof r[0] === "string" && r[1] !== null && typeof r[1] === "object",
  );
}
const phrases = rows(table.phrases);
const keyWords = new Map(rows(table.keys).map((r) => [r[0], r[1]]));
const keyCapWords = new Map(rows(table.keyCaps).map((r) => [r[0], r[1]]));
const soundWords = new Map(rows(table.sounds).map((r) => [r[0], r[1]]));
const platformWords = new Map(rows(table.platforms).map((r) => [r[0], r[1]]));

/** A text with the Mac's words, read as this desktop's. */
export function say(text: string): string {
  if (platform === "mac" || !text) return text;
  let out = text;
  for (const [mac, here] of phrases) {
    const word = here[platform];
    if (word !== undefined && out.includes(mac)) out = out.split(mac).join(word);
  }
  return out;
}

/** A key's word ("Command", "Option", "Control", "Return"…) on this desktop. */
export function sayKey(macWord: string): string {
  return keyWords.get(macWord)?.[platform] ?? macWord;
}

/** A key cap glyph ("⌘", "⌃"…) on this desktop: on Linux the key's word. */
export function sayKeyCap(glyph: string): string {
  return keyCapWords.get(glyph)?.[platform] ?? glyph;
}

/** The name the user reads for a sound stored as `stored` ("Tink" …). */
export function saySound(stored: string): string {
  return soundWords.get(stored)?.[platform] ?? stored;
}

/** The word for a device's platform as the account lists it ("macos", "linux"…), off the Mac. */
export function sayPlatform(p: string): string {
  if (platform === "mac") return p;
  const row = platformWords.get(p.trim().toLowerCase());
  if (!row) return p;
  return row[platform] ?? row.mac ?? p;
}

/** The desktop a page runs on, guessed from the user agent. */
export function platformFromUserAgent(ua: string): DesktopPlatform {
  return /Macintosh|Mac OS X/.test(ua) ? "mac" : /Linux|X11/.test(ua) ? "linux" : "mac";
}

/**
 * Learns the desktop before a page first renders: `get_app_info`'s platform,
 * or, when that does not answer within `waitMs`, the user agent's. Never
 * rejects.
 */
export async function learnDesktopPlatform(
  appInfo: () => Promise<unknown>,
  userAgent: string,
  waitMs = 400,
): Promise<DesktopPlatform> {
  setDesktopPlatform(platformFromUserAgent(userAgent) === "linux" ? "linux" : "macos");
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => {
    timer = setTimeout(() => resolve(undefined), waitMs);
  });
  try {
    const info = await Promise.race([Promise.resolve().then(appInfo).catch(() => undefined), late]);
    const p = (info as { platform?: unknown } | undefined)?.platform;
    if (typeof p === "string" && p !== "") setDesktopPlatform(p);
  } finally {
    clearTimeout(timer);
  }
  return platform;
}
