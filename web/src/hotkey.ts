// The words the user sees for settings that several screens offer, and the
// grammar of shortcut ids ("hold-…", "double-…", "combo:…"). Shared by the
// main page and the overlay page. Shortcut ids keep the Mac's key words
// ("double-command", "combo:Command+Shift+V"): they are stored in settings.
// What the user reads of them is this desktop's (`desktopWords`).
import { desktopPlatform, say, sayKey, sayKeyCap, saySound } from "./desktopWords";

export interface Choice<V extends string = string> {
  id: V;
  label: string;
  description?: string;
}

export const tones: Choice[] = [
  { id: "polished", label: "Polished", description: "Smooth and readable. Keeps your voice." },
  { id: "professional", label: "Professional", description: "Right for work." },
  { id: "casual", label: "Casual", description: "Relaxed, like a message to a friend." },
];

export const cleanupLevels: Choice[] = [
  { id: "off", label: "Off", description: "Your exact words, no cleanup." },
  { id: "light", label: "Light", description: "Fixes filler words and punctuation." },
  { id: "medium", label: "Medium", description: "Smooth and readable. Keeps your voice." },
  { id: "heavy", label: "Heavy", description: "Rewrites and tightens freely." },
];

// The preset labels are read when shown, so they follow the desktop the page
// learned at start-up.
function preset(id: string, macLabel: string): Choice {
  return {
    id,
    get label() {
      return presetLabel(id, macLabel);
    },
  };
}

function presetLabel(id: string, macLabel: string): string {
  if (desktopPlatform() === "mac") return macLabel;
  if (id.startsWith("double-")) return `${keyName(id.slice(7))} (hold, or tap twice)`;
  if (id.startsWith("hold-")) return `Hold ${keyName(id.slice(5))}`;
  return hotkeyLabel(id);
}

export const hotkeyPresets: Choice[] = [
  preset("double-control", "Control (hold, or tap twice)"),
  preset("double-command", "Command (hold, or tap twice)"),
  preset("double-option", "Option (hold, or tap twice)"),
  preset("hold-command", "Hold Command"),
  preset("hold-option", "Hold Option"),
  preset("combo:Alt+Space", "Option-Space"),
  preset("combo:Command+Shift+V", "Shift-Command-V"),
  preset("combo:Control+Space", "Control-Space"),
];

export const soundNames = [
  "Tink", "Pop", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Purr", "Sosumi", "Submarine", "Basso",
];

/** The name a sound shows under: what it plays on this desktop; its stored name stays. */
export function soundLabel(stored: string): string {
  return saySound(stored);
}

export const retentionChoices: Array<{ days: number; label: string }> = [
  { days: 0, label: "Forever" },
  { days: 30, label: "30 days" },
  { days: 90, label: "90 days" },
  { days: 365, label: "1 year" },
];

export type Mode = "cloud" | "local";

export const modeChoices: Choice<Mode>[] = [
  { id: "cloud", label: "Cloud", description: "Most accurate. Polishes your writing." },
  {
    id: "local",
    get label() {
      return say("On this Mac");
    },
    description: "Private and works offline. Types your exact words.",
  },
];

const modifierWordGlyph: Record<string, string> = { control: "⌃", option: "⌥", shift: "⇧", command: "⌘" };

const comboGlyph: Record<string, string> = {
  Control: "⌃", Ctrl: "⌃",
  Alt: "⌥", Option: "⌥",
  Shift: "⇧",
  Command: "⌘", Meta: "⌘", Cmd: "⌘",
  Space: "␣",
  Return: "↩", Enter: "↩",
  Escape: "⎋",
  Tab: "⇥",
};

function glyphOfComboPart(part: string): string {
  if (part in comboGlyph) return comboGlyph[part];
  if ([...part].length === 1) return part.toUpperCase();
  return part;
}

function capsOf(id: string): string[] {
  if (id.startsWith("hold-")) {
    const word = id.slice(5);
    return [modifierWordGlyph[word] ?? word, "hold"];
  }
  if (id.startsWith("double-")) {
    const word = id.slice(7);
    const cap = modifierWordGlyph[word] ?? word;
    return [cap, cap];
  }
  if (id.startsWith("combo:")) {
    return id
      .slice(6)
      .split("+")
      .filter((p) => p !== "")
      .map(glyphOfComboPart);
  }
  return ["⌃", "⌃"];
}

/** The key caps of a shortcut id, for `Keycaps` and inline caps: glyphs on a Mac, key words elsewhere. */
export function hotkeyKeycaps(id: string): string[] {
  return capsOf(id).map(sayKeyCap);
}

