// The words that name the user's desktop. Page texts are written once, with
// the Mac's words; `say` reads them as this desktop's own, from the table the
// native side shares (src/desktop_words.json). The platform comes from
// `get_app_info` at start-up.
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
const phrases = (table.phrases as unknown as Row[]).filter((r) => typeof r[0] === "string");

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
