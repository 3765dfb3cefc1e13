// The rules of the Thoughts page: the languages a thought can be written in,
// the platform's thought records, the list preview without Markdown marks,
// the small Markdown subset of an organised thought, and its original inputs.
import { usableLocale } from "./locale";

const languageNames: Record<string, string> = {
  af: "Afrikaans", am: "Amharic", ar: "Arabic", as: "Assamese", az: "Azerbaijani", ba: "Bashkir", be: "Belarusian",
  bg: "Bulgarian", bn: "Bengali", bo: "Tibetan", br: "Breton", bs: "Bosnian", ca: "Catalan", cs: "Czech", cy: "Welsh",
  da: "Danish", de: "German", el: "Greek", en: "English", es: "Spanish", et: "Estonian", eu: "Basque", fa: "Persian",
  fi: "Finnish", fo: "Faroese", fr: "French", gl: "Galician", gu: "Gujarati", ha: "Hausa", haw: "Hawaiian",
  he: "Hebrew", hi: "Hindi", hr: "Croatian", ht: "Haitian Creole", hu: "Hungarian", hy: "Armenian", id: "Indonesian",
  is: "Icelandic", it: "Italian", ja: "Japanese", jw: "Javanese", ka: "Georgian", kk: "Kazakh", km: "Khmer",
  kn: "Kannada", ko: "Korean", la: "Latin", lb: "Luxembourgish", ln: "Lingala", lo: "Lao", lt: "Lithuanian",
  lv: "Latvian", mg: "Malagasy", mi: "Maori", mk: "Macedonian", ml: "Malayalam", mn: "Mongolian", mr: "Marathi",
  ms: "Malay", mt: "Maltese", my: "Burmese", ne: "Nepali", nl: "Dutch", nn: "Nynorsk", no: "Norwegian", oc: "Occitan",
  pa: "Punjabi", pl: "Polish", ps: "Pashto", pt: "Portuguese", ro: "Romanian", ru: "Russian", sa: "Sanskrit",
  sd: "Sindhi", si: "Sinhala", sk: "Slovak", sl: "Slovenian", sn: "Shona", so: "Somali", sq: "Albanian", sr: "Serbian",
  su: "Sundanese", sv: "Swedish", sw: "Swahili", ta: "Tamil", te: "Telugu", tg: "Tajik", th: "Thai", tk: "Turkmen",
  tl: "Tagalog", tr: "Turkish", tt: "Tatar", uk: "Ukrainian", ur: "Urdu", uz: "Uzbek", vi: "Vietnamese", yi: "Yiddish",
  yo: "Yoruba", yue: "Cantonese", zh: "Chinese",
};

export interface Language {
  code: string;
  name: string;
}

/** The languages a thought can be written in, by English name. */
export const thoughtLanguages: Language[] = Object.entries(languageNames)
  .map(([code, name]) => ({ code, name }))
  .sort((a, b) => a.name.localeCompare(b.name, "en"));

export interface ThoughtInput {
  text: string;
  at: string;
}

export interface Thought {
  id: string;
  title: string;
  content: string;
  target_language: string | null;
  original_inputs: ThoughtInput[];
  inputs: number | null;
}

export interface ThoughtEntry {
  id: string;
  title: string;
  preview: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** A thought from the platform's reply; null when it has no id. */
export function readThought(v: unknown): Thought | null {
  const o = obj(v);
  if (!o || typeof o.id !== "string" || !o.id) return null;
  const inputs = Array.isArray(o.original_inputs)
    ? o.original_inputs
        .map(obj)
        .filter((i): i is Record<string, unknown> => i !== null && typeof i.text === "string" && i.text !== "")
        .map((i) => ({ text: i.text as string, at: str(i.at) }))
    : [];
  return {
    id: o.id,
    title: str(o.title),
    content: str(o.content),
    target_language: typeof o.target_language === "string" && o.target_language ? o.target_language : null,
    original_inputs: inputs,
    inputs: typeof o.inputs === "number" && Number.isFinite(o.inputs) ? o.inputs : null,
  };
}

/** Said when the list answers without a list of thoughts. */
export const THOUGHTS_UNREADABLE = "Tovira answered without your thoughts. Try again.";
/** Said when an operation that answers with a thought answers without one; the typed text stays. */
export const THOUGHT_UNREADABLE = "Tovira answered without the thought. Try again.";

/**
 * The `thoughts` of a list reply; entries without an id are left out. Null
 * when the reply holds no list (an empty body among others): that is a
 * failure to show, not an empty list.
 */
export function readThoughtList(reply: unknown): ThoughtEntry[] | null {
  const list = obj(reply)?.thoughts;
  if (!Array.isArray(list)) return null;
  return list
    .map(obj)
    .filter((t): t is Record<string, unknown> => t !== null && typeof t.id === "string" && t.id !== "")
    .map((t) => ({ id: t.id as string, title: str(t.title), preview: str(t.preview) }));
}

/** A list preview without Markdown marks: a run of "#", or one "-" or "*", standing alone before white space. */
export function plainPreview(text: string): string {
  return text.replace(/(^|\s)(#+|-|\*)(?=\s)/g, "$1");
}

export type MarkdownBlock = { kind: "heading"; text: string } | { kind: "list"; items: string[] } | { kind: "para"; text: string };

/** The organised text's Markdown subset: headings, bullet lists, paragraphs; blank lines only end a list. */
export function parseMarkdown(content: string): MarkdownBlock[] {
  const out: MarkdownBlock[] = [];
  let list: string[] | null = null;
  for (const line of content.split(/\r\n|\r|\n/)) {
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    const item = heading ? null : /^\s*[-*]\s+(.*)$/.exec(line);
    if (item) {
      if (!list) {
        list = [];
        out.push({ kind: "list", items: list });
      }
      list.push(item[1]);
      continue;
    }
    list = null;
    if (heading) out.push({ kind: "heading", text: heading[1] });
    else if (line.trim() !== "") out.push({ kind: "para", text: line });
  }
  return out;
}

/** Whether a thought received inputs that were not kept. */
export function earlierInputsLost(t: Thought): boolean {
  return t.inputs !== null && t.inputs > t.original_inputs.length;
}

/** An input's time in the user's locale (short month, day, hour, two-digit minute); null when it does not parse. */
export function inputTime(at: string, locale?: string): string | null {
  const ms = Date.parse(at);
  if (!at || Number.isNaN(ms)) return null;
  return new Intl.DateTimeFormat(usableLocale(locale), { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" }).format(
    new Date(ms),
  );
}

/** What Copy puts on the clipboard in the original view. */
export function originalsText(t: Thought): string {
  return t.original_inputs.map((i) => i.text).join("\n\n");
}

export type ThoughtOp = "open" | "new" | "add" | "rewrite" | "save";

export const opLabels: Record<ThoughtOp, string> = {
  open: "Opening…",
  new: "Organising…",
  add: "Adding…",
  rewrite: "Rewriting…",
  save: "Saving…",
};