/**
 * A shortcut's keys inside a sentence: the glyphs run together on a Mac
 * ("⌃⌃", "⌥␣"); elsewhere words, a double press "Ctrl Ctrl" and a
 * combination "Alt+Space".
 */
export function hotkeyInline(id: string): string {
  const caps = hotkeyKeycaps(id);
  if (desktopPlatform() === "mac") return caps.join("");
  return caps.join(id.startsWith("combo:") ? "+" : " ");
}

/** The idle bar's invitation for a shortcut. */
export function hotkeyHint(id: string): string {
  if (id.startsWith("hold-")) return `Click or hold ${hotkeyKeycaps(id)[0]} to dictate`;
  return `Click or press ${hotkeyInline(id)} to dictate`;
}

/** The word for one key on this desktop. */
export function keyName(name: string): string {
  return sayKey(macKeyName(name));
}

function macKeyName(name: string): string {
  switch (name) {
    case "command": case "Command": case "Meta": case "Cmd": return "Command";
    case "option": case "Alt": case "Option": return "Option";
    case "control": case "Control": case "Ctrl": return "Control";
    case "shift": case "Shift": return "Shift";
    case "Space": return "Space";
    case "Return": case "Enter": return "Return";
    case "Escape": return "Esc";
  }
  if ([...name].length === 1) return name.toUpperCase();
  return name;
}

const modifierOrder = ["Control", "Option", "Shift", "Command"];

/** Readable text of a shortcut id ("Control-Space"; "Ctrl+Space" off the Mac). */
export function hotkeyLabel(id: string): string {
  if (id.startsWith("hold-")) return `${keyName(id.slice(5))} (hold)`;
  if (id.startsWith("double-")) return `${keyName(id.slice(7))} twice`;
  if (id.startsWith("combo:")) {
    const words = id.slice(6).split("+").filter((p) => p !== "").map(macKeyName);
    const mods = modifierOrder.filter((m) => words.includes(m));
    const rest = words.filter((w) => !modifierOrder.includes(w));
    return [...mods, ...rest].map(sayKey).join(desktopPlatform() === "mac" ? "-" : "+");
  }
  return `${keyName("control")} twice`;
}

/** One instruction line for a shortcut. */
export function hotkeyHelp(id: string): string {
  if (id.startsWith("hold-")) return "Hold it while you talk. Let go to stop.";
  if (id.startsWith("combo:")) return "Press it to start. Press it again, or Esc, to stop.";
  return "Tap it twice to start. Tap twice again, or press Esc, to stop.";
}

export interface KeyEventLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** A "combo:" id for a key press with at least one modifier held, else null. */
export function comboFromKeyEvent(e: KeyEventLike): string | null {
  if (e.key === "Control" || e.key === "Alt" || e.key === "Shift" || e.key === "Meta") return null;
  const mods: string[] = [];
  if (e.ctrlKey) mods.push("Control");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (e.metaKey) mods.push("Command");
  if (mods.length === 0) return null;
  let key = e.key;
  if (key === " ") key = "Space";
  else if (key === "Enter") key = "Return";
  else if ([...key].length === 1) key = key.toUpperCase();
  return `combo:${[...mods, key].join("+")}`;
}

/**
 * The keys the program registered for one of its own shortcuts on this
 * desktop, as `get_app_info` reports them under `keys` (for example
 * ["Ctrl", "Shift", "M"]); null when the native side does not say.
 */
export function registeredKeys(appInfo: Record<string, unknown> | null | undefined, name: string): string[] | null {
  const keys = (appInfo?.keys as Record<string, unknown> | undefined)?.[name];
  if (!Array.isArray(keys) || keys.length === 0 || !keys.every((k) => typeof k === "string" && k !== "")) return null;
  return keys as string[];
}

/** The window's shortcut as key caps ("⇧ ⌘ M" unless the desktop registered other keys). */
export function openWindowCaps(appInfo: Record<string, unknown> | null | undefined): string {
  return registeredKeys(appInfo, "openWindow")?.join("+") ?? (desktopPlatform() === "mac" ? "⇧ ⌘ M" : hotkeyLabel("combo:Shift+Command+M"));
}

/** The window's shortcut inside a sentence ("⌘⇧M" unless the desktop registered other keys). */
export function openWindowInline(appInfo: Record<string, unknown> | null | undefined): string {
  return registeredKeys(appInfo, "openWindow")?.join("+") ?? (desktopPlatform() === "mac" ? "⌘⇧M" : hotkeyLabel("combo:Shift+Command+M"));
}
