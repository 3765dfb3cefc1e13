// The rules of the App groups page: the group list as the platform keeps it
// (snake_case keys), what counts as the same application, and how each edit
// turns one whole list into the next. Every edit here returns a new list; the
// page sends that list whole.
import { cleanupLevels, tones } from "./hotkey";

export interface GroupApp {
  name: string;
  ids: string[];
}

export interface AppGroup {
  id: string;
  name: string;
  prompt: string;
  tone: string | null;
  tone_prompt: string;
  polish: string | null;
  apps: GroupApp[];
  default_prompt?: string;
}

/** One of the user's own tones, as the settings keep it. */
export interface CustomTone {
  id: string;
  name: string;
  prompt: string;
}

export const MAX_GROUPS = 20;
export const MAX_APPS = 300;
export const GROUP_NAME_MAX = 60;
export const GROUP_PROMPT_MAX = 2000;
export const APP_NAME_MAX = 80;
export const NEW_GROUP_NAME = "New group";

/** The tone menu's value for a custom tone text that matches none of the user's tones. */
export const OWN_TONE = "\u0000own";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const strOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** A group from the platform's reply, with every field of the expected type. */
function readGroup(v: unknown): AppGroup | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const apps = Array.isArray(o.apps)
    ? o.apps
        .filter((a): a is Record<string, unknown> => a !== null && typeof a === "object" && !Array.isArray(a))
        .map((a) => ({
          ...a,
          name: str(a.name),
          ids: Array.isArray(a.ids) ? a.ids.filter((i): i is string => typeof i === "string") : [],
        }))
    : [];
  const g: AppGroup = {
    ...o,
    id: str(o.id),
    name: str(o.name),
    prompt: str(o.prompt),
    tone: strOrNull(o.tone),
    tone_prompt: str(o.tone_prompt),
    polish: strOrNull(o.polish),
    apps,
  };
  if (typeof o.default_prompt === "string") g.default_prompt = o.default_prompt;
  else delete g.default_prompt;
  return g;
}

/** Said when a load or save answers without a group list to read. */
export const GROUPS_UNREADABLE = "Tovira answered without your app groups. Try again.";

/**
 * The `groups` of a load or save reply; null when the reply holds no list
 * (an empty body, an error page, another shape). That is a failure, never an
 * empty list: the next edit would send the list without the user's groups.
 */
export function readGroups(reply: unknown): AppGroup[] | null {
  const list =
    reply !== null && typeof reply === "object" && !Array.isArray(reply)
      ? (reply as { groups?: unknown }).groups
      : undefined;
  if (!Array.isArray(list)) return null;
  return list.map(readGroup).filter((g): g is AppGroup => g !== null);
}

export function newGroupId(nowMs: number): string {
  return `g_${Math.floor(nowMs).toString(36)}`;
}

export function newGroup(nowMs: number): AppGroup {
  return { id: newGroupId(nowMs), name: NEW_GROUP_NAME, prompt: "", tone: null, tone_prompt: "", polish: null, apps: [] };
}

const key = (name: string) => name.trim().toLowerCase();

/** Two applications are the same when their trimmed names match without case, or they share an id. */
export function sameApp(a: GroupApp, b: GroupApp): boolean {
  if (key(a.name) === key(b.name)) return true;
  return a.ids.some((id) => b.ids.includes(id));
}

/** Moves `app` into the group `groupId`: out of every group that holds the same application, then appended. */
export function addApp(groups: AppGroup[], groupId: string, app: GroupApp): AppGroup[] {
  return groups.map((g) => {
    const kept = g.apps.filter((a) => !sameApp(a, app));
    return g.id === groupId ? { ...g, apps: [...kept, app] } : kept.length === g.apps.length ? g : { ...g, apps: kept };
  });
}

export function removeApp(groups: AppGroup[], groupId: string, index: number): AppGroup[] {
  return groups.map((g) => (g.id === groupId ? { ...g, apps: g.apps.filter((_, i) => i !== index) } : g));
}

export function updateGroup(groups: AppGroup[], groupId: string, change: Partial<AppGroup>): AppGroup[] {
  return groups.map((g) => (g.id === groupId ? { ...g, ...change } : g));
}

/**
 * The list with a deleted group put back: at its old position, or at the end
 * when the list has become too short for it. A group already back is not
 * added twice.
 */
export function restoreGroup(groups: AppGroup[], group: AppGroup, index: number): AppGroup[] {
  if (groups.some((g) => g.id === group.id)) return groups;
  const out = [...groups];
  out.splice(Math.min(Math.max(index, 0), out.length), 0, group);
  return out;
}

export interface MenuChoice {
  value: string;
  label: string;
}

/** The tone a group uses, as its label and its menu value. */
export function toneChoice(g: AppGroup, custom: CustomTone[]): MenuChoice {
  if (g.tone_prompt) {
    const c = custom.find((t) => t.prompt === g.tone_prompt);
    return c ? { value: c.id, label: c.name } : { value: OWN_TONE, label: "One of your tones" };
  }
  if (g.tone) return { value: g.tone, label: tones.find((t) => t.id === g.tone)?.label ?? g.tone };
  return { value: "", label: "Your Tone" };
}

export function polishLabel(g: AppGroup): string {
  if (g.polish === null || g.polish === "") return "Your Polish";
  return cleanupLevels.find((l) => l.id === g.polish)?.label ?? g.polish;
}

export function appCount(n: number): string {
  return n === 0 ? "No apps" : n === 1 ? "1 app" : `${n} apps`;
}

/** The tone menu of a group: the default, the built-in tones, the user's tones, and the unmatched text while there is one. */
export function toneMenu(g: AppGroup, custom: CustomTone[]): MenuChoice[] {
  const out: MenuChoice[] = [{ value: "", label: "Your Tone" }, ...tones.map((t) => ({ value: t.id, label: t.label }))];
  for (const t of custom) out.push({ value: t.id, label: t.name });
  if (toneChoice(g, custom).value === OWN_TONE) out.push({ value: OWN_TONE, label: "One of your tones" });
  return out;
}

/** The group after a tone menu choice; null when the choice changes nothing. */
export function chooseTone(value: string, custom: CustomTone[]): Partial<AppGroup> | null {
  if (value === OWN_TONE) return null;
  if (value === "") return { tone: null, tone_prompt: "" };
  if (tones.some((t) => t.id === value)) return { tone: value, tone_prompt: "" };
  const c = custom.find((t) => t.id === value);
  return c ? { tone: null, tone_prompt: c.prompt } : null;
}

export const polishMenu: MenuChoice[] = [
  { value: "", label: "Your Polish" },
  ...cleanupLevels.map((l) => ({ value: l.id, label: l.label })),
];

/** The user's own tones from the settings' `customStyles`. */
export function readCustomTones(v: unknown): CustomTone[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((t): t is Record<string, unknown> => t !== null && typeof t === "object")
    .filter((t) => typeof t.id === "string" && typeof t.name === "string" && typeof t.prompt === "string")
    .map((t) => ({ id: t.id as string, name: t.name as string, prompt: t.prompt as string }));
}

/** The letter an application without an icon shows. */
export function appLetter(name: string): string {
  const t = name.trim();
  if (!t) return "?";
  return String.fromCodePoint(t.codePointAt(0)!).toUpperCase();
}
