// The words the user sees for settings that several screens offer, and the
// grammar of shortcut ids ("hold-…", "double-…", "combo:…"). Shared by the
// main page and the overlay page.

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

export const hotkeyPresets: Choice[] = [
  { id: "double-control", label: "Control (hold, or tap twice)" },
  { id: "double-command", label: "Command (hold, or tap twice)" },
  { id: "double-option", label: "Option (hold, or tap twice)" },
  { id: "hold-command", label: "Hold Command" },
  { id: "hold-option", label: "Hold Option" },
  { id: "combo:Alt+Space", label: "Option-Space" },
  { id: "combo:Command+Shift+V", label: "Shift-Command-V" },
  { id: "combo:Control+Space", label: "Control-Space" },
];

export const soundNames = [
  "Tink", "Pop", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Purr", "Sosumi", "Submarine", "Basso",
];

export const retentionChoices: Array<{ days: number; label: string }> = [
  { days: 0, label: "Forever" },
  { days: 30, label: "30 days" },
  { days: 90, label: "90 days" },
  { days: 365, label: "1 year" },
];

export type Mode = "cloud" | "local";

export const modeChoices: Choice<Mode>[] = [
  { id: "cloud", label: "Cloud", description: "Most accurate. Polishes your writing." },
  { id: "local", label: "On this Mac", description: "Private and works offline. Types your exact words." },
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

/** The key caps of a shortcut id, for `Keycaps` and inline caps. */
export function hotkeyKeycaps(id: string): string[] {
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

/** The idle bar's invitation for a shortcut. */
export function hotkeyHint(id: string): string {
  const caps = hotkeyKeycaps(id);
  if (id.startsWith("hold-")) return `Click or hold ${caps[0]} to dictate`;
  return `Click or press ${caps.join("")} to dictate`;
}

/** The word for one key. */
export function keyName(name: string): string {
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

/** Readable text of a shortcut id. */
export function hotkeyLabel(id: string): string {
  if (id.startsWith("hold-")) return `${keyName(id.slice(5))} (hold)`;
  if (id.startsWith("double-")) return `${keyName(id.slice(7))} twice`;
  if (id.startsWith("combo:")) {
    const words = id.slice(6).split("+").filter((p) => p !== "").map(keyName);
    const mods = modifierOrder.filter((m) => words.includes(m));
    const rest = words.filter((w) => !modifierOrder.includes(w));
    return [...mods, ...rest].join("-");
  }
  return "Control twice";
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
  return registeredKeys(appInfo, "openWindow")?.join("+") ?? "⇧ ⌘ M";
}

/** The window's shortcut inside a sentence ("⌘⇧M" unless the desktop registered other keys). */
export function openWindowInline(appInfo: Record<string, unknown> | null | undefined): string {
  return registeredKeys(appInfo, "openWindow")?.join("+") ?? "⌘⇧M";
}
